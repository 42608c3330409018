#include "agent/session.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "agent/dispatcher.h"
#include "foundation/flags.h"
#include "foundation/test_support.h"
#include "foundation/config.h"
#include "net/key_file.h"
#include "net/key_test_env.h"
#include "net/rsa_key.h"
#include "net/sock.h"

namespace {

class SessionTest : public KeyTestEnv {
 protected:
  void SetUp() override {
    KeyTestEnv::SetUp();
    set_kill(0);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The agent's end is already "connected" (as a relay connection is),
    // so the session skips the handshake.
    server_ = new Sock(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    server_->set_connected(true);
    client_ = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[1]);
    client_fd_ = fds[1];
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    client_.reset();
    set_kill(1);
    KeyTestEnv::TearDown();
  }
  void Start() {
    Sock* s = server_;
    thread_ = std::thread([s] { ReceiveMessages(s); });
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
