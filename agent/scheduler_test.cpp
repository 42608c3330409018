#include "agent/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nurak {

namespace {

// A scheduler world on an injected clock: every hook records what it was
// asked to do, and the test moves time by hand.
struct FakeWorld {
  std::int64_t now = 1000000;
  int kill = 0;
  bool anonymous = false;
  int identify_result = 0;
  std::vector<std::int64_t> identify_at;
  std::vector<std::int64_t> announce_at;
  std::string hash = "h1";
  bool nomad = false;
  bool link = false;
  int state = 0;
  bool readable = false;
  std::int64_t last_activity = 0;
  std::int64_t wall = 1700000000;
  std::vector<std::pair<std::int64_t, int>> relay_calls;
  int softwares = 0;

  SchedulerHooks Hooks() {
    SchedulerHooks h;
    h.ticks = [this] { return now; };
    h.sleep = [this](double s) { now += static_cast<std::int64_t>(s * 100 + 0.5); };
    h.kill_code = [this] { return kill; };
    h.set_kill = [this](int k) { kill = k; };
    h.anonymous = [this] { return anonymous; };
    h.announce = [this] { announce_at.push_back(now); return true; };
    h.identify = [this] { identify_at.push_back(now); return identify_result; };
    h.network_hash = [this] { return hash; };
    h.start_softwares = [this] { softwares++; };
    h.nomad = [this] { return nomad; };
    h.relay = [this](int a) { relay_calls.push_back({now, a}); };
    h.relay_has_link = [this] { return link; };
    h.relay_state = [this] { return state; };
    h.relay_readable = [this] { return readable; };
    h.relay_last_activity = [this] { return last_activity; };
    h.wall_time = [this] { return wall; };
    return h;
  }
};

// Steps phase B from t0 for the given number of ticks, one turn per tick.
void Step(FakeWorld& w, SchedulerTimers& t, SchedulerHooks& h, std::int64_t ticks, std::int64_t step = 1) {
  for (std::int64_t i = 0; i < ticks && w.kill == 0; i += step) {
    t.Turn(h, w.now);
    w.now += step;
  }
}

TEST(Scheduler, IdentifiesHourlyAfterStart) {
  FakeWorld w;
  auto h = w.Hooks();
  std::int64_t t0 = w.now;
  SchedulerTimers t(t0);
  Step(w, t, h, 2 * kIdentifyTicks + 50, 10);
  ASSERT_EQ(w.identify_at.size(), 2u);
  EXPECT_GT(w.identify_at[0] - t0, kIdentifyTicks);
  EXPECT_LE(w.identify_at[0] - t0, kIdentifyTicks + 10);
  EXPECT_NEAR(w.identify_at[1] - w.identify_at[0], kIdentifyTicks, 20);
  EXPECT_EQ(w.softwares, 1);  // first turn after one tick, then daily
}

TEST(Scheduler, FailedIdentificationIsRetriedEverySixtySeconds) {
  FakeWorld w;
  w.identify_result = -1;
  auto h = w.Hooks();
  SchedulerTimers t(w.now);
  Step(w, t, h, kIdentifyTicks + 5 * kIdentifyRetryTicks + 50, 10);
  ASSERT_GE(w.identify_at.size(), 5u);
  for (size_t i = 1; i < w.identify_at.size(); i++)
    EXPECT_NEAR(w.identify_at[i] - w.identify_at[i - 1], kIdentifyRetryTicks, 20) << i;
  // Back to success: the next one is an hour later.
  w.identify_result = 0;
  size_t n = w.identify_at.size();
  Step(w, t, h, kIdentifyRetryTicks + 20, 10);
  ASSERT_EQ(w.identify_at.size(), n + 1);
  std::int64_t ok_at = w.identify_at.back();
  Step(w, t, h, kIdentifyTicks + 20, 10);
  ASSERT_EQ(w.identify_at.size(), n + 2);
  EXPECT_NEAR(w.identify_at.back() - ok_at, kIdentifyTicks, 20);
}

TEST(Scheduler, NetworkChangeIdentifiesInTheSameTurnFirstHashOnlySaved) {
  FakeWorld w;
  auto h = w.Hooks();
  SchedulerTimers t(w.now);
  Step(w, t, h, 3 * kNetworkCheckTicks, 10);
  EXPECT_TRUE(t.has_saved_hash());
  EXPECT_EQ(t.saved_hash(), "h1");
  EXPECT_TRUE(w.identify_at.empty());  // the first hash is only saved
  w.hash = "h2";
  // The check runs at most every 10 s; the identification follows in the
  // turn that sees the new hash.
  std::int64_t changed = w.now;
  Step(w, t, h, kNetworkCheckTicks + 20, 1);
  ASSERT_EQ(w.identify_at.size(), 1u);
  EXPECT_LE(w.identify_at[0] - changed, kNetworkCheckTicks + 1);
  EXPECT_EQ(t.saved_hash(), "h2");
  // No hash (probe failed) changes nothing.
  w.hash = "";
  Step(w, t, h, 3 * kNetworkCheckTicks, 10);
  EXPECT_EQ(w.identify_at.size(), 1u);
}

TEST(Scheduler, PositiveIdentificationResultIsAKillCode) {
  FakeWorld w;
  w.identify_result = 2;
  auto h = w.Hooks();
  SchedulerTimers t(w.now);
  Step(w, t, h, kIdentifyTicks + 100, 10);
  EXPECT_EQ(w.kill, 2);
}

TEST(Scheduler, AnnouncesEveryThirtySecondsWhileAnonymousThenStops) {
  FakeWorld w;
  w.anonymous = true;
  auto h = w.Hooks();
  std::int64_t start = w.now;
  // Name the agent after ~95 s of simulated time, stop after 120 s more.
  h.sleep = [&](double s) {
    w.now += static_cast<std::int64_t>(s * 100 + 0.5);
    if (w.now - start >= 9500) w.anonymous = false;
    if (w.now - start >= 21500) w.kill = 1;
  };
  EXPECT_EQ(RunClientScheduler(h), 0);
  ASSERT_EQ(w.announce_at.size(), 4u);  // 0, 30, 60, 90 s
  for (size_t i = 1; i < w.announce_at.size(); i++) EXPECT_EQ(w.announce_at[i] - w.announce_at[i - 1], 3000);
}

TEST(Scheduler, NamedAgentNeverAnnounces) {
  FakeWorld w;
  auto h = w.Hooks();
  h.sleep = [&](double s) {
    w.now += static_cast<std::int64_t>(s * 100 + 0.5);
    if (w.now > 1000000 + 5000) w.kill = 1;
  };
  RunClientScheduler(h);
  EXPECT_TRUE(w.announce_at.empty());
}

TEST(Scheduler, RelayLinkOpenedListenedPrunedAndDropped) {
  FakeWorld w;
  w.nomad = true;
  auto h = w.Hooks();
  SchedulerTimers t(w.now);
  Step(w, t, h, 2);
  ASSERT_EQ(w.relay_calls.size(), 1u);
  EXPECT_EQ(w.relay_calls[0].second, kRelayOpen);
  // Still no link: the next attempt waits 5 minutes (idle or refused).
  Step(w, t, h, kRelayOpenTicks - 10);
  EXPECT_EQ(w.relay_calls.size(), 1u);
  Step(w, t, h, 20);
  EXPECT_EQ(w.relay_calls.size(), 2u);
  // Broken by a transport failure: reopened at once.
  w.state = 2;
  Step(w, t, h, 1);
  EXPECT_EQ(w.relay_calls.size(), 3u);
  // With a link: readable starts a listener; idle > 600 s is dropped at the
  // next prune test; last activity 0 is never dropped.
  w.state = 0;
  w.link = true;
  w.readable = true;
  w.relay_calls.clear();
  Step(w, t, h, 1);
  ASSERT_EQ(w.relay_calls.size(), 1u);
  EXPECT_EQ(w.relay_calls[0].second, kRelayListen);
  w.readable = false;
  w.relay_calls.clear();
  w.last_activity = 0;
  Step(w, t, h, kRelayPruneTicks + 10, 10);
  EXPECT_TRUE(w.relay_calls.empty());
  w.last_activity = w.wall - 601;
  Step(w, t, h, kRelayPruneTicks + 10, 10);
  ASSERT_EQ(w.relay_calls.size(), 1u);
  EXPECT_EQ(w.relay_calls[0].second, kRelayDrop);
  // Nomad flag cleared: drop on every turn until gone.
  w.nomad = false;
  w.relay_calls.clear();
  Step(w, t, h, 3);
  EXPECT_EQ(w.relay_calls.size(), 3u);
  w.link = false;
  Step(w, t, h, 3);
  EXPECT_EQ(w.relay_calls.size(), 3u);
}

}  // namespace

}  // namespace nurak
