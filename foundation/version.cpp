#include "foundation/version.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace nurak {

std::atomic<int> version_count{0};
Version* g_version = nullptr;

Version::Version(int a_, int b_, int c_, int d_) : a(a_), b(b_), c(c_), d(d_) { ++version_count; }

Version::Version(const char* text) {
  ++version_count;
  if (text == nullptr) return;
  // The "%i.%i.%i.%i" scan, part by part with strtol (base 0: sign, 0x
  // hexadecimal, leading-0 octal), so that an out-of-range part from a peer
  // is clamped instead of being undefined.
  int* parts[4] = {&a, &b, &c, &d};
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (*p != '.') break;
      ++p;
    }
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 0);
    if (end == p) break;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    *parts[i] = static_cast<int>(v);
    p = end;
  }
}

Version::Version(const Version& other) : a(other.a), b(other.b), c(other.c), d(other.d) { ++version_count; }

Version::~Version() { --version_count; }

char* Version::ToString(char* buffer, std::size_t size) const {
  if (buffer != nullptr && size > 0) std::snprintf(buffer, size, "%i.%i.%i.%i", a, b, c, d);
  return buffer;
}

std::string Version::ToString() const {
  char buffer[48];
  return ToString(buffer, sizeof buffer);
}

bool Version::IsNewerThan(const Version* other) const {
  if (other == nullptr) other = g_version;
  if (other == nullptr) return false;
  if (a != other->a) return a > other->a;
  if (b != other->b) return b > other->b;
  if (c != other->c) return c > other->c;
  return d > other->d;
}

}  // namespace nurak
