#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/flags.h"
#include "foundation/threads.h"
#include "net/handshake_gate.h"
#include "net/sock_test_env.h"
#include "net/sock.h"

namespace nurak {

namespace {

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A connection to the listener on 127.0.0.1, from the address source
// when one is given.
int ConnectTo(int port, const char* source = nullptr) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (source) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitListening(int port) {
  for (int i = 0; i < 400; i++) {
    int fd = ConnectTo(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ListenerTest : public KeyTestEnv {
 protected:
  void SetUp() override {
    KeyTestEnv::SetUp();
    set_kill(0);
  }
  void TearDown() override {
    set_kill(1);
    SetSessionBody(nullptr);
    KeyTestEnv::TearDown();
  }
};

TEST_F(ListenerTest, BusyPortIsRetriedThenKillCodeOne) {
  int port = FreePort();
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  auto start = std::chrono::steady_clock::now();
  ListenOnPort(port, ListenerOptions{4, 0.1});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(holder);
  EXPECT_EQ(get_kill(), 1);
  EXPECT_EQ(g_listener.load(), nullptr);
  EXPECT_GE(took, 0.35);  // four binds 0.1 s apart
  std::string errors;
  ReadFileText(g_resources->errors, &errors);
  EXPECT_NE(errors.find("Impossible d'ecouter sur le port " + std::to_string(port)), std::string::npos);
  EXPECT_NE(errors.find("Client Will now QUIT!"), std::string::npos);
}

TEST_F(ListenerTest, KillCodeStopsAcceptingPromptly) {
  int port = FreePort();
  std::thread t([port] { ListenOnPort(port, ListenerOptions{}); });
  ASSERT_TRUE(WaitListening(port));
  EXPECT_NE(g_listener.load(), nullptr);
  auto start = std::chrono::steady_clock::now();
  set_kill(1);
  t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("listener stopped %.0f ms after the kill code\n", took * 1000);
  EXPECT_LT(took, 2.0);  // about 100 ms; bounded loosely for loaded machines
  EXPECT_EQ(g_listener.load(), nullptr);
  EXPECT_LT(ConnectTo(port), 0);
}

// Sessions held open until all of them have started: the listener must run
// them side by side, not one after the other.
std::mutex g_m;
std::condition_variable g_cv;
int g_started = 0;
std::atomic<int> g_served{0};

void HoldingSession(std::unique_ptr<Sock> s) {
  std::unique_lock<std::mutex> lock(g_m);
  g_started++;
  g_cv.notify_all();
  g_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_started >= 50; });
  lock.unlock();
  char byte = 'k';
  if (send(s->descriptor(), &byte, 1, MSG_NOSIGNAL) == 1) g_served++;
}

TEST_F(ListenerTest, FiftySessionsAtOnceAreAllServed) {
  int port = FreePort();
  SetSessionBody(HoldingSession);
  std::thread t([port] { ListenOnPort(port, ListenerOptions{}); });
  ASSERT_TRUE(WaitListening(port));
  std::vector<int> clients;
  for (int i = 0; i < 50; i++) clients.push_back(ConnectTo(port));
  int ok = 0;
  for (int fd : clients) {
    timeval tv{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    if (fd >= 0 && recv(fd, &byte, 1, 0) == 1 && byte == 'k') ok++;
    close(fd);
  }
  EXPECT_EQ(ok, 50);
  set_kill(1);
  t.join();
}

// A session that holds its connection (and so its handshake slot) until
// the client goes away.
void SilentSession(std::unique_ptr<Sock> s) {
  char byte;
  while (recv(s->descriptor(), &byte, 1, 0) > 0) {
  }
}

// True when the listener closed fd (end of file) within the given time.
bool ClosedByListener(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  return recv(fd, &byte, 1, 0) == 0;
}

// Waits until n connections are counted in their handshake (the session
// threads of earlier connections may still be ending).
bool WaitForHandshakes(int n) {
  for (int i = 0; i < 500; i++) {
    if (HandshakesInProgress() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(ListenerTest, ConnectionsOverTheHandshakeCapsAreClosedAtOnce) {
  const HandshakeLimits saved = GetHandshakeLimits();
  ASSERT_TRUE(SetHandshakeLimits({60, 3, 2}));
  int port = FreePort();
  SetSessionBody(SilentSession);
  std::thread t([port] { ListenOnPort(port, ListenerOptions{}); });
  ASSERT_TRUE(WaitListening(port));
  EXPECT_TRUE(WaitForHandshakes(0));  // the probe of WaitListening has ended
  // Two from one address are held, the next ones are closed.
  std::vector<int> held = {ConnectTo(port, "127.0.0.2"), ConnectTo(port, "127.0.0.2")};
  EXPECT_TRUE(WaitForHandshakes(2));
  int over_source = ConnectTo(port, "127.0.0.2");
  int over_source_again = ConnectTo(port, "127.0.0.2");
  EXPECT_TRUE(ClosedByListener(over_source, 5));
  EXPECT_TRUE(ClosedByListener(over_source_again, 5));
  // A third address fills the total; a fourth is over it.
  held.push_back(ConnectTo(port, "127.0.0.3"));
  EXPECT_TRUE(WaitForHandshakes(3));
  int over_total = ConnectTo(port, "127.0.0.4");
  EXPECT_TRUE(ClosedByListener(over_total, 5));
  for (int fd : held) EXPECT_FALSE(ClosedByListener(fd, 1));
  // The refusal of one address is logged once.
  std::string errors;
  ReadFileText(g_resources->errors, &errors);
  std::size_t first = errors.find("ListenToPort: refusing 127.0.0.2: ");
  EXPECT_NE(first, std::string::npos) << errors;
  EXPECT_EQ(errors.find("ListenToPort: refusing 127.0.0.2: ", first + 1), std::string::npos) << errors;
  EXPECT_NE(errors.find("ListenToPort: refusing 127.0.0.4: 3 connections are still in their handshake"),
            std::string::npos)
      << errors;
  // Once they end, the same address is let in again.
  for (int fd : held) close(fd);
  EXPECT_TRUE(WaitForHandshakes(0));
  int again = ConnectTo(port, "127.0.0.2");
  EXPECT_FALSE(ClosedByListener(again, 1));
  for (int fd : {over_source, over_source_again, over_total, again}) close(fd);
  set_kill(1);
  t.join();
  SetHandshakeLimits(saved);
}

// Runs in a fresh process (threadsafe death-test style), so that no thread
// of the other tests holds a lock across the fork.
// A plain pthread: once descriptors are exhausted the sanitizers' runtime
// cannot check the virtual calls that std::thread makes when it ends.
void* ListenerBody(void* port) {
  ListenOnPort(*static_cast<int*>(port), ListenerOptions{});
  return nullptr;
}

void ListenerWithoutDescriptors(int port) {
  pthread_t t;
  if (pthread_create(&t, nullptr, ListenerBody, &port) != 0) _exit(5);
  if (!WaitListening(port)) _exit(4);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 256;
  setrlimit(RLIMIT_NOFILE, &rl);
  int taken[256];
  int count = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The session of the probe connection may free its descriptor after the
  // table was filled, and the listener would then accept: free one for a
  // new client, fill the table again and knock once more.
  for (int attempt = 0; attempt < 100 && get_kill() != 1; ++attempt) {
    if (count > 0) close(taken[--count]);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    for (int fd = open("/dev/null", O_RDONLY); fd >= 0 && count < 256; fd = open("/dev/null", O_RDONLY))
      taken[count++] = fd;
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    for (int i = 0; i < 50 && get_kill() != 1; ++i) usleep(10000);
  }
  if (get_kill() != 1) _exit(3);
  pthread_join(t, nullptr);
  // The reason reached the error log although no descriptor was left.
  while (count > 0) close(taken[--count]);
  CloseLogFiles();
  std::string errors;
  ReadFileText(g_resources->errors, &errors);
  _exit(errors.find("Accept returns Too many open files, will exit ListenToPort") != std::string::npos ? 0 : 6);
}

TEST_F(ListenerTest, TooManyOpenFilesGivesKillCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int port = FreePort();
  EXPECT_EXIT(ListenerWithoutDescriptors(port), ::testing::ExitedWithCode(0), "");
}

// A session body that knocks once on its connection and ends it quietly
// (so that a "Terminating connection" line could only come from elsewhere).
void KnockSession(std::unique_ptr<Sock> s) {
  s->set_connected(false);
  char byte = 'k';
  (void)!send(s->descriptor(), &byte, 1, MSG_NOSIGNAL);
}

// What the peer of a handed-over connection sees: the knock (or not), then
// whether the connection ended (end of file) within 5 s.
struct PeerView {
  bool knocked = false;
  bool closed = false;
};
PeerView WatchPeer(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  PeerView view;
  char byte = 0;
  ssize_t n = recv(fd, &byte, 1, 0);
  view.knocked = n == 1 && byte == 'k';
  if (n == 1) n = recv(fd, &byte, 1, 0);
  view.closed = n == 0;
  return view;
}

// A connection for StartSession over a socket pair; *peer is the other end.
std::unique_ptr<Sock> PairedConnection(int* peer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return nullptr;
  *peer = fds[1];
  auto conn = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[0]);
  conn->set_connected(true);  // as a relay connection is
  return conn;
}

TEST_F(ListenerTest, StartSessionHandsTheConnectionOverOrClosesIt) {
  struct Case {
    const char* what;
    SessionBody body;
    bool started;
    bool knocked;
  } cases[] = {
      {"a body serves it", KnockSession, true, true},
      {"no body: closed at once", nullptr, false, false},
  };
  for (const Case& c : cases) {
    int peer = -1;
    std::unique_ptr<Sock> conn = PairedConnection(&peer);
    ASSERT_TRUE(conn) << c.what;
    EXPECT_EQ(StartSession(c.body, std::move(conn)), c.started) << c.what;
    PeerView view = WatchPeer(peer);
    EXPECT_EQ(view.knocked, c.knocked) << c.what;
    EXPECT_TRUE(view.closed) << c.what;
    close(peer);
  }
  EXPECT_FALSE(StartSession(KnockSession, nullptr));
  EXPECT_TRUE(WaitForThreads(std::chrono::seconds(10)));
}

// Fork mode: the child serves the connection, and the parent's copy is
// closed at once, without a "Terminating connection" line, so that the
// peer sees the end of the session when the child ends it.  Runs in a
// fresh process, so that no thread of the other tests holds a lock across
// the fork.
void ForkModeSession() {
  int peer = -1;
  std::unique_ptr<Sock> conn = PairedConnection(&peer);
  if (!conn) _exit(5);
  g_fork_mode = true;
  bool started = StartSession(KnockSession, std::move(conn));
  g_fork_mode = false;
  if (!started) _exit(4);
  PeerView view = WatchPeer(peer);
  std::vector<pid_t> kids = GetChildPids();
  for (pid_t kid : kids) waitpid(kid, nullptr, 0);
  ClearChildPids();
  if (!view.knocked) _exit(3);
  if (!view.closed) _exit(2);
  CloseLogFiles();
  std::string log;
  ReadFileText(g_resources->messages, &log);
  _exit(log.find("Terminating connection") == std::string::npos ? 0 : 6);
}

TEST_F(ListenerTest, ForkModeParentClosesItsCopyOfTheSession) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ForkModeSession(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ListenerTest, ConsoleSendsLinesAndPrintsFinalAnswers) {
  SockPair pair;
  Sock& console = *pair.a;
  Sock& peer = *pair.b;
  std::string input = root() + "console-input";
  ASSERT_TRUE(WriteFileAtomic(input, "echo hi\ncheck\n\nclose\n"));
  std::string got_close;
  std::thread appliance([&] {
    try {
      peer.Read();  // "echo hi"
      peer.Write("RUNNING", 0, 0, true);
      peer.Write("hi", 0, 0, true);
      int n = peer.Read();
      got_close.assign(peer.receive_buffer(), n);
    } catch (const SocketError&) {
    }
  });
  ASSERT_NE(std::freopen(input.c_str(), "r", stdin), nullptr);
  SockConsole(&console);
  appliance.join();
  EXPECT_EQ(got_close, "close");
  std::string log;
  ReadFileText(g_resources->messages, &log);
  for (const char* line : {"input is echo hi", "Cmd is still running...", "Read: hi", "Connexion is good"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
}

}  // namespace

}  // namespace nurak
