#include "agent/nomad_link.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "agent/session.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/threads.h"
#include "net/appliance_connection.h"
#include "net/listener.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

std::atomic<unsigned char> g_nomad{0};

namespace {

// mutex_nomad_connection, or a private one before the table exists (tests).
pthread_mutex_t* NomadMutex() {
  static pthread_mutex_t fallback = PTHREAD_MUTEX_INITIALIZER;
  return g_mutexes ? &g_mutexes->mutex_nomad_connection : &fallback;
}

class NomadGuard {
 public:
  NomadGuard() { pthread_mutex_lock(NomadMutex()); }
  ~NomadGuard() { pthread_mutex_unlock(NomadMutex()); }
  NomadGuard(const NomadGuard&) = delete;
  NomadGuard& operator=(const NomadGuard&) = delete;
};

std::unique_ptr<Sock> ConnectRelay() {
  std::string host;
  int port = 0;
  if (GetMeetingAddressFromLicense(&host, &port, nullptr, nullptr) != 0) return nullptr;
  return OpenConnection(host.c_str(), port, 1, false, 10, 0, true);
}

// The id of "new_temporary_connection %i": decimal digits only, within int;
// false for anything else.
bool ParseTemporaryId(const std::string& word, int* id) {
  static const std::string kWord = "new_temporary_connection ";
  if (word.compare(0, kWord.size(), kWord) != 0) return false;
  const std::string digits = word.substr(kWord.size());
  if (digits.empty() || digits.size() > 10) return false;
  long long v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  if (v > 2147483647LL) return false;
  *id = static_cast<int>(v);
  return true;
}

void Say(Sock& sock, const std::string& text) { sock.Write(text.c_str(), static_cast<int>(text.size()), 0, true); }

}  // namespace

NomadLink::NomadLink() : NomadLink(ReceiveRelayMessages) {}
NomadLink::NomadLink(SessionBody session_body) : session_body_(session_body) {}
NomadLink::~NomadLink() {
  NomadGuard guard;
  permanent_.reset();
}

void NomadLink::Install(std::unique_ptr<Sock> sock) {
  permanent_ = std::move(sock);
  has_link_ = permanent_ != nullptr;
  last_activity_ = GetWallTime();
}

void NomadLink::Remove(int new_state) {
  if (permanent_) permanent_->CloseConnection();
  permanent_.reset();
  has_link_ = false;
  last_activity_ = 0;
  state_ = new_state;
}

bool NomadLink::Readable() {
  if (pthread_mutex_trylock(NomadMutex()) != 0) return false;
  bool r = permanent_ && permanent_->IsReadable(0, 1, true);
  pthread_mutex_unlock(NomadMutex());
  return r;
}

void* NomadLink::Open(void* arg) {
  auto* link = static_cast<NomadLink*>(arg);
  std::uint64_t drops = 0;
  {
    NomadGuard guard;
    if (link->permanent_ || link->opening_) return nullptr;  // open, or being opened
    link->opening_ = true;
    drops = link->drops_;
  }
  // Connect and handshake without the lock: they may take minutes, and
  // Drop, Listen and Readable must not wait for them.
  std::unique_ptr<Sock> sock = ConnectRelay();
  int state = kIdle;
  if (!sock) {
    // Unreachable: idle, so that the 5-minute rule paces the retries.
    LogMessage("OpenNomadConnection : relay unreachable");
  } else {
    try {
      Say(*sock, "permanent_connection");
      int n = sock->Read();
      if (n <= 0 || std::strcmp(sock->receive_buffer(), "CONFIG_OK") != 0) {
        LogMessage("OpenNomadConnection : refused by the relay");
        sock->CloseConnection();
        sock.reset();
        state = kRefused;
      }
    } catch (const SocketError& e) {
      // No "CONFIG_OK" came: paced like a refusal (a broken state would be
      // retried at every scheduler turn).
      LogMessage("OpenNomadConnection : Socket Exception Caught: %s", e.text());
      sock.reset();
      state = kRefused;
    }
  }
  NomadGuard guard;
  link->opening_ = false;
  if (sock && link->drops_ != drops) {
    // A drop was asked while the link was being opened: it wins.
    LogMessage("OpenNomadConnection : link dropped while it was opened");
    sock->CloseConnection();
    sock.reset();
  }
  if (sock) {
    LogMessage("OpenNomadConnection : permanent relay link open");
    link->Install(std::move(sock));
  }
  link->state_ = state;
  return nullptr;
}

namespace {

// Opens the temporary link that the appliance asked for (id) and hands it
// to the session body.  Its failures end only this link.
void OpenTemporaryLink(int id, SessionBody body) {
  std::unique_ptr<Sock> temp = ConnectRelay();
  if (!temp) {
    LogMessage("ListenNomadConnection : could not open a temporary relay link");
    return;
  }
  try {
    Say(*temp, "temporary_connection " + std::to_string(id));
  } catch (const SocketError& e) {
    LogMessage("ListenNomadConnection : temporary relay link failed: %s", e.text());
    return;
  }
  // Identified by our own client handshake: the session skips its own.
  temp->set_connected(true);
  StartSession(body, std::move(temp));
}

}  // namespace

void* NomadLink::Listen(void* arg) {
  auto* link = static_cast<NomadLink*>(arg);
  bool session = false;
  int id = 0;
  {
    NomadGuard guard;
    if (!link->permanent_ || !link->permanent_->IsReadable(0, 1, true)) return nullptr;
    link->state_ = kServed;
    try {
      Sock& perm = *link->permanent_;
      int n = perm.Read();
      std::string word(perm.receive_buffer(), n > 0 ? strnlen(perm.receive_buffer(), n) : 0);
      link->last_activity_ = GetWallTime();
      if (ParseTemporaryId(word, &id)) {
        session = true;  // served below, without the lock
      } else if (word == "close") {
        link->Remove(kIdle);
        return nullptr;
      } else if (word.compare(0, 24, "new_temporary_connection") == 0) {
        LogError("ListenNomadConnection : refusing a temporary connection request without a valid id (%i bytes)", n);
      } else {
        LogMessage("ListenNomadConnection : unexpected message (%i bytes)", n);
      }
      if (!session) {
        link->state_ = kIdle;
        return nullptr;
      }
    } catch (const SocketError& e) {
      LogMessage("ListenNomadConnection : Socket Exception Caught: %s", e.text());
      link->Remove(kBroken);
      return nullptr;
    }
  }
  // A temporary link: connect and handshake may take long, so the
  // permanent link is not held meanwhile.
  OpenTemporaryLink(id, link->session_body_);
  int served = kServed;
  link->state_.compare_exchange_strong(served, kIdle);
  return nullptr;
}

void* NomadLink::Drop(void* arg) {
  auto* link = static_cast<NomadLink*>(arg);
  NomadGuard guard;
  link->drops_++;  // an Open under way does not keep its link
  if (!link->permanent_) return nullptr;
  LogMessage("DropNomadConnection : dropping the permanent relay link");
  link->Remove(kIdle);
  return nullptr;
}

}  // namespace nurak
