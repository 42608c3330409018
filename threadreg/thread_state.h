// One activity of one thread (ThreadState), one thread's stack of
// activities (ThreadNode), and their text forms: the status line that
// "--stats" prints, the short form of the per-client summary, and the
// elements of the threads file (docs/threads_file.md).
//
// Plain records: no lock of their own.  The registry that holds them
// (thread_manager.h) serialises every access.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nurak {

// Activity codes (bits of ThreadState::status).
enum ThreadActivity : std::int32_t {
  THREAD_MAIN = 0x1,
  THREAD_LISTEN = 0x2,
  THREAD_CONNECTED = 0x4,
  THREAD_BROADCAST = 0x8,
  THREAD_SEND_FILE = 0x10,
  THREAD_RECEIVE_FILE = 0x20,
  THREAD_TREAT_FILE = 0x40,
  THREAD_TREAT_FILES = 0x80,
  THREAD_CHECK_FILES = 0x100,
  THREAD_SAVE_BOX = 0x200,
  THREAD_SAVE_WAREHOUSE = 0x400,
  THREAD_RESTORE_BOX = 0x800,
  THREAD_RESTORE_WAREHOUSE = 0x1000,
  THREAD_ERASE_BOX = 0x2000,
  THREAD_ERASE_WAREHOUSE = 0x4000,
  THREAD_SCHEDULER_CLIENT = 0x8000,
  THREAD_SCHEDULER_BOX = 0x10000,
  THREAD_SCHEDULER_WAREHOUSE = 0x20000,
  THREAD_CONSOLE = 0x40000,
  THREAD_MESSAGE_QUEUE = 0x80000,
  THREAD_DELETE_CLIENT = 0x400000,
  THREAD_GARBAGE_COLLECT = 0x800000,
  THREAD_PAUSING = 0x1000000,
  THREAD_PAUSED = 0x2000000,
  THREAD_STOPPING = 0x4000000,
};

// Which states each setter of the registry may change: the newest state of
// the calling thread whose status has a bit of the mask.
constexpr std::int32_t kThreadCountersMask = 0x907e80;  // size, filecount
constexpr std::int32_t kThreadFileMask = 0x800070;      // filesize, filename
constexpr std::int32_t kThreadNameMask = 0xd07e80;      // name
constexpr std::int32_t kThreadClientMask = 0x4;         // client_ip, client_name

// Longest text a state holds; longer texts are shortened (ShortenStateText).
constexpr std::size_t kStateTextMax = 1500;

// Live objects, for the "objects" report.
extern std::atomic<unsigned> thread_state_count;
extern std::atomic<unsigned> thread_node_count;

// A text of more than 1500 characters becomes its first 1496 characters
// and "..."; when it holds a '|' whose tail (from the last '|') is shorter
// than 100 characters, that tail follows the "..." and the head is cut
// shorter to make room (the end of a path names the file).
std::string ShortenStateText(std::string_view text);

class ThreadState {
 public:
  // A state with the given status, no texts, zero counters and the current
  // wall time (GetWallTime).
  explicit ThreadState(std::int32_t status = 0);
  ThreadState(std::int32_t status, std::time_t time);
  ThreadState(const ThreadState& other);
  ThreadState& operator=(const ThreadState&) = default;
  ~ThreadState();

  // Each stores a copy, shortened by ShortenStateText.
  void SetClientIp(std::string_view text) { client_ip = ShortenStateText(text); }
  void SetClientName(std::string_view text) { client_name = ShortenStateText(text); }
  void SetName(std::string_view text) { name = ShortenStateText(text); }
  void SetFileName(std::string_view text) { filename = ShortenStateText(text); }

  // The status line of "--stats" at wall time now, "\n" included.
  std::string StatusLine(std::time_t now) const;
  // The short form of the per-client summary after prefix, "\n" included;
  // none for an activity that has no short form (main, listener, ...).
  std::optional<std::string> ShortLine(std::string_view prefix) const;
  // The "<state>" element of the threads file, lines indented two blanks.
  std::string ExportText() const;

  std::int32_t status = 0;
  std::optional<std::string> client_ip;
  std::optional<std::string> client_name;
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::uint32_t filecount_done = 0, filecount_total = 0;
  std::int64_t filesize_done = 0, filesize_total = 0;
  std::int64_t size_done = 0, size_total = 0;
  std::time_t time = 0;
};

class ThreadNode {
 public:
  explicit ThreadNode(unsigned long id);
  ~ThreadNode();
  ThreadNode(const ThreadNode&) = delete;
  ThreadNode& operator=(const ThreadNode&) = delete;

  // Newest state whose status has a bit of mask / equals code; null if none.
  ThreadState* NewestWithBits(std::int32_t mask);
  ThreadState* NewestEqual(std::int32_t code);
  // True when one of the states has this name.
  bool HoldsName(std::string_view name) const;
  // The "<thread>" element of the threads file, its states oldest first.
  std::string ExportText() const;

  unsigned long id;
  std::vector<std::unique_ptr<ThreadState>> states;  // newest last
};

// Texts in the threads file: '&', '<', '>', CR and LF are written as
// "&amp;", "&lt;", "&gt;", "&#13;" and "&#10;" so that a value never ends
// its line or element early; UnescapeStateText undoes exactly these and
// keeps any other '&' as it stands.
std::string EscapeStateText(std::string_view text);
std::string UnescapeStateText(std::string_view text);

}  // namespace nurak
