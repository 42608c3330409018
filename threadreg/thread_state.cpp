/*
 * Turns thread activities into text: full status lines with age and speed, short summary lines,
 * and the tagged text of the threads file with its escaping. A ThreadNode keeps its states from
 * oldest to newest and searches them from the back, so an inner activity is found before the one
 * it runs in; its ExportText wraps that of its states. A status is a set of bits, and where
 * several are set, StatusLine and ShortLine each choose by their own order of tests. Apart from
 * the two atomic counters nothing here locks, so the caller must keep states from changing while
 * they are read.
 */
#include "threadreg/thread_state.h"

#include <algorithm>
#include <cinttypes>
#include <climits>

#include "foundation/text.h"
#include "foundation/threads.h"

namespace nurak {

// Raised by the constructors and lowered by the destructors; atomic because objects of different
// registries may come and go at the same time.
std::atomic<unsigned> thread_state_count{0};
std::atomic<unsigned> thread_node_count{0};

namespace {

// Room for head and tail together, so a shortened text is at most 1496 + 3 = 1499 characters with
// its dots.
constexpr std::size_t kShortenedHead = 1496;
constexpr std::size_t kKeptTailMax = 100;  // a tail is kept when shorter than this

// Seconds from t to now; a state from the future (clock set back, or an
// imported file) is 0 seconds old.
std::int64_t AgeOf(std::time_t t, std::time_t now) {
  // The difference overflows upwards only for a very negative t, which counts as endlessly old,
  // and downwards only for a large positive t, which lies in the future and counts as 0.
  std::int64_t age;
  // A time read from a damaged file may be anything: saturate.
  if (__builtin_sub_overflow(static_cast<std::int64_t>(now), static_cast<std::int64_t>(t), &age))
    return t < 0 ? INT64_MAX : 0;
  return age > 0 ? age : 0;
}

std::string AgeText(std::time_t t, std::time_t now) {
  std::int64_t age = AgeOf(t, now);
  // Days, hours, minutes and seconds: 90061 seconds give 01:01:01:01. The days are not wrapped and
  // simply grow past two digits.
  return StringPrintf("%02lld:%02lld:%02lld:%02lld", static_cast<long long>(age / 86400),
                      static_cast<long long>(age / 3600 % 24), static_cast<long long>(age / 60 % 60),
                      static_cast<long long>(age % 60));
}

// KiB per second since the state began; 0 before one second has passed.
std::string SpeedText(std::int64_t done, std::time_t t, std::time_t now) {
  std::int64_t seconds = AgeOf(t, now);
  // The test for more than 0 seconds also keeps the division from dividing by zero. 1024 bytes in
  // 5 seconds give 0.20.
  double speed = seconds > 0 ? static_cast<double>(done) / static_cast<double>(seconds) / 1024.0 : 0.0;
  return StringPrintf("%2.2f K/s", speed);
}

// Byte counts as size texts; a negative count (only from a damaged file)
// shows as 0.
std::string Size(std::int64_t bytes) { return FormatSize(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0); }

// A text that was never set prints as the C library prints a null text.
const char* Text(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

// One row of the table that StatusLine walks: the bit to look for, the shape of the line and its
// words.
struct LineForm {
  std::int32_t bit;
  enum Kind { kPlain, kConnected, kJob, kFile, kDelete, kGarbage } kind;
  // Printed for plain, job and file rows. The connected, delete and garbage lines are spelled out
  // in StatusLine, so their wording is changed there.
  const char* words;  // the activity's words after "%s: "
};

// First matching row wins, in this order.
constexpr LineForm kLineForms[] = {
    {THREAD_MAIN, LineForm::kPlain, "Main"},
    {THREAD_LISTEN, LineForm::kPlain, "Waiting for Connection"},
    {THREAD_BROADCAST, LineForm::kPlain, "Listening to Broadcasts"},
    {THREAD_CONNECTED, LineForm::kConnected, "Connected to"},
    {THREAD_SCHEDULER_CLIENT, LineForm::kPlain, "Scheduler Client"},
    {THREAD_SCHEDULER_BOX, LineForm::kPlain, "Scheduler Mursk"},
    {THREAD_SCHEDULER_WAREHOUSE, LineForm::kPlain, "Scheduler Warehouse"},
    {THREAD_CONSOLE, LineForm::kPlain, "Command Interpreter"},
    {THREAD_MESSAGE_QUEUE, LineForm::kPlain, "Windows Message Queue"},
    {THREAD_CHECK_FILES, LineForm::kPlain, "Check For Files To Save"},
    {THREAD_SAVE_BOX, LineForm::kJob, "Save Files To Mursk"},
    {THREAD_RESTORE_BOX, LineForm::kJob, "Restore Files From Mursk"},
    {THREAD_ERASE_BOX, LineForm::kJob, "Erase Files From Mursk"},
    {THREAD_SAVE_WAREHOUSE, LineForm::kJob, "Save Files To Warehouse"},
    {THREAD_RESTORE_WAREHOUSE, LineForm::kJob, "Restore Files From Warehouse"},
    {THREAD_ERASE_WAREHOUSE, LineForm::kJob, "Erase Files From Warehouse"},
    {THREAD_TREAT_FILES, LineForm::kJob, "Treat files"},
    {THREAD_SEND_FILE, LineForm::kFile, "Send"},
    {THREAD_RECEIVE_FILE, LineForm::kFile, "Receive"},
    {THREAD_TREAT_FILE, LineForm::kFile, "Treat File"},
    {THREAD_DELETE_CLIENT, LineForm::kDelete, "Delete Client"},
    {THREAD_PAUSING, LineForm::kPlain, "THREAD IS PAUSING"},
    {THREAD_PAUSED, LineForm::kPlain, "THREAD IS PAUSED"},
    {THREAD_STOPPING, LineForm::kPlain, "THREAD IS STOPPING"},
    {THREAD_GARBAGE_COLLECT, LineForm::kGarbage, "Garbage collect"},
};

}  // namespace

// Cuts a text over the limit but keeps a short ending that starts at the last '|'. With a
// 20-character ending the result is 1476 characters of head, three dots and the ending, 1499 in
// all. Without such an ending the head takes all 1496.
std::string ShortenStateText(std::string_view text) {
  if (text.size() <= kStateTextMax) return std::string(text);
  std::string_view tail;
  std::size_t bar = text.rfind('|');
  // The tail includes the bar itself. A longer ending is given up entirely rather than cut.
  if (bar != std::string_view::npos && text.size() - bar < kKeptTailMax) tail = text.substr(bar);
  // The tail is shorter than 100, so this subtraction cannot wrap around.
  std::string out(text.substr(0, kShortenedHead - tail.size()));
  out += "...";
  out += tail;
  return out;
}

// Delegates to the constructor below, so the state is counted once.
ThreadState::ThreadState(std::int32_t status) : ThreadState(status, GetWallTime()) {}

ThreadState::ThreadState(std::int32_t s, std::time_t t) : status(s), time(t) { ++thread_state_count; }

// Written out so that copies are counted too; a destructor that lowers the counter needs this. A
// new field must be added to this list, or copies will silently lose it.
ThreadState::ThreadState(const ThreadState& other)
    : status(other.status),
      client_ip(other.client_ip),
      client_name(other.client_name),
      name(other.name),
      filename(other.filename),
      filecount_done(other.filecount_done),
      filecount_total(other.filecount_total),
      filesize_done(other.filesize_done),
      filesize_total(other.filesize_total),
      size_done(other.size_done),
      size_total(other.size_total),
      time(other.time) {
  ++thread_state_count;
}

ThreadState::~ThreadState() { --thread_state_count; }

std::string ThreadState::StatusLine(std::time_t now) const {
  const std::string age = AgeText(time, now);
  for (const LineForm& form : kLineForms) {
    // One shared bit is enough. A status with both the save and the pausing bit prints the save
    // line, because that row comes first.
    if ((status & form.bit) == 0) continue;
    switch (form.kind) {
      case LineForm::kPlain:
        return StringPrintf("%s: %s\n", age.c_str(), form.words);
      case LineForm::kConnected:
        return StringPrintf("%s: Connected to %s @ %s\n", age.c_str(), Text(client_name), Text(client_ip));
      case LineForm::kJob:
        return StringPrintf("%s: %s for %s (%u / %u) (%s / %s) @ %s\n", age.c_str(), form.words, Text(name),
                            filecount_done, filecount_total, Size(size_done).c_str(), Size(size_total).c_str(),
                            SpeedText(size_done, time, now).c_str());
      case LineForm::kFile:
        return StringPrintf("%s: %s (%s) (%s / %s) @ %s\n", age.c_str(), form.words, Text(filename),
                            Size(filesize_done).c_str(), Size(filesize_total).c_str(),
                            SpeedText(filesize_done, time, now).c_str());
      case LineForm::kDelete:
        return StringPrintf("%s: Delete Client %s\n", age.c_str(), Text(name));
      case LineForm::kGarbage:
        // The name "SCAN" marks the scanning phase and is tested first, so a file name set at the
        // same time does not matter.
        if (name && *name == "SCAN")
          return StringPrintf("%s: Garbage collect scan hash table for %s (%u / %u) (%s / %s)\n", age.c_str(),
                              Text(name), filecount_done, filecount_total, Size(size_done).c_str(),
                              Size(size_total).c_str());
        // For a garbage collection the file fields have other meanings: filename is the container,
        // filesize_done its size figure, and filesize_total is printed as free size.
        if (filename)
          return StringPrintf("%s: Garbage collect (%u / %u) (%s / %s) : Clean container (%s) (%s) (free size:%s)\n",
                              age.c_str(), filecount_done, filecount_total, Size(size_done).c_str(),
                              Size(size_total).c_str(), filename->c_str(), Size(filesize_done).c_str(),
                              Size(filesize_total).c_str());
        return StringPrintf("%s: Garbage collect (%u / %u) (%s / %s)\n", age.c_str(), filecount_done,
                            filecount_total, Size(size_done).c_str(), Size(size_total).c_str());
    }
  }
  // Reached for status 0 and also for a status whose bits match no row.
  return StringPrintf("%s: idle\n", age.c_str());
}

// Gives no line for activities without a short form, such as a warehouse save or main; "idle" is
// only for a status of exactly 0. The caller has to handle the empty result.
std::optional<std::string> ThreadState::ShortLine(std::string_view prefix_view) const {
  // Copied because a string_view need not end in a terminator, which "%s" requires. The pointer p
  // is valid as long as this copy lives.
  const std::string prefix(prefix_view);
  const char* p = prefix.c_str();
  if (status == 0) return StringPrintf("%sidle\n", p);
  if (status & THREAD_CONNECTED) return StringPrintf("%sConnected to %s @ %s\n", p, Text(client_name), Text(client_ip));
  if (status & THREAD_SAVE_BOX) return StringPrintf("%sSave Files To Mursk for %s\n", p, Text(name));
  if (status & THREAD_RESTORE_BOX) return StringPrintf("%sRestore Files From Mursk for %s\n", p, Text(name));
  // Both kinds of erasing share one wording here, while StatusLine tells them apart.
  if (status & (THREAD_ERASE_BOX | THREAD_ERASE_WAREHOUSE))
    return StringPrintf("%sErase Files From Mursk for %s\n", p, Text(name));
  if (status & THREAD_SEND_FILE)
    return StringPrintf("%sSend (%s) (%s / %s)\n", p, Text(filename), Size(filesize_done).c_str(),
                        Size(filesize_total).c_str());
  if (status & THREAD_RECEIVE_FILE)
    return StringPrintf("%sReceive (%s) (%s / %s)\n", p, Text(filename), Size(filesize_done).c_str(),
                        Size(filesize_total).c_str());
  if (status & THREAD_TREAT_FILE)
    return StringPrintf("%sTreat File (%s) (%s / %s)\n", p, Text(filename), Size(filesize_done).c_str(),
                        Size(filesize_total).c_str());
  if (status & THREAD_GARBAGE_COLLECT) return StringPrintf("%sGarbage Collect\n", p);
  return std::nullopt;
}

std::string ThreadState::ExportText() const {
  std::string out = "  <state>\n";
  // At least six hexadecimal digits, more when higher bits are set.
  out += StringPrintf("   <status>%06x</status>\n", static_cast<unsigned>(status));
  // A negative time is written as its 64-bit two's complement, so it takes 16 digits instead of
  // 12.
  out += StringPrintf("   <time>%012llx</time>\n", static_cast<unsigned long long>(time));
  // An unset text writes no element, while a text set to empty writes an empty one, so the file
  // keeps the two apart.
  auto text = [&out](const char* tag, const std::optional<std::string>& value) {
    if (value) out += StringPrintf("   <%s>%s</%s>\n", tag, EscapeStateText(*value).c_str(), tag);
  };
  text("client_ip", client_ip);
  text("client_name", client_name);
  text("name", name);
  text("filename", filename);
  // A pair is left out only when both numbers are 0; 0/10 is still written.
  if (filecount_done != 0 || filecount_total != 0)
    out += StringPrintf("   <filecount>%u/%u</filecount>\n", filecount_done, filecount_total);
  if (filesize_done != 0 || filesize_total != 0)
    out += StringPrintf("   <filesize>%lli/%lli</filesize>\n", static_cast<long long>(filesize_done),
                        static_cast<long long>(filesize_total));
  if (size_done != 0 || size_total != 0)
    out += StringPrintf("   <size>%lli/%lli</size>\n", static_cast<long long>(size_done),
                        static_cast<long long>(size_total));
  out += "  </state>\n";
  return out;
}

ThreadNode::ThreadNode(unsigned long node_id) : id(node_id) { ++thread_node_count; }

ThreadNode::~ThreadNode() { --thread_node_count; }

// Any bit in common is enough, and newer states without one are skipped. That is how a counter set
// during a file transfer reaches the save state below it. The node keeps ownership of the state
// returned; null means none matched.
ThreadState* ThreadNode::NewestWithBits(std::int32_t mask) {
  for (auto it = states.rbegin(); it != states.rend(); ++it)
    if ((*it)->status & mask) return it->get();
  return nullptr;
}

// Compares the whole status, so a code that combines two bits does not match a state holding just
// one of them.
ThreadState* ThreadNode::NewestEqual(std::int32_t code) {
  for (auto it = states.rbegin(); it != states.rend(); ++it)
    if ((*it)->status == code) return it->get();
  return nullptr;
}

// A state whose name was never set does not match, not even when wanted is empty.
bool ThreadNode::HoldsName(std::string_view wanted) const {
  return std::any_of(states.begin(), states.end(),
                     [wanted](const std::unique_ptr<ThreadState>& s) { return s->name && *s->name == wanted; });
}

std::string ThreadNode::ExportText() const {
  std::string out = " <thread>\n";
  out += StringPrintf("  <id>%06lx</id>\n", id);
  for (const auto& state : states) out += state->ExportText();
  out += " </thread>\n";
  return out;
}

// Line breaks are escaped along with the markup, so each element stays on one line of the file.
// Escaping '&' as well makes it reversible: a literal "&lt;" becomes "&amp;lt;" and comes back
// unchanged.
std::string EscapeStateText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      default: out += c;
    }
  }
  return out;
}

// Works in one pass from left to right and never looks again at what it has put out, so "&amp;lt;"
// yields "&lt;" and not "<".
std::string UnescapeStateText(std::string_view text) {
  static const struct {
    std::string_view entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#13;", '\r'}, {"&#10;", '\n'}};
  std::string out;
  out.reserve(text.size());
  // The loop header does not advance i: a replaced entity moves it by its whole length, any other
  // character by one.
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        // Near the end substr returns what is left, so an entity cut short just fails to match.
        if (text.substr(i, e.entity.size()) == e.entity) {
          out += e.c;
          i += e.entity.size();
          replaced = true;
          break;
        }
      }
    }
    // An '&' that starts none of the five entities is copied as it stands, not treated as an
    // error.
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace nurak
