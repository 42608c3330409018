// Four-part version numbers a.b.c.d, written and read as "%i.%i.%i.%i".
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

namespace nurak {

// Live Version objects (the "objects" command prints it when it is not 1).
extern std::atomic<int> version_count;

class Version {
 public:
  Version(int a, int b, int c, int d);
  // Reads "%i.%i.%i.%i": each part may carry a sign, "0x" reads hexadecimal
  // and a leading 0 octal; scanning stops at the first part that does not
  // read or at a missing dot, the parts not read stay 0.  Null reads as "".
  explicit Version(const char* text);
  Version(const Version& other);
  Version& operator=(const Version& other) = default;
  ~Version();

  // Writes the text form into buffer (at most size - 1 characters, cut when
  // the buffer is smaller than the text); returns buffer.
  char* ToString(char* buffer, std::size_t size) const;
  std::string ToString() const;

  // True when this version is strictly greater than other (parts compared
  // as signed numbers, a first).  Null stands for the program's own version.
  bool IsNewerThan(const Version* other) const;
  bool IsNewerThan(const Version& other) const { return IsNewerThan(&other); }

  int a = 0, b = 0, c = 0, d = 0;
};

// The program's own version, 16.3.3.14; created by the start-up routine.
extern Version* g_version;
// The numbers the start-up routine builds g_version from.
constexpr int kProgramVersion[4] = {16, 3, 3, 14};

}  // namespace nurak
