#include "foundation/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace nurak {

TEST(NextToken, SkipsEmptyTokensAndCutsInPlace) {
  char text[] = "  a  bb   c ";
  char* cursor = text;
  std::vector<std::string> got;
  while (char* t = NextToken(&cursor, " ")) got.emplace_back(t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "c"}));
  EXPECT_EQ(cursor, nullptr);
  char empty[] = "   ";
  cursor = empty;
  EXPECT_EQ(NextToken(&cursor, " "), nullptr);
  // The quoted-name form of the rule texts: several delimiter sets in turn.
  char rule[] = "include dir \"|home|my docs|\"";
  cursor = rule;
  EXPECT_STREQ(NextToken(&cursor, " "), "include");
  EXPECT_STREQ(NextToken(&cursor, " "), "dir");
  EXPECT_STREQ(NextToken(&cursor, "\""), "|home|my docs|");
}

TEST(NextToken, ViewFormMatchesCharForm) {
  EXPECT_EQ(SplitTokens("x==y=z", "="), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_TRUE(SplitTokens("", " ").empty());
  EXPECT_EQ(SplitString("a||b", '|'), (std::vector<std::string>{"a", "", "b"}));
}

TEST(DecimalConversion, LeadingDigitsOrZero) {
  struct Case { const char* text; int value; } cases[] = {
      {"42", 42}, {" 17x", 17}, {"-5", -5}, {"abc", 0}, {"", 0},
      {"99999999999", 2147483647}, {"-99999999999", -2147483647 - 1}};
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.text), c.value) << c.text;
  std::uint32_t u = 7;
  EXPECT_TRUE(ScanUnsigned("4194303", &u));
  EXPECT_EQ(u, 4194303u);
  EXPECT_FALSE(ScanUnsigned("x1", &u));
  // Past 32 bits a number is refused, not cut to its low bits.
  struct UCase { const char* text; bool scans; std::uint32_t value; } ucases[] = {
      {" 4294967295", true, 4294967295u}, {"-1", true, 4294967295u}, {"+12x", true, 12u},
      {"4294967296", false, 0}, {"4294967297", false, 0}, {"99999999999", false, 0},
      {"-4294967297", false, 0}};
  for (const auto& c : ucases) {
    u = 0;
    EXPECT_EQ(ScanUnsigned(c.text, &u), c.scans) << c.text;
    if (c.scans) {
      EXPECT_EQ(u, c.value) << c.text;
    }
  }
  int i = 0;
  EXPECT_TRUE(ScanInt("010", &i));
  EXPECT_EQ(i, 8);
  EXPECT_TRUE(ScanInt("0x1f", &i));
  EXPECT_EQ(i, 31);
  EXPECT_TRUE(IsNumeric("0123"));
  EXPECT_FALSE(IsNumeric("12a"));
  EXPECT_FALSE(IsNumeric(""));
}

TEST(CompareIgnoreCase, OrdersCaseBlindAndNullIsEqual) {
  EXPECT_EQ(CompareIgnoreCase("ABC", "abc"), 0);
  EXPECT_LT(CompareIgnoreCase("abc", "ABD"), 0);
  EXPECT_LT(CompareIgnoreCase("ab", "abc"), 0);
  EXPECT_EQ(CompareIgnoreCase(static_cast<const char*>(nullptr), "x"), 0);
}

TEST(CopyText, CutsAtCapacityAndReports) {
  char buf[4];
  EXPECT_TRUE(CopyText(buf, sizeof buf, "abc"));
  EXPECT_STREQ(buf, "abc");
  EXPECT_FALSE(CopyText(buf, sizeof buf, "abcdef"));
  EXPECT_STREQ(buf, "abc");
}

TEST(Hex, RoundTripAndRejectsBadDigits) {
  const unsigned char bytes[] = {0x00, 0xab, 0x7f, 0xff};
  EXPECT_EQ(ToHex(bytes, 4), "00ab7fff");
  std::vector<unsigned char> back;
  ASSERT_TRUE(FromHex("00AB7fff", &back));
  EXPECT_EQ(back, std::vector<unsigned char>(bytes, bytes + 4));
  EXPECT_FALSE(FromHex("abc", &back));
  EXPECT_FALSE(FromHex("zz", &back));
}

TEST(Formatting, SizesSpeedsAndDurations) {
  EXPECT_EQ(FormatSize(0), "0 B");
  EXPECT_EQ(FormatSize(1023), "1023 B");
  EXPECT_EQ(FormatSize(1536), "1.50 KB");
  EXPECT_EQ(FormatSize(5u * 1024 * 1024), "5.00 MB");
  EXPECT_EQ(FormatSize(3ull << 40), "3.00 TB");
  EXPECT_EQ(FormatSpeed(2048, 2.0), "1.00 KB/s");
  EXPECT_EQ(FormatSpeed(100, 0.0), "0 B/s");
  EXPECT_EQ(FormatDuration(45), "45s");
  EXPECT_EQ(FormatDuration(125), "2m 05s");
  EXPECT_EQ(FormatDuration(3 * 3600 + 121), "3h 02m 01s");
  EXPECT_EQ(FormatDuration(2 * 86400 + 3 * 3600 + 4 * 60 + 5), "2d 03h 04m 05s");
  EXPECT_EQ(FormatDuration(-61), "-1m 01s");
  EXPECT_EQ(StringPrintf("%s-%04i", std::string(600, 'x').c_str(), 7), std::string(600, 'x') + "-0007");
}

TEST(MatchPathPattern, Table) {
  struct Case { const char* path; const char* pattern; bool match; } cases[] = {
      {"|home|a|x.txt", "|home|a|x.txt", true},
      {"|home|a|x.txt", "|home|a|*.txt", true},
      {"|home|a|x.txt", "|home|*|*.txt", true},
      {"|home|a|b|x.txt", "|home|*|*.txt", false},  // "*" never crosses "|"
      {"|home|a|b|x.txt", "|home|...|*.txt", true},
      {"|home|x.txt", "|home|...|*.txt", true},      // "..." may be empty
      {"|home|a|x.tx", "|home|...|*.txt", false},
      {"|var|log", "|home|...", false},
      {"|home", "|home|...", true},
      {"|home|a|b", "|home|...", true},
      {"|tmp|ab", "|tmp|a?", true},
      {"|tmp|a", "|tmp|a?", false},
      {"|Home", "|home", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchPathPattern(c.path, c.pattern), c.match) << c.path << " ~ " << c.pattern;
}

// A rule with many "..." components, each followed by a plain one, against a
// deep path of the same names: trying every split point of every "..." would
// take C(120, 60) steps on a path that cannot match.
TEST(MatchPathPattern, ManyEllipsesStayPolynomial) {
  std::string pattern, path;
  for (int i = 0; i < 60; ++i) pattern += "|...|a";
  for (int i = 0; i < 120; ++i) path += "|a";
  EXPECT_FALSE(MatchPathPattern(path + "|b", pattern));
  EXPECT_TRUE(MatchPathPattern(path, pattern));
  EXPECT_FALSE(MatchPathPattern(path, pattern + "|...|b"));
  EXPECT_TRUE(MatchPathPattern(path + "|b", pattern + "|...|b"));
  EXPECT_FALSE(MatchPathPattern(path.substr(0, 100), pattern + "|b"));
}

TEST(PathPatternStartsWith, DirectoriesThatCanHoldMatches) {
  EXPECT_TRUE(PathPatternStartsWith("|home|*|*.tmp", "|home"));
  EXPECT_TRUE(PathPatternStartsWith("|home|*|*.tmp", "|home|joe|"));
  EXPECT_FALSE(PathPatternStartsWith("|home|*|*.tmp", "|var"));
  EXPECT_TRUE(PathPatternStartsWith("|...|*.tmp", "|var|lib"));
}

}  // namespace nurak
