// Pipe: the local channel between the agent and the database plugin program
// (docs/pipe.md).
//
// Two kinds of channel:
//   - mode 0 or less: a local stream socket (AF_UNIX), the command channel.
//     The agent connects; the plugin program listens.
//   - mode 1, 2, other positive: a named FIFO opened for reading, for
//     writing, or for both; the data streams of dumps and restores.
//
// Messages on the command channel, both ways:
//
//   message = length payload
//   length  = 16 lower-case hexadecimal digits ("%016llx"), never 0
//   payload = length bytes (no terminator)
//
// Safety: the socket and FIFO live in a private (0700) directory of the
// agent; Connect refuses a socket file or FIFO that is not of the right
// kind or not owned by the agent's user (or root), and a socket peer of
// another user.  Every announced length is bounded by kPipeMessageMax.
//
// A Pipe belongs to one thread.  Write and Read throw SocketError "Pipe
// Closed" (code 4) when the channel breaks in the middle of a message;
// Connect and Read report other failures by their results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/unique_fd.h"
#include "net/sock.h"

namespace nurak {

// Largest payload accepted from the channel (a browse listing of every
// database of a large server fits many times over).
constexpr std::uint64_t kPipeMessageMax = 64ull << 20;

class ChildProcess;

// The plugin program as this agent runs it: its path and the process that
// this object started.  Whether the program runs is known from that
// process alone (ChildProcess), never from a process list, so another
// user's process that merely names the path is neither taken for it nor
// signalled.  Thread-safe.
class PluginProgram {
 public:
  explicit PluginProgram(std::string path);
  ~PluginProgram();
  PluginProgram(const PluginProgram&) = delete;
  PluginProgram& operator=(const PluginProgram&) = delete;

  const std::string& path() const { return path_; }
  // True while the process this object started runs.
  bool Running() const;
  // Starts the program (no arguments, in a thread of the daemon's own
  // process, fork mode included, through SuperExecute, which logs its exit
  // code when it ends) unless it runs.
  void Launch();
  // Signals the process this object started (false when none runs).
  bool Signal(int sig) const;
  // Waits up to seconds for it to end: true when none runs.
  bool WaitEnded(double seconds) const;
  // Pid of the process last started (0 when none).
  int pid() const;

 private:
  mutable std::mutex mu_;
  const std::string path_;
  std::shared_ptr<ChildProcess> process_;
};

// The one PluginProgram of a path in this process: every plugin object of
// the same program shares it, so that a second one finds the program that
// the first started.  Never null.
std::shared_ptr<PluginProgram> PluginProgramOf(const std::string& path);

class Pipe : public SockAttachment {
 public:
  // Stores the name and mode.  Socket mode: creates the (unconnected)
  // socket.  FIFO modes: removes whatever lies at the path, then makes the
  // FIFO with mode 0600; a failure logs "Pipe::Pipe(%s) : mkfifo failed =
  // %s" and leaves the pipe without a descriptor (Connect then fails).
  Pipe(const char* name, int mode);
  ~Pipe() override;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // A socket channel over a descriptor already connected (taken over and
  // closed with the pipe); no name.  For tests and fuzzing.
  static std::unique_ptr<Pipe> OverDescriptor(int fd) { return std::unique_ptr<Pipe>(new Pipe(UniqueFd(fd))); }

  // Closes the descriptor; in a FIFO mode also removes the FIFO file.
  void Close();

  // Returns 0 when connected, -1 otherwise.  Tries until timeout seconds
  // have passed; then, when program is given and the process it started
  // does not run, starts it and tries once more for 10 s.
  int Connect(double timeout, PluginProgram* program);

  // Sends one message (length 0: the text length of data).  Returns the
  // bytes written including the 16-byte prefix, 0 for an empty text.
  // Throws SocketError "Pipe Closed" (code 4) when the write fails.
  std::int64_t Write(const char* data, std::size_t length = 0);

  // One message's payload, or none when the channel ended before a header,
  // or the header is not a valid length (0, not hexadecimal, above
  // kPipeMessageMax: the channel is then closed, its stream being lost).
  // Throws SocketError "Pipe Closed" (code 4) for a failed header read and
  // for an end of stream inside the payload.  Waits at most the idle bound
  // (SetPipeIdleTimeoutForTesting) for each piece of data.
  std::optional<std::string> Read();

  // Listening side of a local socket (the command line's pipe test and
  // tests).  Bind removes a file left at the path; Listen uses a backlog
  // of 10; Accept retries on EINTR and returns the accepted connection
  // (mode 0, no name), or null.
  bool Bind();
  int Listen();
  std::unique_ptr<Pipe> Accept();

  // Raw data of a FIFO (the dump and restore streams): read(2) and a full
  // write(2) loop on the descriptor.  Read returns read(2)'s result (errno
  // kept); WriteAll true when every byte went out.
  long ReadRaw(char* buffer, std::size_t size);
  bool WriteAll(const char* data, std::size_t size);

  // A FIFO given to another account (the reader or writer of a stream):
  // Connect accepts it owned by that account too.
  void set_owner(unsigned uid) { owner_ = uid; has_owner_ = true; }

  int descriptor() const { return fd_.get(); }
  // True when the last Read gave up because no data came within the idle
  // bound (the other side may still be working on the command).
  bool timed_out() const { return timed_out_; }
  const char* name() const { return name_ ? name_->c_str() : nullptr; }
  int mode() const { return mode_; }

 private:
  // Pipe over an accepted descriptor.
  explicit Pipe(UniqueFd fd);
  bool IsSocket() const { return mode_ <= 0; }
  int TryConnectOnce();
  const char* LogName() const { return name_ ? name_->c_str() : "(null)"; }

  UniqueFd fd_;
  bool timed_out_ = false;
  bool has_owner_ = false;
  unsigned owner_ = 0;
  std::optional<std::string> name_;
  int mode_ = 0;
};

// Sends command (length 0: its text length) and returns the answer.  While
// the plugin program answers exactly "RUNNING", keeps the appliance session
// (when given) waiting: fast selects a fast packet of code -9, else the
// framed text "RUNNING".  A broken channel is reconnected once (20 s) and
// the command sent again; a second break, or a failed reconnect, gives
// none.  An answer that does not come within the idle bound gives none at
// once: the command is never sent twice, since the program may still be
// running it (a dump or a restore must not run twice).  A SocketError of the session (code 1) is rethrown.
std::optional<std::string> PipeWriteRead(Pipe* pipe, const char* command, std::size_t length,
                                         Sock* session, bool fast);

// Waits up to seconds until every thread started by PluginProgram::Launch
// has ended (its program exited and its last log line is written); true
// when none is left.  For the owner of the process-wide objects before it
// frees them.
bool WaitForPluginLaunchers(double seconds);

// Tests: the longest wait for data inside Read (seconds; default 3600).
void SetPipeIdleTimeoutForTesting(int seconds);

// Makes path a private directory of the agent's user: created with mode
// 0700 when missing, its mode set to 0700 when it is ours.  False (logged)
// when it is not a directory, a link, or belongs to another user.
bool MakePrivatePipeDirectory(const std::string& path);

// True when the peer of a connected local socket runs as the agent's own
// user or as root.
bool IsTrustedPipePeer(int fd);

}  // namespace nurak
