#include "agent/session.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "agent/dispatcher.h"
#include "agent/dispatcher_rules.h"
#include "backup/list_spool.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "net/enrolment.h"
#include "net/handshake.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

int Session::ReadMessage() {
  int n = sock_->Read();
  const char* buf = sock_->receive_buffer();
  message_.assign(buf ? buf : "", buf && n > 0 ? strnlen(buf, static_cast<size_t>(n)) : 0);
  return n;
}

void Session::Answer(const std::string& text) {
  sock_->Write(text.c_str(), static_cast<int>(text.size()), 0, true);
}

void Session::AnswerFormat(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = StringPrintfV(fmt, ap);
  va_end(ap);
  // Through FormatWrite's padding, so that no byte of the text stays clear.
  sock_->FormatWrite("%s", text.c_str());
}

void Session::Echo() { sock_->Echo(); }

bool Session::keyed() const { return sock_->cipher() != nullptr && !sock_->anonymous(); }

namespace {
std::atomic<void (*)(const char*, const char*)> g_registry_begin{nullptr};
std::atomic<void (*)()> g_registry_end{nullptr};
}  // namespace

void SetSessionRegistryHooks(void (*begin)(const char*, const char*), void (*end)()) {
  g_registry_begin.store(begin);
  g_registry_end.store(end);
}

bool AnonymousSessionAllowed(const std::string& peer_address, std::string* why) {
  auto refuse = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  ConfigSnapshot cfg = ConfigView();
  if (!cfg) return refuse("no configuration");
  if (cfg->licence == "null") return true;  // the enrolment of an unattached agent
  if (AgentIsEnrolled(cfg->licence))
    return refuse("enrolled: the key files are in place, name-derived keys prove nothing");
  // Every local user has a loopback address: it never stands for the
  // appliance, whatever the configuration says.
  if (IsLoopbackAddress(peer_address)) return refuse("a loopback address proves nothing");
  if (peer_address != cfg->server) return refuse("not the appliance's address");
  return true;
}

void ReceiveRelayMessages(std::unique_ptr<Sock> sock) {
  if (!sock) return;
  // The session runs commands as root: the relay's word is not enough, the
  // appliance behind it must have proved itself with its key.
  ConfigSnapshot cfg = ConfigView();
  const bool proved = sock->cipher() != nullptr && !sock->anonymous() && cfg &&
                      cfg->licence == sock->peer_name_or_nobody();
  if (!proved) {
    LogError("ReceiveRelayMessages: refusing temporary relay connection with %s @ %s: not proved with the "
             "appliance's key",
             sock->peer_name_or_nobody(), sock->peer_address_text());
    return;
  }
  ReceiveMessages(std::move(sock));
}

void ReceiveMessages(std::unique_ptr<Sock> sock) {
  if (!sock) return;

  if (!sock->connected()) {
    bool accepted = false;
    try {
      accepted = sock->Authenticate();
    } catch (const SocketError& e) {
      LogMessage("ReceiveMessages(): Socket Exception Caught: %s", e.text());
    }
    if (!accepted) return;
    LogMessage("Connected to %s @ %s:%i", sock->peer_name_or_nobody(), sock->peer_address_text(), sock->peer_port());
  }
  std::string peer_address = sock->peer_address_text();
  // Name-derived keys prove nothing (anyone can compute them): such a
  // session is served only for the enrolment of an agent (see
  // AnonymousSessionAllowed).
  std::string why;
  if (sock->anonymous() && !AnonymousSessionAllowed(peer_address, &why)) {
    LogError("ReceiveMessages: refusing anonymous session from %s (%s): %s", peer_address.c_str(),
             sock->peer_name_or_nobody(), why.c_str());
    return;
  }
  // The enrolment of an agent that has no appliance yet comes from the
  // network; on this machine only root and the agent's own user may enrol
  // it (every local user can compute name-derived keys, and the session
  // runs commands as root).
  if (sock->anonymous() && IsLoopbackAddress(peer_address) &&
      !handshake::LocalPeerIsTrusted(sock->peer_address().sin_addr.s_addr, sock->peer_port(), sock->LocalPort())) {
    LogError("ReceiveMessages: refusing anonymous session from %s (%s): a local user other than root or the "
             "agent's own",
             peer_address.c_str(), sock->peer_name_or_nobody());
    return;
  }

  set_thinking(true);
  if (auto begin = g_registry_begin.load()) begin(peer_address.c_str(), sock->peer_name_or_nobody());
  Session session(sock.get());
  session.set_peer_address(peer_address);
  LogMessage("ReceiveMessages: Waiting for first command");

  try {
    for (;;) {
      if (session.ReadMessage() < 0) {
        LogMessage("Done with messages");
        break;
      }
      auto form = LoggedForm(session.message());
      session.logged = form.has_value();
      if (form) LogMessage("CMD: %s", form->c_str());
      DispatchCommand(session);
      if (session.closing || session.end_of_connection || session.pending_kill != 0) break;
      if (session.logged) LogMessage("Waiting for next message...");
    }
  } catch (const SocketError& e) {
    LogMessage("ReceiveMessages(): Socket Exception Caught: %s", e.text());
  }

  sock.reset();
  // The connection's buffers (up to a fast packet each way) were freed
  // just now: give their pages back, so that the next session does not
  // start from the peak of this one.
  ReleaseFreedMemory();
  if (session.apply_network)
    if (ConfigSnapshot cfg = ConfigView()) cfg->ApplyNetwork();
  if (session.job) {
    LogTrace("Before Action");
    // Save, restore and erase jobs are the appliance's own work; the agent
    // records them and has nothing to run.
    session.job.reset();
  }
  set_thinking(false);
  if (auto end = g_registry_end.load()) end();
  if (session.pending_kill != 0) set_kill(session.pending_kill);
}

}  // namespace nurak
