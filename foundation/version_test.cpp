#include "foundation/version.h"

#include <gtest/gtest.h>

namespace nurak {

TEST(Version, ReadingAndComparisonTable) {
  struct Case {
    const char* text;
    int a, b, c, d;
    bool newer_than_own;  // compared with 16.3.3.14
  } cases[] = {
      {"16.3.3.14", 16, 3, 3, 14, false},
      {"16.3.3.15", 16, 3, 3, 15, true},
      {"16.4.0.0", 16, 4, 0, 0, true},
      {"15.99.99.99", 15, 99, 99, 99, false},
      {"17.0.0.0", 17, 0, 0, 0, true},
      {"16.010.0.0", 16, 8, 0, 0, true},  // leading zero: octal
      {"16.0x10.0.0", 16, 16, 0, 0, true},
      {"16.3", 16, 3, 0, 0, false},
      {"", 0, 0, 0, 0, false},
      {"-1.5.5.5", -1, 5, 5, 5, false},  // signed comparison
      {"16.3.x.99", 16, 3, 0, 0, false},  // scanning stops at the bad part
      {"16.3.3.14.99 trailing", 16, 3, 3, 14, false},
  };
  Version own(16, 3, 3, 14);
  for (const auto& c : cases) {
    Version v(c.text);
    EXPECT_EQ(v.a, c.a) << c.text;
    EXPECT_EQ(v.b, c.b) << c.text;
    EXPECT_EQ(v.c, c.c) << c.text;
    EXPECT_EQ(v.d, c.d) << c.text;
    EXPECT_EQ(v.IsNewerThan(own), c.newer_than_own) << c.text;
  }
  // Equal versions are newer in neither direction.
  Version read("16.3.3.14");
  EXPECT_FALSE(read.IsNewerThan(own));
  EXPECT_FALSE(own.IsNewerThan(read));
  EXPECT_FALSE(Version(nullptr).IsNewerThan(Version(0, 0, 0, 0)));
}

TEST(Version, NullMeansTheProgramsOwnVersion) {
  Version own(16, 3, 3, 14);
  Version* saved = g_version;
  g_version = &own;
  EXPECT_TRUE(Version("16.3.3.15").IsNewerThan(nullptr));
  EXPECT_FALSE(Version("16.3.3.14").IsNewerThan(nullptr));
  g_version = saved;
}

TEST(Version, TextFormAndCounter) {
  int before = version_count;
  {
    Version v(16, 3, 3, 14);
    EXPECT_EQ(version_count, before + 1);
    EXPECT_EQ(v.ToString(), "16.3.3.14");
    char small[6];
    EXPECT_STREQ(v.ToString(small, sizeof small), "16.3.");
    Version copy(v);
    EXPECT_EQ(version_count, before + 2);
  }
  EXPECT_EQ(version_count, before);
  EXPECT_EQ(Version(-2147483647 - 1, 0, 0, 0).ToString(), "-2147483648.0.0.0");
}

TEST(Version, HostileTextIsClampedNotUndefined) {
  Version v("99999999999.-99999999999.0x.5");
  EXPECT_EQ(v.a, 2147483647);
  EXPECT_EQ(v.b, -2147483647 - 1);
  EXPECT_EQ(v.c, 0);  // "0x" with no digit reads as 0 and stops at the 'x'
  EXPECT_EQ(v.d, 0);
}

}  // namespace nurak
