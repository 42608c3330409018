// Threads, clock and sleep helpers.
//
// In fork mode (g_fork_mode of flags.h, set at start-up on a host whose
// kernel name is "VMkernel") StartThread runs the body in a child process
// instead of a thread and records the child's pid, so that the exit routine
// can wait for it.  A forked body ends with _exit, never with the daemon's
// exit routine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace nurak {

// Detached threads of one kind that have not ended yet.  Such a thread may
// still end while the process exits, so an instance is made with new and
// never destroyed: no static destructor tears it down under the thread.
class DetachedThreads {
 public:
  // Runs body on a new detached thread, counted until body returned and
  // whatever it held is gone.  False (nothing counted, body not run) when
  // no thread could be started.
  bool Start(std::function<void()> body);
  // Waits up to limit until none runs; true when none does.
  bool WaitNone(std::chrono::milliseconds limit);

 private:
  void Ended();

  std::mutex mutex_;
  std::condition_variable none_;
  int count_ = 0;
};

// Starts body detached: a std::thread, or in fork mode a child process whose
// pid is recorded.  Returns false (and logs the error) when neither could be
// started; body is then not run.
bool StartThread(std::function<void()> body);
// C-style thread body; the void* result is ignored.
bool StartThread(void* (*body)(void*), void* arg);

// Waits up to limit until every thread that StartThread started in thread
// mode has ended (its body returned and what it held is gone); true when
// none runs.  Fork-mode children are processes and not counted.
bool WaitForThreads(std::chrono::milliseconds limit);

// Pids of the children StartThread forked in fork mode, oldest first.
std::vector<pid_t> GetChildPids();
// Forgets every recorded child (the exit routine, after it waited).
void ClearChildPids();

// Monotonic clock in ticks of 1/100 s (since an arbitrary origin).
std::uint64_t GetTicks();

// Sleeps for the given number of seconds (fractions allowed; <= 0 returns
// at once).  Interrupted sleeps are resumed.
void SleepSeconds(double seconds);

// The id printed in stamped log lines: the kernel's id of the calling thread.
unsigned long GetThreadId();

// Wall clock in Unix seconds.  Tests may replace the source; null restores
// the system clock.  The source is process-wide.
std::time_t GetWallTime();
void SetWallClockForTesting(std::time_t (*source)());

// Local time of t into *out; false when the conversion failed.
bool LocalTimeCopy(std::time_t t, std::tm* out);

}  // namespace nurak
