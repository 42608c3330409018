/*
 * Carries commands and answers between this process and a plugin program over a Unix socket, and
 * raw dump bytes over FIFOs. A socket message is a length of 16 hexadecimal digits followed by
 * that many bytes; Write and Read keep this framing, while ReadRaw and WriteAll bypass it.
 * PluginProgram holds the started process, which Pipe::Connect launches when nothing answers.
 * PipeWriteRead joins these for one command, passing over "RUNNING" answers and reconnecting once
 * if the pipe breaks. Errors on the pipe travel as SocketError with the code kPipe, which tells
 * them from errors of the appliance's session.
 */
#include "backup/plugins/pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/commands.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"
#include "net/fast_packet.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

// Sixteen hexadecimal digits hold any 64-bit length. A message of 5 bytes starts with
// 0000000000000005 and takes 21 bytes in all.
constexpr int kHeaderSize = 16;
// The address length the plugin program binds with (sizeof sockaddr_un).
constexpr socklen_t kAddressLength = 110;
// Pause between two connection attempts: short, so that a program that has
// just been started is reached at once.
constexpr double kConnectPause = 0.1;

// Seconds without any data after which a Read gives up. Atomic, because it can be set while other
// threads are reading.
std::atomic<int> g_idle_timeout{3600};

UniqueFd NewLocalSocket() { return UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Root counts as well as our own user, because root could replace the file anyway.
bool OwnedByUs(const struct stat& st) { return st.st_uid == geteuid() || st.st_uid == 0; }

// Waits until fd is readable (or has hung up); false after the idle bound.
bool WaitReadable(int fd) {
  // Polls in slices of at most one second and takes each slice off the bound, so 3600 seconds are
  // 3600 slices. Every call starts with the full bound: it limits the silence between bytes, not
  // the length of a message.
  struct pollfd p = {fd, POLLIN, 0};
  int left_ms = g_idle_timeout.load() * 1000;
  for (;;) {
    int slice = left_ms < 1000 ? left_ms : 1000;
    int r = poll(&p, 1, slice);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let read(2) report it
    left_ms -= slice;
    if (left_ms <= 0) return false;
  }
}

// The code kPipe is what lets PipeWriteRead reconnect; an error with kSocket is passed on to its
// caller instead.
[[noreturn]] void ThrowPipeClosed() { throw SocketError("Pipe Closed", SocketError::kPipe); }

// Needs all 16 characters to be digits, in either case; signs, blanks and "0x" are refused. Each
// digit shifts the value by 4 bits, so 16 of them fill 64 bits and cannot overflow:
// 000000000000001f gives 31. *out is untouched on failure.
bool ParseHeader(const char* h, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < kHeaderSize; ++i) {
    char c = h[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  *out = v;
  return true;
}

}  // namespace

namespace {

// Launcher threads still running (never destroyed, see DetachedThreads).
DetachedThreads& Launchers() {
  static auto* launchers = new DetachedThreads;
  return *launchers;
}

}  // namespace

PluginProgram::PluginProgram(std::string path) : path_(std::move(path)) {}

PluginProgram::~PluginProgram() = default;

// Callers that give the same path share one PluginProgram, and with it the lock and process that
// keep Launch from starting a second copy. The path is compared as text, so it must be spelled the
// same way each time.
std::shared_ptr<PluginProgram> PluginProgramOf(const std::string& path) {
  static std::mutex mu;
  // One entry per program path of this install (two at most): kept for the
  // process's life, so that a program started is never forgotten.
  static auto* programs = new std::map<std::string, std::shared_ptr<PluginProgram>>();
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<PluginProgram>& p = (*programs)[path];
  if (!p) p = std::make_shared<PluginProgram>(path);
  return p;
}

// False until the first Launch, when there is no process yet.
bool PluginProgram::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return process_ && process_->Running();
}

void PluginProgram::Launch() {
  // Held over both the check and the setting of process_, so of two callers arriving together only
  // one starts the program.
  std::lock_guard<std::mutex> lock(mu_);
  if (process_ && process_->Running()) return;
  auto process = std::make_shared<ChildProcess>();
  auto* cmd = new Command(std::vector<std::string>{path_});
  cmd->exact_arguments = true;
  cmd->process = process;
  // Set before the thread starts, so that Running, Signal and WaitEnded already refer to the new
  // process and not to the one before.
  process_ = process;
  // A thread of this process in every mode (fork mode included): the
  // program is waited for, and known by its pid, here.  Counted, so that
  // the owner of the process-wide objects can wait for it.
  if (!Launchers().Start([cmd] { superexecute_in_thread(cmd); })) {
    LogError("PluginProgram::Launch : could not start thread");
    delete cmd;
    // Marks the process as ended although it never began; otherwise WaitEnded would wait for a
    // program that does not exist, and a later Launch could take it for a running one.
    process->Ended();
  }
}

bool PluginProgram::Signal(int sig) const {
  std::lock_guard<std::mutex> lock(mu_);
  return process_ && process_->Signal(sig);
}

// 0 when nothing was launched. Check for it before using the value with kill(2), where 0 means the
// caller's own process group.
int PluginProgram::pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return process_ ? process_->pid() : 0;
}

// The pointer is copied under the lock but the wait happens outside it, so Running and Signal stay
// usable meanwhile. The copy also keeps the object alive if Launch replaces process_. True at once
// if nothing was ever launched.
bool PluginProgram::WaitEnded(double seconds) const {
  std::shared_ptr<ChildProcess> process;
  {
    std::lock_guard<std::mutex> lock(mu_);
    process = process_;
  }
  return !process || process->WaitEnded(seconds);
}

bool WaitForPluginLaunchers(double seconds) {
  return Launchers().WaitNone(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

// Zero or a negative number brings back the normal 3600 seconds.
void SetPipeIdleTimeoutForTesting(int seconds) { g_idle_timeout = seconds > 0 ? seconds : 3600; }

// An existing directory is accepted, but only after the same checks as a new one: a real
// directory, owned by exactly our effective user, with mode 0700.
bool MakePrivatePipeDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    LogError("Pipe : cannot create the directory %s (%s)", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory is refused as well.
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    LogError("Pipe : %s is not a directory", path.c_str());
    return false;
  }
  if (st.st_uid != geteuid()) {
    LogError("Pipe : %s belongs to another user, refusing it", path.c_str());
    return false;
  }
  // Narrows a directory that was there before with wider rights, say 0755, and also restores bits
  // that the umask took from mkdir.
  if ((st.st_mode & 0777) != 0700 && chmod(path.c_str(), 0700) != 0) {
    LogError("Pipe : cannot make %s private (%s)", path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// Asks the kernel who is at the other end of a connected Unix socket, which the peer cannot forge.
// If the kernel gives no answer, the peer is refused.
bool IsTrustedPipePeer(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid() || cred.uid == 0;
}

Pipe::Pipe(const char* name, int mode) : mode_(mode) {
  if (name != nullptr) name_.emplace(name);
  // A socket is only created here; its name is first used by Connect or Bind. A FIFO is made on
  // disk at once, so that its path exists before the other program is told to open it.
  if (IsSocket()) {
    fd_ = NewLocalSocket();
    return;
  }
  if (!name_) return;
  // Clears a leftover of the same name, on which mkfifo would fail. Whatever had that name is
  // lost, so callers must check a path they were given before they build a Pipe from it.
  unlink(name_->c_str());
  if (mkfifo(name_->c_str(), 0600) != 0)
    LogError("Pipe::Pipe(%s) : mkfifo failed = %s", name_->c_str(), std::strerror(errno));
}

// For a connection that Accept took: it has no name, so Close removes nothing and Connect cannot
// reopen it.
Pipe::Pipe(UniqueFd fd) : fd_(std::move(fd)), mode_(0) {}

Pipe::~Pipe() { Close(); }

// Removes a FIFO from disk, but only if the name still leads to one. A socket's path stays, so the
// same Pipe can Connect again after Close. Calling it twice does no harm.
void Pipe::Close() {
  fd_.reset();
  if (!IsSocket() && name_) {
    struct stat st;
    if (lstat(name_->c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) unlink(name_->c_str());
  }
}

// 0 connected, -1 not (errno says why).
int Pipe::TryConnectOnce() {
  struct stat st;
  if (IsSocket()) {
    // After a Close there is no descriptor, so a reconnect gets its new socket here.
    if (!fd_) fd_ = NewLocalSocket();
    if (!fd_) return -1;
    // The name must leave room for its ending zero. The structure was cleared before the copy, so
    // that zero and the rest of the fixed address length are in place.
    if (name_->size() >= sizeof(sockaddr_un::sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (lstat(name_->c_str(), &st) != 0) return -1;
    // Checks who made the path before connecting; the peer check after connecting covers who
    // really answers on it.
    if (!S_ISSOCK(st.st_mode) || !OwnedByUs(st)) {
      LogError("Pipe::Connect(%s) : not a socket of this user, refusing it", name_->c_str());
      errno = EPERM;
      return -1;
    }
    sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_->c_str(), name_->size());
    if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), kAddressLength) != 0) {
      // A failed connect leaves the socket unusable: make a new one.
      int saved = errno;
      fd_.reset();
      fd_ = NewLocalSocket();
      errno = saved;
      return -1;
    }
    if (!IsTrustedPipePeer(fd_.get())) {
      LogError("Pipe::Connect(%s) : the peer runs as another user, refusing it", name_->c_str());
      fd_.reset();
      fd_ = NewLocalSocket();
      errno = EPERM;
      return -1;
    }
    return 0;
  }
  // Opening for reading waits until a writer comes. Opening for writing with O_NONBLOCK fails at
  // once while there is no reader, so Connect can try again until its time is up.
  int flags = mode_ == 1 ? O_RDONLY : mode_ == 2 ? (O_WRONLY | O_NONBLOCK) : O_RDWR;
  UniqueFd fd(open(name_->c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return -1;
  // The open descriptor is checked, not the name, so the file examined is the one that will be
  // used. A FIFO handed over to another account is accepted only when that owner was set on this
  // Pipe.
  if (fstat(fd.get(), &st) != 0 || !S_ISFIFO(st.st_mode) || !(OwnedByUs(st) || (has_owner_ && st.st_uid == owner_))) {
    LogError("Pipe::Connect(%s) : not a FIFO of this user, refusing it", name_->c_str());
    fd.reset();
    errno = EPERM;
    return -1;
  }
  fd_ = std::move(fd);
  // Blocking from now on, so that writes wait for the reader.
  if (fcntl(fd_.get(), F_SETFL, 0) != 0)
    LogError("Pipe::Connect(%s) : could not reset flags on pipe (%i / %s)", name_->c_str(), errno,
             std::strerror(errno));
  return 0;
}

// Tries about every 0.1 seconds; ticks are hundredths of a second, hence the division by 100. With
// a timeout of 0 no attempt is made before the launch is considered.
int Pipe::Connect(double timeout, PluginProgram* program) {
  if (IsSocket() && !name_) {
    LogError("Pipe::Connect : cannot connect to NULL pipe_name");
    return -1;
  }
  if (!name_) return -1;
  std::uint64_t start = GetTicks();
  int saved = 0;
  while ((GetTicks() - start) / 100.0 < timeout) {
    if (TryConnectOnce() == 0) return 0;
    // Kept for the final log line, because the sleep may change errno.
    saved = errno;
    SleepSeconds(kConnectPause);
  }
  if (program != nullptr && !program->Running()) {
    const std::string& path = program->path();
    std::size_t slash = path.rfind('/');
    LogMessage("Pipe::Connect(%s) : failed because process %s is not running, trying to launch it",
               name_->c_str(), (slash != std::string::npos ? path.substr(slash + 1) : path).c_str());
    program->Launch();
    // Passing no program means the second round cannot launch again, so the recursion is one level
    // deep and adds at most about 10 seconds.
    return Connect(10, nullptr);
  }
  LogError("Pipe::Connect(%s) : Failed to connect to pipe after %2.2f sec (%s)", name_->c_str(), timeout,
           std::strerror(saved));
  return -1;
}

// A length of 0 means that data is a C string and is measured here; null or empty data sends
// nothing and returns 0. Otherwise the result counts the header too: "hello" gives 21. Failures
// throw and never return a negative number.
std::int64_t Pipe::Write(const char* data, std::size_t length) {
  if (data == nullptr) return 0;
  if (length == 0) length = std::strlen(data);
  if (length == 0) return 0;
  std::string buffer(kHeaderSize + length, '\0');
  char header[kHeaderSize + 1];
  std::snprintf(header, sizeof header, "%016llx", static_cast<unsigned long long>(length));
  std::memcpy(buffer.data(), header, kHeaderSize);
  std::memcpy(buffer.data() + kHeaderSize, data, length);
  std::size_t sent = 0;
  while (sent < buffer.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error. write(2) has no such flag, so for a FIFO
    // the process must ignore SIGPIPE or it would be killed here.
    ssize_t w = !fd_ ? -1
                : IsSocket() ? send(fd_.get(), buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL)
                             : write(fd_.get(), buffer.data() + sent, buffer.size() - sent);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LogError("Pipe::Write(%s) : failed %u/%u (%s), throwing exception", LogName(), static_cast<unsigned>(sent),
               static_cast<unsigned>(buffer.size()), !fd_ ? "not connected" : std::strerror(errno));
      ThrowPipeClosed();
    }
    sent += static_cast<std::size_t>(w);
  }
  LogMessage("Pipe::Write(%s) : Wrote %u bytes", LogName(), static_cast<unsigned>(sent));
  return static_cast<std::int64_t>(sent);
}

// Nothing is returned when the stream ends before a full header or the length is unacceptable; a
// timeout, a read error or an end inside the payload throws. PipeWriteRead retries only after a
// throw.
std::optional<std::string> Pipe::Read() {
  std::uint64_t start = GetTicks();
  timed_out_ = false;
  char header[kHeaderSize + 1] = {0};
  std::size_t got = 0;
  while (got < kHeaderSize) {
    if (!fd_ || !WaitReadable(fd_.get())) {
      // Set only if there was a connection: waiting in vain is a timeout, whereas a missing
      // descriptor is a broken pipe that may be reconnected.
      timed_out_ = fd_.valid();
      LogError("Pipe::Read(%s) : Read header failed (%s), throwing Pipe Exception", LogName(),
               !fd_ ? "not connected" : "no data in time");
      ThrowPipeClosed();
    }
    ssize_t r = read(fd_.get(), header + got, kHeaderSize - got);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
      if (errno == EAGAIN) SleepSeconds(0.1);
      continue;
    }
    if (r < 0) {
      LogError("Pipe::Read(%s) : Read header failed (%s), throwing Pipe Exception", LogName(), std::strerror(errno));
      ThrowPipeClosed();
    }
    if (r == 0) {
      LogError("Pipe::Read(%s) : Read header returned incorrect size (%u != 16) (%s)", LogName(),
               static_cast<unsigned>(got), "end of stream");
      return std::nullopt;
    }
    got += static_cast<std::size_t>(r);
  }
  std::uint64_t length = 0;
  bool parsed = ParseHeader(header, &length);
  // The length is checked before the buffer is allocated, so a wrong header cannot ask for a huge
  // block. A length of 0 leaves the stream in step, since no payload follows, and the pipe stays
  // open.
  if (!parsed || length == 0 || length > kPipeMessageMax) {
    LogError("Pipe::Read(%s) : incorrect message size %lli (%s)", LogName(), static_cast<long long>(length), header);
    // A header that is not a number, or a length refused, leaves the rest
    // of the stream unframed: nothing more is read from it.
    if (!parsed || length != 0) Close();
    return std::nullopt;
  }
  std::string payload(static_cast<std::size_t>(length), '\0');
  std::size_t have = 0;
  while (have < payload.size()) {
    // -2 marks a wait that ran out. read(2) returns only -1 for an error, so the two cannot be
    // confused, and errno, which is stale after a timeout, is not consulted then.
    ssize_t r = WaitReadable(fd_.get()) ? read(fd_.get(), payload.data() + have, payload.size() - have) : -2;
    if (r == -2) timed_out_ = true;
    if (r < 0 && (errno == EINTR || errno == EAGAIN) && r != -2) {
      if (errno == EAGAIN) SleepSeconds(0.1);
      continue;
    }
    if (r <= 0) {
      LogError("Pipe::Read(%s) : failed %u/%u (%s), throwing Pipe Exception", LogName(), static_cast<unsigned>(have),
               static_cast<unsigned>(payload.size()),
               r == 0 ? "end of stream" : r == -2 ? "no data in time" : std::strerror(errno));
      ThrowPipeClosed();
    }
    have += static_cast<std::size_t>(r);
  }
  LogMessage("Pipe::Read(%s) : Read %u bytes in %2.2fs", LogName(), static_cast<unsigned>(have),
             (GetTicks() - start) / 100.0);
  return payload;
}

// Removes an old socket file first, since bind fails on a name that exists. The umask belongs to
// the whole process, so it is changed for the bind alone; 0177 leaves the new socket with mode
// 0600.
bool Pipe::Bind() {
  if (!name_ || !fd_) return false;
  unlink(name_->c_str());
  sockaddr_un addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (name_->size() >= sizeof addr.sun_path) {
    LogError("Bind(): %s", std::strerror(ENAMETOOLONG));
    return false;
  }
  std::memcpy(addr.sun_path, name_->c_str(), name_->size());
  // Only this user may connect.
  mode_t old = umask(0177);
  int r = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int saved = errno;
  umask(old);
  if (r != 0) {
    LogError("Bind(): %s", std::strerror(saved));
    return false;
  }
  return true;
}

// Returns 1 for success and 0 for failure, unlike Connect, where 0 is success. Bind has to come
// first.
int Pipe::Listen() {
  if (!fd_ || listen(fd_.get(), 10) != 0) {
    LogError("Listen: %s", std::strerror(errno));
    return 0;
  }
  return 1;
}

// Waits until a peer of our own user or root connects. Others are closed and the loop goes on, so
// one refused peer does not end the service; null means that accept itself failed.
std::unique_ptr<Pipe> Pipe::Accept() {
  for (;;) {
    UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd && errno == EINTR) continue;
    if (!fd) {
      LogError("accept(): %s", std::strerror(errno));
      return nullptr;
    }
    if (!IsTrustedPipePeer(fd.get())) {
      LogError("accept(): the peer runs as another user, refusing it");
      fd.reset();
      continue;
    }
    LogMessage("accepted pipe connexion");
    return std::unique_ptr<Pipe>(new Pipe(std::move(fd)));
  }
}

// One plain read(2): it may return fewer bytes than asked for, 0 at the end of the stream, and -1
// with errno set, interruptions included. No idle bound applies.
long Pipe::ReadRaw(char* buffer, std::size_t size) {
  if (!fd_) {
    errno = EBADF;
    return -1;
  }
  return static_cast<long>(read(fd_.get(), buffer, size));
}

// Sends the bytes without a header and reports failure by false instead of throwing; part of the
// data may have gone out by then.
bool Pipe::WriteAll(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t w = !fd_ ? -1 : write(fd_.get(), data + done, size - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

std::optional<std::string> PipeWriteRead(Pipe* pipe, const char* command, std::size_t length, Sock* session,
                                         bool fast) {
  if (pipe == nullptr || command == nullptr) return std::nullopt;
  // At most two rounds: a pipe error in round 0 leads to a reconnect and round 1, and an error
  // there gives up.
  for (int attempt = 0;; ++attempt) {
    try {
      pipe->Write(command, length);
      for (;;) {
        std::optional<std::string> answer = pipe->Read();
        // "RUNNING" means that the final answer is still to come, so only the read is repeated and
        // the command is not sent again.
        if (!answer || *answer != "RUNNING") return answer;
        LogMessage("PipeWriteRead : other side is still running command");
        // Passes the sign of life on to the appliance, in the form its session uses, so that it
        // goes on waiting during a long command.
        if (session != nullptr) {
          if (fast) {
            session->FastWrite(fast_packet::kKeepWaiting, nullptr, 0, 0);
            session->FastSend();
          } else {
            session->Write("RUNNING");
          }
        }
      }
    } catch (SocketError& e) {
      if (e.code() == SocketError::kSocket) {
        LogError("PipeWriteRead : Socket exception caught, rethrowing (%s)", e.text());
        throw SocketError(e);
      }
      e.End();
      const bool timed_out = pipe->timed_out();
      pipe->Close();
      // A timeout is not retried: the program may still be busy with the command, and a second
      // round would hand it over again.
      if (timed_out) {
        LogError("PipeWriteRead : no answer in time, returning NULL");
        return std::nullopt;
      }
      if (attempt > 0) {
        LogError("PipeWriteRead : Pipe Exception caught again, returning NULL");
        return std::nullopt;
      }
      // The retry sends the whole command over a new connection, so a command must bear being
      // received twice. No program is passed, so a dead one is not launched from here.
      if (pipe->Connect(20, nullptr) != 0) {
        LogError("PipeWriteRead : Pipe Exception caught, cannot reconnect, returning NULL");
        return std::nullopt;
      }
      LogMessage("PipeWriteRead : Pipe Exception caught, trying again");
    }
  }
}

}  // namespace nurak
