#include "agent/identification.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "foundation/client.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/version.h"
#include "net/appliance_connection.h"
#include "net/key_test_env.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

class IdentificationTest : public KeyTestEnv {};

TEST_F(IdentificationTest, BackupSetLineColumns) {
  const std::string line =
      "S1.0 7 \"My  Set\" Linux 30 2 * * 1-5 1234 99 5 6 1700000000 x 1700000001 1700000002 10.0.0.9 KEY x 9 rest";
  auto c = SplitBackupSetLine(line, "H1", true);
  ASSERT_EQ(c.size(), static_cast<size_t>(kClientColumnCount));
  EXPECT_EQ(c[kClientColOwner], "H1");
  EXPECT_EQ(c[kClientColId], "S1");
  EXPECT_EQ(c[kClientColType], "0");
  EXPECT_EQ(c[kClientColJds], "7");
  EXPECT_EQ(c[kClientColName], "My  Set");
  EXPECT_EQ(c[kClientColOs], "Linux");
  EXPECT_EQ(c[kClientColMinute], "30");
  EXPECT_EQ(c[kClientColHour], "2");
  EXPECT_EQ(c[kClientColSchedule], "30 2 * * 1-5");
  EXPECT_EQ(c[kClientColSize], "1234");
  EXPECT_EQ(c[kClientColNextBackup], "99");
  EXPECT_EQ(c[kClientColFlags], "5");
  EXPECT_EQ(c[kClientColState], "6");
  EXPECT_EQ(c[kClientColCreated], "1700000000");
  EXPECT_EQ(c[kClientColModified], "1700000001");
  EXPECT_EQ(c[kClientColLastBackup], "1700000002");
  EXPECT_EQ(c[kClientColIp], "10.0.0.9");
  EXPECT_EQ(c[kClientColKey], "KEY");
  EXPECT_EQ(c[kClientColOptions], "9");
  // The older form has no options column: it repeats the state.
  auto old = SplitBackupSetLine(line, "H1", false);
  EXPECT_EQ(old[kClientColOptions], "6");
  // A short line leaves the missing columns empty, never reads past it.
  auto shorty = SplitBackupSetLine("S2.1 3 \"x", "H1", true);
  EXPECT_EQ(shorty[kClientColName], "x");
  EXPECT_EQ(shorty[kClientColOptions], "");
}

TEST_F(IdentificationTest, QuotedTitleKeepsItsBlanks) {
  // Only the separators are skipped: the blanks of a quoted title are its
  // own, leading ones included; runs of blanks between the other columns
  // stay one separator.
  const struct {
    const char* title;
    const char* os_part;
  } cases[] = {
      {"  Leading", " Linux"}, {"Inner   blanks", " Linux"}, {" both  ends ", " Linux"}, {" ", " Linux"},
      {"Runs after", "   Linux  "},
  };
  for (const auto& c : cases) {
    std::string line = std::string("S1.0 7 \"") + c.title + "\"" + c.os_part + " 30 2 * * * 1234 0 5 6";
    auto col = SplitBackupSetLine(line, "H1", true);
    EXPECT_EQ(col[kClientColName], c.title) << line;
    EXPECT_EQ(col[kClientColOs], "Linux") << line;
    EXPECT_EQ(col[kClientColSchedule], "30 2 * * *") << line;
    EXPECT_EQ(col[kClientColState], "6") << line;
  }
}

TEST_F(IdentificationTest, PluginPairsNameTheLocalFileAndTheAppliancesProgram) {
  // Each pair is (the agent's file, the appliance's name for the program).
  const PluginPair x86{"plugins|database|db_plugin-x86", "conf|exe|database|DB_Plugin-lin-x86"};
  const PluginPair x64{"plugins|database|db_plugin-x64", "conf|exe|database|DB_Plugin-lin-x64"};
  const struct {
    bool system64, lib32;
    std::vector<PluginPair> want;
  } cases[] = {
      {false, false, {x86}}, {false, true, {x86}}, {true, false, {x64}}, {true, true, {x86, x64}},
  };
  for (const auto& c : cases) {
    auto got = PluginPairs(c.system64, c.lib32);
    ASSERT_EQ(got.size(), c.want.size()) << c.system64 << c.lib32;
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].local, c.want[i].local);
      EXPECT_EQ(got[i].remote, c.want[i].remote);
    }
  }
}

TEST_F(IdentificationTest, NotConfiguredMeansNoWord) {
  // Without a configuration object nothing is attempted.
  EXPECT_EQ(IdentifyWithServer(false), 0);
  EXPECT_EQ(OpenVaskConnection(1), nullptr);
  EXPECT_EQ(OpenStorageConnection(), nullptr);
  EXPECT_EQ(OpenNoConnection(), nullptr);
}

// One record of an update stream: code, length, payload (none for the
// codes that carry none).
struct Record {
  int code;
  int length;
  std::string payload;
};

// Sends the records as fast packets on one end of a socket pair and lets
// ReceiveUpdateFile read them on the other into path.
bool ReceiveRecords(const std::vector<Record>& records, const std::string& path) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  Sock agent(AF_UNIX, SOCK_STREAM, 0, fds[0]);
  Sock appliance(AF_UNIX, SOCK_STREAM, 0, fds[1]);
  agent.SetTimeout(10);
  std::thread sender([&] {
    try {
      for (const Record& r : records)
        appliance.FastWrite(r.code, r.payload.empty() ? nullptr : r.payload.data(), r.length, 0);
      appliance.FastSend();
    } catch (const SocketError&) {
    }
  });
  bool ok = ReceiveUpdateFile(agent, path, 1 << 20);
  sender.join();
  return ok;
}

TEST_F(IdentificationTest, UpdateStreamRecordsWithoutPayload) {
  const std::string unix_record = "M_UNIX000000000000000000000001ed";
  const std::string path = root() + "update.bin";
  // A bloc of zeros or an empty-code record first: no payload to look at.
  for (int code : {2000000000, 2147483647}) {
    ASSERT_TRUE(ReceiveRecords({{code, 8, ""}, {1, 3, "abc"}, {-3, 0, ""}}, path)) << code;
    std::string got;
    ASSERT_TRUE(ReadFileText(path, &got));
    EXPECT_EQ(got, code == 2000000000 ? std::string(8, '\0') + "abc" : "abc") << code;
  }
  // The usual form: M_UNIX record, data, a bloc of zeros, data, end.
  ASSERT_TRUE(ReceiveRecords({{1, 32, unix_record}, {2, 2, "xy"}, {2000000000, 3, ""}, {3, 1, "z"}, {-3, 0, ""}},
                             path));
  std::string got;
  ASSERT_TRUE(ReadFileText(path, &got));
  EXPECT_EQ(got, std::string("xy") + std::string(3, '\0') + "z");
  // A failure code leaves no update file.
  EXPECT_FALSE(ReceiveRecords({{1, 32, unix_record}, {2, 2, "xy"}, {-4, 0, ""}}, path));
  EXPECT_FALSE(FileExists(path));
}

TEST_F(IdentificationTest, UpdateZeroBlocThatCannotBeWrittenFails) {
  // A file size limit makes the writes of a bloc of zeros fail: the update
  // must be reported as failed and leave no file.
  const std::string path = root() + "update.bin";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8192, 8192};
    setrlimit(RLIMIT_FSIZE, &limit);
    bool ok = ReceiveRecords({{1, 8192, std::string(8192, 'a')}, {2000000000, 65536, ""}, {-3, 0, ""}}, path);
    _exit(ok ? 1 : (FileExists(path) ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported success, 2: partial file left";
}

TEST_F(IdentificationTest, FailedPluginFetchLoadsThePluginAgain) {
  // A keyed appliance whose plugin files differ from the agent's but whose
  // "send" fails: the plugin unloaded for the fetch must be loaded again,
  // or the agent would go on without its database plugin.
  std::string cmd = "PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " NURAK_SOURCE_DIR
                    "/tests/peer/tools/identify_server.py " + conf() + " agent-id 2>&1";
  FILE* peer = popen(cmd.c_str(), "r");
  ASSERT_NE(peer, nullptr);
  char line[4096];
  int port = 0;
  if (std::fgets(line, sizeof line, peer)) std::sscanf(line, "PORT %d", &port);
  ASSERT_GT(port, 0) << line;
  ScopedConfig config([port](Config& c) {
    c.name = "agent-id";
    c.licence = "H12345";
    c.server = "127.0.0.2";
    c.server_port = port;
  });
  Version version(16, 3, 3, 14);
  g_version = &version;
  int unloads = 0, loads = 0;
  const PluginReplacement counting{[&] { unloads++; }, [&] {
                                      loads++;
                                      return true;
                                    }};
  EXPECT_EQ(IdentifyWithServer(false, counting), 0);
  g_version = nullptr;
  std::string report;
  while (std::fgets(line, sizeof line, peer)) report += line;
  pclose(peer);
  ASSERT_NE(report.find("KEYED 1"), std::string::npos) << report;
  ASSERT_NE(report.find("WORD send conf|exe|database|DB_Plugin-lin-x"), std::string::npos) << report;
  EXPECT_GE(unloads, 1);
  EXPECT_EQ(loads, 1) << "unloaded " << unloads << " times";
}

}  // namespace

}  // namespace nurak
