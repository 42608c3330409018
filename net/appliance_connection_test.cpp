/*
 * Checks the relay address computation, the storage bookkeeping and a real storage connection. The
 * relay tests write a settings file and compare the computed host, port and web address. The
 * storage tests install a configuration for their scope, run the code, then look at the live
 * configuration, the two global marks and the configuration file read back from disk. The marks
 * outlive a test, so the tests that set them clear them again at the end.
 */
#include "net/appliance_connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "net/key_test_env.h"
#include "net/sock.h"

namespace nurak {

namespace {

class ApplianceConnectionTest : public KeyTestEnv {};

TEST_F(ApplianceConnectionTest, MeetingAddressFromLicence) {
  // Only computed here: nothing connects to these addresses.
  ASSERT_TRUE(WriteFileAtomic(conf() + "settings", "relay_prefix=192.0.2.\n"));
  // The last five characters decide everything. "H99994321" ends in "94321": d is 9, so the host
  // ends in 138 + 9 = 147, the port is 30000 + 4321 = 34321 and the web pattern gets 10.
  // Characters before those five play no part. "1234" is too short and gives -2.
  struct Case {
    const char* licence;
    int result;
    const char* host;
    int port;
    const char* web;
  } cases[] = {
      {"12345", 0, "192.0.2.139", 32345, "https://relay02.nomad.invalid/"},
      {"H99994321", 0, "192.0.2.147", 34321, "https://relay10.nomad.invalid/"},
      {"ABCDE1234", 0, "192.0.2.138", 31234, "https://relay01.nomad.invalid/"},  // 'E' is no digit
      {"X5ab12", 0, "192.0.2.143", 30000, "https://relay06.nomad.invalid/"},     // "ab12" is no number
      {"1234", -2, "", 0, ""},
  };
  for (const auto& c : cases) {
    std::string host, web;
    int port = 0;
    EXPECT_EQ(GetMeetingAddressFromLicense(&host, &port, c.licence, &web), c.result) << c.licence;
    if (c.result != 0) continue;
    EXPECT_EQ(host, c.host) << c.licence;
    EXPECT_EQ(port, c.port) << c.licence;
    EXPECT_EQ(web, c.web) << c.licence;
  }
  // No licence given and none configured.
  std::string host;
  // The null web pointer also shows that the web address is optional.
  int port = 0;
  EXPECT_EQ(GetMeetingAddressFromLicense(&host, &port, nullptr, nullptr), -1);
}

// A valid licence is not enough: without a relay prefix the result is -1, and host and port keep
// the values they had before the call.
TEST_F(ApplianceConnectionTest, NoRelayWithoutARelayPrefix) {
  std::string host, web;
  int port = 0;
  EXPECT_EQ(GetMeetingAddressFromLicense(&host, &port, "12345", &web), -1);
  EXPECT_EQ(host, "");
  EXPECT_EQ(port, 0);
}

TEST_F(ApplianceConnectionTest, RelaySettingsComeFromTheSettingsFile) {
  ASSERT_TRUE(WriteFileAtomic(conf() + "settings", "relay_prefix=10.1.2.\nrelay_web=http://r%02i.test/x\n"));
  std::string host, web;
  int port = 0;
  // "00007" gives d = 0 and n = 7: host 138, port 30007 and 1 in the web pattern, which %02i
  // prints as 01.
  ASSERT_EQ(GetMeetingAddressFromLicense(&host, &port, "00007", &web), 0);
  EXPECT_EQ(host, "10.1.2.138");
  EXPECT_EQ(port, 30007);
  EXPECT_EQ(web, "http://r01.test/x");
}

// An agent attached to appliance H12345 whose storage node "store-1" has
// the two addresses given (the agent shares the node's name, so that a
// node played by this process takes the local rule of the handshake).
void StorageNode(Config& c, const char* address, const char* local, int port) {
  c.name = "store-1";
  c.licence = "H12345";
  c.server = "127.0.0.2";
  c.storage_host = "store-1";
  c.storage_address = address;
  c.storage_local = local;
  c.storage_port = port;
}

// With now = 5000, a first failure stores 5000 while a stamp of 100 survives later failures, so
// the stamp tells when the outage began. The flag is true for storage_address and false for
// storage_local. In "both at once" address 0 answers while the flag is false and the stamp is 100:
// the flag flips, the stamp clears and both marks are set by one call.
TEST_F(ApplianceConnectionTest, StorageOutcomeStampsMarksAndKeepsEveryStorageSetting) {
  // used: -1 neither address answered, 0 storage_address, 1 storage_local.
  const struct {
    const char* what;
    bool remote;
    std::uint32_t stamp;
    int used;
    bool want_remote;
    std::uint32_t want_stamp;
    bool want_changed, want_back, want_rewrite;
  } cases[] = {
      {"first failure is stamped", true, 0, -1, true, 5000, true, false, true},
      {"later failure keeps the first stamp", true, 100, -1, true, 100, false, false, false},
      {"success on the address in use changes nothing", true, 0, 0, true, 0, false, false, false},
      {"success on the other address flips the flag", true, 0, 1, false, 0, false, false, true},
      {"success after a failure clears the stamp", false, 100, 1, false, 0, true, true, true},
      {"both at once", false, 100, 0, true, 0, true, true, true},
  };
  for (const auto& t : cases) {
    ScopedConfig config([&t](Config& c) {
      StorageNode(c, "10.1.0.1", "192.168.0.9", 7001);
      c.storage_remote = t.remote;
      c.storage_failure = t.stamp;
    });
    g_storage_changed = false;
    g_storage_back = false;
    // With the file gone beforehand, its existence after the call proves a rewrite, and its
    // absence proves that none happened.
    Unlink(Config::ConfigPath());
    NoteStorageOutcome(t.used, 5000);
    EXPECT_EQ(ConfigView()->storage_remote, t.want_remote) << t.what;
    EXPECT_EQ(ConfigView()->storage_failure, t.want_stamp) << t.what;
    EXPECT_EQ(g_storage_changed.load(), t.want_changed) << t.what;
    EXPECT_EQ(g_storage_back.load(), t.want_back) << t.what;
    ASSERT_EQ(FileExists(Config::ConfigPath()), t.want_rewrite) << t.what;
    if (!t.want_rewrite) continue;
    // A fresh Config shows what reached the disk, including the settings the call had no reason to
    // change.
    Config read;
    ASSERT_TRUE(read.ReadConfig()) << t.what;
    EXPECT_EQ(read.storage_host, "store-1") << t.what;
    EXPECT_EQ(read.storage_address, "10.1.0.1") << t.what;
    EXPECT_EQ(read.storage_local, "192.168.0.9") << t.what;
    EXPECT_EQ(read.storage_port, 7001) << t.what;
    EXPECT_EQ(read.storage_remote, t.want_remote) << t.what;
    EXPECT_EQ(read.storage_failure, t.want_stamp) << t.what;
  }
  g_storage_changed = false;
  g_storage_back = false;
}

TEST_F(ApplianceConnectionTest, StorageConnectionThatAnswersClearsTheFailureStamp) {
  // A storage node on 127.0.0.2 answering under the storage name.
  Sock node;
  int port = 0;
  // Starting at a port derived from the process id makes clashes between test processes running
  // side by side less likely. The first port that binds ends the loop.
  for (int p = 20000 + getpid() % 20000; p < 60000 && port == 0; p++)
    if (node.Bind("127.0.0.2", p)) port = p;
  ASSERT_NE(port, 0);
  ASSERT_TRUE(node.Listen());
  ScopedConfig config([port](Config& c) {
    StorageNode(c, "127.0.0.2", "127.0.0.3", port);
    c.storage_failure = 100;
  });
  // The node must answer while OpenStorageConnection runs its side of the handshake, so it needs a
  // thread of its own.
  std::thread serve([&] {
    auto s = node.Accept(false);
    if (s) s->Authenticate();
  });
  auto sock = OpenStorageConnection();
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the process.
  serve.join();
  ASSERT_TRUE(sock);
  EXPECT_EQ(ConfigView()->storage_failure, 0u);
  EXPECT_TRUE(g_storage_back.load());
  Config read;
  ASSERT_TRUE(read.ReadConfig());
  EXPECT_EQ(read.storage_failure, 0u);
  EXPECT_EQ(read.storage_port, port);
  EXPECT_EQ(read.storage_local, "127.0.0.3");
  g_storage_changed = false;
  g_storage_back = false;
}

}  // namespace

}  // namespace nurak
