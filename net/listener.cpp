#include "net/listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/resources.h"
#include "foundation/unique_fd.h"
#include "net/handshake.h"
#include "net/handshake_gate.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

std::atomic<Sock*> g_listener{nullptr};

namespace {

std::atomic<SessionBody> g_session_body{nullptr};

int ListenerConfiguredPort() {
  ConfigSnapshot cfg = ConfigView();
  return cfg ? cfg->local_port : 6666;
}

// In fork mode every session is a child process with its own copy of the
// configuration, so a change made by one session reaches the others only
// through the file.
void ListenerReloadConfigIfChanged() {
  ConfigSnapshot cfg = ConfigView();
  if (!g_fork_mode || !cfg || !g_resources) return;
  struct stat st {};
  if (stat(g_resources->config.c_str(), &st) == 0 && static_cast<std::uint32_t>(st.st_mtime) > cfg->config_mtime) {
    LogMessage("Config has changed, will reload config");
    ChangeConfig([](Config& c) { c.ReadConfig(); });
  }
}

// Counts conn as in its handshake, or refuses it (false) when a cap is
// reached.  A local peer of root or of the agent's own user is never
// refused: it could stop the agent anyway, and it is the operator's road
// in while a flood is on.
bool AdmitToHandshake(Sock& conn, int local_port) {
  std::string why;
  auto slot = TakeHandshakeSlot(conn.peer_address().sin_addr.s_addr, &why);
  if (slot) {
    conn.SetHandshakeSlot(std::move(slot));
    return true;
  }
  if (std::strcmp(conn.peer_address_text(), "127.0.0.1") == 0 &&
      handshake::LocalPeerIsTrusted(conn.peer_port(), local_port))
    return true;
  if (RefusalLogDue(conn.peer_address().sin_addr.s_addr, Sock::FastNow()))
    LogError("ListenToPort: refusing %s: %s; closed at once (logged once a minute per address)",
             conn.peer_address_text(), why.c_str());
  return false;
}

}  // namespace

void SetSessionBody(SessionBody body) { g_session_body.store(body); }

bool StartSession(SessionBody body, std::unique_ptr<Sock> connection) {
  if (!body || !connection) return false;
  // A std::function must be copyable, so the connection waits in a shared
  // holder until the body takes it; whoever holds it last closes it.
  auto held = std::make_shared<std::unique_ptr<Sock>>(std::move(connection));
  const bool started = StartThread([body, held] { body(std::move(*held)); });
  // Only in fork mode is *held ours to look at after the start (a thread
  // may be moving it out): the child has its own copy of the connection,
  // and the parent's is no session of its own.
  if (started && g_fork_mode && *held) (*held)->set_connected(false);
  return started;
}

void ListenOnPort(int port, const ListenerOptions& options) {
  auto listener = std::make_unique<Sock>(AF_INET, SOCK_STREAM, 0);
  g_listener.store(listener.get());

  bool bound = false;
  for (int i = 0; i < options.bind_attempts && get_kill() == 0; i++) {
    if (listener->Bind(port)) {
      bound = true;
      break;
    }
    SleepSeconds(options.bind_wait_seconds);
  }
  if (!bound || !listener->Listen()) {
    LogError("Impossible d'ecouter sur le port %i", port);
    LogError("%s Client Will now QUIT!", GetAppName().c_str());
    set_kill(1);
    g_listener.store(nullptr);
    return;
  }
  LogMessage("Waiting for connection at port %i...", port);
  const int local_port = listener->LocalPort();
  // One descriptor held in reserve: when accept runs out of descriptors it
  // is given back, so that the log files can still be opened to tell why
  // the agent stops.
  UniqueFd reserve(open("/dev/null", O_RDONLY | O_CLOEXEC));

  while (get_kill() == 0) {
    errno = 0;
    std::unique_ptr<Sock> conn = listener->Accept(true);
    if (!conn) {
      int err = errno;
      if (get_kill() != 0) break;
      if (err == EMFILE) {
        reserve.reset();
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        LogError("Accept returns Too many open files, will exit ListenToPort");
        LogError("ListenToPort: all %llu file descriptors of the process are in use; %s Client Will now QUIT! (kill code 1)",
                 static_cast<unsigned long long>(limit.rlim_cur), GetAppName().c_str());
        LogMessage("Accept returns Too many open files, will exit ListenToPort");
        set_kill(1);
        break;
      }
      // Any other failure (a peer that gave up, a refused 0.0.0.0 peer):
      // take a breath so that a persistent error does not spin.
      SleepSeconds(0.01);
      continue;
    }
    // Closed at once (conn goes out of scope) when over a cap.
    if (!AdmitToHandshake(*conn, local_port)) continue;
    ListenerReloadConfigIfChanged();
    LogMessage("ACCEPTED");
    // Without a session layer the connection is closed.
    StartSession(g_session_body.load(), std::move(conn));
  }
  reserve.reset();
  LogMessage("End of ListenToPort");
  g_listener.store(nullptr);
}

void* ListenToPort(void* arg) {
  int port = arg ? *static_cast<int*>(arg) : ListenerConfiguredPort();
  ListenOnPort(port, ListenerOptions{});
  return nullptr;
}

void SockConsole(Sock* sock) {
  if (!sock) return;
  std::unique_ptr<char[]> line(new char[40002]);
  for (;;) {
    std::printf("%s->", sock->peer_name_or_nobody());
    std::fflush(stdout);
    if (!std::fgets(line.get(), 40001, stdin)) {
      LogMessage("Error in input : %s", std::strerror(errno));
      return;
    }
    std::string input = line.get();
    while (!input.empty() && (input.back() == '\n' || input.back() == '\r')) input.pop_back();
    LogMessage("input is %s", input.c_str());
    try {
      if (input == "close") {
        sock->CloseConnection();
        return;
      }
      if (input == "terminate") {
        sock->Write(input.c_str(), 0, 0, true);
        return;
      }
      if (input == "check") {
        LogMessage(sock->IsConnected(0, 0) ? "Connexion is good" : "Connexion is broken...");
        continue;
      }
      if (input == "boulegue") {
        sock->Write(input.c_str(), 0, 0, true);
        for (;;) sock->Receive(4194304);
      }
      if (input == "bouleguefast") {
        sock->Write(input.c_str(), 0, 0, true);
        char* data;
        int length;
        std::int64_t value;
        for (;;) sock->FastRead(&data, &length, &value);
      }
      if (input.empty()) {
        if (sock->IsReadable(0, 1, true)) {
          sock->Read();
          std::printf("%s\n", sock->receive_buffer());
        }
        continue;
      }
      sock->Write(input.c_str(), 0, 0, true);
      sock->Read();
      while (std::strcmp(sock->receive_buffer(), "RUNNING") == 0) {
        LogMessage("Cmd is still running...");
        sock->Read();
      }
      LogMessage("Read: %s", sock->receive_buffer());
    } catch (const SocketError& e) {
      LogError("SockConsole: Socket Exception Caught: %s", e.text());
      return;
    }
  }
}

}  // namespace nurak
