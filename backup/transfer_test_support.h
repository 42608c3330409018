// Helpers shared by the tests of the file transfer sessions and of the AES
// file container: a byte comparison that never prints the bytes (temporary
// directories, whole-file reads and writes and random bytes come from
// foundation/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/test_support.h"

namespace nurak {

namespace transfer_test {

inline testing::AssertionResult SameBytes(const std::string& a, const std::string& b) {
  if (a == b) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << ", first difference at " << i;
}

}  // namespace transfer_test

}  // namespace nurak
