#include "agent/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/dispatcher.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/test_support.h"
#include "foundation/files.h"
#include "foundation/flags.h"
#include "foundation/md5.h"
#include "foundation/version.h"
#include "net/key_file.h"
#include "net/sock_test_env.h"
#include "net/rsa_key.h"
#include "net/sock.h"
#include "threadreg/thread_manager.h"

namespace nurak {

namespace {

class SessionTest : public KeyTestEnv {
 protected:
  void SetUp() override {
    KeyTestEnv::SetUp();
    set_kill(0);
    SockPair pair;
    ASSERT_TRUE(pair.a && pair.b);
    // The agent's end is already "connected" (as a relay connection is),
    // so the session skips the handshake.
    server_ = pair.a.release();
    server_->set_connected(true);
    client_ = std::move(pair.b);
    client_fd_ = client_->descriptor();
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    client_.reset();
    set_kill(1);
    KeyTestEnv::TearDown();
  }
  void Start() {
    Sock* s = server_;
    thread_ = std::thread([s] { ReceiveMessages(std::unique_ptr<Sock>(s)); });
  }
  std::string Command(const std::string& word) {
    client_->Write(word.c_str(), static_cast<int>(word.size()), 0, true);
    int n = client_->Read();
    return std::string(client_->receive_buffer(), strnlen(client_->receive_buffer(), n));
  }

  Sock* server_ = nullptr;
  std::unique_ptr<Sock> client_;
  int client_fd_ = -1;
  std::thread thread_;
};

TEST_F(SessionTest, BusyCounterComesBackAfterAPeerDropsMidCommand) {
  EXPECT_FALSE(get_thinking());
  Start();
  EXPECT_EQ(Command("echo hi"), "hi");
  EXPECT_TRUE(get_thinking());
  EXPECT_EQ(Command("zzz"), "UNKNOWN_COMMAND");
  // A header announcing 100 bytes, 10 of them, then the peer is gone.
  const char header[32] = "100 100 0 1 ";
  ASSERT_EQ(send(client_fd_, header, 32, 0), 32);
  ASSERT_EQ(send(client_fd_, "0123456789", 10, 0), 10);
  client_.reset();
  thread_.join();
  EXPECT_FALSE(get_thinking());
  EXPECT_EQ(get_kill(), 0);  // only the session ended
}

TEST_F(SessionTest, TerminateIsHandedOverAfterTheSessionEnded) {
  Start();
  EXPECT_EQ(Command("echo x"), "x");
  client_->Write("terminate", 0, 0, true);
  thread_.join();
  EXPECT_EQ(get_kill(), 1);
  EXPECT_FALSE(get_thinking());
}

TEST_F(SessionTest, RestartGivesKillCodeTwo) {
  Start();
  client_->Write("restart", 0, 0, true);
  thread_.join();
  EXPECT_EQ(get_kill(), 2);
}

TEST_F(SessionTest, AnonymousSessionsOnlyForEnrolment) {
  RSAKey pub, priv;
  GeneratePasswordKey(&pub, &priv, "test-key");
  struct Case {
    const char* licence;
    const char* server;
    bool enrolled;
    const char* peer;
    bool allowed;
  } cases[] = {
      {"null", "null", false, "127.0.0.1", true},  // an agent without appliance is enrolled from anywhere
      {"null", "null", false, "192.0.2.7", true},
      {"H1", "192.0.2.7", false, "192.0.2.7", true},   // the appliance's address, before the key files
      {"H1", "192.0.2.7", false, "192.0.2.8", false},  // another address
      {"H1", "127.0.0.1", false, "127.0.0.1", false},  // a loopback appliance address proves nothing
      {"H1", "127.0.0.2", false, "127.0.0.2", false},
      {"H1", "192.0.2.7", true, "192.0.2.7", false},   // once enrolled, never
  };
  for (const auto& c : cases) {
    ScopedConfig config([&c](Config& w) {
      w.licence = c.licence;
      w.server = c.server;
    });
    std::string pub_path, priv_path;
    GetKeyPathFromName(&pub_path, "H1", "pub");
    GetKeyPathFromName(&priv_path, nullptr, "priv");
    if (c.enrolled) {
      ASSERT_TRUE(WritePubKey(pub, "H1"));
      ASSERT_TRUE(WritePrivKey(priv, nullptr, nullptr));
    } else {
      std::remove(pub_path.c_str());
      std::remove(priv_path.c_str());
    }
    std::string why;
    EXPECT_EQ(AnonymousSessionAllowed(c.peer, &why), c.allowed) << c.licence << " " << c.server << " " << c.peer;
    if (!c.allowed) {
      EXPECT_FALSE(why.empty());
    }
  }
  server_->set_connected(false);  // no session runs: the fixture's socket is closed unused
  delete server_;
}

// A session with a configuration in place: one backup set "My Set" (id S1,
// jds 7) and the configuration file written once.
class ConfigSessionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    config_ = std::make_unique<ScopedConfig>([](Config& c) {
      auto set = std::make_unique<Client>();
      set->id = "S1";
      set->ip = "10.0.0.9";
      set->os = "Linux";
      set->jds = 7;
      set->name = "My Set";
      c.clients.push_back(std::move(set));
      c.server = "127.0.0.1";
      c.licence = "H12345";
    });
    ASSERT_TRUE(UpdateConfig([](Config&) {}));
  }
  void TearDown() override {
    // The session thread ends before the configuration goes away.
    if (thread_.joinable()) {
      client_->Write("close", 0, 0, true);
      thread_.join();
    }
    config_.reset();
    SessionTest::TearDown();
  }
  std::unique_ptr<ScopedConfig> config_;
};

// "config client stats" answers what the thread registry records of the
// set, and "pause", "stop" and "resume" put and take its marks there.
TEST_F(ConfigSessionTest, ClientStatsAndMarksGoThroughTheThreadRegistry) {
  if (!kThreadRegistryReporting) GTEST_SKIP() << "built without the thread registry";
  ThreadManager registry(conf() + "threads");
  g_thread_manager = &registry;
  std::promise<void> saving, done;
  std::thread saver([&] {
    registry.PushState(THREAD_SAVE_BOX);
    registry.SetName("My Set");
    saving.set_value();
    done.get_future().wait();
    registry.RemoveCurrentThread();
  });
  saving.get_future().wait();
  Start();
  EXPECT_EQ(Command("config client stats S1"), "Save Files To Mursk for My Set\n");
  EXPECT_EQ(Command("config client stats 7"), "Save Files To Mursk for My Set\n");
  EXPECT_EQ(Command("config client stats nosuch"), "CONFIG_UNKNOWN_CLIENT");
  struct Step {
    const char* word;
    std::int32_t marks;  // THREAD_PAUSING / THREAD_STOPPING bits afterwards
  } steps[] = {
      {"config client pause S1", THREAD_PAUSING},
      {"config client stop S1", THREAD_PAUSING | THREAD_STOPPING},
      {"config client resume S1", 0},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Command(step.word), "CONFIG_OK") << step.word;
    EXPECT_EQ(registry.GetClientStatus("My Set") & (THREAD_PAUSING | THREAD_STOPPING), step.marks) << step.word;
  }
  done.set_value();
  saver.join();
  // Nothing running for the set: the registry has no summary of it.
  EXPECT_EQ(Command("config client stats S1"), "CONFIG_UNKNOWN_CLIENT");
  client_->Write("close", 0, 0, true);
  thread_.join();
  g_thread_manager = nullptr;
}

TEST_F(ConfigSessionTest, ObjectsLogCarriesEveryCounter) {
  Start();
  EXPECT_EQ(Command("objects"), "OK");
  std::vector<std::string> names = {"queue_count", "client_count", "config_count"};
  if (version_count.load() != 1) names.push_back("version_count");
  if (thread_manager_count.load() != 1) names.push_back("thread_manager_count");
  for (const char* n : {"sock_count", "md5_count", "include_node_count", "version_node_count", "filename_node_count",
                        "thread_node_count", "thread_state_count", "rsa_key_count", "route_count", "box_count",
                        "file_version_count", "aes_state_count", "aes_cipher_count", "mot_count"})
    names.push_back(n);
  const std::string log = ReadFile(g_resources->messages);
  std::size_t at = log.find("Objects: remote_print_objects");
  ASSERT_NE(at, std::string::npos);
  for (const std::string& n : names) {
    std::size_t next = log.find("): " + n + " == ", at);
    ASSERT_NE(next, std::string::npos) << n;
    at = next;
  }
  EXPECT_NE(log.find("): client_count == " + std::to_string(client_count.load()) + " (1)"), std::string::npos);
  EXPECT_NE(log.find("): version_node_count == 0 (0 / 0)"), std::string::npos);
}

TEST_F(ConfigSessionTest, EmailRecipientsKeepEveryField) {
  Start();
  EXPECT_EQ(Command("config email add you alerts@example.org Alice 1 2 en"), "CONFIG_OK");
  EXPECT_EQ(Command("config email add you ops@example.org Bob 3 4"), "CONFIG_OK");
  EXPECT_EQ(Command("config email add you short@example.org Carol 5"), "CONFIG_ERROR");
  EXPECT_EQ(Command("config email get count"), "2");
  EXPECT_EQ(Command("config email get all"), "you alerts@example.org 1 2 en\nyou ops@example.org 3 4 fr");
  EXPECT_EQ(Command("config email get 1 1"), "you ops@example.org 3 4 fr");
  client_->Write("close", 0, 0, true);
  thread_.join();
  ConfigSnapshot cfg = ConfigView();
  ASSERT_EQ(cfg->GetEmailCount(), 2);
  EXPECT_EQ(cfg->GetEmailAt(0)->name, "Alice");
  EXPECT_EQ(cfg->GetEmailAt(1)->name, "Bob");
  // A copy of the configuration keeps them whole.
  Config copy(*cfg);
  EXPECT_EQ(copy.GetEmailAt(0)->name, "Alice");
  EXPECT_EQ(copy.GetEmailAt(0)->language, "en");
}

// "config test" and "config reset" answer an error when the file cannot be
// rewritten (here its temporary file cannot be made), and memory keeps what
// it held; the keys of a failed reset stay.
TEST_F(ConfigSessionTest, ConfigTestAndResetAnswerAnErrorWhenTheRewriteFails) {
  Config::network_answer_test = [](const Config&) { return true; };
  ASSERT_TRUE(WriteFileAtomic(conf() + "pub", "public key"));
  ASSERT_TRUE(WriteFileAtomic(conf() + "priv", "private key"));
  ChangeConfig([](Config& w) { w.AddRoute("10.1.0.0", "255.255.0.0", "10.0.0.1"); });
  const std::string file_before = ReadFile(g_resources->config);
  ASSERT_TRUE(MakeDirs(g_resources->config + ".tmp"));
  Start();
  EXPECT_EQ(Command("config test\nip=10.0.0.5 255.255.255.0 10.0.0.1 10.0.0.1\nroute=172.16.0.0 255.240.0.0 "
                    "10.0.0.1\nemail=new@example.org\nrate=1Gbit"),
            "CONFIG_ERROR");
  EXPECT_EQ(Command("config ip get"), "0.0.0.0 0.0.0.0 127.0.0.1 127.0.0.1");
  EXPECT_EQ(Command("config route get all"), "10.1.0.0 255.255.0.0 10.0.0.1");
  EXPECT_EQ(Command("config rate get"), "100Mbit");
  EXPECT_EQ(Command("config reset"), "CONFIG_ERROR");
  EXPECT_EQ(Command("config client get count"), "1");
  EXPECT_TRUE(FileExists(conf() + "pub"));
  EXPECT_TRUE(FileExists(conf() + "priv"));
  EXPECT_EQ(ReadFile(g_resources->config), file_before);
  EXPECT_FALSE(ConfigView()->email.has_value());

  ASSERT_TRUE(RemoveTree(g_resources->config + ".tmp"));
  EXPECT_EQ(Command("config test\nip=10.0.0.5 255.255.255.0 10.0.0.1 10.0.0.1\nemail=new@example.org"),
            "CONFIG_OK");
  EXPECT_EQ(Command("config ip get"), "10.0.0.5 255.255.255.0 10.0.0.1 10.0.0.1");
  EXPECT_NE(ReadFile(g_resources->config).find("email=new@example.org\n"), std::string::npos);
  EXPECT_EQ(Command("config reset"), "CONFIG_OK");
  EXPECT_EQ(Command("config client get count"), "0");
  EXPECT_FALSE(FileExists(conf() + "pub"));
  EXPECT_FALSE(FileExists(conf() + "priv"));
  EXPECT_EQ(ReadFile(g_resources->config).find("client="), std::string::npos);
  Config::network_answer_test = nullptr;
}

// A SHARE object is looked up under the data directory, as the listing and
// the senders do; other paths are local paths.
TEST_F(ConfigSessionTest, CheckFileListMapsShareObjects) {
  ASSERT_TRUE(MakeDirs(g_resources->data + "share/docs"));
  ASSERT_TRUE(WriteFileAtomic(g_resources->data + "share/docs/a.bin", std::string(123, 'a')));
  ASSERT_TRUE(WriteFileAtomic(root() + "plain.bin", std::string(45, 'p')));
  Start();
  EXPECT_EQ(Command("check_file_list\nSHARE|docs|a.bin\nSHARE|docs|missing\nSHARE|docs\n" + root() + "plain.bin"),
            "       123\n        -1\n        -1\n        45\n");
}

TEST(Dispatcher, WordSelectionFollowsTheTableOrder) {
  struct Case {
    const char* message;
    const char* word;  // null: UNKNOWN_COMMAND
  } cases[] = {
      {"send_fast_dedup m 1 2 3", "send_fast_dedup "},
      {"send_fast 3", "send_fast "},
      {"send /x", "send "},
      {"sendx", nullptr},
      {"send", nullptr},
      {"md5_sophos_amd64", "md5_sophos"},
      {"md5sum /x", "md5sum "},
      {"execute ls", "execute"},
      {"exec ls", "exec"},
      {"version", "version"},
      {"version H1", "version"},
      {"versions", nullptr},
      {"jds", nullptr},
      {"kill", nullptr},
      {"A", nullptr},
      {"x", nullptr},
      {"", nullptr},
      {"config x y", "config "},
      {"list_files_to_save 5", "list_files_to_save "},
      {"list you /", "list "},
      {"get_fast_2 relative /x", "get_fast_2 "},
      {"get_relative x", "get_relative "},
      {"erase_client", "erase_client"},
      {"erase 5", "erase "},
      {"close", "close"},
      {"closed", nullptr},
      {"memtest now", "memtest"},
      {"vshadow", "vshadow"},
      {"backupdate ", "backupdate "},
  };
  for (const auto& c : cases) {
    const CommandWord* w = FindCommandWord(c.message);
    if (!c.word) {
      EXPECT_EQ(w, nullptr) << c.message;
    } else {
      ASSERT_NE(w, nullptr) << c.message;
      EXPECT_STREQ(w->word, c.word) << c.message;
    }
  }
}

}  // namespace

}  // namespace nurak
