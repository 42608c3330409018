#include "foundation/commands.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"

extern char** environ;

namespace nurak {

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

// Applies the \" rule and the length limit to one argument.
void AddArgument(std::vector<std::string>* out, std::string arg) {
  if (arg.find('"') != std::string::npos && arg.find('\\') != std::string::npos) {
    std::string un;
    for (std::size_t i = 0; i < arg.size(); ++i) {
      if (arg[i] == '\\' && i + 1 < arg.size() && arg[i + 1] == '"') continue;
      un += arg[i];
    }
    arg = un;
  }
  out->push_back(std::move(arg));
}

void CheckArguments(Command* cmd) {
  if (cmd->argv.empty()) cmd->invalid = "Empty command";
  for (const std::string& a : cmd->argv)
    if (a.size() > kCommandArgumentMax) cmd->invalid = "Argument too long";
}

// A program name without '/' looked up in PATH (done before fork).
std::string FindInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : SplitString(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0 && IsRegularFile(candidate)) return candidate;
  }
  return program;
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0, n = text.size();
  while (i < n) {
    while (i < n && text[i] == ' ') ++i;
    if (i >= n) break;
    if (text[i] != '"') {
      std::size_t end = text.find(' ', i);
      if (end == std::string::npos) end = n;
      AddArgument(&out, text.substr(i, end - i));
      i = end;
      continue;
    }
    // A quoted argument: find the first token (this one included, when it
    // is longer than the quote) ending in an unescaped '"'.
    std::size_t close = std::string::npos;
    std::size_t token = i;
    while (token < n) {
      std::size_t end = text.find(' ', token);
      if (end == std::string::npos) end = n;
      std::size_t last = end - 1;
      if (end > token && text[last] == '"' && last > i && text[last - 1] != '\\') {
        close = last;
        break;
      }
      token = end;
      while (token < n && text[token] == ' ') ++token;
    }
    if (close == std::string::npos) {
      AddArgument(&out, text.substr(i));
      break;
    }
    AddArgument(&out, text.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return out;
}

Command::Command(int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  text = fmt != nullptr ? StringPrintfV(fmt, ap) : std::string();
  va_end(ap);
  argv = SplitCommandLine(text);
  CheckArguments(this);
}

Command::Command(const char* program, const char* args) {
  std::string p = program != nullptr ? program : "";
  if (p.find(' ') != std::string::npos && (p.empty() || p[0] != '"')) p = "\"" + p + "\"";
  text = p;
  if (args != nullptr) text += std::string(" ") + args;
  argv = SplitCommandLine(text);
  CheckArguments(this);
}

Command::Command(int argc, char** args) {
  for (int i = 0; i < argc && args != nullptr && args[i] != nullptr; ++i) argv.emplace_back(args[i]);
  exact_arguments = true;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += " ";
    text += (i == 0 && argv[0].find(' ') != std::string::npos) ? "\"" + argv[0] + "\"" : argv[i];
  }
  CheckArguments(this);
}

Command::Command(std::vector<std::string> args) : Command(0, static_cast<char**>(nullptr)) {
  argv = std::move(args);
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += " ";
    text += (i == 0 && argv[0].find(' ') != std::string::npos) ? "\"" + argv[0] + "\"" : argv[i];
  }
  invalid.clear();
  CheckArguments(this);
}

Command::~Command() = default;

namespace {

// Ends the child's whole process group: SIGTERM, up to 0.3 s for it to
// go, then SIGKILL; the child is always reaped.  Returns the kill() result
// of the SIGTERM (0 or -1 with errno).
int TerminateChild(pid_t pid) {
  int rc = kill(-pid, SIGTERM);
  if (rc != 0) rc = kill(pid, SIGTERM);
  int saved = errno;
  for (int i = 0; i < 30; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) != 0) {
      kill(-pid, SIGKILL);  // leftovers of the group
      errno = saved;
      return rc;
    }
    SleepSeconds(0.01);
  }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = saved;
  return rc;
}

// Appends whatever the pipe holds now (non-blocking); false at its end.
bool DrainPipe(int fd, Command* cmd) {
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      cmd->output.append(buf, static_cast<std::size_t>(n));
      cmd->has_output = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0;  // EAGAIN: the pipe is open but empty
  }
}

// The end of a waited run: the child is reaped (or never ran).
void Finish(Command* cmd) {
  StripTrailingNewlines(&cmd->output);
  if (cmd->process) cmd->process->Ended();
}

// A failure of the run itself: exit code -1 with the system's error.
int RunFailed(Command* cmd, int e) {
  if (cmd->process) cmd->process->Ended();
  cmd->exit_code = -1;
  cmd->error_number = e;
  cmd->error_text = std::strerror(e);
  return -1;
}

// How a child is started.  Everything it needs is made before fork: the
// child only calls async-signal-safe functions.
struct ChildSetup {
  std::vector<std::string> args;    // args[0] is the file executed
  bool path_only_environment = true;  // else the whole environment
  int output_fd = -1;               // becomes standard output when >= 0
  bool output_takes_errors = false; // and standard error too
  bool own_group = false;           // a process group of its own (killed as one)
  bool detached = false;            // handed to init, not waited for
};

struct Spawned {
  pid_t pid = -1;
  bool pipe_failed = false;  // with error: no pipe for the exec report
  int error = 0;             // errno of the failed pipe or fork
  int exec_errno = 0;        // errno of a failed execve in the child
};

// Forks and execs setup.args with default SIGPIPE, no blocked signals and
// none of the agent's descriptors beyond 0, 1 and 2.  Returns once the
// child has exec'd (or failed to).
Spawned StartChild(ChildSetup& setup) {
  Spawned result;
  std::vector<char*> exec_argv;
  for (std::string& a : setup.args) exec_argv.push_back(a.data());
  exec_argv.push_back(nullptr);
  std::string path_entry;
  std::vector<char*> exec_env;
  if (setup.path_only_environment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
      if (std::strncmp(*e, "PATH=", 5) == 0) {
        path_entry = *e;
        break;
      }
    if (!path_entry.empty()) exec_env.push_back(path_entry.data());
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) exec_env.push_back(*e);
  }
  exec_env.push_back(nullptr);
  long max_fd = sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  // The daemon ignores SIGPIPE for its sockets; an ignored signal stays
  // ignored across exec, so the child gets the default back.
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigset_t no_signals;
  sigemptyset(&no_signals);

  UniqueFd status_read, status_write;  // the child's exec report
  if (!MakePipe(&status_read, &status_write, O_CLOEXEC)) {
    result.pipe_failed = true;
    result.error = errno;
    return result;
  }
  const bool detached = setup.detached;
  const bool own_group = setup.own_group;
  const int output_fd = setup.output_fd;
  const bool output_takes_errors = setup.output_takes_errors;
  const int status_fd = status_write.get();
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    result.error = errno;
    return result;
  }
  if (pid == 0) {
    // Child: no logging, no allocation, no exit handlers.
    if (detached) {
      // Detached programs are handed to init so that they leave no zombie.
      setsid();
      pid_t grandchild = fork();
      if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
    } else {
      if (own_group) setpgid(0, 0);
      // A waited child ends with the thread that waits for it, so that no
      // program of the agent outlives the daemon, however it stops.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
    }
    if (output_fd >= 0) {
      dup2(output_fd, 1);
      if (output_takes_errors) dup2(output_fd, 2);
      // dup2 onto itself keeps close-on-exec: clear it on what the child keeps.
      fcntl(1, F_SETFD, 0);
      if (output_takes_errors) fcntl(2, F_SETFD, 0);
    }
    sigaction(SIGPIPE, &default_action, nullptr);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (long fd = 3; fd < max_fd; ++fd)
        if (fd != status_fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    execve(exec_argv[0], exec_argv.data(), exec_env.data());
    int e = errno;
    ssize_t ignored = write(status_fd, &e, sizeof e);
    (void)ignored;
    _exit(e & 0xff);
  }

  if (!detached && own_group) setpgid(pid, pid);  // the child does the same; whichever runs first
  status_write.reset();
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(status_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  status_read.reset();
  result.pid = pid;
  if (got == static_cast<ssize_t>(sizeof exec_errno)) result.exec_errno = exec_errno;
  return result;
}

// Waits for a child to end (blocking); -1 with errno when it cannot.
int WaitChild(pid_t pid, int* wstatus) {
  pid_t w;
  while ((w = waitpid(pid, wstatus, 0)) < 0 && errno == EINTR) {
  }
  return w < 0 ? -1 : 0;
}

// The exit code of an ended child: its status byte as a signed number; a
// signal death is never a success but 128 + signal, as shells say.  Sets
// *error_text for a nonzero code when error_text is given.
int ExitCodeOf(int wstatus, std::string* error_text) {
  if (WIFEXITED(wstatus)) {
    int code = static_cast<signed char>(WEXITSTATUS(wstatus));
    if (code != 0 && error_text != nullptr) *error_text = std::strerror(WEXITSTATUS(wstatus));
    return code;
  }
  int sig = WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
  if (error_text != nullptr) {
    const char* name = strsignal(sig);
    *error_text = StringPrintf("Killed by signal %i (%s)", sig, name != nullptr ? name : "?");
  }
  return static_cast<signed char>(128 + sig);
}

// The shell's argument vector for a command line, as system() and popen()
// run it.
std::vector<std::string> ShellArguments(const std::string& line) { return {"/bin/sh", "-c", line}; }

}  // namespace

int SuperExecute(Command* cmd) {
  if (cmd == nullptr) return -1;
  if (!cmd->invalid.empty()) {
    if (cmd->process) cmd->process->Ended();
    cmd->exit_code = -1;
    cmd->error_number = EINVAL;
    cmd->error_text = cmd->invalid;
    LogError("SuperExecute : %s (%s)", cmd->invalid.c_str(), cmd->text.c_str());
    return -1;
  }
  ChildSetup setup;
  setup.args = cmd->argv;
  std::vector<std::string>& args = setup.args;
  if (args[0].empty() || args[0][0] != '/') {
    if (cmd->exact_arguments)
      args[0] = FindInPath(args[0]);
    else
      args = ShellArguments(cmd->text);
  }
  UniqueFd out_read, out_write;
  if (!MakePipe(&out_read, &out_write, O_CLOEXEC)) {
    RunFailed(cmd, errno);
    LogMessage("SuperExecute : pipe() Failed (%s)", cmd->error_text.c_str());
    return -1;
  }
  const bool detached = cmd->detached;
  setup.detached = detached;
  setup.own_group = true;
  if (!detached) {
    setup.output_fd = out_write.get();
    setup.output_takes_errors = true;
  }
  Spawned child = StartChild(setup);
  out_write.reset();
  if (child.pipe_failed) {
    out_read.reset();
    RunFailed(cmd, child.error);
    LogMessage("SuperExecute : pipe() Failed (%s)", cmd->error_text.c_str());
    return -1;
  }
  if (child.pid < 0) {
    LogError("SuperExecute : Failed to create fork for execve (%s).", std::strerror(child.error));
    out_read.reset();
    return RunFailed(cmd, child.error);
  }
  const pid_t pid = child.pid;
  const int exec_errno = child.exec_errno;
  if (exec_errno != 0)
    LogError("SuperExecute : Could not execve \"%s\" (%i / %s)", args[0].c_str(), exec_errno,
             std::strerror(exec_errno));
  if (detached) {
    out_read.reset();
    int ignored;
    WaitChild(pid, &ignored);
    if (exec_errno != 0) return RunFailed(cmd, exec_errno);
    return 0;
  }
  if (cmd->process && exec_errno == 0) cmd->process->Started(pid);

  const std::time_t start = GetWallTime();
  std::time_t last_keep_alive = start;
  int flags = fcntl(out_read.get(), F_GETFL);
  fcntl(out_read.get(), F_SETFL, flags | O_NONBLOCK);
  bool pipe_open = true;
  double idle_sleep = 0.001;
  auto fail = [&](const char* text) {
    cmd->exit_code = -1;
    cmd->error_text = text;
    if (pipe_open) DrainPipe(out_read.get(), cmd);
    out_read.reset();
    Finish(cmd);
    return -1;
  };
  // Ends the child for the reason, logging whether it died.
  auto end_child = [&](const std::string& killed, const std::string& stuck, const char* reason) {
    if (TerminateChild(pid) == 0)
      LogMessage("SuperExecute : %s (%s)", killed.c_str(), cmd->text.c_str());
    else
      LogMessage("SuperExecute : %s (%i / %s) (%s)", stuck.c_str(), errno, std::strerror(errno), cmd->text.c_str());
    return fail(reason);
  };

  for (;;) {
    std::time_t now = GetWallTime();
    if (cmd->time_limit > 0 && now - start > cmd->time_limit) {
      cmd->timed_out = true;
      return end_child("Process timed out and was killed", "Process timed out and will not die", "Timed-Out");
    }
    if (cmd->keep_alive && now - last_keep_alive >= cmd->keep_alive_period) {
      std::string error;
      if (cmd->keep_alive->Send(cmd->keep_alive_form, &error)) {
        last_keep_alive = now;
      } else if (cmd->kill_on_connection_loss) {
        cmd->connection_lost = true;
        return end_child("Socket Exception " + error + ", process was killed",
                         "Socket Exception " + error + ", process will not die", "Socket-Error");
      } else {
        LogMessage("SuperExecute : Socket Exception %s, letting launched process continue (%s)", error.c_str(),
                   cmd->text.c_str());
        cmd->keep_alive.reset();
      }
    } else if (cmd->kill_request) {
      cmd->killed = true;
      return end_child("process was killed", "process will not die", "Killed");
    }

    bool full_read = false;
    if (pipe_open) {
      pollfd p{out_read.get(), POLLIN, 0};
      int ready = poll(&p, 1, 100);
      if (ready > 0) {
        char buf[1024];
        ssize_t n = read(out_read.get(), buf, sizeof buf);
        if (n > 0) {
          cmd->output.append(buf, static_cast<std::size_t>(n));
          cmd->has_output = true;
          full_read = n == static_cast<ssize_t>(sizeof buf);
        } else if (n == 0) {
          pipe_open = false;  // the child closed its output; it may still run
        }
      }
    } else {
      // Output closed but the child still runs: wait for it without
      // spinning, checking often at first since it usually ends at once.
      SleepSeconds(idle_sleep);
      if (idle_sleep < 0.05) idle_sleep *= 2;
    }
    if (full_read) continue;

    int wstatus = 0;
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == 0) continue;
    if (w < 0) {
      int e = errno;
      LogMessage("SuperExecute : Could not get exit_code through waitpid (%i / %s)", e, std::strerror(e));
      cmd->error_number = e;
      return fail(std::strerror(e));
    }
    // Ended: whatever it wrote last is still in the pipe.
    if (pipe_open) DrainPipe(out_read.get(), cmd);
    out_read.reset();
    int code = ExitCodeOf(wstatus, &cmd->error_text);
    cmd->exit_code = code;
    Finish(cmd);
    return code;
  }
}

// Runs like system(): the shell with the agent's environment and standard
// descriptors, waited for; but started as SuperExecute starts its children
// (default SIGPIPE, no other descriptor) and without touching the process's
// SIGINT and SIGQUIT while it waits, which other threads would feel.
int ExecuteProgram(const char* cmd, const char* args) {
  std::string line = args != nullptr ? StringPrintf("%s %s", cmd, args) : std::string(cmd != nullptr ? cmd : "");
  ChildSetup setup;
  setup.args = ShellArguments(line);
  setup.path_only_environment = false;
  Spawned child = StartChild(setup);
  if (child.pid < 0) return -1;
  int wstatus = 0;
  if (WaitChild(child.pid, &wstatus) != 0) return -1;
  if (child.exec_errno != 0) return 127;  // no shell: what system() reports
  return ExitCodeOf(wstatus, nullptr);
}

int Execute(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = StringPrintfV(fmt, ap);
  va_end(ap);
  std::string program, rest;
  if (!line.empty() && line[0] == '"') {
    std::size_t close = line.find('"', 1);
    if (close == std::string::npos) {
      program = line.substr(1);
    } else {
      program = line.substr(1, close - 1);
      rest = line.substr(close + 1);
    }
  } else {
    std::size_t blank = line.find(' ');
    program = line.substr(0, blank);
    if (blank != std::string::npos) rest = line.substr(blank);
  }
  std::size_t start = rest.find_first_not_of(' ');
  rest = start == std::string::npos ? std::string() : rest.substr(start);
  LogMessage("Execute(%s, %s)", program.c_str(), rest.c_str());
  return ExecuteProgram(program.c_str(), rest.empty() ? nullptr : rest.c_str());
}

std::optional<std::string> FormatExecuteWithResult(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = StringPrintfV(fmt, ap);
  va_end(ap);
  // Standard output through a pipe, as popen(line, "r") gives it; the
  // child is started as SuperExecute starts its children.
  UniqueFd out_read, out_write;
  if (!MakePipe(&out_read, &out_write, O_CLOEXEC)) {
    LogError("FormatExecuteWithResult(%s) failed: %s", line.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  ChildSetup setup;
  setup.args = ShellArguments(line);
  setup.path_only_environment = false;
  setup.output_fd = out_write.get();
  Spawned child = StartChild(setup);
  out_write.reset();
  if (child.pid < 0 || child.exec_errno != 0) {
    out_read.reset();
    if (child.pid >= 0) {
      int ignored;
      WaitChild(child.pid, &ignored);
    }
    int e = child.pid < 0 ? child.error : child.exec_errno;
    LogError("FormatExecuteWithResult(%s) failed: %s", line.c_str(), std::strerror(e));
    return std::nullopt;
  }
  // The first 1023 bytes (or all, when fewer); a child that writes more
  // ends on SIGPIPE once the pipe is closed.
  char buf[1024];
  std::size_t n = 0;
  while (n < sizeof buf - 1) {
    ssize_t got = read(out_read.get(), buf + n, sizeof buf - 1 - n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    n += static_cast<std::size_t>(got);
  }
  out_read.reset();  // a child still writing ends on SIGPIPE now
  int wstatus;
  WaitChild(child.pid, &wstatus);
  std::string result(buf, n);
  if (!result.empty() && result.back() == '\n') result.pop_back();
  return result;
}

int superexecute_in_thread(Command* cmd) {
  int code = SuperExecute(cmd);
  if (code == 0)
    LogMessage("superexecute_in_thread : Process %s returns with exit code %i", cmd->text.c_str(), code);
  else
    LogError("superexecute_in_thread : Process %s fails with exit code %i", cmd->text.c_str(), code);
  delete cmd;
  return code;
}

// ---- ChildProcess

namespace {

std::string ReadExe(int pid) {
  char buf[4096];
  ssize_t n = readlink(StringPrintf("/proc/%d/exe", pid).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Start time (field 22 of /proc/PID/stat) and real uid (the "Uid:" line of
// /proc/PID/status); false when the process is gone.
bool ReadIdentity(int pid, unsigned long long* start, unsigned* uid) {
  std::string stat;
  if (!ReadFileText(StringPrintf("/proc/%d/stat", pid), &stat)) return false;
  // The name field may hold blanks and parentheses: count after the last ')'.
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> f = SplitTokens(stat.substr(close + 1), " ");
  // f[0] is field 3 (state): field 22 is f[19].
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return false;
  *start = std::strtoull(f[19].c_str(), nullptr, 10);
  std::string status;
  if (!ReadFileText(StringPrintf("/proc/%d/status", pid), &status)) return false;
  std::size_t at = status.find("\nUid:");
  if (at == std::string::npos) return false;
  *uid = static_cast<unsigned>(std::strtoul(status.c_str() + at + 5, nullptr, 10));
  return true;
}

}  // namespace

void ChildProcess::Started(int pid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (ended_ || pid <= 0) return;
  pid_ = pid;
  // The child is not reaped before this returns (the same thread waits for
  // it), so the pid is still its own here.
  pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  exe_ = ReadExe(pid);
  if (!ReadIdentity(pid, &start_, &uid_)) exe_.clear();
}

void ChildProcess::Ended() {
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
}

int ChildProcess::pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pid_;
}

bool ChildProcess::CheckLocked() const {
  if (ended_) return false;
  if (pid_ == 0) return true;  // being started
  unsigned long long start = 0;
  unsigned uid = 0;
  if (exe_.empty() || ReadExe(pid_) != exe_ || !ReadIdentity(pid_, &start, &uid)) return false;
  return start == start_ && uid == uid_;
}

bool ChildProcess::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CheckLocked();
}

bool ChildProcess::Signal(int sig) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (pid_ == 0 || !CheckLocked()) return false;
  if (pidfd_) return syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
  return kill(pid_, sig) == 0;
}

bool ChildProcess::WaitEnded(double seconds) const {
  const std::uint64_t deadline = GetTicks() + static_cast<std::uint64_t>(seconds * 100);
  for (;;) {
    if (!Running()) return true;
    if (GetTicks() >= deadline) return false;
    SleepSeconds(0.05);
  }
}

std::optional<std::string> pidof(const char* name) {
  if (name == nullptr) return std::nullopt;
  Command cmd(1, "/bin/ps axo pid,command");
  if (SuperExecute(&cmd) != 0) {
    LogError("pidof(%s) : SuperExecute(%s) failed", name, cmd.text.c_str());
  } else if (!cmd.has_output || cmd.output.empty()) {
    LogError("pidof(%s) : SuperExecute(%s) returned nothing", name, cmd.text.c_str());
  } else {
    for (const std::string& line : SplitString(cmd.output, '\n')) {
      if (!EndsWith(line, name)) continue;
      std::string_view rest = line, pid;
      if (!NextToken(&rest, " ", &pid)) {
        LogError("pidof(%s) : Failed to extract pid value from line", name);
        continue;
      }
      std::string text(pid);
      if (!IsNumeric(text)) {
        LogError("pidof(%s) : The PID of the process (%s) is not numeric (%s)", name, name, text.c_str());
        continue;
      }
      LogMessage("pidof(%s) : Process (%s) PID is %s", name, name, text.c_str());
      return text;
    }
  }
  LogMessage("pidof(%s) : Not found", name);
  return std::nullopt;
}

int IsProcessRunning(const char* name) {
  if (name == nullptr) return -1;
  Command cmd(1, "/bin/ps aux");
  if (SuperExecute(&cmd) != 0) {
    LogError("IsProcessRunning(%s) : command failed (ps aux)", name);
    return -1;
  }
  if (!cmd.has_output || cmd.output.empty()) {
    LogError("IsProcessRunning(%s) : no process found (ps aux returned nothing)", name);
    return -1;
  }
  for (const std::string& line : SplitString(cmd.output, '\n'))
    if (line.find(name) != std::string::npos && line.find("<defunct>") == std::string::npos) return 0;
  return -1;
}

int WaitForProcess(const char* path, int seconds) {
  if (path == nullptr) {
    LogError("WaitForProcess : process name is NULL");
    return -2;
  }
  if (seconds <= 0) {
    LogError("WaitForProcess : seconds_to_wait must be greater than 0");
    return -2;
  }
  const char* name = std::strrchr(path, '/');
  if (name == nullptr) name = std::strrchr(path, '\\');
  name = name != nullptr ? name + 1 : path;
  // Bounded by the clock: each probe runs ps, so counting probes alone
  // would wait far longer than asked.
  const std::uint64_t deadline = GetTicks() + static_cast<std::uint64_t>(seconds) * 100u;
  if (IsProcessRunning(name) != 0) return 0;
  while (GetTicks() < deadline) {
    SleepSeconds(0.01);
    if (IsProcessRunning(name) != 0) return 0;
  }
  LogError("WaitForProcess(%s) : process still running after %i sec", path, seconds);
  return -1;
}

void ThreadCopy(CopyJob* job) {
  job->ok = false;
  UniqueFd in(open(job->source.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(in ? open(job->destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600) : -1);
  if (in && out) {
    job->ok = true;
    char buf[65536];
    while (!job->stop) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        job->ok = n == 0;
        break;
      }
      if (write(out.get(), buf, static_cast<std::size_t>(n)) != n) {
        job->ok = false;
        break;
      }
    }
    if (job->stop) job->ok = false;
  }
  in.reset();
  if (out.close() != 0) job->ok = false;
  job->done = true;
}

}  // namespace nurak
