#include "backup/murmur_hash3.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backup/dedup_test_support.h"

namespace nurak {

using dedup_test::HashText;

// SMHasher's verification: hash keys 0, {0}, {0,1}, ... {0..254} with seed
// 256 - n, hash the concatenated outputs with seed 0, take the first word.
TEST(MurmurHash3, SmhasherVerificationValue) {
  unsigned char key[256];
  std::vector<unsigned char> hashes(256 * 16);
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    MurmurHash3_x86_128(key, i, static_cast<std::uint32_t>(256 - i), &hashes[i * 16]);
  }
  unsigned char final_hash[16];
  MurmurHash3_x86_128(hashes.data(), 256 * 16, 0, final_hash);
  std::uint32_t verification = final_hash[0] | final_hash[1] << 8 | final_hash[2] << 16 |
                               static_cast<std::uint32_t>(final_hash[3]) << 24;
  EXPECT_EQ(verification, 0xB3ECE62Au);
}

TEST(MurmurHash3, ReferenceSentence) {
  const char* text =
      "Tous les etres humains naissent libres et egaux en dignite et en droits. Ils sont doues de "
      "raison et de conscience et doivent agir les uns envers les autres dans un esprit de "
      "fraternite.";
  HASH_ARRAY_UINT32 h = MurmurHashBloc(text, static_cast<std::uint32_t>(std::strlen(text)));
  EXPECT_EQ(HashText(h), "8394D7431881170BD866C7C9642400DC");
  EXPECT_EQ(h.words[0], 0x8394D743u);
  EXPECT_EQ(h.words[3], 0x642400DCu);
  // The 16 output bytes in memory order on a little-endian host.
  unsigned char raw[16];
  MurmurHash3_x86_128(text, static_cast<int>(std::strlen(text)), 0, raw);
  const unsigned char expect[16] = {0x43, 0xD7, 0x94, 0x83, 0x0B, 0x17, 0x81, 0x18,
                                    0xC9, 0xC7, 0x66, 0xD8, 0xDC, 0x00, 0x24, 0x64};
  EXPECT_EQ(std::memcmp(raw, expect, 16), 0);
}

TEST(MurmurHash3, EmptyInputIsAllZeros) {
  EXPECT_EQ(HashText(MurmurHashBloc("", 0)), std::string(32, '0'));
  unsigned char raw[16];
  std::memset(raw, 0xAA, sizeof raw);
  MurmurHash3_x86_128(nullptr, -5, 0, raw);  // a negative length hashes nothing
  for (unsigned char b : raw) EXPECT_EQ(b, 0);
}

TEST(MurmurHash3, UnalignedInputAndEveryTailLength) {
  // The same bytes at another address hash alike; each tail length 0..15
  // gives a different value.
  std::vector<unsigned char> a(64), b(65);
  for (int i = 0; i < 64; ++i) a[i] = b[i + 1] = static_cast<unsigned char>(i * 7 + 1);
  std::vector<std::string> seen;
  for (int n = 32; n < 48; ++n) {
    std::string x = HashText(MurmurHashBloc(a.data(), n));
    EXPECT_EQ(x, HashText(MurmurHashBloc(b.data() + 1, n)));
    for (const std::string& s : seen) EXPECT_NE(s, x);
    seen.push_back(x);
  }
}

}  // namespace nurak
