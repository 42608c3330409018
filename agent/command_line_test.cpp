#include "agent/command_line.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/appliance_pair_test_support.h"
#include "agent/command_line_probes.h"
#include "foundation/client.h"
#include "foundation/config_guard.h"
#include "foundation/flags.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/version.h"

namespace nurak {

namespace {

class CommandLineTest : public AgentRootTest {
 protected:
  void SetUp() override {
    AgentRootTest::SetUp();
    g_resources->version_text = "16.3.3.14";
  }
  // Runs one command line and returns what it printed.
  static std::string Run(std::vector<std::string> words) {
    words.insert(words.begin(), "nurak");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    HandleCommandLine(static_cast<int>(words.size()), argv.data());
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  static void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    nurak::WriteFile(path, text);
    chmod(path.c_str(), mode);
  }
  static bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 500 && !FileExists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return FileExists(path);
  }
};

// An option whose argument count does not fit falls through to the usage.
TEST_F(CommandLineTest, ArgumentCountsAndUnknownOptions) {
  const std::string usage = "Usage: nurak [OPTIONS]\n";
  const std::vector<std::vector<std::string>> to_usage = {
      {"--save"}, {"-s"}, {"--save", "a", "b"}, {"--pipe-connect"}, {"--pipe-listen"}, {"--help"},
      {"--no-such-option"}, {"-c"}, {"--keys"}, {"--update", "one"}, {"--stats", "a", "b"}, {"--VERSION"},
  };
  for (const auto& words : to_usage) EXPECT_EQ(Run(words).rfind(usage, 0), 0u) << words[0];
  EXPECT_EQ(Run({}), Run({"--help"}));
  EXPECT_EQ(Run({"--version"}), "16.3.3.14\n");
  EXPECT_EQ(Run({"-v", "extra"}), "16.3.3.14\n");
}

TEST_F(CommandLineTest, UsageRows) {
  std::string u = Run({"--help"});
  EXPECT_NE(u.find("  -v,  --version\t\tDisplays the version number\n"), std::string::npos);
  EXPECT_NE(u.find("--save <BACKUP SET>\t\tSaves the clients Files\n"), std::string::npos);
  EXPECT_NE(u.find("--help\t\tDisplays this help\n"), std::string::npos);
  EXPECT_NE(u.find("--options\t\tPrints Compile Options\n"), std::string::npos);
}

TEST_F(CommandLineTest, AssociateChecksTheCodeLength) {
  for (int n : {0, 23, 25}) {
    std::string code(n, 'A');
    if (n == 0) code = "x";
    EXPECT_EQ(Run({"--associate", code}), "The code must be 24 characters long\n") << n;
  }
}

TEST_F(CommandLineTest, PortsAreChecked) {
  for (const char* bad : {"0", "65536", "http", "-1", "123456"}) {
    EXPECT_EQ(Run({"--listen", bad}), std::string("Bad port number: ") + bad + "\n");
    EXPECT_EQ(Run({"-o", "127.0.0.1", bad}), std::string("Bad port number: ") + bad + "\n");
  }
}

TEST_F(CommandLineTest, SaveWithoutApplianceDoesNothing) {
  EXPECT_EQ(Run({"--save", "set1"}), "");
  EXPECT_FALSE(FileExists(g_resources->config));
}

TEST_F(CommandLineTest, KeyTextFromPassword) {
  EXPECT_EQ(KeyTextFromPassword("00112233445566778899aabbccddeeff"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(KeyTextFromPassword("305918274"), "66da4cb50fb727d5e0fd084f8b6263c6");
  EXPECT_EQ(KeyTextFromPassword(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(DefaultKeysPassword(), kDefaultKeysPassword);
}

TEST_F(CommandLineTest, CryptDefaultKeyIsASetting) {
  EXPECT_EQ(DefaultCryptKey(), kDefaultCryptKeyText);
  WriteFile(g_resources->conf + "settings", "crypt_key=0123456789abcdef0123456789abcdef\nkeys_password=pw\n");
  EXPECT_EQ(DefaultCryptKey(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(DefaultKeysPassword(), "pw");
}

TEST_F(CommandLineTest, CryptRefusesABadKeyWithoutShowingIt) {
  WriteFile(root() + "f.txt", "hello");
  std::string out = Run({"--crypt", root() + "f.txt", "secret-not-hex"});
  EXPECT_EQ(out, "The key must be 32 hexadecimal digits\n");
  EXPECT_EQ(Messages().find("secret-not-hex"), std::string::npos);
  EXPECT_EQ(Errors().find("secret-not-hex"), std::string::npos);
  EXPECT_FALSE(FileExists(root() + "f.txt.aes"));
}

TEST_F(CommandLineTest, HandOffText) {
  EXPECT_EQ(UpdateHandOffText("/opt/nurak/nurak", "/opt/nurak/nurak_update.exe"),
            "--update \"/opt/nurak/nurak\" \"/opt/nurak/nurak_update.exe\"");
}

TEST_F(CommandLineTest, SelfUpdateCopiesThenStartsTheInstalledFile) {
  std::string marker = root() + "started";
  std::string downloaded = root() + "nurak_update.exe";
  std::string installed = root() + "installed";
  WriteFile(installed, "old", 0755);
  WriteFile(downloaded, "#!/bin/sh\necho \"$#\" > " + marker + "\n", 0755);
  EXPECT_TRUE(SelfUpdate(installed, downloaded));
  ASSERT_TRUE(WaitForFile(marker));
  EXPECT_EQ(ReadFile(installed), ReadFile(downloaded));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ReadFile(marker), "0\n");  // started without arguments
}

TEST_F(CommandLineTest, SelfUpdateGivesUpWhenTheCopyKeepsFailing) {
  std::string downloaded = root() + "nurak_update.exe";
  WriteFile(downloaded, "#!/bin/sh\ntouch " + root() + "started\n", 0755);
  UpdateOptions options;
  options.tries = 4;
  options.wait_seconds = 0.01;
  // The installed file's folder does not exist: every copy fails.
  EXPECT_FALSE(SelfUpdate(root() + "missing/dir/nurak", downloaded, options));
  std::string log = Messages();
  std::size_t count = 0;
  for (std::size_t at = log.find("Copy update FAILED..."); at != std::string::npos;
       at = log.find("Copy update FAILED...", at + 1))
    ++count;
  EXPECT_EQ(count, 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(FileExists(root() + "started"));
}

std::unique_ptr<Client> MakeSet(const std::string& id, int jds, const std::string& name, int options,
                                const std::string& schedule, int next) {
  auto c = std::make_unique<Client>();
  c->id = id;
  c->ip = "10.0.0.1";
  c->os = "Linux";
  c->jds = jds;
  c->name = name;
  c->options = options;
  c->schedule = schedule;
  c->next_backup = next;
  return c;
}

// The next backup date comes from the set's schedule when the set holds one
// (sets from the appliance), else from the date its configuration line
// carries; sets are named by NAME, id or jds number.
TEST_F(CommandLineTest, NextBackupFromTheSetsScheduleFields) {
  std::tm noon = CalendarTime(2026, 12, 30, 12);
  const std::time_t now = std::mktime(&noon);  // 30/12/2026 12:00 local time
  Config c;
  c.clients.push_back(MakeSet("S1", 7, "My Set", 1, "30 2 * * *", 0));
  c.clients.push_back(MakeSet("S2", 8, "Stored", 1, "", 1798000000));
  c.clients.push_back(MakeSet("S3", 9, "Off", 0, "30 2 * * *", 0));
  c.clients.push_back(MakeSet("S4", 10, "Never", 1, "0 0 31 2 *", 0));
  c.clients.push_back(MakeSet("S5", 11, "Unknown date", 1, "", 0));
  std::tm stored{};
  ASSERT_TRUE(LocalTimeCopy(1798000000, &stored));
  const std::string stored_text =
      StringPrintf("%02i/%02i/%04i %02i:%02i:%02i", stored.tm_mday, stored.tm_mon + 1, stored.tm_year + 1900,
                   stored.tm_hour, stored.tm_min, stored.tm_sec);
  struct Case {
    const char* set;
    std::string printed;
  } cases[] = {
      {"My Set", StringPrintf("Next backup of My Set: 31/12/2026 02:30:00 (%lld)\n",
                              static_cast<long long>(now + 14 * 3600 + 30 * 60))},
      {"S1", StringPrintf("Next backup of My Set: 31/12/2026 02:30:00 (%lld)\n",
                          static_cast<long long>(now + 14 * 3600 + 30 * 60))},
      {"8", "Next backup of Stored: " + stored_text + " (1798000000)\n"},
      {"Off", "Off: no scheduled backup\n"},
      {"Never", "Never: the schedule \"0 0 31 2 *\" names no time\n"},
      {"S5", "Unknown date: next backup date unknown\n"},
      {"nosuch", "Unknown backup set: nosuch\n"},
  };
  for (const auto& k : cases) EXPECT_EQ(cli::NextBackupText(c, k.set, now), k.printed) << k.set;
  // The option reads the agent's configuration.
  ChangeConfig([](Config& w) { w.clients.push_back(MakeSet("S3", 9, "Off", 0, "", 0)); });
  EXPECT_EQ(Run({"--nextbackup", "Off"}), "Off: no scheduled backup\n");
  EXPECT_EQ(Run({"--nextbackup"}).rfind("Usage: nurak [OPTIONS]\n", 0), 0u);
}

TEST_F(CommandLineTest, UpdateClientsReportsItsTime) {
  ChangeConfig([](Config& w) { w.clients.push_back(MakeSet("S1", 7, "My Set", 1, "", 0)); });
  EXPECT_EQ(Run({"--update_clients"}), "It took 0 sec\n");
}

// Both antivirus forms walk the tree without following links and hand
// every regular file to the engine; with no engine they say so.
TEST_F(CommandLineTest, AntivirusWrapperScansRegularFilesOnly) {
  std::string tree = root() + "scan/";
  ASSERT_TRUE(MakeDirs(tree + "sub/deeper"));
  WriteFile(tree + "a.txt", "a");
  WriteFile(tree + "sub/b.txt", "b");
  WriteFile(tree + "sub/deeper/c.txt", "c");
  ASSERT_EQ(symlink("/etc", (tree + "sub/link-to-etc").c_str()), 0);
  ASSERT_EQ(symlink((tree + "sub").c_str(), (tree + "loop").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "fifo").c_str(), 0600), 0);
  const std::string no_engine = "No antivirus engine in this build: the files were not examined\n";
  // Log lines also reach standard output; only what the option prints counts.
  auto printed = [](const std::string& out) {
    std::string kept;
    for (const std::string& line : SplitString(out, '\n'))
      if (!line.empty() && line.rfind("MESSAGE: ", 0) != 0) kept += line + "\n";
    return kept;
  };
  EXPECT_EQ(printed(Run({"--sophos", tree})), tree + ": 3 files scanned, 0 threats found\n" + no_engine);
  EXPECT_EQ(printed(Run({"--sophos", tree + "a.txt"})),
            tree + "a.txt: 1 files scanned, 0 threats found\n" + no_engine);
  EXPECT_EQ(printed(Run({"--sophos", root() + "missing"})), root() + "missing does not exist\n");
  std::string threaded = printed(Run({"--thread-sophos", tree}));
  EXPECT_EQ(threaded.rfind(tree + ": 3 files scanned, 0 threats found\n" + no_engine, 0), 0u) << threaded;
  std::string log = Messages();
  const std::vector<std::string> lines = {"Allocating 20k from our stack of 240k", "Allocated", "Scanning " + tree,
                                         "Scan done", "Execute(ps, aux | grep ostra_server)"};
  for (const std::string& line : lines)
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_EQ(get_virus_found(), 0);
}

}  // namespace

}  // namespace nurak
