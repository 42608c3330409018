/*
 * Keeps, under one lock, a list of nodes keyed by thread id, each with a stack of states whose
 * newest entry is last, and turns that list into status text and a saved file. A change takes
 * Lock, finds the node, alters it and calls MarkModified while still holding Lock. Export later
 * writes the list only if that flag is set, and clears it after a good write. Methods that take a
 * client name search the whole list instead of the caller's own node. Lock comes before the
 * modified-flag mutex.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"
#include "foundation/threads.h"
#include "threadreg/thread_manager.h"

namespace nurak {

// Constructors and destructors change this without taking a lock, so it has to be atomic.
std::atomic<unsigned> thread_manager_count{0};

// mutex_threads for the whole of one call.  Without the mutex table (tests,
// or a call before start-up made it) a private mutex keeps the registry
// consistent all the same.
class ReportingThreadManager::Lock {
 public:
  // Remembers which mutex was chosen, so the destructor releases that one even if g_mutexes has
  // changed in between.
  Lock() {
    if (g_mutexes != nullptr) {
      table_ = &g_mutexes->mutex_threads;
      // When MutexLock fails, locked_ stays false and the destructor skips the unlock.
      locked_ = MutexLock(table_) == 0;
    } else {
      Fallback().lock();
    }
  }
  ~Lock() {
    if (table_ == nullptr)
      Fallback().unlock();
    else if (locked_)
      MutexUnlock(table_);
  }
  // A copy would release the same mutex a second time.
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  // One mutex shared by all managers in the process. A std::mutex must not be locked again by its
  // holder, so code under Lock calls only helpers that do not take it.
  static std::mutex& Fallback() {
    static std::mutex m;
    return m;
  }
  pthread_mutex_t* table_ = nullptr;
  bool locked_ = false;
};

namespace {

// Appends whole lines of text to the NUL-terminated buffer while they fit.
// A buffer with no terminator inside its size is taken as full.
void AppendLines(char* buffer, std::size_t size, const std::string& text) {
  if (buffer == nullptr || size == 0) return;
  std::size_t used = strnlen(buffer, size);
  if (used == size) return;
  std::size_t take = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    // The >= keeps a byte for the terminator. With size 10, 3 bytes used and text "ab\ncdef\n",
    // the first line ends at 3 (3+3 < 10) and is taken; the second ends at 8 (3+8 >= 10) and is
    // dropped, so the NUL lands at index 6.
    if (used + end >= size) break;
    take = end;
    pos = end;
  }
  std::memcpy(buffer + used, text.data(), take);
  buffer[used + take] = '\0';
}

}  // namespace

ReportingThreadManager::ReportingThreadManager(std::string threads_path) : path_(std::move(threads_path)) {
  ++thread_manager_count;
}

ReportingThreadManager::~ReportingThreadManager() { --thread_manager_count; }

// Takes only the flag's mutex, never Lock, so it can be called with Lock held.
void ReportingThreadManager::MarkModified() {
  TableLock lock(&MutexTable::mutex_thread_modified);
  modified_.store(true);
}

// The caller must hold Lock. A new node is not reported as a change here; that is left to the
// caller.
ThreadNode* ReportingThreadManager::FindNodeLocked(bool create) {
  const unsigned long id = GetThreadId();
  for (auto& node : nodes_)
    if (node->id == id) return node.get();
  if (!create) return nullptr;
  nodes_.push_back(std::make_unique<ThreadNode>(id));
  return nodes_.back().get();
}

ReportingThreadManager* ReportingThreadManager::PushState(std::int32_t code) {
  Lock lock;
  FindNodeLocked(true)->states.push_back(std::make_unique<ThreadState>(code));
  MarkModified();
  return this;
}

// Searches from the newest state back and removes one exact match. With codes 1, 2, 1, popping 1
// leaves 1, 2. An unknown thread or code changes nothing and does not set the flag.
void ReportingThreadManager::PopState(std::int32_t code) {
  Lock lock;
  ThreadNode* node = FindNodeLocked(false);
  if (node == nullptr) return;
  for (auto it = node->states.end(); it != node->states.begin();) {
    --it;
    if ((*it)->status == code) {
      node->states.erase(it);
      MarkModified();
      return;
    }
  }
}

// Drops the node with all its states, whatever was still pushed.
void ReportingThreadManager::RemoveCurrentThread() {
  Lock lock;
  const unsigned long id = GetThreadId();
  auto it = std::find_if(nodes_.begin(), nodes_.end(), [id](const auto& n) { return n->id == id; });
  if (it == nodes_.end()) return;
  nodes_.erase(it);
  MarkModified();
}

void ReportingThreadManager::AddCurrentThread() {
  Lock lock;
  if (FindNodeLocked(false) != nullptr) return;
  FindNodeLocked(true);
  MarkModified();
}

ThreadNode* ReportingThreadManager::FindNode() {
  Lock lock;
  // FindNodeLocked does not say whether it created a node, so a grown list is the sign that there
  // is something to export.
  std::size_t before = nodes_.size();
  ThreadNode* node = FindNodeLocked(true);
  if (nodes_.size() != before) MarkModified();
  return node;
}

// Works on the calling thread's node only, and does nothing if it has no node or no state matching
// the mask. The change runs under Lock, so it must not call a method that takes Lock.
template <typename Change>
void ReportingThreadManager::ChangeNewest(std::int32_t mask, Change change) {
  Lock lock;
  ThreadNode* node = FindNodeLocked(false);
  ThreadState* s = node != nullptr ? node->NewestWithBits(mask) : nullptr;
  if (s == nullptr) return;
  change(s);
  MarkModified();
}

void ReportingThreadManager::SetSizeDone(std::int64_t v) {
  ChangeNewest(kThreadCountersMask, [v](ThreadState* s) { s->size_done = v; });
}
void ReportingThreadManager::SetSizeTotal(std::int64_t v) {
  ChangeNewest(kThreadCountersMask, [v](ThreadState* s) { s->size_total = v; });
}
void ReportingThreadManager::SetFileCountDone(std::uint32_t v) {
  ChangeNewest(kThreadCountersMask, [v](ThreadState* s) { s->filecount_done = v; });
}
void ReportingThreadManager::SetFileCountTotal(std::uint32_t v) {
  ChangeNewest(kThreadCountersMask, [v](ThreadState* s) { s->filecount_total = v; });
}
void ReportingThreadManager::SetFileSizeDone(std::int64_t v) {
  ChangeNewest(kThreadFileMask, [v](ThreadState* s) { s->filesize_done = v; });
}
void ReportingThreadManager::SetFileSizeTotal(std::int64_t v) {
  ChangeNewest(kThreadFileMask, [v](ThreadState* s) { s->filesize_total = v; });
}
void ReportingThreadManager::SetFileName(std::string_view name) {
  ChangeNewest(kThreadFileMask, [name](ThreadState* s) { s->SetFileName(name); });
}
void ReportingThreadManager::SetName(std::string_view name) {
  ChangeNewest(kThreadNameMask, [name](ThreadState* s) { s->SetName(name); });
}
void ReportingThreadManager::SetClient(std::string_view ip, std::string_view name) {
  ChangeNewest(kThreadClientMask, [ip, name](ThreadState* s) {
    s->SetClientIp(ip);
    s->SetClientName(name);
  });
}

void ReportingThreadManager::TouchState(std::int32_t code) {
  Lock lock;
  ThreadNode* node = FindNodeLocked(false);
  ThreadState* s = node ? node->NewestEqual(code) : nullptr;
  if (s == nullptr) return;
  s->time = GetWallTime();
  MarkModified();
}

// Combines the status bits of all states in each node holding the name, not only the states that
// carry it. No matching node gives 0.
std::int32_t ReportingThreadManager::GetClientStatus(std::string_view name) {
  Lock lock;
  std::int32_t bits = 0;
  for (const auto& node : nodes_) {
    if (!node->HoldsName(name)) continue;
    for (const auto& s : node->states) bits |= s->status;
  }
  return bits;
}

// The first matching node that yields any line wins. The indent is the state's position in the
// stack, counting states without a line: lines from positions 0 and 2 get zero and two spaces.
std::optional<std::string> ReportingThreadManager::GetClientSummary(std::string_view name) {
  Lock lock;
  for (const auto& node : nodes_) {
    if (!node->HoldsName(name)) continue;
    std::string summary;
    bool any = false;
    for (std::size_t level = 0; level < node->states.size(); ++level) {
      if (auto line = node->states[level]->ShortLine(std::string(level, ' '))) {
        summary += *line;
        any = true;
      }
    }
    if (any) return summary;
  }
  return std::nullopt;
}

// Code 0 removes the name's marks; another code adds a mark to each matching node unless that
// exact one is there. The result tells whether the name was found, so repeating a mark still
// returns true.
bool ReportingThreadManager::MarkClientActivity(std::string_view name, std::int32_t code) {
  constexpr std::int32_t kMarks = THREAD_PAUSING | THREAD_PAUSED | THREAD_STOPPING;
  Lock lock;
  bool found = false, changed = false;
  for (auto& node : nodes_) {
    if (!node->HoldsName(name)) continue;
    found = true;
    auto& states = node->states;
    auto is_mark = [&](const std::unique_ptr<ThreadState>& s) {
      return (s->status & kMarks) != 0 && s->name && *s->name == name;
    };
    if (code == 0) {
      auto end = std::remove_if(states.begin(), states.end(), is_mark);
      // Must be read before the erase, which invalidates these iterators.
      changed |= end != states.end();
      states.erase(end, states.end());
    } else if (!std::any_of(states.begin(), states.end(),
                            [&](const auto& s) { return is_mark(s) && s->status == code; })) {
      auto mark = std::make_unique<ThreadState>(code);
      mark->SetName(name);
      states.push_back(std::move(mark));
      changed = true;
    }
  }
  if (changed) MarkModified();
  return found;
}

std::string ReportingThreadManager::PrintAll() {
  Lock lock;
  // Taken once, so all lines are measured against the same moment.
  const std::time_t now = GetWallTime();
  std::string out;
  for (const auto& node : nodes_)
    for (const auto& s : node->states) out += s->StatusLine(now);
  return out;
}

// PrintAll takes and releases Lock itself, so none is taken here.
void ReportingThreadManager::PrintAll(char* buffer, std::size_t size) { AppendLines(buffer, size, PrintAll()); }

void ReportingThreadManager::PrintStatus(char* buffer, std::size_t size) { AppendLines(buffer, size, PrintAll()); }

std::string ReportingThreadManager::FileText() {
  Lock lock;
  return FormatThreadsFile(nodes_);
}

// False covers three cases: nothing changed, no path known, or the write failed.
bool ReportingThreadManager::Export() {
  {
    // This mutex is released before Lock is taken; holding it would reverse the order used by the
    // changing methods and could deadlock.
    TableLock flag(&MutexTable::mutex_thread_modified);
    if (!modified_.load()) return false;
  }
  Lock lock;
  std::string path = !path_.empty() ? path_ : g_resources != nullptr ? g_resources->threads : std::string();
  if (path.empty()) return false;
  // Through path + ".tmp" (made afresh, never through a planted link) and a
  // rename: the reader never sees half a file, and a failed write never
  // replaces the last good one.
  if (!WriteFileAtomic(path, FormatThreadsFile(nodes_), 0600)) {
    // Retried on every scheduler turn with the change still pending:
    // logged once per run of failures.
    if (!export_failing_) LogError("ThreadManager::Export: Could not open %s.tmp for writing", path.c_str());
    export_failing_ = true;
    return false;
  }
  {
    // Lock is still held, so no change can slip in between the write and this clearing and be
    // lost.
    TableLock flag(&MutexTable::mutex_thread_modified);
    modified_.store(false);
  }
  export_failing_ = false;
  return true;
}

// The file is read before Lock is taken, so slow disk access does not hold up other threads. Its
// nodes are appended to the present ones, not merged by id.
bool ReportingThreadManager::Import(const std::string& path) {
  ThreadNodeList read;
  std::string error;
  switch (ReadThreadsFile(path, &read, &error)) {
    case ThreadsFileRead::kCannotOpen:
      return false;
    case ThreadsFileRead::kDamaged:
      LogError("ThreadManager::Import: %s is damaged, ignored (%s)", path.c_str(), error.c_str());
      return false;
    case ThreadsFileRead::kOk:
      break;
  }
  Lock lock;
  for (auto& node : read) nodes_.push_back(std::move(node));
  MarkModified();
  return true;
}

// The search and the insertion share one Lock, so two threads cannot both start the same action.
// False means some thread already lists this code, licence and job.
bool ReportingThreadManager::StartAction(std::string_view licence, std::string_view job, std::int32_t code) {
  Lock lock;
  for (const auto& node : nodes_)
    for (const auto& s : node->states)
      if (s->status == code && s->client_name && *s->client_name == licence && s->name && *s->name == job)
        return false;
  auto state = std::make_unique<ThreadState>(code);
  state->SetClientName(licence);
  state->SetName(job);
  FindNodeLocked(true)->states.push_back(std::move(state));
  MarkModified();
  return true;
}

std::int64_t ReportingThreadManager::GetBytesToDo() {
  Lock lock;
  return BytesToDo(nodes_);
}

std::size_t ReportingThreadManager::NodeCount() {
  Lock lock;
  return nodes_.size();
}

}  // namespace nurak
