#include "foundation/md5.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "foundation/crc32.h"
#include "foundation/test_support.h"

namespace nurak {

// RFC 1321, appendix A.5.
TEST(MD5, Rfc1321TestSuite) {
  struct Case { const char* text; const char* digest; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(MD5::HashText(c.text), c.digest) << c.text;
}

TEST(MD5, PiecewiseUpdatesEqualOneShot) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>(i * 7);
  for (std::size_t step : {1u, 3u, 63u, 64u, 65u, 999u}) {
    MD5 md5;
    for (std::size_t at = 0; at < data.size(); at += step) md5.Update(data.data() + at, std::min(step, data.size() - at));
    EXPECT_EQ(md5.HexDigest(), MD5::HashText(data)) << step;
  }
}

TEST(MD5, HashFileAgreesWithMd5sumAndSplitParts) {
  TempDir dir;
  std::string content(200000, 'q');
  for (std::size_t i = 0; i < content.size(); i += 37) content[i] = static_cast<char>(i);
  ASSERT_TRUE(WriteFileAtomic(dir / "f", content));
  std::string cmd = "md5sum " + (dir / "f");
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[33] = {0};
  ASSERT_EQ(fread(out, 1, 32, p), 32u);
  pclose(p);
  EXPECT_EQ(MD5::HashFile(dir / "f"), std::string(out));
  // A split file: its numbered parts hash as one stream.
  ASSERT_TRUE(MakeDirs(dir / "split"));
  ASSERT_TRUE(WriteFileAtomic(dir / "split/000", content.substr(0, 70000)));
  ASSERT_TRUE(WriteFileAtomic(dir / "split/001", content.substr(70000)));
  EXPECT_EQ(MD5::HashFile(dir / "split"), std::string(out));
  std::string hex = "unchanged";
  EXPECT_FALSE(MD5::HashFile(dir / "missing", &hex));
  EXPECT_EQ(hex, "unchanged");
}

TEST(Crc32, StandardCheckValueAndPieces) {
  EXPECT_EQ(Crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(Crc32("", 0), 0u);
  std::uint32_t crc = Crc32("1234", 4);
  EXPECT_EQ(Crc32("56789", 5, crc), 0xCBF43926u);
}

TEST(Crc32, AgreesWithGzipTrailer) {
  TempDir dir;
  std::string content = "The quick brown fox jumps over the lazy dog\n";
  for (int i = 0; i < 10; ++i) content += content;
  ASSERT_TRUE(WriteFileAtomic(dir / "g", content));
  std::string cmd = "gzip -c " + (dir / "g") + " > " + (dir / "g.gz");
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::string gz;
  ASSERT_TRUE(ReadFileText(dir / "g.gz", &gz));
  ASSERT_GT(gz.size(), 8u);
  const auto* t = reinterpret_cast<const unsigned char*>(gz.data() + gz.size() - 8);
  std::uint32_t trailer = t[0] | t[1] << 8 | t[2] << 16 | static_cast<std::uint32_t>(t[3]) << 24;
  EXPECT_EQ(Crc32(content.data(), content.size()), trailer);
}

}  // namespace nurak
