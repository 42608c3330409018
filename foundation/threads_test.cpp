#include "foundation/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/commands.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/test_support.h"

namespace nurak {

TEST(Ticks, HundredPerSecondAndSleep) {
  std::uint64_t t0 = GetTicks();
  SleepSeconds(0.25);
  std::uint64_t dt = GetTicks() - t0;
  EXPECT_GE(dt, 24u);
  EXPECT_LT(dt, 200u);  // generous: loaded machines
  SleepSeconds(-1);     // returns at once
  SleepSeconds(0);
}

TEST(StartThread, RunsDetachedBody) {
  std::atomic<int> ran{0};
  std::atomic<unsigned long> tid{0};
  ASSERT_TRUE(StartThread([&] {
    tid = GetThreadId();
    ran = 1;
  }));
  for (int i = 0; i < 500 && ran == 0; ++i) SleepSeconds(0.01);
  EXPECT_EQ(ran, 1);
  EXPECT_NE(tid.load(), GetThreadId());
  EXPECT_TRUE(GetChildPids().empty());
}

// The id is kept per thread; the child of a fork gets its own, not the
// forking thread's.
TEST(GetThreadId, IsTheKernelsIdAlsoInAForkedChild) {
  const unsigned long mine = GetThreadId();
  EXPECT_EQ(mine, static_cast<unsigned long>(syscall(SYS_gettid)));
  EXPECT_EQ(GetThreadId(), mine);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In the child, its one thread's id is the child's pid.
    _exit(GetThreadId() == static_cast<unsigned long>(getpid()) && GetThreadId() != mine ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(GetThreadId(), mine);
}

TEST(StartThread, WaitForThreadsSeesABodyAndWhatItHeldEnd) {
  ASSERT_TRUE(WaitForThreads(std::chrono::seconds(10)));  // earlier tests' threads
  std::atomic<bool> release{false};
  std::atomic<bool> held_alive{false};
  // Something the body holds: it must be gone before the thread counts as
  // ended (the end of command-line mode frees what such holders use).
  struct Holder {
    std::atomic<bool>* alive;
    explicit Holder(std::atomic<bool>* a) : alive(a) { *alive = true; }
    ~Holder() { *alive = false; }
  };
  auto holder = std::make_shared<Holder>(&held_alive);
  ASSERT_TRUE(StartThread([&release, holder] {
    while (!release) SleepSeconds(0.01);
  }));
  holder.reset();
  EXPECT_FALSE(WaitForThreads(std::chrono::milliseconds(100)));
  EXPECT_TRUE(held_alive.load());
  release = true;
  EXPECT_TRUE(WaitForThreads(std::chrono::seconds(10)));
  EXPECT_FALSE(held_alive.load());
}

TEST(StartThread, ForkModeRecordsChildAndEndsWithExit) {
  g_fork_mode = true;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_TRUE(StartThread([&] {
    char c = 'x';
    (void)!write(fds[1], &c, 1);
  }));
  g_fork_mode = false;
  close(fds[1]);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  std::vector<pid_t> kids = GetChildPids();
  ASSERT_EQ(kids.size(), 1u);
  int status = 0;
  ASSERT_EQ(waitpid(kids[0], &status, 0), kids[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ClearChildPids();
  EXPECT_TRUE(GetChildPids().empty());
}

TEST(WallClock, InjectableSource) {
  SetWallClockForTesting([] { return static_cast<std::time_t>(1234); });
  EXPECT_EQ(GetWallTime(), 1234);
  SetWallClockForTesting(nullptr);
  EXPECT_GT(GetWallTime(), 1600000000);
}

namespace {
int g_exit_routine_fd = -1;
void ExitRoutineStandIn() {
  if (g_exit_routine_fd >= 0) (void)!write(g_exit_routine_fd, "E", 1);
}
}  // namespace

// The children the agent forks (a fork-mode thread, a program that cannot be
// started, a detached program) end without running the parent's exit
// routine.  Each case runs in a helper process that registers a stand-in
// routine; only the helper's own children could make it write "E".
TEST(StartThread, ForkedChildrenNeverRunTheExitRoutine) {
  struct Case {
    const char* what;
    std::function<void(int)> fork_child;  // gets the write end of the pipe
    const char* written;                  // what the child itself writes
  } cases[] = {
      {"fork-mode thread",
       [](int fd) {
         g_fork_mode = true;
         (void)StartThread([fd] { (void)!write(fd, "B", 1); });
         g_fork_mode = false;
         for (pid_t kid : GetChildPids()) waitpid(kid, nullptr, 0);
       },
       "B"},
      {"program that cannot be started",
       [](int) {
         Command cmd(std::vector<std::string>{"/nonexistent/program"});
         (void)SuperExecute(&cmd);
       },
       ""},
      {"detached program",
       [](int) {
         Command cmd(std::vector<std::string>{"/bin/true"});
         cmd.detached = true;
         (void)SuperExecute(&cmd);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      close(fds[0]);
      g_exit_routine_fd = fds[1];
      std::atexit(ExitRoutineStandIn);
      c.fork_child(fds[1]);
      SleepSeconds(0.2);  // a detached grandchild has had its chance
      _exit(0);
    }
    close(fds[1]);
    std::string got;
    char ch;
    while (read(fds[0], &ch, 1) == 1) got += ch;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(helper, &status, 0), helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, c.written);
  }
}

TEST(StartThread, ForkedChildIsNotBlockedByALockHeldInTheParent) {
  ScopedInstall install;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  MutexLock(&g_mutexes->mutex_print_message);  // as another thread logging at fork time
  g_fork_mode = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartThread([&] {
    LogMessage("from the child");
    char c = 'k';
    (void)!write(fds[1], &c, 1);
  }));
  g_fork_mode = false;
  MutexUnlock(&g_mutexes->mutex_print_message);
  close(fds[1]);
  pollfd p{fds[0], POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the child hung on the copied lock";
  close(fds[0]);
  for (pid_t kid : GetChildPids()) {
    kill(kid, SIGKILL);
    waitpid(kid, nullptr, 0);
  }
  ClearChildPids();
  testing::internal::GetCapturedStdout();
}

}  // namespace nurak
