// External commands: one Command run by SuperExecute (fork and exec with
// its whole output collected, an optional time limit, a kill request and a
// keep-alive on the appliance's connection), the shell runners Execute and
// FormatExecuteWithResult, and the process probes built on them.
//
// Every child gets none of the agent's descriptors beyond 0, 1 and 2 and
// starts with the default SIGPIPE and no blocked signals; between fork and
// exec it runs no code of the agent (no logging, no allocation), and it
// never runs the agent's exit routine.  A child that is waited for gets
// SIGTERM when the thread waiting for it ends (so also when the daemon
// ends, however it stops): no program of the agent outlives it.  A
// SuperExecute child gets only the PATH entry of the environment; the
// shell runners pass the whole environment, as system() and popen() do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/unique_fd.h"

namespace nurak {

#ifndef NURAK_PRINTF
#define NURAK_PRINTF(a, b) __attribute__((format(printf, a, b)))
#endif

// Keeps a peer connection alive while a command runs; the connection layer
// implements it on its Sock.  Owned by the Command.
class CommandKeepAlive {
 public:
  virtual ~CommandKeepAlive() = default;
  // Sends one keep-alive: form 0 a framed message "RUNNING", otherwise a
  // fast packet of code -9 without data.  On a transport failure the
  // implementation ends its exception (releasing mutex_exception), puts the
  // failure's text in *error and returns false.
  virtual bool Send(int form, std::string* error) = 0;
};

// A program that the agent started and waits for, known by the pid that
// SuperExecute got from its own fork: the agent signals only such a
// process, and only after /proc/PID/exe still shows the image seen when
// it started and /proc/PID says it runs as the same user.  A pidfd keeps
// the signal from ever reaching another process that reuses the pid.
//
// Thread-safe: SuperExecute fills it in the thread that waits for the
// program, any thread may ask it and signal it.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True from the launch until the program has ended (or could not
  // start): while it is being started, and afterwards while the checks
  // above still hold.
  bool Running() const;
  // Sends sig to the program when Running(); false otherwise, without
  // signalling anything.
  bool Signal(int sig) const;
  // Waits up to seconds for the end: true when it has ended.
  bool WaitEnded(double seconds) const;
  // The pid once started, else 0.
  int pid() const;

  // Called by SuperExecute: the child exec'd as pid; the child ended (or
  // never started).
  void Started(int pid);
  void Ended();

 private:
  bool CheckLocked() const;

  mutable std::mutex mu_;
  int pid_ = 0;
  UniqueFd pidfd_;
  bool ended_ = false;
  std::string exe_;              // /proc/PID/exe right after the exec
  unsigned long long start_ = 0; // start time in /proc/PID/stat
  unsigned uid_ = 0;             // real uid of the program at its start
};

// Longest argument a Command takes (characters).
constexpr std::size_t kCommandArgumentMax = 1023;

class Command {
 public:
  // Formats a command line and splits it into arguments (see
  // SplitCommandLine).  The int is ignored (callers pass 1).  A command
  // whose first argument is not an absolute path runs as /bin/sh -c text.
  Command(int, const char* fmt, ...) NURAK_PRINTF(3, 4);
  // Program and argument text: text = program (quoted when it holds a
  // blank) + " " + args, split as above.
  Command(const char* program, const char* args);
  // Exact arguments, never re-read by a shell: a first argument that is not
  // an absolute path is looked up in PATH.
  Command(int argc, char** argv);
  explicit Command(std::vector<std::string> argv);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // The whole command line (for logs).
  std::string text;
  // Arguments as split or given.
  std::vector<std::string> argv;
  int argc() const { return static_cast<int>(argv.size()); }
  // Set when the line could not make a command (an argument longer than
  // kCommandArgumentMax, or no argument at all); SuperExecute then fails
  // with this text.
  std::string invalid;

  // Results of the run.
  int exit_code = 0;  // the program's exit status as a signed byte; -1 for a failure of the run
  int error_number = 0;
  std::string error_text;  // system error text, or "Timed-Out", "Killed", "Socket-Error"
  std::string output;      // standard output and error, trailing CR/LF stripped
  bool has_output = false; // false when the program wrote nothing

  // Settings.
  int time_limit = 0;  // seconds, 0 = none
  bool kill_on_connection_loss = false;
  std::unique_ptr<CommandKeepAlive> keep_alive;
  int keep_alive_form = 0;
  int keep_alive_period = 300;  // seconds
  bool detached = false;        // start and return at once (the child is not waited for)
  // When set (and not detached), SuperExecute records the child there.
  std::shared_ptr<ChildProcess> process;

  // Set by another thread to stop the program.
  std::atomic<bool> kill_request{false};

  // Outcome flags.
  bool connection_lost = false;
  bool timed_out = false;
  bool killed = false;

  // True when argv are exact arguments (no shell for a relative program).
  bool exact_arguments = false;
};

// Splits a command line: blanks separate arguments (runs count as one); an
// argument that begins with '"' runs, blanks kept, to the first token that
// ends with a '"' not preceded by '\', and loses its two quotes; an opening
// quote never closed runs to the end with the quote kept; in an argument
// holding both '"' and '\', every \" becomes ".
std::vector<std::string> SplitCommandLine(const std::string& text);

// Runs cmd and waits for it (unless detached).  Returns the exit code, -1
// for a failure of the run (error_text says which), 0 at once for a
// detached command that started.
int SuperExecute(Command* cmd);

// Runs "cmd args" (or "cmd" without args) through /bin/sh -c as system()
// would (the agent's environment and standard descriptors, waited for), but
// started as SuperExecute starts its children: default SIGPIPE, none of the
// agent's other descriptors, and the process's SIGINT and SIGQUIT left
// alone while it waits.  127 when the shell gives 127 (or cannot be run),
// else the exit status as a signed byte (a signal death gives 128 + signal,
// as a signed byte); -1 when no child could be started.
int ExecuteProgram(const char* cmd, const char* args);
// Formats a line; the program is the text between its first pair of quotes
// when it starts with '"', else its first word; logs "Execute(%s, %s)" and
// runs ExecuteProgram.
int Execute(const char* fmt, ...) NURAK_PRINTF(1, 2);
// Runs the line through /bin/sh -c like ExecuteProgram, its standard output
// through a pipe as popen(line, "r") gives it: the first 1023 bytes (all of
// it when shorter), one trailing newline removed; the child is reaped.
// nullopt (logged) when the line could not be run.
std::optional<std::string> FormatExecuteWithResult(const char* fmt, ...) NURAK_PRINTF(1, 2);

// Thread body: runs cmd, logs its result, deletes it, returns the exit code.
int superexecute_in_thread(Command* cmd);

// Pid (as text) of a process whose command line ends with name.
std::optional<std::string> pidof(const char* name);
// 0 when a process whose "ps aux" line contains name (and not
// "<defunct>") runs, else -1.
int IsProcessRunning(const char* name);
// Waits until no process named after path's base name runs: 0, or -1 after
// seconds (-2 for a null path or seconds <= 0).
int WaitForProcess(const char* path, int seconds);

// The command-line copy option's job: copies source to destination in a
// thread; done is set at the end; stop asks it to give up.
struct CopyJob {
  std::string source;
  std::string destination;
  std::atomic<bool> done{false};
  std::atomic<bool> stop{false};
  bool ok = false;
};
void ThreadCopy(CopyJob* job);

}  // namespace nurak
