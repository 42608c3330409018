/*
 * Exercises the configuration from both ends: reading and writing conf/config, keeping and
 * recovering its older generations, and the in-memory defaults, copies and backup schedule. Most
 * tests share a fixture: they put raw text in place or fill a Config, run a read or a write, then
 * compare the fields, the files on disk and the error log. Messages, key order and defaults are
 * matched literally, so changing one of them in the code means changing it here too. The
 * application name and the network answer hook belong to the process rather than to a Config, so
 * what one test sets can reach the next.
 */
#include "foundation/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "foundation/config_file.h"
#include "foundation/test_support.h"
#include "foundation/text.h"

namespace nurak {

namespace {

// GoogleTest constructs a new fixture for each test, so install and path are set up again each
// time, and a test has to create the files it needs.
class ConfigFile : public ::testing::Test {
 protected:
  ScopedInstall install;
  // Built from install, so it must stay declared after it: members are initialised in declaration
  // order.
  std::string path = install / "conf/config";
  // Writes the text exactly as given, malformed or not. The ASSERTs leave only this helper when
  // they fail: the failure is recorded, but the calling test goes on.
  void Put(const std::string& file, const std::string& text) {
    ASSERT_TRUE(MakeDirs(install / "conf"));
    ASSERT_TRUE(WriteFileAtomic(file, text));
  }
  // Returns the whole log, so a match may stem from an earlier step of the same test and not from
  // the last one.
  std::string Errors() { return ReadFile(install / "conf/logs/errors"); }
};

}  // namespace

// Each case: a file body (after its type line) and what the reading gives.
TEST_F(ConfigFile, ReaderTable) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(const Config&)> check;
    // Null skips the log check for the row; it does not claim that nothing was logged.
    const char* error = nullptr;  // text expected in the error log
  };
  // 6 + 1020 + 10 = 1036 characters, 13 more than kConfigLineMax. The "timeout=77" at the end
  // would show up as a changed timeout if the reader took the tail for a line of its own.
  const std::string longline = "email=" + std::string(1020, 'x') + "timeout=77";
  std::vector<Case> cases = {
      {"comments anywhere, unknown keys",
       "# c\nname=web\n#timeout=5\nwhatever=1\n",
       [](const Config& c) {
         EXPECT_EQ(c.name, "web");
         EXPECT_EQ(c.timeout, 3600);
       }},
      {"server host and licence with blanks", "server=box 12 34\n",
       [](const Config& c) {
         // The first blank ends the host; everything after it is the licence, inner blanks
         // included.
         EXPECT_EQ(c.server, "box");
         EXPECT_EQ(c.licence, "12 34");
       }},
      {"server without licence ignored", "server=box\n",
       [](const Config& c) {
         // A host without a licence is not half applied: both fields keep their default.
         EXPECT_EQ(c.server, "null");
         EXPECT_EQ(c.licence, "null");
       }},
      {"time reads both numbers", "time=1 2\n",
       [](const Config& c) {
         EXPECT_EQ(c.time[0], 1);
         EXPECT_EQ(c.time[1], 2);
       }},
      {"zip lz4 with acceleration", "zip=lz4 4\n", [](const Config& c) { EXPECT_EQ(c.lz4_acceleration, 4); }},
      {"zip lz4 acceleration 0", "zip=lz4 0\n", [](const Config& c) { EXPECT_EQ(c.lz4_acceleration, 1); },
       "La valeur du parametre d'acceleration de 'lz4' n'est pas valide (zip=lz4 0). parsing=0"},
      {"zip lz4 acceleration not a number", "zip=lz4 fast\n",
       [](const Config& c) { EXPECT_EQ(c.lz4_acceleration, 1); }, "parsing=fast"},
      {"zip unknown", "zip=gzip\n", [](const Config& c) { EXPECT_TRUE(c.lz4); },
       "La valeur du parametre 'zip' est inconnu (zip=gzip)"},
      {"dedup workers", "dedup_workers=3\n", [](const Config& c) { EXPECT_EQ(c.dedup_workers, 3u); }},
      {"dedup workers above 16 keep the default", "dedup_workers=17\n",
       [](const Config& c) { EXPECT_EQ(c.dedup_workers, 0u); }},
      {"max_packet_size bounds", "max_packet_size=0\nmax_packet_size=4194304\n",
       [](const Config& c) { EXPECT_EQ(c.max_packet_size, 0u); }},
      {"max_packet_size largest", "max_packet_size=4194303\n",
       [](const Config& c) { EXPECT_EQ(c.max_packet_size, 4194303u); }},
      {"numbers past 32 bits do not wrap", "max_packet_size=4294967297\ndedup_size=99999999999\n",
       [](const Config& c) {
         // 4294967297 is 2^32 + 1. Cut to 32 bits it would become 1, a value within the accepted
         // range, so the range check has to see the full number.
         EXPECT_EQ(c.max_packet_size, 0u);
         EXPECT_EQ(c.dedup_size, 64u);
       }},
      {"timeout 0 and negative keep the previous", "timeout=50\ntimeout=0\ntimeout=-3\n",
       [](const Config& c) { EXPECT_EQ(c.timeout, 50); }},
      {"max_send_size negative ignored", "max_send_size=-1\nmax_nonverbose=0\n",
       [](const Config& c) {
         EXPECT_EQ(c.max_send_size, 0);
         EXPECT_EQ(c.max_nonverbose, 0);
       }},
      {"storage with two spaces ignored", "storage=h a b\n",
       [](const Config& c) { EXPECT_EQ(c.storage_host, ""); }},
      {"storage with three spaces", "storage=h addr x x\n",
       [](const Config& c) {
         // Four values are needed: the row above has three, and there not even the host is stored.
         EXPECT_EQ(c.storage_host, "h");
         EXPECT_EQ(c.storage_address, "addr");
         EXPECT_EQ(c.storage_local, "x");
         EXPECT_FALSE(c.storage_remote);
       }},
      {"client with 12 tokens", "client=A 1.2.3.4 \"My set\" Linux 5 6 7 8 9 10 11 12\n",
       [](const Config& c) {
         // An ASSERT, because the lines below index the first element; it leaves the lambda when
         // the list is empty.
         ASSERT_EQ(c.clients.size(), 1u);
         EXPECT_EQ(c.clients[0]->name, "My set");
         // After the OS come eight numbers. The second, 6, lands in jds and the last, 12, in
         // options, which shows that the quoted NAME with its blank counted as one token.
         EXPECT_EQ(c.clients[0]->jds, 6);
         EXPECT_EQ(c.clients[0]->options, 12);
       }},
      {"client with 11 tokens ignored", "client=A 1.2.3.4 \"My set\" Linux 5 6 7 8 9 10 11\n",
       [](const Config& c) { EXPECT_TRUE(c.clients.empty()); }},
      {"client with an unclosed NAME ignored", "client=A 1.2.3.4 \"My set Linux 5 6 7 8 9 10 11 12\n",
       [](const Config& c) { EXPECT_TRUE(c.clients.empty()); }},
      {"no value", "name=\nno_network\n",
       [](const Config& c) {
         // An empty value leaves the default in place, while no_network needs neither a value nor
         // an equals sign to be set.
         EXPECT_EQ(c.name, "anonymous");
         EXPECT_EQ(c.no_network, 1);
       }},
      {"ntpserver longer than 49", "ntpserver=" + std::string(50, 'n') + "\nsmtpserver=mail\n",
       [](const Config& c) {
         // 50 characters are already one too many. The refusal covers that line alone: smtpserver
         // on the next line is still read.
         EXPECT_EQ(c.ntpserver, kDefaultNtpServer);
         EXPECT_EQ(c.smtpserver, "mail");
       },
       "Config::ReadConfig(): ntpserver is longer than 50 characters"},
      {"name longer than its field refused", "name=" + std::string(50, 'n') + "\n",
       [](const Config& c) { EXPECT_EQ(c.name, "anonymous"); }},
      {"a long line is refused whole, never split", longline + "\n",
       [](const Config& c) {
         EXPECT_EQ(c.timeout, 3600);
         EXPECT_FALSE(c.email.has_value());
       },
       "is longer than 1023 characters"},
      {"control characters refused", "name=a\tb\nrate=1\x01x\n",
       [](const Config& c) {
         // A tab counts as a control character too. The line is dropped whole, so the name is not
         // shortened to "a".
         EXPECT_EQ(c.name, "anonymous");
         EXPECT_EQ(c.rate, "100Mbit");
       },
       "holds a control character"},
      {"CRLF lines", "name=win\r\ncrypt=0\r\n",
       [](const Config& c) {
         // The carriage return has to go before the control character rule applies, or both lines
         // would be refused and the defaults would remain.
         EXPECT_EQ(c.name, "win");
         EXPECT_EQ(c.crypt, 0);
       }},
      {"ip and route", "ip=10.0.0.2 255.0.0.0 10.0.0.1 10.0.0.53\nroute=10.1.0.0 255.255.0.0 10.0.0.9\nroute=x y z\n",
       [](const Config& c) {
         EXPECT_EQ(c.ip, "10.0.0.2");
         EXPECT_EQ(c.dns, "10.0.0.53");
         // "x y z" has the right number of parts but is no route, so one of the two lines counts.
         EXPECT_EQ(c.routes.size(), 1u);
       }},
      {"numbers that are no numbers read as 0", "crypt=abc\nserver_port=77x\n",
       [](const Config& c) {
         // Leading digits are taken and the rest is ignored: "77x" gives 77, and "abc", which has
         // none, gives 0.
         EXPECT_EQ(c.crypt, 0);
         EXPECT_EQ(c.server_port, 77);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The type line goes first in every row because a file that begins otherwise is taken as
    // corrupted, and the row's own lines would then not be what is tested.
    Put(path, "type=client\n" + c.body);
    // A new object per row, so that "keeps the default" is not blurred by values from the row
    // before.
    Config config;
    EXPECT_TRUE(config.ReadConfig(path.c_str()));
    c.check(config);
    if (c.error != nullptr) {
      EXPECT_NE(Errors().find(c.error), std::string::npos) << Errors();
    }
  }
}

// A read does not start from an empty object. The route is appended again, giving 2, while set A
// stays single. Code that reloads into a filled Config must therefore clear the routes itself.
TEST_F(ConfigFile, ReadingTwiceDoublesRoutesButNotBackupSets) {
  Put(path, "type=client\nroute=10.1.0.0 255.255.0.0 10.0.0.9\nclient=A 1.2.3.4 \"s\" L 0 1 0 0 0 0 0 0\n");
  Config c;
  ASSERT_TRUE(c.ReadConfig(path.c_str()));
  ASSERT_TRUE(c.ReadConfig(path.c_str()));
  EXPECT_EQ(c.routes.size(), 2u);
  EXPECT_EQ(c.clients.size(), 1u);
}

// The name lives outside the object, so even a copy sets it back for the whole process while the
// other fields are carried over. This is why RunConfigTransaction copies with Config::KeepAppName.
TEST_F(ConfigFile, AppNameIsProcessWideAndResetByEveryConstruction) {
  Put(path, "type=client\nappname=Other\n");
  Config c;
  ASSERT_TRUE(c.ReadConfig(path.c_str()));
  EXPECT_EQ(GetAppName(), "Other");
  Config copy(c);
  EXPECT_EQ(GetAppName(), kDefaultAppName);
  EXPECT_EQ(copy.name, c.name);
}

// Sets nearly all optional fields to values other than their defaults so that their lines appear,
// then compares the result with testdata/config.golden. A wanted change of the writer's order or
// format needs a new golden file as well.
TEST_F(ConfigFile, WriterGoldenFileByteForByte) {
  Config c;
  c.name = "web01";
  c.server = "box.example";
  c.licence = "1234-5678-ABCD";
  c.time[0] = 1;
  c.time[1] = 2;
  c.backup = 1700000000;
  c.local_port = 6667;
  c.client_port = 6668;
  c.SetEmail("ops@example.com");
  auto a = std::make_unique<Client>();
  a->id = "A1";
  a->ip = "10.0.0.5";
  a->name = "My Documents and more";
  a->os = "Linux";
  a->next_backup = 12345;  // options bit 0 clear: written as 0
  a->jds = 7;
  a->flags = 3;
  a->created = 1600000000;
  a->modified = 1600000100;
  a->last_backup = 1650000000;
  // Must come before a is moved into the list, which leaves it null. What is not set again below,
  // such as last_backup 1650000000, is the same in both sets.
  auto b = std::make_unique<Client>(*a);
  b->id = "B2";
  b->ip = "10.0.0.6";
  b->name = "db";
  b->next_backup = 1900000000;  // scheduled and later than the last backup: kept
  b->jds = 8;
  b->flags = 0;
  b->state = 2;
  b->options = 1;
  c.clients.push_back(std::move(a));
  c.clients.push_back(std::move(b));
  c.url = "http://box.example/admin";
  c.root_dir = "/srv/restore";
  c.timeout = 1200;
  c.max_send_size = 5;
  c.max_nonverbose = 20;
  c.no_patch = 1;
  c.no_network = 1;
  c.lz4_acceleration = 4;
  c.max_packet_size = 65536;
  c.dedup_size = 128;
  c.forced_dedup_size = 256;
  c.ntpserver = "never.written";  // keys the writer never writes
  c.rate = "1Gbit";
  ASSERT_TRUE(c.WriteConfig());
  std::string golden = ReadFile(std::string(NURAK_SOURCE_DIR) + "/foundation/testdata/config.golden");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFile(path), golden);
  // And the golden file reads back into the same text.
  Config back;
  ASSERT_TRUE(back.ReadConfig(path.c_str()));
  std::string text, refused;
  ASSERT_TRUE(BuildConfigText(back, &text, &refused));
  EXPECT_EQ(text, golden);
  // The value set above was lost on the way through the file, so a reader ends up with the
  // default.
  EXPECT_EQ(back.ntpserver, kDefaultNtpServer);
}

TEST_F(ConfigFile, FreshConfigFirstLinesAndOmissions) {
  Config c;
  ASSERT_TRUE(c.WriteConfig());
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadLines(path, &lines));
  // The same minimum that HasConfigHead demands, and it guards the four indexed reads below.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "type=client");
  EXPECT_EQ(lines[1], "name=anonymous");
  EXPECT_EQ(lines[2], "appname=Tolvenar");
  EXPECT_EQ(lines[3], "server=null null");
  std::string text = ReadFile(path);
  for (const char* absent : {"email=", "max_send_size", "max_nonverbose", "zip=", "no_network", "forced_dedup"})
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  EXPECT_NE(text.find("timeout=3600\n"), std::string::npos);
  EXPECT_NE(text.find("dedup_size=64\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask 077 covers the permission bits of the group as well as those of others. The file
  // carries the licence.
  EXPECT_EQ(st.st_mode & 077, 0u);  // not readable by others
}

// Recovery tries .0 first and .1 only when .0 is bad as well. A recovered configuration also
// replaces the main file, so the next read needs no recovery.
TEST_F(ConfigFile, RecoveryFromFirstThenSecondGeneration) {
  Put(path, "name=broken\ntype=client\n");  // first line is not the type line
  Put(path + ".0", "type=client\nname=gen0\n");
  Put(path + ".1", "type=client\nname=gen1\n");
  {
    Config c;
    ASSERT_TRUE(c.ReadConfig());
    EXPECT_EQ(c.name, "gen0");
    EXPECT_NE(Errors().find("config file is corrupted"), std::string::npos);
    // Written back as the main file.
    Config again;
    ASSERT_TRUE(again.ReadConfig(path.c_str()));
    EXPECT_EQ(again.name, "gen0");
  }
  // Now main and .0 are both bad: .1 is used.
  Put(path, "");
  Put(path + ".0", "garbage\n");
  // The recovery above rewrote the main file, and a rewrite moves the generations on, so all three
  // files are laid out afresh.
  Put(path + ".1", "type=client\nname=gen1\n");
  Config c;
  ASSERT_TRUE(c.ReadConfig());
  EXPECT_EQ(c.name, "gen1");
  EXPECT_NE(ReadFile(path).find("name=gen1\n"), std::string::npos);
  // Nothing readable at all: false, the object keeps its defaults.
  Put(path, "");
  Put(path + ".0", "");
  Put(path + ".1", "");
  Config none;
  EXPECT_FALSE(none.ReadConfig());
  EXPECT_EQ(none.name, "anonymous");
  // An older generation never starts a recovery of its own.
  EXPECT_FALSE(none.ReadConfigFromBackup((path + ".0").c_str()));
}

// The new text goes to .tmp first, and nothing else is touched until that has worked. A failure at
// this stage therefore costs neither the main file nor a generation.
TEST_F(ConfigFile, FailedWriteLeavesMainByteIdentical) {
  Config c;
  c.name = "first";
  ASSERT_TRUE(c.WriteConfig());
  std::string before = ReadFile(path);
  // A directory in the place of the temporary file makes the open fail even for root, whom
  // permission bits would not stop.
  ASSERT_TRUE(MakeDirs(path + ".tmp"));
  c.name = "second";
  EXPECT_FALSE(c.WriteConfig());
  EXPECT_EQ(ReadFile(path), before);
  // The first write had no main file to keep and the second failed before keeping one, so no
  // generation exists yet.
  EXPECT_FALSE(FileExists(path + ".0"));
  EXPECT_NE(Errors().find("Could not open " + path + ".tmp for writing"), std::string::npos);
}

// A line break inside a value would read back as another key: the name "evil\ntimeout=1" would
// also set the timeout. The writer refuses the whole configuration instead of altering the value.
TEST_F(ConfigFile, WriterRefusesValuesThatWouldInjectLines) {
  Config c;
  c.name = "first";
  ASSERT_TRUE(c.WriteConfig());
  std::string before = ReadFile(path);
  struct Bad {
    // Spoils one thing in an otherwise writable configuration, so the refusal can be put down to
    // it. The root_dir row passes the length 4 because a plain literal would end at its zero byte,
    // and the 1100-character address breaks the line limit of 1023.
    std::function<void(Config&)> spoil;
  } bad[] = {
      {[](Config& x) { x.name = "evil\ntimeout=1"; }},
      {[](Config& x) { x.SetEmail("a@b\rserver=x y"); }},
      {[](Config& x) { x.root_dir = std::string("/x\0y", 4); }},
      {[](Config& x) { x.server = "two words"; }},
      {[](Config& x) { x.SetEmail(std::string(1100, 'm').c_str()); }},
      {[](Config& x) {
        auto cl = std::make_unique<Client>();
        cl->id = "i";
        cl->ip = "1.1.1.1";
        cl->os = "L";
        // The reader would take this quote for the end of the NAME. The other fields are valid, so
        // the quote alone causes the refusal.
        cl->name = "has \" quote";
        x.clients.push_back(std::move(cl));
      }},
      {[](Config& x) {
        auto cl = std::make_unique<Client>();
        // Written as it is, the blank would split the id in two and shift every later token by one
        // place.
        cl->id = "i d";
        cl->ip = "1.1.1.1";
        cl->os = "L";
        x.clients.push_back(std::move(cl));
      }},
  };
  for (auto& b : bad) {
    // A fresh copy per entry, so that an earlier spoiled value cannot be the reason for a later
    // refusal.
    Config copy(c);
    b.spoil(copy);
    EXPECT_FALSE(copy.WriteConfig());
    EXPECT_EQ(ReadFile(path), before);
  }
  // Checked once after the loop, so it shows that at least one refusal was logged, not that each
  // was.
  EXPECT_NE(Errors().find("cannot be written"), std::string::npos);
}

// Each write moves main to .0 and .0 to .1. After "one", "two" and "three", the three files hold
// them in reverse order, and a fourth write would drop "one".
TEST_F(ConfigFile, ThreeWritesKeepTwoOlderGenerations) {
  Config c;
  for (const char* n : {"one", "two", "three"}) {
    c.name = n;
    ASSERT_TRUE(c.WriteConfig());
  }
  EXPECT_NE(ReadFile(path).find("name=three\n"), std::string::npos);
  EXPECT_NE(ReadFile(path + ".0").find("name=two\n"), std::string::npos);
  EXPECT_NE(ReadFile(path + ".1").find("name=one\n"), std::string::npos);
  EXPECT_FALSE(FileExists(path + ".tmp"));
}

// When the main file cannot be kept as the first older generation (here a
// directory sits where its link is made), the rewrite fails with an error
// line and the main file and both generations stay as they were.
TEST_F(ConfigFile, GenerationThatCannotBeKeptLeavesEveryFileInPlace) {
  Config c;
  for (const char* n : {"one", "two", "three"}) {
    c.name = n;
    ASSERT_TRUE(c.WriteConfig());
  }
  // At this point main holds "three", .0 "two" and .1 "one".
  const std::string main_before = ReadFile(path), gen0_before = ReadFile(path + ".0"), gen1_before = ReadFile(path + ".1");
  ASSERT_TRUE(MakeDirs(path + ".0.lnk"));
  c.name = "four";
  EXPECT_FALSE(c.WriteConfig());
  EXPECT_EQ(ReadFile(path), main_before);
  EXPECT_EQ(ReadFile(path + ".0"), gen0_before);
  EXPECT_EQ(ReadFile(path + ".1"), gen1_before);
  // The temporary file had been written by then, so the failed rewrite has to remove it.
  EXPECT_FALSE(FileExists(path + ".tmp"));
  EXPECT_NE(Errors().find("Config::WriteConfig() : could not keep " + path + " as " + path + ".0"),
            std::string::npos);
  ASSERT_TRUE(RemoveTree(path + ".0.lnk"));
  // With the obstacle gone the same object can write again: main becomes "four", .0 "three" and .1
  // "two". The failed attempt did not use up a generation.
  ASSERT_TRUE(c.WriteConfig());
  EXPECT_NE(ReadFile(path).find("name=four\n"), std::string::npos);
  EXPECT_EQ(ReadFile(path + ".0"), main_before);
  EXPECT_EQ(ReadFile(path + ".1"), gen0_before);
}

// Afterwards .1 exists while .0 does not, so code that walks the generations must expect a gap.
TEST_F(ConfigFile, EmptyMainNeverReplacesAGeneration) {
  Put(path + ".0", "type=client\nname=keep\n");
  Put(path, "");
  Config c;
  c.name = "new";
  ASSERT_TRUE(c.WriteConfig());
  // The good generation moves on to .1; the empty main file is not kept.
  EXPECT_FALSE(FileExists(path + ".0"));
  EXPECT_NE(ReadFile(path + ".1").find("name=keep"), std::string::npos);
}

TEST_F(ConfigFile, NameWithBlanksSurvivesWriteAndRead) {
  Config c;
  auto cl = std::make_unique<Client>();
  cl->id = "X9";
  cl->ip = "192.168.1.9";
  // Leading, doubled and trailing blanks must survive, so the NAME may be neither trimmed nor
  // split. In UTF-8 the accented letter is two bytes above 0x7f, which are negative where char is
  // signed and must not pass for control characters.
  cl->name = "  Comptabilité  2026 ";
  cl->os = "Linux";
  cl->jds = 42;
  c.clients.push_back(std::move(cl));
  ASSERT_TRUE(c.WriteConfig());
  Config back;
  ASSERT_TRUE(back.ReadConfig());
  ASSERT_EQ(back.clients.size(), 1u);
  EXPECT_EQ(back.clients[0]->name, "  Comptabilité  2026 ");
  EXPECT_EQ(back.clients[0]->jds, 42);
  // An empty NAME is a NAME too.
  back.clients[0]->name = "";
  // The empty NAME still needs its pair of quotes. Without them the line would have 11 tokens and
  // the reader would ignore the set.
  ASSERT_TRUE(back.WriteConfig());
  Config empty;
  ASSERT_TRUE(empty.ReadConfig());
  ASSERT_EQ(empty.clients.size(), 1u);
  EXPECT_EQ(empty.clients[0]->name, "");
}

// Runs 300 rewrites against a reader that never pauses. It fails if the main file is missing,
// empty or without its first line at a moment when the reader looks, as it could be if a rewrite
// removed or truncated it before the new one was in place.
TEST_F(ConfigFile, ConcurrentReaderAlwaysFindsTheMainFile) {
  Config writer;
  ASSERT_TRUE(writer.WriteConfig());
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text;
      // "type=client\n" is exactly 12 characters long; a shorter text compares unequal and counts
      // as a miss too.
      if (!ReadFileText(path, &text) || text.compare(0, 12, "type=client\n") != 0) ++misses;
      ++reads;
    }
  });
  for (int i = 0; i < 300; ++i) {
    writer.name = "n" + std::to_string(i);
    ASSERT_TRUE(writer.WriteConfig());
  }
  stop = true;
  reader.join();
  // Without a single read, zero misses would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(misses.load(), 0);
}

TEST_F(ConfigFile, RoutesAndNetworkCopies) {
  Config c;
  // The mask has three parts instead of four. The check comes before the list and the file are
  // touched.
  EXPECT_EQ(c.AddRoute("10.0.0.0", "255.0.0", "10.0.0.1"), -1);
  EXPECT_FALSE(FileExists(path));  // a refused route leaves the file alone
  EXPECT_NE(Errors().find("Config::AddRoute(10.0.0.0,255.0.0,10.0.0.1) : incorrect route"), std::string::npos);
  EXPECT_EQ(c.AddRoute("10.0.0.0", "255.0.0.0", "10.0.0.1"), 0);
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(c.GetRouteCount(), 1);
  // With one route, index 1 is just past the end; the answer is null, which callers have to test
  // for.
  EXPECT_EQ(c.GetRouteAt(1), nullptr);
  Config other;
  other.SetIp("192.168.0.2", "255.255.255.0", nullptr, "192.168.0.53");
  other.AddRoute("172.16.0.0", "255.240.0.0", "192.168.0.1");
  other.AddRoute("172.32.0.0", "255.240.0.0", "192.168.0.1");
  c.CopyNetworkSettings(other);
  EXPECT_EQ(c.ip, "192.168.0.2");
  // SetIp was given a null gateway above, and this is the address that stands in its place.
  EXPECT_EQ(c.gateway, "127.0.0.1");
  // The routes are replaced, not added: c had one of its own and now holds the two of other.
  EXPECT_EQ(c.GetRouteCount(), 2);
  EXPECT_EQ(c.GetRouteAt(0)->ip, "172.16.0.0");
  // Emptying the target's routes before copying would also empty the source here.
  c.CopyNetworkSettings(c);  // copying onto itself keeps the routes
  EXPECT_EQ(c.GetRouteCount(), 2);
  EXPECT_EQ(c.AddEmail(nullptr), -1);
  EXPECT_EQ(c.AddEmail(new Email("a@b")), 0);
  Config copy(c);
  EXPECT_EQ(copy.GetEmailCount(), 1);
  EXPECT_NE(copy.GetEmailAt(0), c.GetEmailAt(0));  // deep copy
  EXPECT_EQ(c.GetClientAt(0), nullptr);
}

TEST_F(ConfigFile, HostileFilesNeverCrash) {
  std::string binary;
  // 131 is odd, so its multiples run through all 256 byte values before they repeat. The 5000
  // bytes thus hold zeros, line breaks and quotes many times over.
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 131) & 0xff);
  for (const std::string& text : {std::string("type=client\n") + binary, std::string(100000, '\n'),
                                  std::string("type=client\nclient=") + std::string(5000, '"'),
                                  std::string("type=client\nclient=a b \"") + std::string(3000, ' '),
                                  std::string("type=") + std::string(1 << 20, 'x')}) {
    Put(path, text);
    Config c;
    // The result is ignored on purpose, since some of these texts may be refused. What counts is
    // that the call returns and that type stays within its field, even for a value of 1 MiB.
    c.ReadConfig(path.c_str());
    EXPECT_LE(c.type.size(), kConfigTypeWidth - 1);
  }
}

TEST_F(ConfigFile, OversizedMainFileFallsBackToAGeneration) {
  std::string big = "type=client\nname=big\n";
  // The 21 characters before it put the file just over the limit. Its head is valid, so size alone
  // sends the reader to .0.
  big += std::string(kConfigFileMax, '#');
  Put(path, big);
  Put(path + ".0", "type=client\nname=small\n");
  Config c;
  ASSERT_TRUE(c.ReadConfig());
  EXPECT_EQ(c.name, "small");
  EXPECT_NE(Errors().find("config file is too large"), std::string::npos);
}

TEST(ConfigModel, DefaultsAndFileEntryTemplate) {
  Config c;
  EXPECT_EQ(c.name, "anonymous");
  EXPECT_EQ(c.licence, "null");
  EXPECT_EQ(c.local_port, 6666);
  EXPECT_EQ(c.timeout, 3600);
  EXPECT_EQ(c.dedup_size, 64u);
  EXPECT_TRUE(c.lz4);
  EXPECT_GT(c.backup, 1600000000u);
  EXPECT_EQ(c.file_entry_template,
            "%iMD5('%s'), %i, %i, '%s', '%s', 'null', 'null', '%010u', 0, 0, 1, '%Li', 0\n");
  int before = config_count;
  { Config more(c); EXPECT_EQ(config_count, before + 1); }
  // The count follows living objects: the copy raised it by one, and leaving its block brought it
  // back.
  EXPECT_EQ(config_count, before);
  // An id that is not in the list is an error; no backup set is created for it.
  EXPECT_EQ(c.ModifyClient("x", nullptr, nullptr, nullptr, 0, 0, 0, 0, 0), -1);
  // A name of 300 characters is refused with null, not shortened.
  EXPECT_EQ(c.AddClient("x", "1.1.1.1", std::string(300, 'n').c_str(), 0, 0, 0, 0), nullptr);
}

TEST(ConfigModel, TestNetworkCodes) {
  Config c;
  // The domain .invalid is reserved and does not resolve, so -2 stands for a failed name lookup,
  // while -3 below is a known address that takes no connection.
  c.server = "no-such-host.invalid";
  EXPECT_EQ(c.TestNetwork(), -2);
  c.server = "127.0.0.1";
  c.server_port = 1;  // nothing listens there
  EXPECT_EQ(c.TestNetwork(), -3);
  // Answers in place of the network: port 1 is still set, yet the result is now 0.
  Config::network_answer_test = [](const Config&) { return true; };
  EXPECT_EQ(c.TestNetwork(), 0);
  // The hook is static, so left in place it would answer for later tests in the same process.
  Config::network_answer_test = nullptr;
}

TEST(Schedule, NextBackupDates) {
  // 2026-06-05 10:07:03 local time.
  std::tm tm = CalendarTime(2026, 6, 5, 10, 7, 3);
  // mktime reads the fields as local time and the lambda below prints local time, so the expected
  // texts hold in any time zone.
  std::time_t now = mktime(&tm);
  auto at = [](std::time_t t) {
    std::tm out;
    localtime_r(&t, &out);
    return StringPrintf("%02i-%02i %02i:%02i wd%i", out.tm_mon + 1, out.tm_mday, out.tm_hour, out.tm_min,
                        out.tm_wday);
  };
  EXPECT_EQ(at(GetNextBackupDate("30 22 * * *", now)), "06-05 22:30 wd5");
  EXPECT_EQ(at(GetNextBackupDate("0 9 * * *", now)), "06-06 09:00 wd6");
  // The next multiple of 15 minutes after 10:07:03 is 10:15.
  EXPECT_EQ(at(GetNextBackupDate("*/15 * * * *", now)), "06-05 10:15 wd5");
  EXPECT_EQ(at(GetNextBackupDate("0 1 * * 1", now)), "06-08 01:00 wd1");
  // The year is not printed: this is 1 January 2027, a Friday. The search has to cross the end of
  // the year.
  EXPECT_EQ(at(GetNextBackupDate("0 0 1 1 *", now)), "01-01 00:00 wd5");
  EXPECT_EQ(at(GetNextBackupDate("0 12 1,15 * *", now)), "06-15 12:00 wd1");
  // In order: no fields, four fields, a minute out of range, letters, a step of zero and a range
  // that runs backwards. 0 stands for "no date", so callers must not take it for a time.
  for (const char* bad : {"", "* * * *", "61 * * * *", "a b c d e", "*/0 * * * *", "5-1 * * * *"})
    EXPECT_EQ(GetNextBackupDate(bad, now), 0) << bad;
  // The fields are valid one by one, but 31 February does not exist. The search must give up at
  // some point instead of looping.
  EXPECT_EQ(GetNextBackupDate("0 0 31 2 *", now), 0);  // never
}

}  // namespace nurak
