#include "foundation/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/test_support.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace nurak {

namespace {

double Seconds(std::uint64_t t0) { return static_cast<double>(GetTicks() - t0) / 100.0; }

bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// True when pid is gone or a zombie that is not ours (reparented).
bool ProcessGone(pid_t pid) {
  std::string stat;
  if (!ReadFileText("/proc/" + std::to_string(pid) + "/stat", &stat)) return true;
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace

TEST(SplitCommandLine, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> args;
  } cases[] = {
      {"ls -l  /tmp", {"ls", "-l", "/tmp"}},
      {"ls \"/my  dir/a b\" x", {"ls", "/my  dir/a b", "x"}},
      {"echo \"one\"", {"echo", "one"}},
      {"echo \"say \\\"hi\\\" now\" end", {"echo", "say \"hi\" now", "end"}},
      {"echo \"never closed  here", {"echo", "\"never closed  here"}},
      {"a\\\"b c\\d", {"a\"b", "c\\d"}},  // \" is undone only where both occur
      {"   ", {}},
      {"\"\" x", {"", "x"}},  // a pair of quotes is an empty argument
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.text), c.args) << c.text;
  Command spaced("/opt/my tools/run", "-v");
  EXPECT_EQ(spaced.text, "\"/opt/my tools/run\" -v");
  EXPECT_EQ(spaced.argv, (std::vector<std::string>{"/opt/my tools/run", "-v"}));
  Command too_long(1, "echo %s", std::string(1024, 'x').c_str());
  EXPECT_EQ(SuperExecute(&too_long), -1);
  EXPECT_EQ(too_long.error_text, "Argument too long");
}

TEST(SuperExecute, ExitCodesTable) {
  struct Case {
    const char* line;
    int code;
    bool error_text;
  } cases[] = {
      {"exit 0", 0, false},
      {"exit 3", 3, true},
      {"exit 200", -56, true},                 // signed byte, never success
      {"kill -9 $$", -119, true},              // killed: 128 + 9 as a signed byte
      {"no-such-program-anywhere", 127, true}, // the shell's "not found"
  };
  for (const auto& c : cases) {
    Command cmd(1, "%s", c.line);
    EXPECT_EQ(SuperExecute(&cmd), c.code) << c.line;
    EXPECT_EQ(cmd.exit_code, c.code) << c.line;
    EXPECT_EQ(!cmd.error_text.empty(), c.error_text) << c.line << ": " << cmd.error_text;
  }
  Command killed(1, "kill -TERM $$");
  EXPECT_NE(SuperExecute(&killed), 0);
  EXPECT_NE(killed.error_text.find("signal 15"), std::string::npos) << killed.error_text;
  EXPECT_TRUE(NoChildLeft());
}

TEST(SuperExecute, OutputCompleteWhenWrittenInPiecesOrAtExit) {
  Command pieces(1, "printf a; sleep 0.2; printf b >&2; printf 'c\\r\\n\\n'");
  EXPECT_EQ(SuperExecute(&pieces), 0);
  EXPECT_EQ(pieces.output, "abc");
  Command big(1, "head -c 300000 /dev/zero | tr '\\0' x");
  EXPECT_EQ(SuperExecute(&big), 0);
  EXPECT_EQ(big.output.size(), 300000u);
  for (int i = 0; i < 40; ++i) {
    Command last(1, "/usr/bin/printf last%%i %i", i);
    ASSERT_EQ(SuperExecute(&last), 0);
    ASSERT_EQ(last.output, "last" + std::to_string(i));
  }
  Command silent(1, "true");
  EXPECT_EQ(SuperExecute(&silent), 0);
  EXPECT_FALSE(silent.has_output);
}

TEST(SuperExecute, TimeLimitEndsChildAndItsGroupWithoutZombie) {
  TempDir dir;
  Command cmd(1, "sleep 30 & echo $! > %s; wait", (dir / "pid").c_str());
  cmd.time_limit = 1;
  std::uint64_t t0 = GetTicks();
  EXPECT_EQ(SuperExecute(&cmd), -1);
  double took = Seconds(t0);
  EXPECT_TRUE(cmd.timed_out);
  EXPECT_EQ(cmd.error_text, "Timed-Out");
  EXPECT_LT(took, 2.0 + 0.5);  // the limit is checked on whole seconds
  EXPECT_TRUE(NoChildLeft());
  std::string pid;
  ASSERT_TRUE(ReadFileText(dir / "pid", &pid));
  pid_t grandchild = ToInt(pid.c_str());
  for (int i = 0; i < 100 && !ProcessGone(grandchild); ++i) SleepSeconds(0.01);
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(SuperExecute, KillRequestEndsChildWithinHalfASecond) {
  Command cmd(1, "echo started; sleep 30");
  std::atomic<std::uint64_t> asked{0};
  std::thread killer([&] {
    SleepSeconds(0.3);
    asked = GetTicks();
    cmd.kill_request = true;
  });
  EXPECT_EQ(SuperExecute(&cmd), -1);
  std::uint64_t done = GetTicks();
  killer.join();
  EXPECT_TRUE(cmd.killed);
  EXPECT_EQ(cmd.error_text, "Killed");
  EXPECT_EQ(cmd.output, "started");  // output so far is kept
  EXPECT_LT(static_cast<double>(done - asked) / 100.0, 0.5);
  EXPECT_TRUE(NoChildLeft());
}

TEST(SuperExecute, ChildGetsOnlyPathAndNoDescriptors) {
  setenv("NURAK_SECRET_FOR_TEST", "leak", 1);
  int leaky = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 3);
  Command cmd(1, "ls /proc/$$/fd; echo ---; env");
  ASSERT_EQ(SuperExecute(&cmd), 0);
  close(leaky);
  std::vector<std::string> parts = SplitTokens(cmd.output.substr(0, cmd.output.find("---")), " \n");
  std::sort(parts.begin(), parts.end());
  EXPECT_EQ(parts, (std::vector<std::string>{"0", "1", "2"})) << cmd.output;
  std::string env = cmd.output.substr(cmd.output.find("---"));
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("NURAK_SECRET_FOR_TEST"), std::string::npos);
  EXPECT_EQ(env.find("HOME="), std::string::npos);
}

// The daemon ignores SIGPIPE for its sockets; its children must not inherit
// that, or every pipeline writer whose reader ends complains and fails
// instead of ending quietly.
TEST(SuperExecute, ChildStartsWithDefaultSignals) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  Command pipeline(1, "yes | head -n 1");
  int code = SuperExecute(&pipeline);
  Command status(std::vector<std::string>{"/bin/grep", "SigIgn", "/proc/self/status"});
  int status_code = SuperExecute(&status);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(pipeline.output, "y");
  ASSERT_EQ(status_code, 0);
  unsigned long long ignored = std::strtoull(status.output.substr(status.output.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status.output;
}

TEST(SuperExecute, ClosedOutputWhileRunningDoesNotSpin) {
  rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  Command cmd(1, "exec >&- 2>&-; sleep 1");
  EXPECT_EQ(SuperExecute(&cmd), 0);
  getrusage(RUSAGE_SELF, &after);
  double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
               (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
  EXPECT_LT(cpu, 0.25);
}

namespace {

struct FakeKeepAlive : CommandKeepAlive {
  std::atomic<int>* sends;
  bool fail;
  FakeKeepAlive(std::atomic<int>* s, bool f) : sends(s), fail(f) {}
  bool Send(int form, std::string* error) override {
    EXPECT_EQ(form, 1);
    ++*sends;
    if (fail) *error = "Dead Socket";
    return !fail;
  }
};

}  // namespace

TEST(SuperExecute, KeepAliveEveryPeriodAndConnectionLoss) {
  std::atomic<int> sends{0};
  Command cmd(1, "sleep 2.5");
  cmd.keep_alive = std::make_unique<FakeKeepAlive>(&sends, false);
  cmd.keep_alive_form = 1;
  cmd.keep_alive_period = 1;
  EXPECT_EQ(SuperExecute(&cmd), 0);
  EXPECT_GE(sends.load(), 1);
  EXPECT_LE(sends.load(), 3);

  std::atomic<int> lost{0};
  Command dies(1, "sleep 10");
  dies.keep_alive = std::make_unique<FakeKeepAlive>(&lost, true);
  dies.keep_alive_form = 1;
  dies.keep_alive_period = 1;
  dies.kill_on_connection_loss = true;
  EXPECT_EQ(SuperExecute(&dies), -1);
  EXPECT_TRUE(dies.connection_lost);
  EXPECT_EQ(dies.error_text, "Socket-Error");
  EXPECT_TRUE(NoChildLeft());

  std::atomic<int> once{0};
  Command goes_on(1, "sleep 1.5; echo done");
  goes_on.keep_alive = std::make_unique<FakeKeepAlive>(&once, true);
  goes_on.keep_alive_form = 1;
  goes_on.keep_alive_period = 1;
  EXPECT_EQ(SuperExecute(&goes_on), 0);
  EXPECT_EQ(goes_on.output, "done");
  EXPECT_EQ(once.load(), 1);  // the failed connection is dropped, not retried
  EXPECT_EQ(goes_on.keep_alive, nullptr);
}

TEST(SuperExecute, DetachedReturnsAtOnceAndLeavesNoZombie) {
  TempDir dir;
  Command cmd(1, "sleep 0.3; touch %s", (dir / "made").c_str());
  cmd.detached = true;
  std::uint64_t t0 = GetTicks();
  EXPECT_EQ(SuperExecute(&cmd), 0);
  EXPECT_LT(Seconds(t0), 0.25);
  EXPECT_TRUE(NoChildLeft());
  for (int i = 0; i < 300 && !FileExists(dir / "made"); ++i) SleepSeconds(0.01);
  EXPECT_TRUE(FileExists(dir / "made"));
}

TEST(SuperExecute, ExecFailureAndExactArguments) {
  ScopedInstall install;
  Command missing(1, "/nonexistent/program arg");
  EXPECT_EQ(SuperExecute(&missing), ENOENT);
  std::string errors;
  ReadFileText(install / "conf/logs/errors", &errors);
  EXPECT_NE(errors.find("SuperExecute : Could not execve \"/nonexistent/program\""), std::string::npos) << errors;
  Command exact(std::vector<std::string>{"printf", "%s|", "a  b", "$HOME;rm -rf x", "\"q\""});
  EXPECT_EQ(SuperExecute(&exact), 0);
  EXPECT_EQ(exact.output, "a  b|$HOME;rm -rf x|\"q\"|");
  char* argv[] = {const_cast<char*>("echo"), const_cast<char*>("`id`"), nullptr};
  Command from_argv(2, argv);
  EXPECT_EQ(SuperExecute(&from_argv), 0);
  EXPECT_EQ(from_argv.output, "`id`");
}

TEST(ShellRunners, ExecuteAndFirstOutput) {
  EXPECT_EQ(Execute("\"/bin/sh\" -c 'exit 4'"), 4);
  EXPECT_EQ(Execute("/bin/sh -c 'exit 0'"), 0);
  EXPECT_EQ(ExecuteProgram("/bin/sh -c", "'exit 127'"), 127);
  auto out = FormatExecuteWithResult("echo %s; echo second", "first");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "first\nsecond");
  auto big = FormatExecuteWithResult("head -c 5000 /dev/zero | tr '\\0' y");
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 1023u);
}

TEST(ProcessProbes, RunningPidofAndWait) {
  TempDir dir;
  std::string sleeper = dir / "nurak-probe-sleeper";
  ASSERT_TRUE(Copy("/bin/sleep", sleeper));
  Command run(1, "%s 1.5", sleeper.c_str());
  run.detached = true;
  ASSERT_EQ(SuperExecute(&run), 0);
  SleepSeconds(0.2);
  EXPECT_EQ(IsProcessRunning("nurak-probe-sleeper"), 0);
  auto pid = pidof("nurak-probe-sleeper 1.5");
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(IsNumeric(*pid));
  EXPECT_EQ(WaitForProcess(sleeper.c_str(), 5), 0);
  EXPECT_EQ(IsProcessRunning("nurak-probe-sleeper"), -1);
  EXPECT_FALSE(pidof("nurak-probe-sleeper 1.5").has_value());
  EXPECT_EQ(WaitForProcess(nullptr, 1), -2);
  EXPECT_EQ(WaitForProcess("x", 0), -2);
}

TEST(ThreadCopy, CopiesAndHonoursStop) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "src", std::string(100000, 'z')));
  CopyJob job;
  job.source = dir / "src";
  job.destination = dir / "dst";
  ThreadCopy(&job);
  EXPECT_TRUE(job.done);
  EXPECT_TRUE(job.ok);
  EXPECT_EQ(GetFileSize(dir / "dst"), 100000);
  CopyJob stopped;
  stopped.source = dir / "src";
  stopped.destination = dir / "dst2";
  stopped.stop = true;
  ThreadCopy(&stopped);
  EXPECT_TRUE(stopped.done);
  EXPECT_FALSE(stopped.ok);
}

namespace {

// Bit of SIGPIPE in the "SigIgn:" mask of a /proc/<pid>/status text.
bool IgnoresSigpipe(const std::string& status) {
  std::size_t at = status.find("SigIgn:");
  if (at == std::string::npos) return false;
  unsigned long long mask = std::strtoull(status.c_str() + at + 7, nullptr, 16);
  return (mask & (1ull << (SIGPIPE - 1))) != 0;
}

// Sets SIGPIPE ignored (as the daemon does) for the scope.
struct IgnoredSigpipe {
  struct sigaction old {};
  IgnoredSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &old);
  }
  ~IgnoredSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
};

}  // namespace

// Execute and FormatExecuteWithResult start their shell like SuperExecute:
// default SIGPIPE, none of the agent's descriptors, the child reaped.
TEST(ShellRunners, ChildrenGetDefaultSignalsNoDescriptorsAndAreReaped) {
  TempDir dir;
  IgnoredSigpipe daemon_like;
  int leaky = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  ASSERT_GE(leaky, 0);
  ASSERT_EQ(dup2(leaky, 100), 100);
  close(leaky);

  std::string report = dir / "execute";
  EXPECT_EQ(Execute("/bin/sh -c 'ls /proc/$$/fd; echo ---; cat /proc/self/status' > %s", report.c_str()), 0);
  std::string text;
  ASSERT_TRUE(ReadFileText(report, &text));
  std::vector<std::string> fds = SplitTokens(text.substr(0, text.find("---")), " \n");
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "100"), 0) << text;
  EXPECT_FALSE(IgnoresSigpipe(text)) << text;

  auto fd_list = FormatExecuteWithResult("ls /proc/$$/fd");
  ASSERT_TRUE(fd_list.has_value());
  fds = SplitTokens(*fd_list, " \n");
  EXPECT_EQ(std::count(fds.begin(), fds.end(), "100"), 0) << *fd_list;
  auto status = FormatExecuteWithResult("cat /proc/self/status");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(IgnoresSigpipe(*status)) << *status;
  // A writer whose reader has gone ends quietly with the default SIGPIPE.
  std::string errors = dir / "errors";
  auto first = FormatExecuteWithResult("(yes | head -n 1) 2> %s", errors.c_str());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "y");
  ASSERT_TRUE(ReadFileText(errors, &text));
  EXPECT_EQ(text, "");
  // Endless output after the first 1023 bytes: the child ends once the
  // reader is gone.
  auto endless = FormatExecuteWithResult("yes");
  ASSERT_TRUE(endless.has_value());
  EXPECT_EQ(endless->size(), 1023u);
  close(100);
  EXPECT_TRUE(NoChildLeft());
}

// While a shell runner waits, the process's own signal dispositions stay
// as they are (other threads still get their SIGINT and SIGQUIT).
TEST(ShellRunners, WaitingLeavesTheProcessSignalsAlone) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    Execute("sleep 0.6");
    done = true;
  });
  std::thread reader([] { FormatExecuteWithResult("sleep 0.6; echo x"); });
  SleepSeconds(0.3);
  struct sigaction interrupt {}, quit {};
  sigaction(SIGINT, nullptr, &interrupt);
  sigaction(SIGQUIT, nullptr, &quit);
  EXPECT_FALSE(done);
  runner.join();
  reader.join();
  EXPECT_NE(interrupt.sa_handler, SIG_IGN);
  EXPECT_NE(quit.sa_handler, SIG_IGN);
}

TEST(ShellRunners, ExitCodesAsSuperExecuteReportsThem) {
  struct Case {
    const char* line;
    int code;
  } cases[] = {
      {"/bin/sh -c 'exit 3'", 3},
      {"/bin/sh -c 'exit 200'", -56},         // the status byte, signed
      {"/bin/sh -c 'kill -9 $$'", -119},      // 128 + 9 as a signed byte
      {"/nonexistent/nurak-no-such-program", 127},
  };
  for (const Case& c : cases) EXPECT_EQ(Execute("%s", c.line), c.code) << c.line;
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace nurak
