#include "agent/scheduler.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "agent/identification.h"
#include "agent/nomad_link.h"
#include "agent/session.h"
#include "agent/software_inventory.h"
#include "foundation/log.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/flags.h"
#include "foundation/probes.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"
#include "net/listener.h"
#include "net/service_settings.h"

namespace nurak {

SchedulerTimers::SchedulerTimers(std::int64_t t0)
    : network_check(t0 - kNetworkCheckTicks),
      identification(t0),
      relay_open(t0 - kRelayOpenTicks),
      relay_prune(t0 - kRelayPruneTicks),
      software(t0 - kSoftwareTicks) {}

void SchedulerTimers::RelayUpkeep(SchedulerHooks& h, std::int64_t now) {
  if (!h.nomad || !h.relay) return;
  if (!h.nomad()) {
    // A machine that is no longer nomad drops its link, turn after turn,
    // until the drop thread has removed it.
    if (h.relay_has_link()) h.relay(kRelayDrop);
    return;
  }
  if (!h.relay_has_link()) {
    if (h.relay_state() == 2 || now - relay_open > kRelayOpenTicks) {
      h.relay(kRelayOpen);
      relay_open = now;
    }
    if (!h.relay_has_link()) return;
  } else if (h.relay_state() != 1 && h.relay_readable()) {
    h.relay(kRelayListen);
  }
  if (now - relay_prune > kRelayPruneTicks) {
    std::int64_t last = h.relay_last_activity();
    if (last != 0 && last < h.wall_time() - 600) h.relay(kRelayDrop);
    relay_prune = now;
  }
}

void SchedulerTimers::Turn(SchedulerHooks& h, std::int64_t now) {
  RelayUpkeep(h, now);

  if (now - network_check > kNetworkCheckTicks) {
    std::string hash = h.network_hash ? h.network_hash() : std::string();
    if (!hash.empty()) {
      if (has_hash_ && hash != saved_hash_) {
        LogMessage("ClientScheduler() : Network Configuration has changed");
        saved_hash_ = hash;
        // One tick further back than the interval, so that the strict
        // "greater than" test below fires in this very turn.
        identification = now - kIdentifyTicks - 1;
      } else if (!has_hash_) {
        saved_hash_ = hash;
        has_hash_ = true;
      }
    }
    network_check = now;
  }

  if (now - identification > kIdentifyTicks) {
    int r = h.identify();
    if (r > 0) {
      h.set_kill(r);
    } else if (r < 0) {
      identification += kIdentifyRetryTicks;
      // After a long outage the timer may lie far back; keep the retry
      // pace at one try per 60 s instead of one per turn.
      if (now - identification > kIdentifyTicks) identification = now - kIdentifyTicks + kIdentifyRetryTicks;
    } else {
      identification = now;
      if (h.nomad && h.nomad() && h.relay_has_link && !h.relay_has_link()) relay_open = now - kRelayOpenTicks;
    }
  }

  if (now - software > kSoftwareTicks) {
    if (h.start_softwares) h.start_softwares();
    software = now;
  }
}

int RunClientScheduler(SchedulerHooks& h) {
  LogDebug("ClientScheduler()");
  std::int64_t t0 = h.ticks();

  // Phase A: an unnamed agent only makes itself known on the local network.
  while (h.kill_code() == 0 && h.anonymous()) {
    if (h.each_turn) h.each_turn();
    h.announce();
    for (int i = 0; i < kAnnounceSeconds && h.kill_code() == 0 && h.anonymous(); i++) h.sleep(1.0);
  }

  SchedulerTimers timers(t0);
  while (h.kill_code() == 0) {
    if (h.each_turn) h.each_turn();
    timers.Turn(h, h.ticks());
    h.sleep(0.01);
  }
  LogMessage("ClientScheduler has been killed");
  return 0;
}

// ------------------------------------------------------------------ daemon


namespace {

std::atomic<void (*)()> g_software_starter{nullptr};
std::atomic<void (*)()> g_each_turn{nullptr};
std::atomic<void (*)(int)> g_push_state{nullptr};
std::atomic<void (*)(int)> g_pop_state{nullptr};

// The "client" announcement: one UDP socket with SO_BROADCAST, made again
// after any failure.
class Announcer {
 public:
  bool Send() {
    if (!fd_) {
      fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      int on = 1;
      if (!fd_ || setsockopt(fd_.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        LogMessage("Sock::SetBroadcast(%i): %s", 1, std::strerror(errno));
        fd_.reset();
        return false;
      }
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnnouncePort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    ssize_t n = sendto(fd_.get(), "client", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n == 6) {
      LogMessage("%s was broadcast on the network @ port %i (%i bytes)", "client", kAnnouncePort, 6);
      return true;
    }
    LogMessage("SendBroadcast: %s", std::strerror(errno));
    fd_.reset();
    return false;
  }

 private:
  UniqueFd fd_;
};

}  // namespace

void SetSoftwareInventoryStarter(void (*start)()) { g_software_starter.store(start); }

void SetSchedulerRegistryHooks(void (*each_turn)(), void (*push_state)(int), void (*pop_state)(int)) {
  g_each_turn.store(each_turn);
  g_push_state.store(push_state);
  g_pop_state.store(pop_state);
}

int ClientScheduler() {
  Announcer announcer;
  // Shared with the relay threads, so that a thread still running when the
  // loop ends never sees a deleted link.
  auto link = std::make_shared<NomadLink>();
  auto start_relay = [link](int action) {
    void* (*body)(void*) = action == kRelayOpen ? NomadLink::Open : action == kRelayListen ? NomadLink::Listen
                                                                                          : NomadLink::Drop;
    StartThread([link, body] { body(link.get()); });
  };
  SchedulerHooks h;
  h.ticks = [] { return static_cast<std::int64_t>(GetTicks()); };
  h.sleep = SleepSeconds;
  h.kill_code = get_kill;
  h.set_kill = set_kill;
  h.anonymous = [] {
    ConfigSnapshot cfg = ConfigView();
    return cfg && cfg->name == "anonymous";
  };
  h.announce = [&announcer] {
    if (announcer.Send()) return true;
    // A failed send: a new socket next time, after the usual 30 s wait.
    return false;
  };
  h.identify = [] { return IdentifyWithServer(false); };
  h.network_hash = GetNetworkConfigurationHash;
  h.start_softwares = [] {
    if (void (*start)() = g_software_starter.load()) StartThread([start] { start(); });
  };
  h.nomad = [] { return g_nomad.load() == 1; };
  h.relay = start_relay;
  h.relay_has_link = [link] { return link->has_link(); };
  h.relay_state = [link] { return link->state(); };
  h.relay_readable = [link] { return link->Readable(); };
  h.relay_last_activity = [link] { return link->last_activity(); };
  h.wall_time = [] { return static_cast<std::int64_t>(GetWallTime()); };
  if (void (*turn)() = g_each_turn.load()) h.each_turn = turn;
  if (void (*push)(int) = g_push_state.load()) push(0x8000);
  int r = RunClientScheduler(h);
  if (void (*pop)(int) = g_pop_state.load()) pop(0x8000);
  return r;
}

int RunDaemonService() {
  ApplyServiceSettings();
  SetSessionBody(ReceiveMessages);
  SetSoftwareInventoryStarter(RunSoftwareInventory);
  int r = IdentifyWithServer(false);
  if (r > 0) {
    set_kill(r);
    return 0;
  }
  if (!StartThread(ListenToPort, nullptr)) {
    LogError("RunDaemonService: the listener could not be started");
    set_kill(1);
    return 0;
  }
  ClientScheduler();
  return 0;
}

}  // namespace nurak
