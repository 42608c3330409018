#include "foundation/text.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nurak {

std::string StringPrintfV(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  va_list again;
  va_copy(again, ap);
  std::vsnprintf(out.data(), out.size(), fmt, again);
  va_end(again);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string StringPrintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = StringPrintfV(fmt, ap);
  va_end(ap);
  return s;
}

bool CopyText(char* dst, std::size_t capacity, std::string_view src) {
  if (capacity == 0) return src.empty();
  std::size_t n = src.size() < capacity ? src.size() : capacity - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
  return n == src.size();
}

char* NextToken(char** cursor, const char* delimiters) {
  if (cursor == nullptr || *cursor == nullptr) return nullptr;
  char* p = *cursor;
  p += std::strspn(p, delimiters);
  if (*p == '\0') {
    *cursor = nullptr;
    return nullptr;
  }
  char* token = p;
  p += std::strcspn(p, delimiters);
  if (*p == '\0') {
    *cursor = nullptr;
  } else {
    *p = '\0';
    *cursor = p + 1;
  }
  return token;
}

bool NextToken(std::string_view* rest, std::string_view delimiters, std::string_view* token) {
  std::size_t start = rest->find_first_not_of(delimiters);
  if (start == std::string_view::npos) {
    *rest = std::string_view();
    return false;
  }
  std::size_t end = rest->find_first_of(delimiters, start);
  if (end == std::string_view::npos) {
    *token = rest->substr(start);
    *rest = std::string_view();
  } else {
    *token = rest->substr(start, end - start);
    *rest = rest->substr(end + 1);
  }
  return true;
}

std::vector<std::string> SplitTokens(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> out;
  std::string_view token;
  while (NextToken(&text, delimiters, &token)) out.emplace_back(token);
  return out;
}

std::vector<std::string> SplitString(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 1;
  }
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Trim(std::string_view text) {
  const char* ws = " \t\r\n";
  std::size_t a = text.find_first_not_of(ws);
  if (a == std::string_view::npos) return std::string();
  std::size_t b = text.find_last_not_of(ws);
  return std::string(text.substr(a, b - a + 1));
}

void StripTrailingNewlines(std::string* text) {
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
}

int CompareIgnoreCase(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int CompareIgnoreCase(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  return CompareIgnoreCase(std::string_view(a), std::string_view(b));
}

std::int64_t ToInt64(const char* text) {
  if (text == nullptr) return 0;
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  return static_cast<std::int64_t>(v);  // strtoll clamps to LLONG_MIN/MAX
}

int ToInt(const char* text) {
  std::int64_t v = ToInt64(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

bool ScanUnsigned(const char* text, std::uint32_t* out) {
  if (text == nullptr) return false;
  // What "%u" reads, but a number past 32 bits is refused: scanf would keep
  // its low bits on a 64-bit build and clamp it on a 32-bit one.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  errno = 0;
  unsigned long long v = std::strtoull(p, nullptr, 10);
  if (errno == ERANGE || v > UINT32_MAX) return false;
  *out = negative ? static_cast<std::uint32_t>(0u - static_cast<std::uint32_t>(v)) : static_cast<std::uint32_t>(v);
  return true;
}

bool ScanInt(const char* text, int* out, const char** end) {
  if (text == nullptr) return false;
  // strtoll with base 0 reads what "%i" reads; out-of-range values are
  // clamped rather than left undefined.
  char* stop = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &stop, 0);
  if (stop == text) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  if (end != nullptr) *end = stop;
  return true;
}

bool IsNumeric(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string ToHex(const void* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

bool FromHex(std::string_view hex, std::vector<unsigned char>* out) {
  if (hex.size() % 2 != 0) return false;
  std::vector<unsigned char> bytes(hex.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(hex[2 * i]);
    int lo = HexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  *out = std::move(bytes);
  return true;
}

std::string FormatSize(std::uint64_t bytes) {
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 1024) return StringPrintf("%llu B", static_cast<unsigned long long>(bytes));
  double v = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  while (v >= 1024.0 && unit < 5) {
    v /= 1024.0;
    ++unit;
  }
  return StringPrintf("%.2f %s", v, units[unit]);
}

std::string FormatSpeed(std::uint64_t bytes, double seconds) {
  if (!(seconds > 0.0)) return "0 B/s";
  double per_second = static_cast<double>(bytes) / seconds;
  if (per_second >= 18446744073709551615.0) per_second = 18446744073709551615.0;
  return FormatSize(static_cast<std::uint64_t>(per_second)) + "/s";
}

std::string FormatDuration(std::int64_t seconds) {
  std::string sign;
  std::uint64_t s;
  if (seconds < 0) {
    sign = "-";
    s = static_cast<std::uint64_t>(-(seconds + 1)) + 1;
  } else {
    s = static_cast<std::uint64_t>(seconds);
  }
  unsigned long long d = s / 86400, h = s / 3600 % 24, m = s / 60 % 60, sec = s % 60;
  if (d > 0) return sign + StringPrintf("%llud %02lluh %02llum %02llus", d, h, m, sec);
  if (h > 0) return sign + StringPrintf("%lluh %02llum %02llus", h, m, sec);
  if (m > 0) return sign + StringPrintf("%llum %02llus", m, sec);
  return sign + StringPrintf("%llus", sec);
}

std::string FormatDateTime(std::time_t t) {
  std::tm tm;
  if (localtime_r(&t, &tm) == nullptr) return std::string();
  return StringPrintf("%02i/%02i/%i %02i:%02i:%02i", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// One component against one component pattern ("*" any run, "?" one char).
bool MatchComponent(std::string_view text, std::string_view pattern) {
  std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// Components against pattern components; "..." spans any number of them.
// prefix_only: true once the path is used up without a mismatch, or once a
// "..." is reached. The pattern is walked once, keeping the set of path
// positions reachable so far: a "..." makes every later position reachable,
// so no split point is ever tried twice (a rule with many "..." would
// otherwise take exponential time on every walked path).
bool MatchComponents(const std::vector<std::string>& path, const std::vector<std::string>& pattern,
                     bool prefix_only) {
  const std::size_t n = path.size();
  std::vector<char> reach(n + 1, 0), next(n + 1, 0);
  reach[0] = 1;
  for (std::size_t j = 0; j < pattern.size(); ++j) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    if (pattern[j] == "...") {
      while (j + 1 < pattern.size() && pattern[j + 1] == "...") ++j;
      if (prefix_only || j + 1 == pattern.size()) return true;
      std::size_t first = 0;
      while (!reach[first]) ++first;
      std::fill(next.begin() + static_cast<std::ptrdiff_t>(first), next.end(), 1);
      any = true;
    } else {
      if (prefix_only && reach[n]) return true;
      for (std::size_t i = 0; i < n; ++i)
        if (reach[i] && MatchComponent(path[i], pattern[j])) next[i + 1] = 1, any = true;
    }
    if (!any) return false;
    reach.swap(next);
  }
  return reach[n] != 0;
}

}  // namespace

bool MatchPathPattern(std::string_view path, std::string_view pattern) {
  return MatchComponents(SplitString(path, '|'), SplitString(pattern, '|'), false);
}

bool PathPatternStartsWith(std::string_view pattern, std::string_view path) {
  std::string_view p = path;
  if (EndsWith(p, "|") && p.size() > 1) p.remove_suffix(1);
  return MatchComponents(SplitString(p, '|'), SplitString(pattern, '|'), true);
}

}  // namespace nurak
