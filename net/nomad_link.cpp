#include "net/nomad_link.h"

#include <pthread.h>

#include <cstring>
#include <string>

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/threads.h"
#include "net/identification.h"
#include "net/sock.h"
#include "net/socket_error.h"

std::atomic<unsigned char> g_nomad{0};

namespace {

std::atomic<void* (*)(void*)> g_relay_session_body{nullptr};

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

std::string MyName() { return g_config ? g_config->name : std::string("anonymous"); }

std::unique_ptr<Sock> ConnectRelay() {
  std::string host;
  int port = 0;
  if (GetMeetingAddressFromLicense(&host, &port, nullptr, nullptr) != 0) return nullptr;
  return OpenConnection(host.c_str(), port, 1, false, 10, 0, true);
}

void Say(Sock& sock, const std::string& text) { sock.Write(text.c_str(), static_cast<int>(text.size()), 0, true); }

}  // namespace

NomadLink::NomadLink() = default;
NomadLink::~NomadLink() {
  NomadGuard guard;
  permanent_.reset();
}

void NomadLink::SetSessionBody(void* (*body)(void*)) { g_relay_session_body.store(body); }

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
  NomadGuard guard;
  if (link->permanent_) return nullptr;  // an earlier thread opened it
  std::unique_ptr<Sock> sock = ConnectRelay();
  if (!sock) {
    // Unreachable: idle, so that the 5-minute rule paces the retries.
    LogMessage("OpenNomadConnection : relay unreachable");
    link->state_ = kIdle;
    return nullptr;
  }
  try {
    Say(*sock, "nomad " + MyName());
    int n = sock->Read();
    if (n <= 0 || std::strcmp(sock->receive_buffer(), "NOMAD_OK") != 0) {
      LogMessage("OpenNomadConnection : refused by the relay");
      sock->CloseConnection();
      link->state_ = kRefused;
      return nullptr;
    }
  } catch (const SocketError& e) {
    LogMessage("OpenNomadConnection : Socket Exception Caught: %s", e.text());
    link->state_ = kBroken;
    return nullptr;
  }
  LogMessage("OpenNomadConnection : permanent relay link open");
  link->Install(std::move(sock));
  link->state_ = kIdle;
  return nullptr;
}

void* NomadLink::Listen(void* arg) {
  auto* link = static_cast<NomadLink*>(arg);
  NomadGuard guard;
  if (!link->permanent_ || !link->permanent_->IsReadable(0, 1, true)) return nullptr;
  link->state_ = kServed;
  try {
    Sock& perm = *link->permanent_;
    int n = perm.Read();
    std::string word(perm.receive_buffer(), n > 0 ? strnlen(perm.receive_buffer(), n) : 0);
    link->last_activity_ = GetWallTime();
    if (word == "ping") {
      Say(perm, "pong");
    } else if (word == "session") {
      std::unique_ptr<Sock> temp = ConnectRelay();
      if (temp) {
        Say(*temp, "nomad_session " + MyName());
        void* (*body)(void*) = g_relay_session_body.load();
        Sock* raw = temp.release();
        if (!body || !StartThread(body, raw)) delete raw;
      } else {
        LogMessage("ListenNomadConnection : could not open a temporary relay link");
      }
    } else if (word == "close") {
      link->Remove(kIdle);
      return nullptr;
    } else {
      LogMessage("ListenNomadConnection : unexpected message (%i bytes)", n);
    }
    link->state_ = kIdle;
  } catch (const SocketError& e) {
    LogMessage("ListenNomadConnection : Socket Exception Caught: %s", e.text());
    link->Remove(kBroken);
  }
  return nullptr;
}

void* NomadLink::Drop(void* arg) {
  auto* link = static_cast<NomadLink*>(arg);
  NomadGuard guard;
  if (!link->permanent_) return nullptr;
  LogMessage("DropNomadConnection : dropping the permanent relay link");
  link->Remove(kIdle);
  return nullptr;
}
