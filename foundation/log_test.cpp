#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(PrintProgress, PadsAndCutsToNinety) {
  testing::internal::CaptureStdout();
  PrintProgress("abc");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\rabc" + std::string(87, ' '));
  testing::internal::CaptureStdout();
  PrintProgress("%s", std::string(120, 'x').c_str());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r" + std::string(90, 'x'));
}
