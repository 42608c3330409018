/*
 * Writes a list of thread nodes as the text of the threads file, reads such a file back, and sums
 * up the bytes still to be sent. Reading goes from ReadThreadsFile, which loads the bytes under a
 * size limit, to ParseThreadsFile, which walks the lines as a small state machine, with
 * SplitElement taking each line apart and ReadStateField filling the current state. Input is
 * checked strictly, and the caller's list changes only after the closing line has been reached.
 * BytesToDo works on any node list, and its sums saturate because counters read from a file may
 * hold extreme values.
 */
#include "threadreg/threads_file.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace nurak {

// Nodes keep their list order. An empty list gives just the opening and closing lines, which
// ParseThreadsFile accepts as a file without threads. The nodes have no lock, so the caller must
// keep them from changing during the call.
std::string FormatThreadsFile(const ThreadNodeList& nodes) {
  std::string out = "<thread_manager>\n";
  for (const auto& node : nodes) out += node->ExportText();
  out += "</thread_manager>\n";
  return out;
}

namespace {

// One line of the file: "<tag>" alone, or "<tag>value</tag>".
struct Element {
  // Both views point into the line that was split, so an Element must not outlive the text being
  // parsed.
  std::string_view tag;
  std::string_view value;
  // Tells "<name></name>", an empty value, from "<name>" alone; value means something only when
  // this is true.
  bool has_value = false;
};

// Takes "   <name>docs</name>" apart into the tag "name" and the value "docs". The value is still
// escaped. A closing line such as "</state>" comes out as the tag "/state" without a value.
bool SplitElement(std::string_view line, Element* e) {
  if (line.find('\0') != std::string_view::npos) return false;  // a text file holds no NUL
  std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line[start] != '<') return false;
  line.remove_prefix(start + 1);
  std::size_t close = line.find('>');
  if (close == std::string_view::npos || close == 0) return false;
  e->tag = line.substr(0, close);
  std::string_view rest = line.substr(close + 1);
  // A blank in the tag is refused, so elements with attributes are not accepted.
  if (e->tag.find_first_of("< ") != std::string_view::npos) return false;
  if (rest.empty()) {
    e->has_value = false;
    return true;
  }
  // The value runs to the closing tag that ends the line.
  const std::size_t end_size = e->tag.size() + 3;
  // The closing tag is the tag plus three characters, "</" and ">". For "docs</name>" that is 7 of
  // 11 characters, which leaves 4 for the value. The size check must come first, or the
  // subtraction below would wrap.
  if (rest.size() < end_size) return false;
  std::string_view end = rest.substr(rest.size() - end_size);
  if (end.substr(0, 2) != "</" || end.substr(2, e->tag.size()) != e->tag || end.back() != '>') return false;
  e->value = rest.substr(0, rest.size() - end_size);
  // The writer escapes angle brackets, so a bare one means a damaged line or two elements on one
  // line.
  if (e->value.find_first_of("<>") != std::string_view::npos) return false;
  e->has_value = true;
  return true;
}

// Each digit adds four bits, so max_digits must not exceed 16 or the high bits would be lost.
// Nothing is written to out on failure.
bool ParseHex(std::string_view text, std::size_t max_digits, std::uint64_t* out) {
  if (text.empty() || text.size() > max_digits) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    v = v << 4 | static_cast<std::uint64_t>(d);
  }
  *out = v;
  return true;
}

bool ParseInt64(std::string_view text, std::int64_t* out) {
  bool negative = !text.empty() && text[0] == '-';
  if (negative) text.remove_prefix(1);
  // Nineteen digits are at most 9999999999999999999, which still fits in 64 unsigned bits, so the
  // loop cannot wrap before the range check below.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // The limit applies to the digits without the sign, so the negation cannot overflow and the
  // smallest value accepted is -9223372036854775807.
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
  *out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

// Splits at the first slash; a second one ends up in the right half, where ParseInt64 refuses it.
// When only the right half is bad, done has already been written.
bool ParsePair(std::string_view text, std::int64_t* done, std::int64_t* total) {
  std::size_t slash = text.find('/');
  return slash != std::string_view::npos && ParseInt64(text.substr(0, slash), done) &&
         ParseInt64(text.substr(slash + 1), total);
}

bool ParseCountPair(std::string_view text, std::uint32_t* done, std::uint32_t* total) {
  std::int64_t d, t;
  // The numbers are checked as 64-bit values before they are narrowed, so 4294967296 is refused
  // instead of turning into 0.
  if (!ParsePair(text, &d, &t) || d < 0 || t < 0 || d > UINT32_MAX || t > UINT32_MAX) return false;
  *done = static_cast<std::uint32_t>(d);
  *total = static_cast<std::uint32_t>(t);
  return true;
}

// Reads one valued element of a state; false when its value is malformed.
// Elements this reader does not know are skipped.
bool ReadStateField(const Element& e, ThreadState* s) {
  std::uint64_t hex;
  if (e.tag == "status") {
    if (!ParseHex(e.value, 8, &hex)) return false;
    // Eight digits can set the top bit; going through the unsigned type keeps the bit pattern, and
    // the status becomes negative.
    s->status = static_cast<std::int32_t>(static_cast<std::uint32_t>(hex));
  } else if (e.tag == "time") {
    if (!ParseHex(e.value, 16, &hex)) return false;
    s->time = static_cast<std::time_t>(static_cast<std::int64_t>(hex));
  } else if (e.tag == "client_ip") {
    // Unescaping comes before the setter, so the length limit applies to the real text and not to
    // its longer escaped form.
    s->SetClientIp(UnescapeStateText(e.value));
  } else if (e.tag == "client_name") {
    s->SetClientName(UnescapeStateText(e.value));
  } else if (e.tag == "name") {
    s->SetName(UnescapeStateText(e.value));
  } else if (e.tag == "filename") {
    s->SetFileName(UnescapeStateText(e.value));
  } else if (e.tag == "filecount") {
    return ParseCountPair(e.value, &s->filecount_done, &s->filecount_total);
  } else if (e.tag == "filesize") {
    return ParsePair(e.value, &s->filesize_done, &s->filesize_total);
  } else if (e.tag == "size") {
    return ParsePair(e.value, &s->size_done, &s->size_total);
  }
  return true;
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // An addition overflows only when both operands have the same sign, so the sign of b gives the
  // direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::int64_t SaturatingSub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // A subtraction overflows only when the signs differ; taking away a negative b can only run off
  // the top.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

// Threads collect in a local list and are appended to nodes at the closing line, so a failure
// leaves nodes as it was. Anything after that line is not looked at.
bool ParseThreadsFile(std::string_view text, ThreadNodeList* nodes, std::string* error) {
  enum { kStart, kManager, kThread, kState } where = kStart;
  ThreadNodeList read;
  std::unique_ptr<ThreadNode> node;
  std::unique_ptr<ThreadState> state;
  std::size_t state_total = 0;
  unsigned line_number = 0;
  auto fail = [&](const char* why) {
    *error = StringPrintf("line %u: %s", line_number, why);
    return false;
  };
  while (!text.empty()) {
    ++line_number;
    std::size_t nl = text.find('\n');
    // Each line needs its LF, even the last, so a file cut off inside or right after the closing
    // tag counts as truncated.
    if (nl == std::string_view::npos) return fail("truncated (no end of line)");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    if (line.size() > kThreadsFileMaxLine) return fail("line too long");
    Element e;
    if (!SplitElement(line, &e)) return fail("not an element");
    switch (where) {
      case kStart:
        if (e.has_value || e.tag != "thread_manager") return fail("not a threads file");
        where = kManager;
        break;
      case kManager:
        if (e.has_value) return fail("value outside a thread");
        if (e.tag == "/thread_manager") {
          for (auto& n : read) nodes->push_back(std::move(n));
          return true;
        }
        if (e.tag != "thread") return fail("unexpected element");
        if (read.size() >= kThreadsFileMaxNodes) return fail("too many threads");
        // The id stays 0 when the thread has no id element.
        node = std::make_unique<ThreadNode>(0);
        where = kThread;
        break;
      case kThread:
        if (e.has_value) {
          // Only unknown elements with a value can be skipped, as they end on their own line; an
          // unknown opening tag fails below.
          if (e.tag != "id") break;  // an element this reader does not know
          std::uint64_t id;
          if (!ParseHex(e.value, sizeof(unsigned long) * 2, &id)) return fail("bad thread id");
          node->id = static_cast<unsigned long>(id);
        } else if (e.tag == "state") {
          // Counts the states of the whole file, not of one thread.
          if (++state_total > kThreadsFileMaxStates) return fail("too many states");
          // The explicit zero time keeps the wall clock out, so a state without a time element
          // reads as time 0.
          state = std::make_unique<ThreadState>(0, 0);
          where = kState;
        } else if (e.tag == "/thread") {
          read.push_back(std::move(node));
          where = kManager;
        } else {
          return fail("unexpected element");
        }
        break;
      case kState:
        if (e.has_value) {
          if (!ReadStateField(e, state.get())) return fail("bad value");
        } else if (e.tag == "/state") {
          node->states.push_back(std::move(state));
          where = kThread;
        } else {
          return fail("unexpected element");
        }
        break;
    }
  }
  ++line_number;
  return fail("truncated (no </thread_manager>)");
}

// Only a failing open gives kCannotOpen. A read error, a file of the wrong kind or size and a
// parse error all give kDamaged, with the cause in error.
ThreadsFileRead ReadThreadsFile(const std::string& path, ThreadNodeList* nodes, std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    *error = std::strerror(errno);
    return ThreadsFileRead::kCannotOpen;
  }
  std::string text;
  struct stat st;
  bool ok = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *error = "not a regular file";
  char buffer[65536];
  while (ok) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data arrived, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else if (text.size() + static_cast<std::size_t>(n) > kThreadsFileMaxBytes) {
      *error = "file too large";
      ok = false;
    } else {
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  fd.reset();
  if (!ok || !ParseThreadsFile(text, nodes, error)) return ThreadsFileRead::kDamaged;
  return ThreadsFileRead::kOk;
}

// Each thread counts what its warehouse saves have left, minus what its current transfer has
// already sent. With 400 of 1000 bytes done and 150 bytes of the current file sent, that is 600 -
// 150 = 450.
std::int64_t BytesToDo(const ThreadNodeList& nodes) {
  std::int64_t total = 0;
  for (const auto& node : nodes) {
    std::int64_t sum = 0;
    for (const auto& s : node->states) {
      if (s->status & THREAD_SAVE_WAREHOUSE) sum = SaturatingAdd(sum, SaturatingSub(s->size_total, s->size_done));
      if (s->status & THREAD_SEND_FILE) sum = SaturatingSub(sum, s->filesize_done);
    }
    // A thread whose sum is zero or negative is left out, so it cannot reduce the share of the
    // others.
    if (sum >= 1) total = SaturatingAdd(total, sum);
  }
  return total;
}

// Gives bytes, KiB and MiB, each rounded down: 3000000 becomes "3000000 2929 2".
std::string FormatBytesToDo(std::int64_t bytes) {
  return StringPrintf("%lli %lli %lli", static_cast<long long>(bytes), static_cast<long long>(bytes >> 10),
                      static_cast<long long>(bytes >> 20));
}

}  // namespace nurak
