#include "net/sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ctime>
#include <new>

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "net/aes_table_cipher.h"
#include "net/handshake_gate.h"

namespace nurak {

std::atomic<int> sock_count{0};

namespace {

std::atomic<std::uint32_t> g_max_frame_length{Sock::kDefaultMaxFrameLength};

// Receives above this size grow their buffer as bytes arrive, so that a
// peer announcing a large frame cannot make us allocate memory it never
// fills.
constexpr int kEagerReceive = 16 * 1024 * 1024;

// poll() time-out in milliseconds; seconds < 0 means no limit.
int PollTimeout(int seconds, int milliseconds) {
  if (seconds < 0) return -1;
  long long ms = static_cast<long long>(seconds) * 1000 + milliseconds;
  if (ms < 0) ms = 0;
  if (ms > INT_MAX) ms = INT_MAX;
  return static_cast<int>(ms);
}

// "%u %u %u %u " zero-filled to 32 bytes: header and footer of a frame.
void BuildFrameHeader(char out[Sock::kHeaderSize], unsigned a, unsigned b, unsigned c,
                      unsigned d) {
  char text[64];
  std::memset(out, 0, Sock::kHeaderSize);
  int n = std::snprintf(text, sizeof text, "%u %u %u %u ", a, b, c, d);
  // Four 32-bit numbers need at most 44 characters; lengths are bounded by
  // the frame limit (10 digits), so 31 always suffice for real frames.
  if (n > Sock::kHeaderSize - 1) n = Sock::kHeaderSize - 1;
  std::memcpy(out, text, static_cast<std::size_t>(n));
}

// Reads up to four "%u" numbers from the NUL-terminated header text, as
// scanf("%u %u %u %u") would for the texts a writer produces (optional
// blanks and '+', decimal digits); returns how many were read.  Numbers
// above 32 bits or with a '-' stop the scan.
int ParseFrameHeader(const char* text, std::uint32_t out[4]) {
  const char* p = text;
  int count = 0;
  while (count < 4) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') break;
    std::uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p - '0');
      if (v > 0xffffffffu) return count;
      ++p;
    }
    out[count++] = static_cast<std::uint32_t>(v);
  }
  return count;
}

std::string ErrnoText(int e) { return std::strerror(e); }

// IPv4 address of host (a dotted quad or a name); false with the resolver's
// text in *error.
bool ResolveHost(const char* host, in_addr* out, std::string* error) {
  if (host == nullptr || *host == '\0') {
    *error = "empty host name";
    return false;
  }
  if (inet_pton(AF_INET, host, out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    if (found != nullptr) freeaddrinfo(found);
    return false;
  }
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

Sock::Sock(int domain, int type, int protocol, int descriptor, const sockaddr_in* peer)
    : type_(type) {
  created_ticks_ = GetTicks();
  if (peer != nullptr) {
    peer_address_ = *peer;
    peer_port_ = ntohs(peer->sin_port);
    inet_ntop(AF_INET, &peer->sin_addr, peer_address_text_, sizeof peer_address_text_);
  }
  if (descriptor == 0) {
    int fd;
    int e;
    {
      std::optional<MutexGuard> guard;
      if (g_mutexes != nullptr) guard.emplace(g_mutexes->mutex_socket);
      // Close-on-exec: commands the agent runs must not inherit sessions.
      fd = socket(domain, type | SOCK_CLOEXEC, protocol);
      e = errno;
    }
    if (fd < 0) {
      LogError("Sock(): %s", std::strerror(e));
      dead_ = true;
    }
    descriptor_ = fd;
  } else {
    descriptor_ = descriptor;
  }
  if (!dead_) {
    if (type == SOCK_STREAM) SetTcpNodelay(true);
    SetRecvBuffer(kSocketBufferSize);
    SetSendBuffer(kSocketBufferSize);
  }
  ConfigSnapshot cfg = ConfigView();
  timeout_ = cfg != nullptr && cfg->timeout > 0 ? cfg->timeout : kDefaultTimeout;
  send_chunk_limit_ = cfg != nullptr && cfg->max_send_size > 0 ? cfg->max_send_size
                                                                          : kChunkLimit;
  fast_.last_send = FastNow();
  ++sock_count;
}

Sock::~Sock() {
  if (connected_) {
    std::uint64_t elapsed = (GetTicks() - created_ticks_) / 100;
    std::string when = FormatDuration(static_cast<std::int64_t>(elapsed));
    LogMessage("Terminating connection with %s @ %s (time: %s)...au revoir :)",
               peer_name_or_nobody(), peer_address_text_, when.c_str());
  }
  Close();
  --sock_count;
}

void Sock::Close() {
  if (descriptor_ < 0) return;
  int rc;
  int e;
  {
    std::optional<MutexGuard> guard;
    if (g_mutexes != nullptr) guard.emplace(g_mutexes->mutex_socket);
    rc = close(descriptor_);
    e = errno;
  }
  descriptor_ = -1;
  if (rc != 0) LogError("Sock::Close ERROR: %s", std::strerror(e));
}

void Sock::CloseConnection() {
  if (exception_pending_) return;
  try {
    Write("close", 0, 0, cipher_ != nullptr);
  } catch (SocketError& e) {
    LogError("Sock::CloseConnection() : Socket Exception Caught %s", e.text());
    e.End();
  }
}

void Sock::SetCipher(std::unique_ptr<AesTableCipher> cipher) { cipher_ = std::move(cipher); }

void Sock::SetMaxFrameLength(std::uint32_t bytes) {
  if (bytes > static_cast<std::uint32_t>(INT_MAX)) bytes = INT_MAX;
  g_max_frame_length = bytes;
}

std::uint32_t Sock::MaxFrameLength() { return g_max_frame_length; }

std::int64_t Sock::FastNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---------------------------------------------------------------- options

namespace {
bool SetIntOption(int fd, int level, int name, int value, const char* line) {
  if (setsockopt(fd, level, name, &value, sizeof value) == 0) return true;
  LogError(line, value, std::strerror(errno));
  return false;
}
}  // namespace

bool Sock::SetRecvBuffer(int bytes) {
  if (g_fork_mode) return true;
  return SetIntOption(descriptor_, SOL_SOCKET, SO_RCVBUF, bytes, "Sock::SetRecvBuffer(%i): %s");
}

bool Sock::SetSendBuffer(int bytes) {
  if (g_fork_mode) return true;
  return SetIntOption(descriptor_, SOL_SOCKET, SO_SNDBUF, bytes, "Sock::SetSendBuffer(%i): %s");
}

bool Sock::SetTcpNodelay(bool on) {
  return SetIntOption(descriptor_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0,
                      "Sock::SetTcpNodelay(%i): %s");
}

bool Sock::SetBroadcast(bool on) {
  return SetIntOption(descriptor_, SOL_SOCKET, SO_BROADCAST, on ? 1 : 0,
                      "Sock::SetBroadcast(%i): %s");
}

bool Sock::SetReuseAddress(bool on) {
  return SetIntOption(descriptor_, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0,
                      "Sock::SetReuseAddress(%i): %s");
}

bool Sock::SetNonBlocking() {
  int flags = fcntl(descriptor_, F_GETFL, 0);
  return flags >= 0 && fcntl(descriptor_, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool Sock::SetBlocking() {
  int flags = fcntl(descriptor_, F_GETFL, 0);
  return flags >= 0 && fcntl(descriptor_, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void Sock::SetHandshakeSlot(std::unique_ptr<HandshakeSlot> slot) { handshake_slot_ = std::move(slot); }

void Sock::ReleaseHandshakeSlot() { handshake_slot_.reset(); }

int Sock::SetTimeout(int seconds) {
  int previous = timeout_;
  timeout_ = seconds;
  return previous;
}

// ---------------------------------------------------------------- server side

bool Sock::Bind(int port) { return Bind(nullptr, port); }

bool Sock::Bind(const char* address, int port) {
  if (dead_) {
    LogError("Bind(%i): %s", port, "Dead Socket");
    return false;
  }
  SetReuseAddress(true);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address != nullptr && inet_pton(AF_INET, address, &local.sin_addr) != 1) {
    LogError("Bind(%i): bad address %s", port, address);
    return false;
  }
  if (bind(descriptor_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    LogError("Bind(%i): %s", port, std::strerror(errno));
    return false;
  }
  return true;
}

bool Sock::Listen() {
  if (dead_ || listen(descriptor_, 10) != 0) {
    LogError("Listen: %s", dead_ ? "Dead Socket" : std::strerror(errno));
    return false;
  }
  return true;
}

int Sock::LocalPort() const {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (descriptor_ < 0 || getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local), &len) != 0)
    return 0;
  return ntohs(local.sin_port);
}

std::unique_ptr<Sock> Sock::Accept(bool watch_kill) {
  if (dead_) return nullptr;
  // The listening socket is non-blocking so that a connection that vanished
  // between poll() and accept() cannot block the loop away from the kill
  // code.
  SetNonBlocking();
  for (;;) {
    if (watch_kill && get_kill() != 0) {
      LogMessage("Accept() get_kill, returning NULL");
      return nullptr;
    }
    pollfd p{descriptor_, POLLIN, 0};
    int r = poll(&p, 1, watch_kill ? 100 : -1);
    if (r < 0 && errno != EINTR) {
      LogDebug("accept(): %s", std::strerror(errno));
      return nullptr;
    }
    if (r <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = accept4(descriptor_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      LogDebug("accept(): %s", std::strerror(errno));
      return nullptr;
    }
    if (fd == 0) {
      // Descriptor 0 (standard input was closed) means "make a new socket"
      // to the constructor: move it out of the way.
      int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
      close(fd);
      if (moved < 0) return nullptr;
      fd = moved;
    }
    auto s = std::make_unique<Sock>(AF_INET, SOCK_STREAM, 0, fd, &peer);
    if (s->peer_port_ == 0 && std::strcmp(s->peer_address_text_, "0.0.0.0") == 0) {
      LogError("Bad socket, would CRASH...");
      return nullptr;
    }
    return s;
  }
}

// ---------------------------------------------------------------- client side

bool Sock::Connect(const char* host, int port, bool bounded, int seconds, int milliseconds) {
  return ConnectImpl(host, port, bounded, seconds, milliseconds, false);
}

bool Sock::ConnectLite(const char* host, int port, bool bounded, int seconds, int milliseconds) {
  return ConnectImpl(host, port, bounded, seconds, milliseconds, true);
}

bool Sock::ConnectImpl(const char* host, int port, bool bounded, int seconds, int milliseconds,
                       bool lite) {
  connected_ = false;
  const char* shown = host != nullptr ? host : "(null)";
  in_addr address{};
  std::string error;
  if (!ResolveHost(host, &address, &error)) {
    if (lite)
      LogError("ConnectLite: gethostbyname(%s): %s", shown, error.c_str());
    else if (!quiet_)
      LogError("Connect: gethostbyname(%s): %s", shown, error.c_str());
    return false;
  }
  peer_address_ = sockaddr_in{};
  peer_address_.sin_family = AF_INET;
  peer_address_.sin_port = htons(static_cast<std::uint16_t>(port));
  peer_address_.sin_addr = address;
  peer_port_ = port;
  inet_ntop(AF_INET, &address, peer_address_text_, sizeof peer_address_text_);
  if (dead_) {
    if (!lite && !quiet_) LogError("Connect(%s): %s", shown, "Dead Socket");
    return false;
  }
  const bool log_failure = !lite && !quiet_;
  sockaddr* to = reinterpret_cast<sockaddr*>(&peer_address_);
  if (!bounded) {
    int rc = connect(descriptor_, to, sizeof peer_address_);
    if (rc != 0 && errno == EINTR) {
      // The connection goes on in the background: wait for its outcome.
      short revents = 0;
      int retval = 0;
      PollFor(POLLOUT, -1, 0, &revents, &retval);
      int so_error = 0;
      socklen_t len = sizeof so_error;
      getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &so_error, &len);
      rc = so_error == 0 ? 0 : -1;
      errno = so_error;
    }
    if (rc != 0) {
      if (log_failure) LogError("Connect(%s): %s", shown, std::strerror(errno));
      return false;
    }
    connected_ = true;
    return true;
  }
  SetNonBlocking();
  int rc = connect(descriptor_, to, sizeof peer_address_);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    if (log_failure) LogError("Connect(%s): %s", shown, std::strerror(errno));
    SetBlocking();
    return false;
  }
  if (rc != 0) {
    short revents = 0;
    int retval = 0;
    bool ready = PollFor(POLLOUT, seconds, milliseconds, &revents, &retval);
    if (!ready && !lite && !quiet_) {
      if ((revents & POLLERR) && (revents & POLLHUP))
        LogError("poll(write): connection hung up");
      else
        LogError("poll(write): [ RETVAL %i ] [ REVENTS %i ]", retval, revents);
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
    if (!ready || so_error != 0) {
      if (so_error != 0 && (lite || !quiet_))
        LogError("Connect(%s): %s", shown, std::strerror(so_error));
      else if (!ready && log_failure)
        LogError("Connect(%s): %s", shown, "Connection timed out");
      SetBlocking();
      return false;
    }
  }
  SetBlocking();
  connected_ = true;
  return true;
}

// ---------------------------------------------------------------- readiness

bool Sock::PollFor(short events, int seconds, int milliseconds, short* revents, int* retval) {
  *revents = 0;
  *retval = 0;
  if (descriptor_ < 0) return false;
  pollfd p{descriptor_, events, 0};
  int r;
  do {
    p.revents = 0;
    r = poll(&p, 1, PollTimeout(seconds, milliseconds));
  } while (r < 0 && errno == EINTR);
  *revents = p.revents;
  *retval = r;
  return r == 1 && (p.revents & events) != 0;
}

bool Sock::IsReadable(int seconds, int milliseconds, bool quiet) {
  short revents;
  int retval;
  bool ok = PollFor(POLLIN, seconds, milliseconds, &revents, &retval);
  if (!ok && !quiet) LogError("poll(read): [ RETVAL %i ] [ REVENTS %i ]", retval, revents);
  return ok;
}

bool Sock::IsWritable(int seconds, int milliseconds) {
  short revents;
  int retval;
  bool ok = PollFor(POLLOUT, seconds, milliseconds, &revents, &retval);
  if (!ok) {
    if ((revents & POLLERR) && (revents & POLLHUP))
      LogError("poll(write): connection hung up");
    else
      LogError("poll(write): [ RETVAL %i ] [ REVENTS %i ]", retval, revents);
  }
  return ok;
}

// select() would overflow its descriptor sets above FD_SETSIZE; poll()
// reports the same two conditions: readable (data, end of file or error)
// and writable.
bool Sock::IsConnected(int seconds, int microseconds) {
  if (descriptor_ < 0) return false;
  pollfd p{descriptor_, POLLIN | POLLOUT, 0};
  int timeout = seconds < 0 ? -1 : PollTimeout(seconds, microseconds / 1000);
  int r;
  for (;;) {
    r = poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) {
      LogError("IsConnected: select: Interrupted System Call");
      continue;
    }
    break;
  }
  if (r != 1) return false;
  bool readable = (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  bool writable = (p.revents & (POLLOUT | POLLERR)) != 0;
  return writable && !readable;
}

void Sock::Drain() {
  while (IsReadable(0, 0, true)) Receive(0, true);
}

// ---------------------------------------------------------------- buffers

namespace {
// The buffer invariant: capacity only grows, growing drops the old content
// (freed first), a negative size frees the buffer; n + 10 bytes allocated.
void ReserveBuffer(std::unique_ptr<char[]>& buffer, int& capacity, int n) {
  if (n < 0) {
    buffer.reset();
    capacity = 0;
    return;
  }
  if (buffer && n <= capacity) return;
  buffer.reset();
  capacity = 0;  // stays so when the allocation below fails
  buffer.reset(new char[static_cast<std::size_t>(n) + 10]);
  capacity = n;
}
}  // namespace

void Sock::ReserveSendBuffer(int n) {
  try {
    ReserveBuffer(send_buffer_, send_capacity_, n);
  } catch (const std::bad_alloc&) {
    // A message too large for this process (a 32-bit address space): the
    // connection fails, the process goes on.
    LogError("Sock::ReserveSendBuffer(%i): cannot allocate the send buffer", n);
    Fail("Sock::Send: Memory allocation exception");
  }
}

void Sock::ReserveReceiveBuffer(int n) { ReserveBuffer(receive_buffer_, receive_capacity_, n); }

void Sock::GrowReceiveKeeping(int n, int keep) {
  if (receive_buffer_ && n <= receive_capacity_) return;
  std::unique_ptr<char[]> bigger(new char[static_cast<std::size_t>(n) + 10]);
  if (keep > 0) std::memcpy(bigger.get(), receive_buffer_.get(), static_cast<std::size_t>(keep));
  receive_buffer_ = std::move(bigger);
  receive_capacity_ = n;
}

void Sock::CopyToSendBuffer(const void* bytes, int n) {
  if (n <= 0) return;
  ReserveSendBuffer(n);
  // memmove: callers may hand back bytes that already lie in the buffer.
  std::memmove(send_buffer_.get(), bytes, static_cast<std::size_t>(n));
}

// ---------------------------------------------------------------- raw transfer

void Sock::Fail(const char* text) {
  exception_pending_ = true;
  throw SocketError(text, SocketError::kSocket);
}

void Sock::CheckNotDead(const char* who) {
  if (dead_ || descriptor_ < 0) {
    LogError("%s: no socket", who);
    Fail("Dead Socket");
  }
}

int Sock::SendIov(iovec* iov, int count, int total, bool verbose) {
  CheckNotDead("Sock::Send");
  int sent = 0;
  int index = 0;
  std::size_t offset = 0;  // already sent of iov[index]
  while (sent < total) {
    if (verbose) LogMessage("Sock::Send(%i): checking writability", total);
    if (!IsWritable(timeout_, 0)) {
      LogError("Sock::Send(%i): IsWritable: Socket Exception Thrown", total);
      Fail("Connection Reset by Peer");
    }
    if (verbose) LogMessage("Sock::Send(%i): is writable", total);
    // This round: the rest of the vectors, at most the send chunk limit.
    iovec round[8];
    int n = 0;
    std::size_t want = 0;
    const std::size_t limit = static_cast<std::size_t>(send_chunk_limit_);
    for (int i = index; i < count && n < 8 && want < limit; ++i) {
      char* base = static_cast<char*>(iov[i].iov_base) + (i == index ? offset : 0);
      std::size_t len = iov[i].iov_len - (i == index ? offset : 0);
      if (len > limit - want) len = limit - want;
      if (len == 0) continue;
      round[n].iov_base = base;
      round[n].iov_len = len;
      want += len;
      ++n;
    }
    if (verbose) LogMessage("Sock::Send(%i): sending %i bytes", total, static_cast<int>(want));
    msghdr msg{};
    msg.msg_iov = round;
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(n);
    // Without waiting: a blocking send would wait for the peer to read
    // with no bound; each round sends what fits and waits again, with the
    // time-out, for room.
    ssize_t r = sendmsg(descriptor_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      if (verbose)
        LogMessage("Sock::Send(%i): sent %i bytes (%i)", total, static_cast<int>(r), sent);
      sent += static_cast<int>(r);
      std::size_t left = static_cast<std::size_t>(r);
      while (left > 0 && index < count) {
        std::size_t in_this = iov[index].iov_len - offset;
        if (left < in_this) {
          offset += left;
          left = 0;
        } else {
          left -= in_this;
          ++index;
          offset = 0;
        }
      }
      while (index < count && iov[index].iov_len == offset) {
        ++index;
        offset = 0;
      }
      continue;
    }
    if (r == 0) {
      LogError("Sock::Send(%i/%i): returned 0 instead of %i", sent, total, static_cast<int>(want));
      continue;
    }
    int e = errno;
    if (e == EINTR) {
      LogMessage("Sock::Send(%i/%i): Interrupted system call, continuing", sent, total);
      continue;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) continue;  // full: wait for room
    char text[160];
    std::snprintf(text, sizeof text, "%s (%i)", std::strerror(e), e);
    LogError("Sock::Send(%i/%i): %s", sent, total, text);
    LogError("Sock::Send(%i): sent only %i: %s", total, sent, text);
    Fail(text);
  }
  return sent;
}

int Sock::Send(int n, bool verbose) {
  if (n <= 0) return 0;
  if (!send_buffer_ || n > send_capacity_) {
    LogError("Sock::Send(%i): only %i bytes in the send buffer", n, send_capacity_);
    n = send_buffer_ ? send_capacity_ : 0;
    if (n == 0) return 0;
  }
  iovec v{send_buffer_.get(), static_cast<std::size_t>(n)};
  SendIov(&v, 1, n, verbose);
  return n;
}

int Sock::SendRaw(const char* text) {
  int n = text != nullptr ? static_cast<int>(std::strlen(text)) : 0;
  CopyToSendBuffer(text, n);
  return Send(n);
}

// One round of a receive: waits (unless no_wait) and receives at least one
// byte, at most max (and the receive chunk limit), into dst.
int Sock::ReceiveRound(char* dst, int max, int asked, bool no_wait) {
  CheckNotDead("Sock::Receive");
  if (max > receive_chunk_limit_) max = receive_chunk_limit_;
  for (;;) {
    if (!no_wait && !IsReadable(timeout_, 0, false)) {
      LogError("Sock::Receive(%i): IsReadable: Socket exception Thrown", asked);
      Fail("Connection timed out");
    }
    ssize_t r = recv(descriptor_, dst, static_cast<std::size_t>(max), 0);
    if (r > 0) {
      if (r > max) LogError("Sock::Receive: retval > toread (%i / %i)", static_cast<int>(r), max);
      return static_cast<int>(r);
    }
    if (r == 0) {
      LogError("Sock::Receive: recv: Socket exception Thrown : Connection Closed");
      Fail("Connection Closed");
    }
    int e = errno;
    if (e == EINTR) {
      LogMessage("Sock::Receive(%i): Interrupted system call, continuing", asked);
      continue;
    }
    if ((e == EAGAIN || e == EWOULDBLOCK) && !no_wait) continue;
    char text[160];
    std::snprintf(text, sizeof text, "retval=%i / error=%i / %s", static_cast<int>(r), e,
                  std::strerror(e));
    LogError("Sock::Receive: recv(%i/%i): Socket Exception Thrown (%s)", max, asked, text);
    Fail(text);
  }
}

void Sock::ReceiveExact(char* dst, int n) {
  int got = 0;
  while (got < n) got += ReceiveRound(dst + got, n - got, n, false);
}

int Sock::Receive(int n, bool no_wait) {
  if (n < 0) n = 0;
  if (n == 0) {
    ReserveReceiveBuffer(kRawReceiveSize);
    int got = ReceiveRound(receive_buffer_.get(), kRawReceiveSize, 0, no_wait);
    receive_buffer_[got] = '\0';
    return got;
  }
  int got = 0;
  try {
    if (n <= kEagerReceive) {
      ReserveReceiveBuffer(n);
    } else if (!receive_buffer_ || receive_capacity_ < kEagerReceive) {
      ReserveReceiveBuffer(kEagerReceive);
    }
    while (got < n) {
      if (got == receive_capacity_) {
        long long next = static_cast<long long>(receive_capacity_) * 2;
        if (next > n) next = n;
        GrowReceiveKeeping(static_cast<int>(next), got);
      }
      int room = (receive_capacity_ < n ? receive_capacity_ : n) - got;
      got += ReceiveRound(receive_buffer_.get() + got, room, n, no_wait);
    }
  } catch (const std::bad_alloc&) {
    // A large frame that this process cannot hold (a 32-bit address
    // space): the connection fails, the process goes on.
    LogError("Sock::Receive(%i): cannot allocate the receive buffer (%i received)", n, got);
    Fail("Sock::Receive: Memory allocation exception");
  }
  receive_buffer_[n] = '\0';
  return n;
}

// ---------------------------------------------------------------- framing

int Sock::WriteFrame(const char* body, int length, bool encipher, bool body_in_send_buffer) {
  if (exception_pending_) {
    LogError("Sock::Write: Sock has an exception pending already");
    throw SocketError("Dead Socket", SocketError::kSocket);
  }
  char header[kHeaderSize];
  BuildFrameHeader(header, static_cast<unsigned>(length), static_cast<unsigned>(length), 0,
                   encipher ? 1u : 0u);
  LogDebug("Sock::Write: header [%s]", header);
  if (cipher_) cipher_->Encrypt(header, kHeaderSize);
  if (encipher && cipher_ && length > 0) {
    if (!body_in_send_buffer) CopyToSendBuffer(body, length);
    cipher_->Encrypt(send_buffer_.get(), static_cast<std::size_t>(length));
    body = send_buffer_.get();
  }
  iovec v[2] = {{header, kHeaderSize},
                {const_cast<char*>(body), static_cast<std::size_t>(length > 0 ? length : 0)}};
  int sent = SendIov(v, length > 0 ? 2 : 1, kHeaderSize + length, false);
  if (sent != kHeaderSize + length)
    LogError("Sock::Write:: Send did not complete (%u / %u)", static_cast<unsigned>(sent),
             static_cast<unsigned>(kHeaderSize + length));
  if (footer_ == 1) ReceiveFooter();
  return length;
}

void Sock::ReceiveFooter() {
  char footer[kHeaderSize + 1];
  ReceiveExact(footer, kHeaderSize);
  if (cipher_) cipher_->Decrypt(footer, kHeaderSize);
  footer[kHeaderSize] = '\0';
  LogDebug("Sock::Write: footer [%s]", footer);
}

// A plain frame after fast records: the records go out first, in order
// (a frame built in the send buffer would otherwise overwrite them).
void Sock::FlushOpenFastPacket() {
  if (fast_.write_fill == 0 || exception_pending_) return;
  if (fast_.write_fill > kHeaderSize)
    FastSend();
  else
    fast_.write_fill = 0;
}

int Sock::Write(const char* text, int length, int reserved, bool encipher) {
  (void)reserved;
  if (length == 0 && text != nullptr) {
    std::size_t n = std::strlen(text);
    if (n > static_cast<std::size_t>(INT_MAX - kHeaderSize)) n = INT_MAX - kHeaderSize;
    length = static_cast<int>(n);
  }
  if (length < 0 || (text == nullptr && length > 0)) {
    LogError("Sock::Write: invalid length %i", length);
    length = 0;
  }
  FlushOpenFastPacket();
  return WriteFrame(text, length, encipher, false);
}

int Sock::WriteVector(const std::vector<std::string>& lines, bool encipher) {
  std::size_t total = 0;
  for (const std::string& line : lines) total += line.size();
  LogMessage("SETTING BUFFER: %i entries for %i", static_cast<int>(lines.size()),
             static_cast<int>(total));
  if (total > static_cast<std::size_t>(INT_MAX - kHeaderSize)) {
    exception_pending_ = true;
    throw SocketError("Sock::WriteVector: message too large", SocketError::kSocket);
  }
  if (exception_pending_) {
    LogError("Sock::Write: Sock has an exception pending already");
    throw SocketError("Dead Socket", SocketError::kSocket);
  }
  FlushOpenFastPacket();
  int length = static_cast<int>(total);
  ReserveSendBuffer(length);
  char* out = send_buffer_.get();
  for (const std::string& line : lines) {
    std::memcpy(out, line.data(), line.size());
    out += line.size();
  }
  return WriteFrame(send_buffer_.get(), length, encipher, true);
}

int Sock::WriteInt(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%i", value);
  return Write(text, 0, 0, true);
}

int Sock::FormatWrite(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n < 0 || n > INT_MAX - 64) {
    va_end(ap);
    LogError("Sock::FormatWrite: cannot format %s", format);
    return Write("", 0, 0, true);
  }
  if (exception_pending_) {
    va_end(ap);
    LogError("Sock::Write: Sock has an exception pending already");
    throw SocketError("Dead Socket", SocketError::kSocket);
  }
  FlushOpenFastPacket();
  ReserveSendBuffer(n + 26);
  std::memset(send_buffer_.get(), 0, static_cast<std::size_t>(n) + 26);
  std::vsnprintf(send_buffer_.get(), static_cast<std::size_t>(n) + 1, format, ap);
  va_end(ap);
  int padded = (n + 15) / 16 * 16;
  return WriteFrame(send_buffer_.get(), padded, true, true);
}

int Sock::Echo() {
  const char* text = receive_buffer_ ? receive_buffer_.get() : "";
  // Write may fill the send buffer from this text; the two never overlap.
  return Write(text, 0, 0, true);
}

void Sock::ReadFrameHeader(char* header, std::uint32_t* v) {
  ResetFastRead();
  ReceiveExact(header, kHeaderSize);
  if (cipher_) cipher_->Decrypt(header, kHeaderSize);
  header[kHeaderSize] = '\0';
  LogDebug("Sock::Read: header [%s]", header);
  v[0] = v[1] = v[2] = v[3] = 0;
  int count = ParseFrameHeader(header, v);
  if (count < 4) {
    LogError("Sock::Read: header is no good (%s)", header);
    throw SocketError("incorrect header", SocketError::kSocket);
  }
  // Lengths come from the peer: refuse before allocating or reading.  The
  // body was not read, so the stream can no longer be followed.
  if (v[0] != v[1] || v[1] > MaxFrameLength()) {
    LogError("Sock::Read: header is no good (%s): length %u / %u, limit %u", header, v[0], v[1],
             MaxFrameLength());
    exception_pending_ = true;
    throw SocketError("incorrect header", SocketError::kSocket);
  }
}

void Sock::SendFrameFooter(const char* header, const std::uint32_t* v) {
  if (footer_ != 1) return;
  char footer[kHeaderSize + 1];
  BuildFrameHeader(footer, v[0], v[1], 0, v[3]);
  footer[kHeaderSize] = '\0';
  char wire[kHeaderSize];
  std::memcpy(wire, footer, kHeaderSize);
  if (cipher_) cipher_->Encrypt(wire, kHeaderSize);
  iovec iov{wire, kHeaderSize};
  SendIov(&iov, 1, kHeaderSize, false);
  if (std::strcmp(footer, header) != 0) LogError("Sock::Read(): Paquet mal recu ([%s] != [%s])", footer, header);
}

int Sock::Read() {
  char header[kHeaderSize + 1];
  std::uint32_t v[4];
  ReadFrameHeader(header, v);
  const int length = static_cast<int>(v[1]);
  if (length > 0) {
    Receive(length);
  } else {
    ReserveReceiveBuffer(0);
    receive_buffer_[0] = '\0';
  }
  if (v[3] != 0 && cipher_) cipher_->Decrypt(receive_buffer_.get(), static_cast<std::size_t>(length));
  SendFrameFooter(header, v);
  return static_cast<int>(v[0]);
}

int Sock::ReadTo(const std::function<void(const char*, std::size_t)>& sink) {
  char header[kHeaderSize + 1];
  std::uint32_t v[4];
  ReadFrameHeader(header, v);
  // Pieces of a multiple of 16 bytes: deciphered one by one, they give
  // what the whole body deciphered at once gives.
  constexpr std::size_t kPiece = 65536;
  std::unique_ptr<char[]> piece(new char[kPiece]);
  const std::size_t length = v[1];
  for (std::size_t got = 0; got < length;) {
    std::size_t n = std::min(kPiece, length - got);
    ReceiveExact(piece.get(), static_cast<int>(n));
    if (v[3] != 0 && cipher_) cipher_->Decrypt(piece.get(), n);
    sink(piece.get(), n);
    got += n;
  }
  SendFrameFooter(header, v);
  return static_cast<int>(v[0]);
}

bool Sock::ReadExpect(const char* text) {
  Read();
  return text != nullptr && std::strcmp(receive_buffer_.get(), text) == 0;
}

// ---------------------------------------------------------------- broadcast

int Sock::SendBroadcast(const char* data, int length, int port) {
  if (data == nullptr) data = "";
  if (length == 0) length = static_cast<int>(std::strlen(data));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
  ssize_t r = sendto(descriptor_, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                     reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (r == length)
    // data need not be NUL-terminated when its length is given.
    LogMessage("%.*s was broadcast on the network @ port %i (%i bytes)", length, data, port, length);
  else
    LogError("SendBroadcast: %s", r < 0 ? std::strerror(errno) : "short send");
  return static_cast<int>(r);
}

int Sock::ReceiveBroadcast(int port) {
  constexpr int kDatagram = 1024;
  ReserveReceiveBuffer(kDatagram);
  unsigned char packet[kDatagram];
  for (;;) {
    if (!IsReadable(timeout_, 0, true)) return -1;
    ssize_t r = recv(descriptor_, packet, sizeof packet, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      LogError("ReceiveBroadcast: %s", std::strerror(errno));
      return -1;
    }
    const int n = static_cast<int>(r);
    if (n <= 28) continue;
    // The IP header length is the datagram's own (20 bytes without
    // options); every field read below lies inside what was received.
    const int ihl = (packet[0] & 0x0f) * 4;
    if (ihl < 20 || ihl + 8 >= n) continue;
    const int dest_port = (packet[ihl + 2] << 8) | packet[ihl + 3];
    const int udp_length = (packet[ihl + 4] << 8) | packet[ihl + 5];
    if (dest_port != port || udp_length <= 8) continue;
    int payload = udp_length - 8;
    bool whole = n == udp_length + ihl;
    bool minimum_frame = n == 46 && udp_length < 54;
    if (!whole && !minimum_frame) continue;
    if (payload > n - ihl - 8) payload = n - ihl - 8;  // padding of a minimum frame
    if (payload < 1) continue;
    std::snprintf(peer_address_text_, sizeof peer_address_text_, "%u.%u.%u.%u", packet[12],
                  packet[13], packet[14], packet[15]);
    std::memcpy(receive_buffer_.get(), packet + ihl + 8, static_cast<std::size_t>(payload));
    receive_buffer_[payload] = '\0';
    return payload;
  }
}

}  // namespace nurak
