#include "agent/scheduler.h"


#include "foundation/log.h"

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
