#include "backup/plugins/plugin_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace nurak {

namespace {

std::atomic<int> g_live{0};
std::atomic<int> g_waiting_logged{0};

// A plugin stand-in that knows whether it is still alive and which thread
// deleted it.
struct Probe {
  explicit Probe(int n) : number(n) { ++g_live; }
  ~Probe() {
    alive = false;
    deleted_by = std::this_thread::get_id();
    --g_live;
    if (deleted_on) *deleted_on = deleted_by;
  }
  int number;
  bool alive = true;
  std::thread::id deleted_by;
  std::thread::id* deleted_on = nullptr;
};

void NoteWaiting() { ++g_waiting_logged; }

// Waits up to 5 s for pred.
template <typename P>
bool Eventually(P pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

TEST(PluginOwner, AReplacementWaitsForTheHolderAndDeletesOnItsOwnThread) {
  PluginOwner<Probe> owner;
  std::thread::id deleted_on;
  auto first = std::make_unique<Probe>(1);
  first->deleted_on = &deleted_on;
  owner.Replace(std::move(first));
  std::shared_ptr<Probe> held = owner.Get();
  ASSERT_NE(held, nullptr);

  g_waiting_logged = 0;
  std::atomic<bool> replaced{false};
  std::thread::id replacer_id;
  std::thread replacer([&] {
    replacer_id = std::this_thread::get_id();
    owner.Replace(std::make_unique<Probe>(2), NoteWaiting);
    replaced = true;
  });
  // Hidden from new users at once, kept alive for the one that holds it.
  ASSERT_TRUE(Eventually([&] { return owner.Get() == nullptr; }));
  ASSERT_TRUE(Eventually([&] { return g_waiting_logged.load() == 1; }));
  EXPECT_FALSE(replaced.load());
  EXPECT_TRUE(held->alive);
  EXPECT_EQ(held->number, 1);

  held.reset();
  replacer.join();
  EXPECT_TRUE(replaced.load());
  EXPECT_EQ(deleted_on, replacer_id);
  std::shared_ptr<Probe> now = owner.Get();
  ASSERT_NE(now, nullptr);
  EXPECT_EQ(now->number, 2);
  now.reset();
  owner.Replace(nullptr);
  EXPECT_EQ(owner.Get(), nullptr);
  EXPECT_EQ(g_live.load(), 0);
}

TEST(PluginOwner, UsersNeverSeeADeletedPluginWhileItIsReplacedInALoop) {
  PluginOwner<Probe> owner;
  owner.Replace(std::make_unique<Probe>(0));
  std::atomic<bool> stop{false};
  std::atomic<int> uses{0}, dead{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 6; ++t) {
    users.emplace_back([&] {
      while (!stop) {
        if (std::shared_ptr<Probe> p = owner.Get()) {
          std::this_thread::yield();
          if (!p->alive) ++dead;
          ++uses;
        }
      }
    });
  }
  for (int i = 1; i <= 200; ++i) owner.Replace(std::make_unique<Probe>(i));
  // Users must have had a chance at the last plugin too.
  Eventually([&] { return uses.load() > 1000; });
  stop = true;
  for (auto& u : users) u.join();
  EXPECT_EQ(dead.load(), 0);
  EXPECT_GT(uses.load(), 0);
  EXPECT_EQ(owner.Get()->number, 200);
  owner.Replace(nullptr);
  EXPECT_EQ(g_live.load(), 0);
}

TEST(PluginOwner, ShutdownGivesUpOnAHolderThatDoesNotLetGo) {
  PluginOwner<Probe> owner;
  owner.Replace(std::make_unique<Probe>(7));
  std::shared_ptr<Probe> held = owner.Get();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(owner.RemoveWithin(std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(owner.Get(), nullptr);
  // Left to its holder: still usable, and never deleted by the owner.
  EXPECT_TRUE(held->alive);
  Probe* raw = held.get();
  held.reset();
  EXPECT_EQ(g_live.load(), 1);
  delete raw;

  // Removed for good: a late replacement (an identification still under
  // way at shutdown) deletes its new plugin instead of publishing it.
  owner.Replace(std::make_unique<Probe>(8));
  EXPECT_EQ(owner.Get(), nullptr);
  EXPECT_EQ(g_live.load(), 0);
}

TEST(PluginOwner, ShutdownDeletesAPluginThatNobodyHolds) {
  PluginOwner<Probe> owner;
  owner.Replace(std::make_unique<Probe>(9));
  EXPECT_TRUE(owner.RemoveWithin(std::chrono::milliseconds(200)));
  EXPECT_EQ(owner.Get(), nullptr);
  EXPECT_EQ(g_live.load(), 0);
}

}  // namespace

}  // namespace nurak
