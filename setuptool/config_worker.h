// The configuration exchange with the appliance, run in its own thread:
// broadcast the request on UDP 9999 every 10 s and wait for the appliance's
// answer on TCP 9999.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace lanvik::win {

// Result code in wparam, the run's number in lparam.
inline constexpr UINT WM_CONFIG_RESULT = WM_APP + 100;
// Posted by a worker when it has closed its sockets; wparam: the run's number.
inline constexpr UINT WM_CONFIG_DONE = WM_APP + 101;

// The running flag: the number of the current run, 0 when idle. The dialog
// changes it; a worker only reads it and stops as soon as its own number is
// no longer the current one.
struct RunControl {
  std::atomic<std::uint32_t> current{0};
  bool IsCurrent(std::uint32_t run) const { return current.load() == run; }
};

struct WorkerJob {
  std::shared_ptr<RunControl> control;
  std::uint32_t run = 0;
  std::string request;  // the datagram, already formatted
  HWND dialog = nullptr;
  // The previous run's thread (owned by the job): waited for before binding
  // the TCP port, so that a cancelled run never holds the port.
  HANDLE previous = nullptr;

  WorkerJob() = default;
  WorkerJob(const WorkerJob&) = delete;
  WorkerJob& operator=(const WorkerJob&) = delete;
  ~WorkerJob() {
    if (previous != nullptr) CloseHandle(previous);
  }
};

// Starts the worker; returns its thread handle, or nullptr when the thread
// could not start.
HANDLE StartConfigWorker(std::unique_ptr<WorkerJob> job);

}  // namespace lanvik::win
