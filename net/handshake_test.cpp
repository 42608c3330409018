/*
 * Checks the handshake in two ways: by calling its functions in process, and by running the
 * agent's Sock against Python tools of the test appliance over loopback TCP. The fixture writes
 * matching key files for both sides, so these must be in place before a tool starts. In either
 * role the flow is the same: connect, handshake, one packet each way, then one line of report from
 * the tool. That report is searched as text, beside the agent's captured log and the state of its
 * Sock. The last test forks a second agent instead of a tool.
 */
#include "net/handshake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/config.h"
#include "net/aes_table_cipher.h"
#include "net/key_file.h"
#include "net/key_test_env.h"
#include "net/sock.h"

namespace nurak {

namespace {

using namespace handshake;

// Both sides depend on this one text: it goes to the tools as --keytext and to WriteKey when the
// agent code writes the peer's private key. The log test also searches for it as a secret.
constexpr char kPeerKeyText[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Two whole blocks and a clear tail: what each side's client sends first
// after the handshake (the peer's tool sends its own).
constexpr char kPing[] = "ping-from-agent, two blocks and a tail";
// Must match what the tool sends, byte for byte, as ServerExchange compares it. It has 37
// characters, that is two 16-byte AES blocks and 5 bytes over; the answer with "echo:" in front
// has 42, so 10 over.
constexpr char kPeerPing[] = "ping-from-peer, two blocks and a tail";

// The trace of one key case of InstallKeys.
std::string KeyCase(bool python_generates, bool agent_larger) {
  return std::string(python_generates ? "peer's keys" : "agent's keys") +
         (agent_larger ? ", agent modulus larger" : ", peer modulus larger");
}

// One tool of the test appliance, run with its standard output piped to us.
class PeerProcess {
 public:
  // Runs on early returns of a failed ASSERT too, so no tool outlives its test. The test on pid_
  // matters: kill with -1 would signal every process we may signal. The tool gets no chance to
  // finish, so its report has to be read before this object goes.
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // prefix: programs put before python3 (setpriv ...).
  void Start(const std::string& tool, const std::vector<std::string>& args,
             const std::vector<std::string>& prefix = {}) {
    int p[2];
    // A failed ASSERT leaves Start alone, not the calling test; the caller goes on and then sees
    // "" from ReadLine.
    ASSERT_EQ(pipe(p), 0);
    std::vector<std::string> argv = prefix;
    argv.push_back("/usr/bin/python3");
    argv.push_back(NURAK_SOURCE_DIR "/tests/peer/tools/" + tool);
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Standard error is left as it is, so a tool's error messages show up in the test's own
      // output and not in the report.
      dup2(p[1], 1);
      close(p[0]);
      close(p[1]);
      setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      // execv searches no PATH, so the first program, from prefix or python3, needs its full path.
      // The pointers in cargv stay good because argv is not changed after they are taken.
      execv(cargv[0], cargv.data());
      // Reached only when execv fails. _exit skips the exit handlers and the flush of stdio
      // buffers copied from the test process, which would print their content twice.
      _exit(127);
    }
    // While we held a write end ourselves, read would never report the end of output and ReadLine
    // would wait out its whole time after the tool had died.
    close(p[1]);
    fd_ = p[0];
  }
  // The next line of output ("" on time-out or end of output).
  std::string ReadLine(int timeout_ms = 30000) {
    // One deadline for the whole line: output that trickles in without a newline does not extend
    // the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      // Looks in the buffer before reading, since one read may bring several lines; the rest waits
      // for the next call. A last line without a newline is not returned: the end of output gives
      // "".
      std::size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      // poll takes a negative time as no limit, so a deadline already passed must be caught before
      // the call.
      if (left <= 0) return "";
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, left) <= 0) return "";
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

// A plain text search, so a fragment must have the tool's exact spacing, such as "anonymous":
// false with one space after the colon.
bool Has(const std::string& json, const std::string& fragment) { return json.find(fragment) != std::string::npos; }

class HandshakeTest : public KeyTestEnv {
 protected:
  void SetUp() override {
    KeyTestEnv::SetUp();
    // The name ties several things together: InstallKeys puts the agent's public key under agent-A
    // for the peer, the reports are expected to name agent-A, and a local peer of that same name
    // takes the path without a challenge.
    config_ = std::make_unique<ScopedConfig>([](Config& c) { c.name = "agent-A"; });
    py_conf_ = root() + "py/conf/";
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the configuration override goes before the environment
    // it was made in.
    config_.reset();
    KeyTestEnv::TearDown();
  }

  // Key files on both sides: the agent's own pair and the peer's public key
  // under conf/, the peer's private key (kPeerKeyText) and the agent's public
  // key under the peer's directory.  python_generates: the peer's pair comes
  // from the test appliance.  agent_larger: which modulus is the larger.
  void InstallKeys(const std::string& peer_name, bool python_generates, bool agent_larger) {
    // Both pairs are drawn anew on each try until the moduli stand in the wanted order. If either
    // order is equally likely, two tries are needed on average and 50 misses in a row are next to
    // impossible.
    for (int tries = 0; tries < 50; ++tries) {
      RSAKey agent_pub, agent_priv, peer_pub, peer_priv;
      ASSERT_TRUE(GenerateKeyPair(&agent_pub, &agent_priv));
      if (python_generates) {
        // The tool writes its private key file itself, under the same key text, and overwrites
        // both files on each try. The files left at the end therefore belong to the peer_pub that
        // was accepted, and peer_priv stays unused in this case.
        std::string out = RunPeerTool("keys_tool.py", "generate " + py_conf_ + "own/pub " + py_conf_ + "priv " +
                                                          kPeerKeyText);
        ASSERT_TRUE(ReadKey(py_conf_ + "own/pub", &peer_pub, nullptr)) << out;
      } else {
        ASSERT_TRUE(GenerateKeyPair(&peer_pub, &peer_priv));
      }
      bool larger = mpz_cmp(agent_pub.modulus(), peer_pub.modulus()) > 0;
      // Decided before the agent's files are written, so a rejected draw leaves none of them
      // behind. Equal moduli would count as the peer's being larger.
      if (larger != agent_larger) continue;
      ASSERT_TRUE(WritePubKey(agent_pub, nullptr));
      ASSERT_TRUE(WritePrivKey(agent_priv, nullptr, nullptr));
      // The name selects the file: "H555" gives H555/pub under conf(), the file that the retry
      // test later removes.
      ASSERT_TRUE(WritePubKey(peer_pub, peer_name.c_str()));
      ASSERT_TRUE(WriteKey(py_conf_ + "agent-A/pub", agent_pub, nullptr));
      if (!python_generates) {
        ASSERT_TRUE(WriteKey(py_conf_ + "priv", peer_priv, kPeerKeyText));
      }
      return;
    }
    FAIL() << "no key pairs in the wanted order";
  }

  std::vector<std::string> KeyArgs(const std::string& name) const {
    return {"--name", name, "--conf", py_conf_, "--keytext", kPeerKeyText};
  }

  // A listener on 127.0.0.1 with an ephemeral port.
  std::unique_ptr<Sock> Listen() {
    auto listener = std::make_unique<Sock>();
    // Port 0 lets the kernel pick a free port, which callers then ask for with LocalPort. EXPECT
    // is used because ASSERT returns without a value and does not compile in a function that
    // returns one.
    EXPECT_TRUE(listener->Bind("127.0.0.1", 0));
    EXPECT_TRUE(listener->Listen());
    return listener;
  }

  std::unique_ptr<Sock> AcceptOne(Sock* listener) {
    // Waiting here first turns a tool that died before connecting into a null result.
    if (!listener->IsReadable(30, 0, false)) return nullptr;
    auto s = listener->Accept(false);
    if (s) s->SetTimeout(20);
    return s;
  }

  // The agent as server against the peer's client tool.  Returns the tool's
  // report; *accepted and *enciphered tell what the agent saw.
  std::string ServeOnePeer(const std::vector<std::string>& args, bool* accepted, Sock** kept = nullptr,
                           const std::vector<std::string>& prefix = {}) {
    // The listener must exist before the tool starts, because its port goes on the tool's command
    // line. A connection made before Accept waits in the listen queue.
    auto listener = Listen();
    PeerProcess peer;
    std::vector<std::string> all = {"--port", std::to_string(listener->LocalPort())};
    all.insert(all.end(), args.begin(), args.end());
    peer.Start("handshake_client.py", all, prefix);
    auto s = AcceptOne(listener.get());
    EXPECT_TRUE(s);
    if (!s) return "";
    *accepted = s->Authenticate();
    if (*accepted) {
      // An exception here is noted as a failure but not passed on, so the tool's report is still
      // read and the caller can print it.
      try {
        ServerExchange(s.get());
      } catch (const SocketError& e) {
        ADD_FAILURE() << "exchange after the handshake: " << e.text();
      }
    } else {
      s.reset();  // the peer may be waiting for an answer
    }
    // The Sock moves into the fixture, so *kept outlives this call. It is good until the next call
    // that keeps a connection, which destroys the earlier one. After a refusal *kept is not
    // touched, so callers start it as null.
    if (kept && s) {
      kept_ = std::move(s);
      *kept = kept_.get();
    } else {
      s.reset();
    }
    return peer.ReadLine();
  }

  // Starts the peer's server tool and connects a client Sock to it (not yet
  // identified); null when either fails.
  static std::unique_ptr<Sock> ConnectToPeerServer(PeerProcess* peer, const std::vector<std::string>& args) {
    peer->Start("handshake_server.py", args);
    // The server tool announces its port on its first line, for example "PORT 40123", from which
    // substr(5) takes 40123. The report is a later line, left for the caller's own ReadLine.
    std::string port = peer->ReadLine();
    EXPECT_EQ(port.rfind("PORT ", 0), 0u) << port;
    if (port.rfind("PORT ", 0) != 0) return nullptr;
    auto s = std::make_unique<Sock>();
    s->SetTimeout(20);
    if (!s->Connect("127.0.0.1", std::stoi(port.substr(5)))) return nullptr;
    return s;
  }

  // One framed packet each way after the handshake, enciphered when the
  // connection has a session key; the client speaks first.
  static void Exchange(Sock* s) {
    s->Write(kPing, 0, 0, true);
    // The "echo:" in front shows that the peer understood the text and made an answer from it, so
    // with a session key both directions are proved by one round.
    int n = s->Read();
    EXPECT_EQ(std::string(s->receive_buffer(), static_cast<std::size_t>(n)), std::string("echo:") + kPing);
  }
  static void ServerExchange(Sock* s) {
    // Reads first, as the client speaks first; two sides that both began by reading would wait for
    // each other.
    int n = s->Read();
    std::string got(s->receive_buffer(), static_cast<std::size_t>(n));
    EXPECT_EQ(got, kPeerPing);
    got = "echo:" + got;
    s->Write(got.c_str(), 0, 0, true);
  }

  std::unique_ptr<ScopedConfig> config_;
  std::string py_conf_;
  // Owner of the connection that ServeOnePeer hands out as a bare pointer.
  std::unique_ptr<Sock> kept_;
};

// ---------------------------------------------------------------- pure parts

TEST_F(HandshakeTest, ChallengesAreTwentyBitsNeverZeroOrOne) {
  std::uint32_t seen_or = 0;
  for (int i = 0; i < 20000; ++i) {
    std::uint32_t x = DrawChallenge();
    // 0 and 1 are excluded because raising them to any RSA exponent gives 0 and 1 again, so they
    // would travel unchanged.
    ASSERT_GT(x, 1u);
    ASSERT_LT(x, 1u << 20);
    seen_or |= x;
  }
  // The OR of the draws reaches 0xFFFFF only if each of the 20 bits was set at least once, which
  // 20000 even draws all but guarantee. A generator that never set one bit would fail here.
  EXPECT_EQ(seen_or, (1u << 20) - 1);
}

// Every challenge goes through in both orders of the two moduli, including
// the answers that need the subtracted form.
TEST_F(HandshakeTest, ChallengeAndResponseWorkWhicheverModulusIsLarger) {
  // Four pairs give 12 ordered couples of client and server, 480 rounds in all. Each two pairs
  // meet in both roles, so both orders of the moduli occur without being arranged.
  std::vector<std::pair<RSAKey, RSAKey>> pairs(4);
  for (auto& p : pairs) ASSERT_TRUE(GenerateKeyPair(&p.first, &p.second));
  int wrapped = 0, retried = 0;
  for (std::size_t c = 0; c < pairs.size(); ++c) {
    for (std::size_t s = 0; s < pairs.size(); ++s) {
      if (c == s) continue;
      Keys client, server;
      client.own_private = pairs[c].second;
      client.peer_public = pairs[s].first;
      server.own_private = pairs[s].second;
      server.peer_public = pairs[c].first;
      for (int round = 0; round < 40; ++round) {
        std::uint32_t x;
        std::string challenge;
        int attempts = 0;
        do {
          x = DrawChallenge();
          ++attempts;
        } while (!MakeChallenge(x, server, &challenge) && attempts < kChallengeAttempts);
        // Stricter than the loop: success on the very last permitted attempt fails too.
        ASSERT_LT(attempts, kChallengeAttempts);
        retried += attempts - 1;
        std::string recovered, response, v;
        ASSERT_TRUE(RecoverChallenge(challenge, client, &recovered));
        // The recovered challenge is hexadecimal text, hence base 16 for the comparison with the
        // number drawn.
        EXPECT_EQ(std::stoul(recovered, nullptr, 16), x);
        ASSERT_TRUE(MakeResponse(recovered, client, &response));
        EXPECT_TRUE(CheckResponse(response, x, server, &v)) << "client " << c << " server " << s;
        // v is the value CheckResponse arrived at. An accepted answer whose v differs from the
        // client's number took the subtracted form. This must be counted before the next check,
        // which passes the same v again.
        if (v != recovered) ++wrapped;
        // Flipping the lowest bit gives the nearest wrong number, 6 becoming 7, and an answer must
        // not pass for it.
        EXPECT_FALSE(CheckResponse(response, x ^ 1, server, &v));
      }
    }
  }
  // These two totals keep the test honest: without them it could pass although the rarer branches
  // had never run.
  EXPECT_GT(wrapped, 0) << "no answer needed the subtracted form";
  EXPECT_GT(retried, 0) << "no challenge needed a second draw";
}

TEST_F(HandshakeTest, HostileNumbersAreRefused) {
  RSAKey pub, priv;
  ASSERT_TRUE(GenerateKeyPair(&pub, &priv));
  Keys keys;
  keys.own_private = priv;
  keys.peer_public = pub;
  std::string out = "kept", v;
  // A sign and a 0x prefix are included because common parsers, std::stoul with base 16 among
  // them, accept both. The long entries stand for numbers of 8192 and 1200 bits.
  for (const std::string& bad : {std::string(""), std::string("xyz"), std::string("-1"), std::string("0x10"),
                                 std::string(2048, 'f'), std::string(300, 'f')}) {
    EXPECT_FALSE(RecoverChallenge(bad, keys, &out)) << bad.substr(0, 10);
    EXPECT_FALSE(CheckResponse(bad, 5, keys, &v));
  }
  // A refused challenge must leave the caller's output as it was, over all six inputs.
  EXPECT_EQ(out, "kept");
}

TEST_F(HandshakeTest, PeerNamesThatCanNameAKeyFile) {
  for (const char* ok : {"H12345", "agent-01", "pelmor_admin", "pelmor_visu", "pelmor_x"})
    EXPECT_TRUE(IsAcceptablePeerName(ok)) << ok;
  // The prefix "pelmor_" is no way round the rules: it is refused with nothing after it, and what
  // follows it may be neither ".." nor hold a slash.
  for (const char* bad : {"", ".", "..", "a/b", "../../etc", "pelmor_", "pelmor_..", "pelmor_a/b"})
    EXPECT_FALSE(IsAcceptablePeerName(bad)) << bad;
  // One character more than the 255 that Linux file systems usually allow for a file name.
  EXPECT_FALSE(IsAcceptablePeerName(std::string(256, 'a').c_str()));
  EXPECT_FALSE(IsAcceptablePeerName(nullptr));
}

// A listening socket on 127.0.0.1 and a client connected to it.
struct LoopbackConnection {
  // Both ends belong to this process and so to its user. The struct has no destructor: the tests
  // close the sockets themselves, since the order of closing decides the TCP states.
  int srv = socket(AF_INET, SOCK_STREAM, 0);
  int cli = socket(AF_INET, SOCK_STREAM, 0);
  int server_port = 0;
  int client_port = 0;
  LoopbackConnection() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(srv, 1), 0);
    socklen_t len = sizeof addr;
    // Replaces the port 0 of the bind by the one the kernel chose, which the connect below then
    // uses. That connect completes without an accept, because the kernel finishes it for a
    // listening socket.
    getsockname(srv, reinterpret_cast<sockaddr*>(&addr), &len);
    server_port = ntohs(addr.sin_port);
    EXPECT_EQ(connect(cli, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in mine{};
    len = sizeof mine;
    getsockname(cli, reinterpret_cast<sockaddr*>(&mine), &len);
    client_port = ntohs(mine.sin_port);
  }
};

TEST_F(HandshakeTest, LocalSocketOwnerIsFoundInProc) {
  LoopbackConnection c;
  const int srv = c.srv, cli = c.cli, server_port = c.server_port, client_port = c.client_port;
  EXPECT_TRUE(LocalPeerIsTrusted(client_port, server_port));
  // The right client port with another server port must not match, so both ports count. At 65535
  // the neighbour would be out of range, hence 1.
  EXPECT_FALSE(LocalPeerIsTrusted(client_port, server_port == 65535 ? 1 : server_port + 1));
  EXPECT_FALSE(LocalPeerIsTrusted(0, server_port));
  close(cli);
  close(srv);
}

// True when /proc/net/tcp lists a socket of local port `port` in state
// `state` (two hexadecimal digits, "06" = TIME_WAIT).
bool ProcListsLocalPort(int port, const char* state) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  std::ifstream in("/proc/net/tcp");
  for (std::string line; std::getline(in, line);) {
    // For port 8080 the pattern is ":1F90 ". In a line such as "   0: 0100007F:1F90 00000000:0000
    // 0A" it is found at 14, and the state stands 6 + 14 further, at 34. The remote port's colon
    // is at 28, so the limit of 20 rejects a match there.
    std::size_t at = line.find(local);
    // sl, then local address:port, remote address:port, state.
    if (at != std::string::npos && at < 20 && line.compare(at + 6 + 14, 2, state) == 0) return true;
  }
  return false;
}

TEST_F(HandshakeTest, ClosedPeerSocketProvesNoOwner) {
  // A client that closed first leaves its end in TIME_WAIT, which /proc
  // lists with uid 0 whoever made it: it names no owner.
  LoopbackConnection c;
  const int srv = c.srv, cli = c.cli, server_port = c.server_port, client_port = c.client_port;
  int acc = accept(srv, nullptr, nullptr);
  ASSERT_GE(acc, 0);
  close(cli);
  char byte;
  // A result of 0 shows that the client's close has arrived. Only then is this end closed, which
  // makes the client the side that closed first and so the one left in TIME_WAIT.
  EXPECT_EQ(recv(acc, &byte, 1, 0), 0);
  close(acc);
  close(srv);
  bool time_wait = false;
  for (int i = 0; i < 100 && !time_wait; ++i) {
    time_wait = ProcListsLocalPort(client_port, "06");
    if (!time_wait) usleep(10000);
  }
  // Without this the final check could pass merely because no entry was there at all. The loop
  // above allows about one second for it to appear.
  ASSERT_TRUE(time_wait) << "no TIME_WAIT entry for port " << client_port;
  EXPECT_FALSE(LocalPeerIsTrusted(client_port, server_port));
}

// ---------------------------------------------------------------- against the peer

TEST_F(HandshakeTest, AgentServerAgainstPeerClientWithKeyFiles) {
  for (bool python_generates : {false, true}) {
    for (bool agent_larger : {false, true}) {
      SCOPED_TRACE(KeyCase(python_generates, agent_larger));
      InstallKeys("H777", python_generates, agent_larger);
      // Several handshakes per pair, so that answers needing either form occur.
      for (int round = 0; round < 3; ++round) {
        bool accepted = false;
        Sock* s = nullptr;
        std::string report = ServeOnePeer(KeyArgs("H777"), &accepted, &s);
        EXPECT_TRUE(accepted) << report;
        EXPECT_TRUE(Has(report, "\"state\": \"key\"")) << report;
        EXPECT_TRUE(Has(report, "\"anonymous\": false")) << report;
        EXPECT_TRUE(Has(report, "\"peer\": \"agent-A\"")) << report;
        EXPECT_TRUE(Has(report, std::string("\"frame_body\": \"echo:") + kPeerPing + "\"")) << report;
        EXPECT_TRUE(Has(report, "\"body_enciphered_on_wire\": true")) << report;
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->connected());
        EXPECT_FALSE(s->anonymous());
        EXPECT_NE(s->cipher(), nullptr);
        EXPECT_STREQ(s->peer_name_or_nobody(), "H777");
      }
    }
  }
}

// Neither the session key, nor a key text, nor a private exponent reaches
// the log, whichever role the agent plays.
TEST_F(HandshakeTest, SecretsOfAKeyedHandshakeNeverReachTheLog) {
  InstallKeys("H555", false, true);
  RSAKey own_priv;
  ASSERT_TRUE(ReadPrivKey(&own_priv, nullptr, nullptr));
  // Hexadecimal digits may be logged in either case, so log and secrets are both lowered before
  // the search. The cast to unsigned char is needed as tolower is undefined for negative values.
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return t;
  };
  for (bool agent_server : {true, false}) {
    SCOPED_TRACE(agent_server ? "agent as server" : "agent as client");
    // Catches this process's output only. The tool writes to its own pipe, so the session key in
    // its report does not count as logged.
    testing::internal::CaptureStdout();
    std::string report;
    bool done = false;
    if (agent_server) {
      report = ServeOnePeer(KeyArgs("H555"), &done);
    } else {
      PeerProcess peer;
      auto s = ConnectToPeerServer(&peer, KeyArgs("H555"));
      done = s && s->Identify();
      if (done) Exchange(s.get());
      report = peer.ReadLine();
    }
    // The capture ends before the ASSERT below, which may leave the test and would otherwise leave
    // output redirected.
    const std::string log = lower(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(done) << report << log;
    const std::string field = "\"session_key\": \"";
    const std::size_t at = report.find(field);
    ASSERT_NE(at, std::string::npos) << report;
    const std::string session_key = report.substr(at + field.size(), 32);
    // Searching for something that is no key would find nothing and pass, so the 32 digits cut
    // from the report are checked first.
    ASSERT_TRUE(IsValidAesKey(session_key.c_str(), false)) << report;
    if (agent_server) {
      // Shows that the log really was captured; an empty one would pass the search for secrets.
      EXPECT_TRUE(Has(log, "sendchallenge to h555")) << log;
    }
    const struct {
      const char* what;
      std::string text;
    } secrets[] = {
        {"session key", session_key},
        {"peer's key text", kPeerKeyText},
        {"default key text", GetDefaultPrivKeyText()},
        {"private exponent", own_priv.GetExponent().substr(0, 32)},
    };
    for (const auto& secret : secrets) EXPECT_FALSE(Has(log, lower(secret.text))) << secret.what << " logged:\n" << log;
  }
}

TEST_F(HandshakeTest, AgentClientAgainstPeerServerWithKeyFiles) {
  for (bool python_generates : {false, true}) {
    for (bool agent_larger : {false, true}) {
      SCOPED_TRACE(KeyCase(python_generates, agent_larger));
      InstallKeys("H888", python_generates, agent_larger);
      for (int round = 0; round < 3; ++round) {
        // Declared before the Sock, so the connection closes before the tool is killed.
        PeerProcess peer;
        auto s_owner = ConnectToPeerServer(&peer, KeyArgs("H888"));
        ASSERT_TRUE(s_owner);
        Sock& s = *s_owner;
        EXPECT_TRUE(s.Identify());
        EXPECT_FALSE(s.anonymous());
        ASSERT_NE(s.cipher(), nullptr);
        EXPECT_STREQ(s.peer_name_or_nobody(), "H888");
        Exchange(&s);
        std::string report = peer.ReadLine();
        EXPECT_TRUE(Has(report, "\"state\": \"key\"")) << report;
        EXPECT_TRUE(Has(report, "\"anonymous\": false")) << report;
        EXPECT_TRUE(Has(report, "\"body_enciphered_on_wire\": true")) << report;
      }
    }
  }
}

TEST_F(HandshakeTest, MissingKeyFilesFallBackToNameDerivedKeysBothWays) {
  // Neither side has key files.
  bool accepted = false;
  Sock* s = nullptr;
  testing::internal::CaptureStdout();
  // No --conf is given and InstallKeys was not called, so neither side finds a key for the other.
  // The handshake must still end with a cipher, only marked anonymous.
  std::string report = ServeOnePeer({"--name", "H999"}, &accepted, &s);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(accepted) << report;
  EXPECT_TRUE(Has(report, "\"state\": \"key\"") && Has(report, "\"anonymous\": true")) << report;
  EXPECT_TRUE(s && s->anonymous());
  EXPECT_TRUE(Has(log, "Impossible de lire la clef publique de H999")) << log;
  EXPECT_TRUE(Has(log, "Connecting as anonymous")) << log;

  PeerProcess peer;
  auto c_owner = ConnectToPeerServer(&peer, {"--name", "H999"});
  ASSERT_TRUE(c_owner);
  Sock& c = *c_owner;
  EXPECT_TRUE(c.Identify());
  EXPECT_TRUE(c.anonymous());
  ASSERT_NE(c.cipher(), nullptr);
  Exchange(&c);
  EXPECT_TRUE(Has(peer.ReadLine(), "\"state\": \"key\""));
}

TEST_F(HandshakeTest, ClientWithKeysRetriesWhenTheServerUsedNameDerivedKeys) {
  InstallKeys("H555", false, true);
  // The peer's server ignores its files: the agent's first recovery gives a
  // long number and it tries again with name-derived keys.
  PeerProcess peer;
  std::vector<std::string> args = KeyArgs("H555");
  args.insert(args.end(), {"--mode", "anonymous"});
  auto c_owner = ConnectToPeerServer(&peer, args);
  ASSERT_TRUE(c_owner);
  Sock& c = *c_owner;
  EXPECT_TRUE(c.Identify());
  EXPECT_TRUE(c.anonymous());
  Exchange(&c);
  EXPECT_TRUE(Has(peer.ReadLine(), "\"state\": \"key\""));

  // The same the other way: the agent lacks the peer's public key file.
  ASSERT_TRUE(Unlink(conf() + "H555/pub"));
  bool accepted = false;
  // Now the roles are turned: the peer has its files and tries them first, while the agent,
  // without H555/pub, uses name-derived keys. It is the tool that has to notice and retry.
  std::string report = ServeOnePeer(KeyArgs("H555"), &accepted);
  EXPECT_TRUE(accepted) << report;
  EXPECT_TRUE(Has(report, "retried with name-derived keys")) << report;
}

TEST_F(HandshakeTest, LocalPeerWithOurNameOfOurUserSkipsTheChallenge) {
  bool accepted = false;
  Sock* s = nullptr;
  std::string report = ServeOnePeer({"--name", "agent-A"}, &accepted, &s);
  EXPECT_TRUE(accepted) << report;
  EXPECT_TRUE(Has(report, "\"state\": \"connected\"")) << report;
  EXPECT_TRUE(Has(report, "connected without challenge")) << report;
  EXPECT_TRUE(Has(report, "\"body_enciphered_on_wire\": false")) << report;
  ASSERT_TRUE(s);
  // No challenge means no session key, so the connection stays in clear, in line with the report.
  EXPECT_EQ(s->cipher(), nullptr);
}

TEST_F(HandshakeTest, LocalPeerOfAnotherUserIsChallenged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the peer as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  bool accepted = false;
  testing::internal::CaptureStdout();
  // setpriv replaces itself with python3 and keeps the process id, so PeerProcess still kills the
  // tool itself.
  std::string report = ServeOnePeer({"--name", "agent-A"}, &accepted, nullptr,
                                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Has(report, "challenged")) << report;
  EXPECT_FALSE(Has(report, "connected without challenge")) << report;
  EXPECT_TRUE(Has(log, "local peer of another user")) << log;
  // It still gets in the way any remote peer would: with name-derived keys.
  EXPECT_TRUE(accepted);
  EXPECT_TRUE(Has(report, "\"anonymous\": true")) << report;
}

TEST_F(HandshakeTest, WrongResponseEndsWithChallengeFailed) {
  InstallKeys("H321", false, false);
  // Starts as true so that false proves a refusal by Authenticate; had no connection come, it
  // would still be true.
  bool accepted = true;
  Sock* s = nullptr;
  testing::internal::CaptureStdout();
  std::vector<std::string> args = KeyArgs("H321");
  args.push_back("--wrong");
  std::string report = ServeOnePeer(args, &accepted, &s);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(Has(report, "refused after response")) << report;
  EXPECT_TRUE(Has(log, "Challenge failed: ")) << log;
  EXPECT_FALSE(Has(log, "SendChallenge to H321 @ 127.0.0.1 received key"));
}

TEST_F(HandshakeTest, FirstTextOtherThanHelloGetsNoAnswer) {
  // Driven by hand because the Sock is examined after the refusal, when ServeOnePeer would already
  // have dropped it.
  auto listener = Listen();
  PeerProcess peer;
  peer.Start("handshake_client.py",
             {"--port", std::to_string(listener->LocalPort()), "--name", "H1", "--first", "helo"});
  auto s = AcceptOne(listener.get());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Authenticate());
  EXPECT_FALSE(s->connected());
  std::string report = peer.ReadLine();
  EXPECT_TRUE(Has(report, "\"first_reply\": \"silence\"")) << report;
}

TEST_F(HandshakeTest, PeerNameThatIsNoPathComponentIsRefused) {
  bool accepted = true;
  testing::internal::CaptureStdout();
  std::string report = ServeOnePeer({"--name", "../../etc"}, &accepted);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(Has(log, "refused the peer's name")) << log;
}

TEST_F(HandshakeTest, ClientRefusals) {
  struct Case {
    const char* mode;
    const char* log;
  } cases[] = {
      {"unauthorized", "Not autorized to connect to server"},
      {"bad_key", "the session key received is not 32 hexadecimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    PeerProcess peer;
    auto s_owner = ConnectToPeerServer(&peer, {"--name", "H2", "--mode", c.mode});
    ASSERT_TRUE(s_owner);
    Sock& s = *s_owner;
    // Started after the connection is made, so the log holds what Identify wrote and the ASSERT
    // above cannot leave a capture open.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(s.Identify());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Has(log, c.log)) << log;
    EXPECT_EQ(s.cipher(), nullptr);
  }
  // A server that accepts with no challenge: identified in clear.
  PeerProcess peer;
  auto s_owner = ConnectToPeerServer(&peer, {"--name", "H2", "--mode", "connected"});
  ASSERT_TRUE(s_owner);
  Sock& s = *s_owner;
  EXPECT_TRUE(s.Identify());
  EXPECT_EQ(s.cipher(), nullptr);
  // The same framed exchange must work without a cipher.
  Exchange(&s);
  EXPECT_TRUE(Has(peer.ReadLine(), "\"body_enciphered_on_wire\": false"));
}

// Two agents without key files meet anonymously: the client runs in a child
// process under another name.
TEST_F(HandshakeTest, TwoAgentsWithoutKeysMeetAnonymously) {
  auto listener = Listen();
  int port = listener->LocalPort();
  // Output still buffered at the fork would exist in both processes and could appear twice.
  fflush(stdout);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Changes the child's copy of the configuration only; the parent stays agent-A. The names must
    // differ, or a local peer of the same user would be let in without a challenge and no cipher
    // would exist.
    ChangeConfig([](Config& c) { c.name = "agent-B"; });
    Sock c;
    c.SetTimeout(20);
    bool ok = c.Connect("127.0.0.1", port) && c.Identify() && c.anonymous() && c.cipher() != nullptr;
    if (ok) {
      c.Write("from-b", 0, 0, true);
      ok = c.Read() == 7 && std::string(c.receive_buffer()) == "from-a!";
    }
    // A failed EXPECT in the child would not reach the parent, so the verdict travels as the exit
    // status. _exit also keeps the child from running the fixture's tear-down.
    _exit(ok ? 0 : 1);
  }
  auto s = AcceptOne(listener.get());
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Authenticate());
  EXPECT_TRUE(s->anonymous());
  EXPECT_STREQ(s->peer_name_or_nobody(), "agent-B");
  ASSERT_NE(s->cipher(), nullptr);
  int n = s->Read();
  EXPECT_EQ(std::string(s->receive_buffer(), static_cast<std::size_t>(n)), "from-b");
  s->Write("from-a!", 0, 0, true);
  // -1 does not read as a normal exit, so a waitpid that fails also fails the check below.
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

}  // namespace nurak
