// The daemon's main loop: announcement while unnamed, then identification,
// network watch, software inventory and the relay link of nomad machines.
//
// The loop never starts a backup; the appliance drives those over its own
// sessions.  Every outside effect goes through SchedulerHooks so that tests
// can run the loop on an injected clock (see scheduler_test.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace nurak {

class NomadLink;

// Intervals in clock ticks (1/100 s).  A timer fires when now minus its last
// run is greater than its interval.
constexpr std::int64_t kNetworkCheckTicks = 1000;     // 10 s
constexpr std::int64_t kIdentifyTicks = 360000;       // 1 hour
constexpr std::int64_t kIdentifyRetryTicks = 6000;    // 60 s after a failure
constexpr std::int64_t kRelayOpenTicks = 30000;       // 5 min
constexpr std::int64_t kRelayPruneTicks = 60000;      // 10 min
constexpr std::int64_t kSoftwareTicks = 8640000;      // 1 day
constexpr int kAnnounceSeconds = 30;                  // "client" every 30 s
constexpr int kAnnouncePort = 9999;

struct SchedulerHooks {
  std::function<std::int64_t()> ticks;             // the clock
  std::function<void(double)> sleep;               // seconds
  std::function<int()> kill_code;                  // get_kill
  std::function<void(int)> set_kill;
  std::function<bool()> anonymous;                 // configured name is "anonymous"
  // One "client" datagram to port 9999; false when the socket failed (the
  // loop then makes a new one, waits 30 s and goes on).
  std::function<bool()> announce;
  std::function<int()> identify;                   // IdentifyWithServer(false)
  std::function<std::string()> network_hash;       // "" when none can be computed
  std::function<void()> start_softwares;           // GetSoftwares thread
  std::function<bool()> nomad;                     // the nomad flag is 1
  std::function<void(int)> relay;                  // start a relay thread (RelayAction)
  std::function<bool()> relay_has_link;            // a permanent link exists
  std::function<int()> relay_state;                // 0 idle, 1 served, 2 broken, 3 refused
  std::function<bool()> relay_readable;            // permanent link readable (1 ms)
  std::function<std::int64_t()> relay_last_activity;  // Unix seconds, 0 none
  std::function<std::int64_t()> wall_time;         // Unix seconds
  std::function<void()> each_turn;                 // ThreadManager::Export, may be empty
};

enum RelayAction { kRelayOpen = 1, kRelayListen = 2, kRelayDrop = 3 };

// Phase B state, exposed so that tests can step it turn by turn.
class SchedulerTimers {
 public:
  explicit SchedulerTimers(std::int64_t t0);
  // One turn of phase B at time now (no sleep).  Returns false once a kill
  // code was set by the identification.
  void Turn(SchedulerHooks& h, std::int64_t now);
  const std::string& saved_hash() const { return saved_hash_; }
  bool has_saved_hash() const { return has_hash_; }

  std::int64_t network_check, identification, relay_open, relay_prune, software;

 private:
  void RelayUpkeep(SchedulerHooks& h, std::int64_t now);
  std::string saved_hash_;
  bool has_hash_ = false;
};

// Runs phase A (while anonymous) then phase B until the kill code is set.
// Returns 0.
int RunClientScheduler(SchedulerHooks& hooks);

// The daemon's scheduler with the real clock, network, identification and
// relay link.  Runs in the calling thread until the kill code is set.
int ClientScheduler();

// The saved network configuration hash is held by the running loop and
// released when it returns; nothing is left to free at exit.

// The daemon's service after start-up (start-up and shutdown call this from
// the daemon body): installs the session layer of the listener
// (ReceiveMessages; the relay link serves its sessions with
// ReceiveRelayMessages itself), identifies once with the appliance — a positive
// result is handed to set_kill and the function returns at once — then
// starts the ListenToPort thread and runs ClientScheduler in the calling
// thread until the kill code is set.  Returns 0.
int RunDaemonService();

// Thread registry calls of builds with the reporting option: each_turn on
// every turn of both phases (ThreadManager::Export), push/pop of the
// activity state 0x8000 around the loop.  Unset: nothing is called.
void SetSchedulerRegistryHooks(void (*each_turn)(), void (*push_state)(int), void (*pop_state)(int));

// Optional work the scheduler starts once a day (the software inventory of
// the save-now layer).  Unset: nothing is started.
void SetSoftwareInventoryStarter(void (*start)());

}  // namespace nurak
