#include "agent/nomad_link.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <chrono>
#include <future>
#include <thread>

#include "foundation/config.h"
#include "foundation/files.h"
#include "net/key_test_env.h"
#include "net/sock.h"

namespace nurak {

namespace {

// A relay on 127.0.0.138 (relay prefix "127.0.0." and a licence whose last
// five characters start with 0), speaking the relay words by hand.  The
// agent and the relay share this process and its name, so the handshake
// takes the local rule and needs no key files.
class NomadLinkTest : public KeyTestEnv {
 protected:
  void SetUp() override {
    KeyTestEnv::SetUp();
    ASSERT_TRUE(WriteFileAtomic(conf() + "settings", "relay_prefix=127.0.0.\n"));
    config_ = std::make_unique<ScopedConfig>([](Config& c) { c.name = "nomad-agent"; });
    relay_ = std::make_unique<Sock>();
    for (int n = 1000 + getpid() % 8000; n < 10000 && port_ == 0; n++) {
      if (relay_->Bind("127.0.0.138", 30000 + n)) port_ = 30000 + n;
    }
    ASSERT_NE(port_, 0);
    ASSERT_TRUE(relay_->Listen());
    ChangeConfig([this](Config& c) { c.licence = "H0" + std::to_string(port_ - 30000); });
  }
  void TearDown() override {
    relay_.reset();
    config_.reset();
    KeyTestEnv::TearDown();
  }
  // Accepts the agent's next connection and runs the server handshake.
  std::unique_ptr<Sock> AcceptAgent() {
    auto s = relay_->Accept(false);
    if (s && !s->Authenticate()) s.reset();
    return s;
  }
  static std::string Text(Sock& s) {
    int n = s.Read();
    return std::string(s.receive_buffer(), strnlen(s.receive_buffer(), n));
  }
  static void Say(Sock& s, const std::string& t) { s.Write(t.c_str(), static_cast<int>(t.size()), 0, true); }
  // Opens the permanent link of link: the relay side accepts it, checks
  // the agent's first word and answers "CONFIG_OK".  Returns the relay's end.
  std::unique_ptr<Sock> OpenPermanent(NomadLink& link) {
    std::unique_ptr<Sock> perm;
    std::thread relay([&] {
      perm = AcceptAgent();
      ASSERT_TRUE(perm);
      EXPECT_EQ(Text(*perm), "permanent_connection");
      Say(*perm, "CONFIG_OK");
    });
    NomadLink::Open(&link);
    relay.join();
    return perm;
  }
  // The relay sends a word the link does not serve: it is read (activity)
  // and ignored, and the link stays.  A framed write waits for the reader's
  // footer, so the relay side runs in its own thread.
  static void Nudge(NomadLink& link, Sock& perm, const std::string& word = "anything") {
    std::thread nudge([&] { Say(perm, word); });
    ListenWhenReadable(link);
    nudge.join();
    EXPECT_TRUE(link.has_link()) << word;
    EXPECT_EQ(link.state(), NomadLink::kIdle) << word;
  }
  // Serves the next message of the permanent link once it has arrived.
  static void ListenWhenReadable(NomadLink& link) {
    for (int i = 0; i < 200 && !link.Readable(); i++) usleep(10000);
    NomadLink::Listen(&link);
  }

  std::unique_ptr<ScopedConfig> config_;
  std::unique_ptr<Sock> relay_;
  int port_ = 0;
};

void EchoSession(std::unique_ptr<Sock> s) {
  try {
    int n = s->Read();
    std::string word(s->receive_buffer(), strnlen(s->receive_buffer(), n));
    std::string answer = std::string(s->connected() ? "connected " : "") + word;
    s->Write(answer.c_str(), 0, 0, true);
  } catch (const SocketError&) {
  }
}

TEST_F(NomadLinkTest, OpenSessionDrop) {
  NomadLink link(EchoSession);
  std::unique_ptr<Sock> perm = OpenPermanent(link);
  ASSERT_TRUE(perm);
  ASSERT_TRUE(link.has_link());
  EXPECT_EQ(link.state(), NomadLink::kIdle);

  Nudge(link, *perm);
  EXPECT_GT(link.last_activity(), 0);

  // "new_temporary_connection <id>": a temporary link that names the id,
  // served by the session body without a new handshake.
  std::thread relay2([&] {
    Say(*perm, "new_temporary_connection 42");
    auto temp = AcceptAgent();
    ASSERT_TRUE(temp);
    EXPECT_EQ(Text(*temp), "temporary_connection 42");
    Say(*temp, "this_version");
    EXPECT_EQ(Text(*temp), "connected this_version");
  });
  ListenWhenReadable(link);
  relay2.join();

  // Drop: the relay is told "close".
  std::thread closing([&] { EXPECT_EQ(Text(*perm), "close"); });
  NomadLink::Drop(&link);
  closing.join();
  EXPECT_FALSE(link.has_link());
  EXPECT_EQ(link.last_activity(), 0);
}

TEST_F(NomadLinkTest, RefusedAndBrokenStates) {
  NomadLink link;
  std::thread refuse([&] {
    auto s = AcceptAgent();
    ASSERT_TRUE(s);
    Text(*s);
    Say(*s, "NO");
  });
  NomadLink::Open(&link);
  refuse.join();
  EXPECT_FALSE(link.has_link());
  EXPECT_EQ(link.state(), NomadLink::kRefused);

  std::unique_ptr<Sock> perm = OpenPermanent(link);
  ASSERT_TRUE(link.has_link());
  // The relay goes away: the next listen marks the link broken.
  perm.reset();
  for (int i = 0; i < 100 && !link.Readable(); i++) usleep(10000);
  NomadLink::Listen(&link);
  EXPECT_FALSE(link.has_link());
  EXPECT_EQ(link.state(), NomadLink::kBroken);
}

TEST_F(NomadLinkTest, RelayThatDropsTheOpeningWordIsPacedLikeARefusal) {
  // "broken" means "open again at once" (every scheduler turn): a relay
  // that takes the connection and drops it before "CONFIG_OK" must not be
  // retried at that pace.
  NomadLink link;
  std::thread relay([&] {
    auto s = AcceptAgent();
    ASSERT_TRUE(s);
    Text(*s);
  });
  NomadLink::Open(&link);
  relay.join();
  EXPECT_FALSE(link.has_link());
  EXPECT_EQ(link.state(), NomadLink::kRefused);
}

TEST_F(NomadLinkTest, UnreachableRelayStaysIdle) {
  relay_.reset();  // nobody listens
  NomadLink link;
  NomadLink::Open(&link);
  EXPECT_FALSE(link.has_link());
  EXPECT_EQ(link.state(), NomadLink::kIdle);
}

TEST_F(NomadLinkTest, FailedTemporaryLinkKeepsThePermanentOne) {
  NomadLink link(EchoSession);
  std::unique_ptr<Sock> perm = OpenPermanent(link);
  ASSERT_TRUE(perm);
  ASSERT_TRUE(link.has_link());
  // The relay asks for a session and drops the temporary link at once,
  // before the agent's first word: only that link is lost.
  std::thread relay2([&] {
    Say(*perm, "new_temporary_connection 7");
    auto temp = AcceptAgent();
    ASSERT_TRUE(temp);
  });
  ListenWhenReadable(link);
  relay2.join();
  EXPECT_TRUE(link.has_link());
  EXPECT_EQ(link.state(), NomadLink::kIdle);
  // The permanent link is still served.
  Nudge(link, *perm);
}

TEST_F(NomadLinkTest, MalformedTemporaryRequestsOpenNothing) {
  // The id comes from the peer: anything but decimal digits within an int
  // opens no connection, and the permanent link is kept.
  NomadLink link(EchoSession);
  std::unique_ptr<Sock> perm = OpenPermanent(link);
  ASSERT_TRUE(perm);
  for (const char* word : {"new_temporary_connection", "new_temporary_connection ", "new_temporary_connection -1",
                           "new_temporary_connection 12a", "new_temporary_connection 2147483648",
                           "new_temporary_connection 99999999999999999999", "new_temporary_connection  5",
                           "session", "nomad_session x"}) {
    Nudge(link, *perm, word);
    // Nothing connected back: the relay's listener has no one waiting.
    EXPECT_FALSE(relay_->IsReadable(0, 200, true)) << word;
  }
}

TEST_F(NomadLinkTest, DropIsNotHeldUpByASlowOpen) {
  // The relay takes the connection but answers the handshake late: a drop
  // asked meanwhile returns at once, and the link opened afterwards is not
  // kept (the drop wins).
  NomadLink link;
  std::promise<void> dropped;
  std::thread relay([&] {
    auto s = relay_->Accept(false);
    ASSERT_TRUE(s);
    dropped.get_future().wait_for(std::chrono::seconds(20));
    if (!s->Authenticate()) return;
    Text(*s);
    Say(*s, "CONFIG_OK");
  });
  std::thread opener([&] { NomadLink::Open(&link); });
  usleep(200000);  // Open is in its handshake now
  auto start = std::chrono::steady_clock::now();
  NomadLink::Drop(&link);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  dropped.set_value();
  opener.join();
  relay.join();
  EXPECT_LT(seconds, 5.0);
  EXPECT_FALSE(link.has_link());
  // A later open works again.
  EXPECT_TRUE(OpenPermanent(link));
  EXPECT_TRUE(link.has_link());
}

}  // namespace

}  // namespace nurak
