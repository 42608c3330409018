#include "foundation/threads.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "foundation/flags.h"
#include "foundation/log.h"

namespace {

std::mutex g_children_mutex;
std::vector<pid_t>& Children() {
  static std::vector<pid_t> children;
  return children;
}

std::atomic<std::time_t (*)()> g_wall_clock{nullptr};

}  // namespace

bool StartThread(std::function<void()> body) {
  if (g_fork_mode) {
    pid_t pid = fork();
    if (pid < 0) {
      int e = errno;
      LogError("StartThread : fork failed (%s)", std::strerror(e));
      return false;
    }
    if (pid == 0) {
      body();
      // Buffered standard output of the child is flushed; the parent's exit
      // handlers (the daemon's exit routine) must not run here.
      std::fflush(nullptr);
      _exit(0);
    }
    std::lock_guard<std::mutex> lock(g_children_mutex);
    Children().push_back(pid);
    return true;
  }
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    LogError("StartThread : could not start thread (%s)", e.what());
    return false;
  }
  return true;
}

bool StartThread(void* (*body)(void*), void* arg) {
  return StartThread([body, arg] { body(arg); });
}

std::vector<pid_t> GetChildPids() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
  return Children();
}

void ClearChildPids() {
  std::lock_guard<std::mutex> lock(g_children_mutex);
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

unsigned long GetThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

std::time_t GetWallTime() {
  std::time_t (*source)() = g_wall_clock.load();
  return source != nullptr ? source() : std::time(nullptr);
}

void SetWallClockForTesting(std::time_t (*source)()) { g_wall_clock.store(source); }

bool LocalTimeCopy(std::time_t t, std::tm* out) { return localtime_r(&t, out) != nullptr; }
