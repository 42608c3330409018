#include "foundation/threads.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"

namespace nurak {

namespace {

// Never destroyed: the exit routine reads it after static destructors of
// objects made later than its registration have run.
std::mutex& ChildrenMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<pid_t>& Children() {
  static std::vector<pid_t>* children = new std::vector<pid_t>;
  return *children;
}

std::atomic<std::time_t (*)()> g_wall_clock{nullptr};

// The detached threads of thread mode that have not ended yet.
DetachedThreads& Running() {
  static auto* running = new DetachedThreads;
  return *running;
}

// Children that ended are reaped and forgotten, so that a long-running
// daemon in fork mode collects no zombies between its start and its end.
void ReapFinishedChildren() {
  std::lock_guard<std::mutex> lock(ChildrenMutex());
  std::vector<pid_t>& kids = Children();
  for (std::size_t i = 0; i < kids.size();) {
    if (waitpid(kids[i], nullptr, WNOHANG) == kids[i])
      kids.erase(kids.begin() + static_cast<long>(i));
    else
      ++i;
  }
}

}  // namespace

bool StartThread(std::function<void()> body) {
  if (g_fork_mode) {
    ReapFinishedChildren();
    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      LogError("StartThread : fork failed (%s)", std::strerror(e));
      return false;
    }
    if (pid == 0) {
      if (g_mutexes != nullptr) g_mutexes->ResetInChild();
      body();
      // Buffered standard output of the child is flushed; the parent's exit
      // handlers (the daemon's exit routine) must not run here.
      std::fflush(nullptr);
      _exit(0);
    }
    std::lock_guard<std::mutex> lock(ChildrenMutex());
    Children().push_back(pid);
    return true;
  }
  if (!Running().Start(std::move(body))) {
    LogError("StartThread : could not start thread");
    return false;
  }
  return true;
}

bool DetachedThreads::Start(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  try {
    std::thread([this, work = std::move(body)]() mutable {
      {
        // Whatever the body holds goes before the thread counts as ended.
        std::function<void()> local = std::move(work);
        local();
      }
      Ended();
    }).detach();
  } catch (const std::system_error&) {
    Ended();
    return false;
  }
  return true;
}

void DetachedThreads::Ended() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--count_ == 0) none_.notify_all();
}

bool DetachedThreads::WaitNone(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return none_.wait_for(lock, limit, [this] { return count_ == 0; });
}

bool StartThread(void* (*body)(void*), void* arg) {
  return StartThread([body, arg] { body(arg); });
}

std::vector<pid_t> GetChildPids() {
  std::lock_guard<std::mutex> lock(ChildrenMutex());
  return Children();
}

void ClearChildPids() {
  std::lock_guard<std::mutex> lock(ChildrenMutex());
  Children().clear();
}

std::uint64_t GetTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 100u + static_cast<std::uint64_t>(ts.tv_nsec) / 10000000u;
}

void SleepSeconds(double seconds) {
  if (!(seconds > 0.0)) return;
  double whole = std::floor(seconds);
  timespec ts;
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec > 999999999L) ts.tv_nsec = 999999999L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

namespace {
// Bumped in the child of every fork(): the child's one thread starts with
// the forking thread's cached id, which is not its own.
std::atomic<unsigned> g_fork_generation{0};
void AfterForkInChild() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

unsigned long GetThreadId() {
  // The id is asked of the kernel once per thread (the thread registry
  // asks for it several times for every file that is sent).
  static const bool registered = pthread_atfork(nullptr, nullptr, AfterForkInChild) == 0;
  (void)registered;
  thread_local unsigned long id = 0;
  thread_local unsigned generation = 0;
  const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
  if (id == 0 || generation != now) {
    id = static_cast<unsigned long>(syscall(SYS_gettid));
    generation = now;
  }
  return id;
}

std::time_t GetWallTime() {
  std::time_t (*source)() = g_wall_clock.load();
  return source != nullptr ? source() : std::time(nullptr);
}

void SetWallClockForTesting(std::time_t (*source)()) { g_wall_clock.store(source); }

bool LocalTimeCopy(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }

bool WaitForThreads(std::chrono::milliseconds limit) { return Running().WaitNone(limit); }

}  // namespace nurak
