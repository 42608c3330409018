// The thread activity registry: what every thread of the agent is doing,
// written to the threads file after each change so that "--stats" in a
// second process can print it.
//
// Two forms with the same calls:
//   ReportingThreadManager  the real registry (builds with NURAK_REPORTING)
//   SilentThreadManager     every call an empty stub with a fixed result
// ThreadManager is the form of this build; both forms are always compiled
// so that both are tested.
//
// Locking: every call of the real form holds mutex_threads for its whole
// run (a private lock stands in while the mutex table does not exist), and
// a call that changes the registry raises the modified flag under
// mutex_thread_modified before it releases mutex_threads.  Export takes
// mutex_thread_modified alone first, then mutex_threads; no call takes
// mutex_threads while holding mutex_thread_modified.  Never call the
// registry from code that holds mutex_threads (the thread counter of
// flags.h shares it).
//
// "The calling thread" is identified by GetThreadId (the kernel's id,
// the one printed in stamped log lines).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "threadreg/thread_state.h"
#include "threadreg/threads_file.h"

namespace nurak {

// Live registry objects (either form), for the "objects" report.
extern std::atomic<unsigned> thread_manager_count;

class ReportingThreadManager {
 public:
  // threads_path empty: the threads file of Resources (g_resources->threads),
  // looked up at each Export.
  explicit ReportingThreadManager(std::string threads_path = {});
  ~ReportingThreadManager();
  ReportingThreadManager(const ReportingThreadManager&) = delete;
  ReportingThreadManager& operator=(const ReportingThreadManager&) = delete;

  // Appends a new state with the code to the calling thread's node (made
  // when absent).  Returns this.
  ReportingThreadManager* PushState(std::int32_t code);
  // Removes the newest state of the calling thread whose status equals code.
  void PopState(std::int32_t code);
  // Removes the calling thread's node with all its states (a thread that
  // ends).
  void RemoveCurrentThread();
  // Makes the calling thread's node when absent.
  void AddCurrentThread();
  // The calling thread's node, made and appended when absent.  The pointer
  // stays valid until this thread calls RemoveCurrentThread; read it only
  // from this thread.
  ThreadNode* FindNode();

  // Each changes the newest state of the calling thread whose status has a
  // bit of the setter's mask (thread_state.h); nothing when there is none.
  void SetSizeDone(std::int64_t bytes);
  void SetSizeTotal(std::int64_t bytes);
  void SetFileCountDone(std::uint32_t count);
  void SetFileCountTotal(std::uint32_t count);
  void SetFileSizeDone(std::int64_t bytes);
  void SetFileSizeTotal(std::int64_t bytes);
  void SetFileName(std::string_view name);
  void SetName(std::string_view name);
  void SetClient(std::string_view ip, std::string_view name);
  // Sets the time of the calling thread's newest state with that code to now.
  void TouchState(std::int32_t code);

  // The status bits of every state of the nodes holding a state named name.
  std::int32_t GetClientStatus(std::string_view name);
  // The short lines of the first node holding name that has any (each
  // state's line prefixed by one blank per level below the oldest state);
  // none when no node gives one.
  std::optional<std::string> GetClientSummary(std::string_view name);
  // Marks the activity of the named set for the appliance's "pause",
  // "resume" and "stop": pushes THREAD_PAUSING or THREAD_STOPPING (with
  // the name) onto every node holding name, or with code 0 removes those
  // marks.  False when no node holds name.
  bool MarkClientActivity(std::string_view name, std::int32_t code);

  // Appends the status line of every state of every node to the
  // NUL-terminated text in buffer[size]; whole lines only, as many as fit.
  void PrintAll(char* buffer, std::size_t size);
  void PrintStatus(char* buffer, std::size_t size);
  // The same lines as one text.
  std::string PrintAll();

  // Writes the threads file when the registry changed since the last
  // write; true when written.  A failure keeps the change pending (the
  // next call tries again) and is logged once until a write succeeds.
  bool Export();
  // Appends the nodes of a threads file.  False when the file cannot be
  // opened, or is damaged (logged; nothing of it is kept).
  bool Import(const std::string& path);
  // The file text of the registry as it stands.
  std::string FileText();

  // Pushes a state with the code (client_name = licence, name = job) unless
  // one with that code already runs for the same licence and job; false
  // when refused.
  bool StartAction(std::string_view licence, std::string_view job, std::int32_t code);
  bool StartSaveWarehouse(std::string_view licence, std::string_view job) {
    return StartAction(licence, job, THREAD_SAVE_WAREHOUSE);
  }
  bool StartEraseBox(std::string_view licence, std::string_view job) {
    return StartAction(licence, job, THREAD_ERASE_BOX);
  }
  // Safe point of long loops; 0 (go on).
  int CheckPause() { return 0; }

  // Bytes still to do ("--stats-todo"), see BytesToDo.
  std::int64_t GetBytesToDo();
  std::size_t NodeCount();

 private:
  class Lock;
  ThreadNode* FindNodeLocked(bool create);
  // Applies change to the calling thread's newest state with a bit of mask.
  template <typename Change>
  void ChangeNewest(std::int32_t mask, Change change);
  void MarkModified();

  std::string path_;
  ThreadNodeList nodes_;
  std::atomic<bool> modified_{false};
  bool export_failing_ = false;  // under mutex_threads
};

// The registry of builds without the reporting option: records nothing.
class SilentThreadManager {
 public:
  explicit SilentThreadManager(std::string threads_path = {});
  ~SilentThreadManager();
  SilentThreadManager(const SilentThreadManager&) = delete;
  SilentThreadManager& operator=(const SilentThreadManager&) = delete;

  SilentThreadManager* PushState(std::int32_t) { return this; }
  void PopState(std::int32_t) {}
  void RemoveCurrentThread() {}
  void AddCurrentThread() {}
  ThreadNode* FindNode() { return nullptr; }
  void SetSizeDone(std::int64_t) {}
  void SetSizeTotal(std::int64_t) {}
  void SetFileCountDone(std::uint32_t) {}
  void SetFileCountTotal(std::uint32_t) {}
  void SetFileSizeDone(std::int64_t) {}
  void SetFileSizeTotal(std::int64_t) {}
  void SetFileName(std::string_view) {}
  void SetName(std::string_view) {}
  void SetClient(std::string_view, std::string_view) {}
  void TouchState(std::int32_t) {}
  std::int32_t GetClientStatus(std::string_view) { return 0; }
  std::optional<std::string> GetClientSummary(std::string_view) { return std::nullopt; }
  bool MarkClientActivity(std::string_view, std::int32_t) { return false; }
  void PrintAll(char*, std::size_t) {}
  void PrintStatus(char*, std::size_t) {}
  std::string PrintAll() { return {}; }
  bool Export() { return false; }
  bool Import(const std::string&) { return false; }
  std::string FileText() { return {}; }
  // Nothing is recorded, so nothing is ever refused.
  bool StartAction(std::string_view, std::string_view, std::int32_t) { return true; }
  bool StartSaveWarehouse(std::string_view, std::string_view) { return true; }
  bool StartEraseBox(std::string_view, std::string_view) { return true; }
  int CheckPause() { return 0; }
  std::int64_t GetBytesToDo() { return 0; }
  std::size_t NodeCount() { return 0; }
};

#if defined(NURAK_REPORTING) && NURAK_REPORTING
constexpr bool kThreadRegistryReporting = true;
using ThreadManagerForm = ReportingThreadManager;
#else
constexpr bool kThreadRegistryReporting = false;
using ThreadManagerForm = SilentThreadManager;
#endif

class ThreadManager final : public ThreadManagerForm {
 public:
  using ThreadManagerForm::ThreadManagerForm;
};

// The process-wide registry: made by the start-up routine right after the
// mutex table and deleted at exit; null before and after.
extern ThreadManager* g_thread_manager;

// Plain functions for the start-up and scheduler hooks.  Each does nothing
// while g_thread_manager is null.
void CreateThreadManager();   // g_thread_manager = new ThreadManager
void DeleteThreadManager();   // delete it and null the pointer
void ExportThreads();         // g_thread_manager->Export()
void PushThreadState(int code);
void PopThreadState(int code);
// A session thread: begin pushes THREAD_CONNECTED with the peer's address
// and name (a null text is taken as empty); end removes the thread's node.
void BeginSessionThread(const char* address, const char* name);
void EndSessionThread();
// A file being sent or received: its name with its total size, then the
// bytes done; the pause point of long loops.
void SetThreadFile(const char* name, std::int64_t total);
void SetThreadFileDone(std::int64_t done);
void ThreadPausePoint();

// The text that "--stats" prints: every status line of the threads file at
// path (empty: the registry's own file of Resources).  Empty when the file
// cannot be read or is damaged, and in builds without the reporting option.
std::string StatsText(const std::string& path = {});
// The text that "--stats-todo" prints (no newline): "%lli %lli %lli";
// "0 0 0" without a readable file or the reporting option.
std::string StatsTodoText(const std::string& path = {});

}  // namespace nurak
