#include "foundation/config_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "foundation/test_support.h"

namespace nurak {

namespace {

std::unique_ptr<Client> NumberedSet(int i) {
  auto c = std::make_unique<Client>();
  c->id = "S" + std::to_string(i);
  c->ip = "10.0.0.1";
  c->name = "Set " + std::to_string(i);
  c->os = "Linux";
  c->jds = i;
  return c;
}

class ConfigGuard : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MakeDirs(install / "conf")); }
  ScopedInstall install;
  ScopedConfig config;
  std::string path = install / "conf/config";
};

}  // namespace

TEST_F(ConfigGuard, UpdateWritesTheFileAndPublishesTogether) {
  ConfigSnapshot before = ConfigView();
  ASSERT_TRUE(UpdateConfig([](Config& c) { c.name = "web"; }));
  EXPECT_EQ(ConfigView()->name, "web");
  EXPECT_NE(ReadFile(path).find("name=web\n"), std::string::npos);
  // A snapshot taken before is whole and unchanged.
  EXPECT_EQ(before->name, "anonymous");

  // A value the file cannot carry: neither the file nor the memory change.
  std::string file = ReadFile(path);
  EXPECT_FALSE(UpdateConfig([](Config& c) { c.name = "two\nlines"; }));
  EXPECT_EQ(ConfigView()->name, "web");
  EXPECT_EQ(ReadFile(path), file);

  // A change that refuses itself publishes nothing either.
  EXPECT_FALSE(UpdateConfig([](Config& c) {
    c.name = "dropped";
    return false;
  }));
  EXPECT_FALSE(ChangeConfig([](Config& c) {
    c.name = "dropped";
    return false;
  }));
  EXPECT_EQ(ConfigView()->name, "web");

  // ChangeConfig publishes without a rewrite.
  EXPECT_TRUE(ChangeConfig([](Config& c) { c.rate = "1Gbit"; }));
  EXPECT_EQ(ConfigView()->rate, "1Gbit");
  EXPECT_EQ(ReadFile(path), file);
}

// Network settings taken over with their routes are one rewrite: the older
// generations still hold the configurations from before the change.
TEST_F(ConfigGuard, NetworkSettingsWithRoutesAreOneRewrite) {
  ASSERT_TRUE(UpdateConfig([](Config& c) { c.name = "before"; }));
  ASSERT_TRUE(UpdateConfig([](Config& c) { c.name = "now"; }));
  const std::string now = ReadFile(path), before = ReadFile(path + ".0");
  Config candidate(*ConfigView());
  const std::string lines = install / "conf/candidate";
  WriteFile(lines,
            "type=client\nroute=10.1.0.0 255.255.0.0 10.0.0.1\nroute=10.2.0.0 255.255.0.0 10.0.0.1\n"
            "route=10.3.0.0 255.255.0.0 10.0.0.1\n");
  ASSERT_TRUE(candidate.ReadConfig(lines.c_str()));
  ASSERT_EQ(candidate.GetRouteCount(), 3);
  ASSERT_TRUE(UpdateConfig([&](Config& w) { w.CopyNetworkSettings(candidate); }));
  EXPECT_EQ(ConfigView()->GetRouteCount(), 3);
  EXPECT_EQ(ConfigView()->GetRouteAt(2)->ip, "10.3.0.0");
  EXPECT_EQ(ReadFile(path + ".0"), now);
  EXPECT_EQ(ReadFile(path + ".1"), before);
}

TEST_F(ConfigGuard, TransactionsKeepTheApplicationName) {
  // Every new Config resets the application name; a change is no new one.
  SetAppName("Other");
  ASSERT_TRUE(UpdateConfig([](Config& c) { c.crypt = 0; }));
  EXPECT_EQ(GetAppName(), "Other");
  EXPECT_NE(ReadFile(path).find("appname=Other\n"), std::string::npos);
  SetAppName(kDefaultAppName);
}

TEST_F(ConfigGuard, NestedTransactionIsRefusedNotDeadlocked) {
  bool inner = true;
  EXPECT_TRUE(ChangeConfig([&](Config& c) {
    c.name = "outer";
    inner = UpdateConfig([](Config& w) { w.name = "inner"; });
  }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(ConfigView()->name, "outer");
}

TEST_F(ConfigGuard, NoConfigurationInstalled) {
  InstallConfig(nullptr);
  bool called = false;
  EXPECT_EQ(ConfigView(), nullptr);
  EXPECT_FALSE(UpdateConfig([&](Config&) { called = true; }));
  EXPECT_FALSE(called);
}

// Writers that rebuild the backup sets and rewrite the file, and writers
// that count, against readers that list: no update is lost and every
// reader sees either the old list or the new one, whole.
TEST_F(ConfigGuard, ConcurrentWritersAndReadersSeeWholeConfigurations) {
  constexpr int kSets = 40, kRounds = 60, kCounters = 4;
  ASSERT_TRUE(UpdateConfig([](Config& c) {
    for (int i = 0; i < kSets; i++) c.clients.push_back(NumberedSet(i));
  }));
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; r++)
    threads.emplace_back([&] {
      while (!stop.load()) {
        ConfigSnapshot cfg = ConfigView();
        int n = static_cast<int>(cfg->clients.size());
        bool ordered = true;
        for (int i = 0; i < n; i++) ordered = ordered && cfg->clients[i]->jds == i;
        if ((n != 0 && n != kSets) || !ordered) partial++;
        reads++;
      }
    });
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int round = 0; round < kRounds; round++)
      UpdateConfig([&](Config& c) {
        c.clients.clear();
        if (round % 2 == 1)
          for (int i = 0; i < kSets; i++) c.clients.push_back(NumberedSet(i));
      });
  });
  for (int w = 0; w < kCounters; w++)
    writers.emplace_back([] {
      for (int round = 0; round < kRounds; round++) ChangeConfig([](Config& c) { c.max_send_size++; });
    });
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(ConfigView()->max_send_size, kCounters * kRounds);
  EXPECT_EQ(ConfigView()->clients.size(), static_cast<std::size_t>(kSets));
}

}  // namespace nurak
