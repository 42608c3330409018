/*
 * Checks the cipher's bytes against the FIPS-197 answers, against the openssl command, and one
 * path against the other. AesPath tests run twice, with the fixture picking tables or AES
 * instructions through ForceTables; the comparison of the two paths stands outside the fixture and
 * switches through RunOn. That switch is one setting for the whole process, so the fixture and
 * RunOn both put it back to the default when they finish. The environment variable can't be tried
 * the same way, so a child process of this same binary reports which path it took.
 */
#include "net/aes_table_cipher.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace nurak {

namespace {

// Takes two digits per byte, so "0a1" gives the single byte 0x0a: the loop stops when fewer than
// two digits are left. An empty string gives an empty vector.
std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const unsigned char* p, std::size_t n) {
  std::string s;
  // Two digits and the terminating NUL that snprintf writes.
  char b[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// cipher is written in lower case because ToHex prints lower case and the two are compared as
// text.
struct Vector {
  const char* name;
  int bits;
  const char* key;
  const char* cipher;
};

// FIPS-197 Appendix C: plaintext 00112233445566778899aabbccddeeff.
const Vector kFips[] = {
    {"C.1", 128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2", 192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3", 256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};

// Every cipher check runs once on the tables and once on the processor's
// AES instructions (skipped where the processor has none).
class AesPath : public testing::TestWithParam<bool> {
 protected:
  // The order matters. A processor without the instructions is skipped first; then the path is
  // chosen, and only after that can UsingHardware tell whether the environment still holds the
  // process on the tables. The final assertion stops the body from running on a path other than
  // the one in the test's name.
  void SetUp() override {
    if (GetParam() && !AesTableCipher::HardwareAvailable()) GTEST_SKIP() << "no AES instructions here";
    AesTableCipher::ForceTables(!GetParam());
    if (GetParam() && !AesTableCipher::UsingHardware()) GTEST_SKIP() << "tables chosen by NURAK_AES_TABLE";
    ASSERT_EQ(AesTableCipher::UsingHardware(), GetParam());
  }
  // GoogleTest calls this after a skip or a failed assertion in SetUp too, so a forced path
  // doesn't leak into the tests that follow.
  void TearDown() override { AesTableCipher::ForceTables(false); }
};

// The parameter is "use the hardware": false runs as AesPath.../Tables and true as
// AesPath.../Hardware. The suffix can be used in a test filter.
INSTANTIATE_TEST_SUITE_P(AesTableCipher, AesPath, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Hardware" : "Tables"; });

TEST_P(AesPath, Fips197AppendixCBothWays) {
  for (const auto& v : kFips) {
    SCOPED_TRACE(v.name);
    AesTableCipher c;
    auto key = FromHex(v.key);
    ASSERT_EQ(c.SetKey(key.data(), v.bits), 0);
    // The round count follows from the key size: 128 / 32 + 6 = 10, 192 / 32 + 6 = 12 and 256 / 32
    // + 6 = 14.
    EXPECT_EQ(c.rounds(), v.bits / 32 + 6);
    auto block = FromHex("00112233445566778899aabbccddeeff");
    c.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block.data(), 16), v.cipher);
    c.DecryptBlock(block.data());
    EXPECT_EQ(ToHex(block.data(), 16), "00112233445566778899aabbccddeeff");
    // The buffer form over the same block gives the same answer.
    c.Encrypt(block.data(), 16);
    EXPECT_EQ(ToHex(block.data(), 16), v.cipher);
  }
}

TEST_P(AesPath, KeyTextGivesTheSameCipherAsItsBytes) {
  AesTableCipher upper("000102030405060708090A0B0C0D0E0F");
  AesTableCipher lower("000102030405060708090a0b0c0d0e0f");
  // Both objects must reach the C.1 answer, which shows that the case of the digits a to f makes
  // no difference to the key.
  for (AesTableCipher* c : {&upper, &lower}) {
    auto block = FromHex("00112233445566778899aabbccddeeff");
    c->EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block.data(), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
  }
}

TEST_P(AesPath, BadKeySizeReturnsOneAndKeepsTheContext) {
  AesTableCipher c("000102030405060708090a0b0c0d0e0f");
  // 32 bytes cover the largest key size, and the content differs from the constructor's key. Had a
  // refused call loaded any of it into the key schedule, the ciphertext checked below would
  // change.
  unsigned char key[32] = {1, 2, 3};
  // Besides zero and a negative size, the list has 160 and 224, which are whole numbers of 32-bit
  // words and lie between the accepted sizes, so a check for multiples of 32 alone would not pass.
  for (int bits : {0, 64, 160, 224, 512, -128}) {
    SCOPED_TRACE(bits);
    EXPECT_EQ(c.SetKey(key, bits), 1);
    auto block = FromHex("00112233445566778899aabbccddeeff");
    c.EncryptBlock(block.data());
    EXPECT_EQ(ToHex(block.data(), 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    EXPECT_EQ(c.rounds(), 10);
  }
}

TEST_P(AesPath, TailShorterThanABlockStaysInClear) {
  AesTableCipher c("2b7e151628aed2a6abf7158809cf4f3c");
  // The lengths sit on both sides of the block borders at 16 and 32, with 0 for an empty run and
  // 100 for six blocks and a tail of four bytes.
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 100u}) {
    SCOPED_TRACE(n);
    // Eight bytes more than the cipher is told about, so that a write past n shows up in the
    // comparison of the tail. They also keep the vector non-empty when n is 0.
    std::vector<unsigned char> orig(n + 8);
    for (std::size_t i = 0; i < orig.size(); ++i) orig[i] = static_cast<unsigned char>(i * 7 + 3);
    auto buf = orig;
    c.Encrypt(buf.data(), n);
    // Integer division drops the tail: 33 / 16 * 16 = 32, and 15 / 16 * 16 = 0, in which case the
    // loop below has nothing to check and the whole buffer must be unchanged.
    std::size_t whole = n / 16 * 16;
    for (std::size_t b = 0; b < whole; b += 16)
      EXPECT_NE(std::memcmp(buf.data() + b, orig.data() + b, 16), 0) << "block at " << b;
    EXPECT_EQ(std::memcmp(buf.data() + whole, orig.data() + whole, orig.size() - whole), 0);
    // Decrypt gets the same n and so works on the same whole blocks; the tail, never enciphered,
    // must come through both calls as it was.
    c.Decrypt(buf.data(), n);
    EXPECT_EQ(buf, orig);
  }
}

TEST_P(AesPath, ThirtyThreeBytesChangeTheFirst32Only) {
  AesTableCipher c("000102030405060708090a0b0c0d0e0f");
  unsigned char buf[33];
  for (int i = 0; i < 33; ++i) buf[i] = static_cast<unsigned char>(i);
  unsigned char orig[33];
  std::memcpy(orig, buf, 33);
  c.Encrypt(buf, 33);
  // ECB: each block enciphered on its own, the 33rd byte untouched.
  unsigned char first[16], second[16];
  // The two blocks are enciphered separately from the saved original. The results match the buffer
  // only if no block depends on its neighbour or its position.
  std::memcpy(first, orig, 16);
  std::memcpy(second, orig + 16, 16);
  c.EncryptBlock(first);
  c.EncryptBlock(second);
  EXPECT_EQ(std::memcmp(buf, first, 16), 0);
  EXPECT_EQ(std::memcmp(buf + 16, second, 16), 0);
  EXPECT_EQ(buf[32], orig[32]);
  c.Decrypt(buf, 33);
  EXPECT_EQ(std::memcmp(buf, orig, 33), 0);
}

// Enciphers (or deciphers) n bytes at offset `shift` of a copy of data on
// the chosen path; returns the whole copy, so bytes around the range show.
std::vector<unsigned char> RunOn(bool tables, const AesTableCipher& c, const std::vector<unsigned char>& data,
                                 std::size_t shift, std::size_t n, bool decrypt) {
  // The path is set for the whole process just around this one call. With tables false, the cipher
  // runs on the default path.
  AesTableCipher::ForceTables(tables);
  auto out = data;
  if (decrypt)
    c.Decrypt(out.data() + shift, n);
  else
    c.Encrypt(out.data() + shift, n);
  AesTableCipher::ForceTables(false);
  return out;
}

TEST(AesTableCipherPaths, TablesAndHardwareGiveTheSameBytes) {
  if (!AesTableCipher::HardwareAvailable()) GTEST_SKIP() << "no AES instructions here";
  // A fixed seed gives the same keys and data on each run, so a failure can be repeated.
  std::mt19937 rng(4242);
  struct Size {
    std::size_t n, shift;
  };
  std::vector<Size> sizes;
  // Every length up to 100 at a moving misalignment, then a few MiB (the
  // largest frame body and a bloc-sized run with a tail).
  for (std::size_t n = 0; n <= 100; ++n) sizes.push_back({n, n % 16});
  // 4u << 20 is 4194304 bytes, a whole number of blocks. The next entry is 3145733 bytes starting
  // at offset 3, which leaves a tail of 5 bytes.
  sizes.push_back({4u << 20, 0});
  sizes.push_back({(3u << 20) + 5, 3});
  for (int bits : {128, 192, 256}) {
    std::vector<unsigned char> key(bits / 8);
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    AesTableCipher c;
    ASSERT_EQ(c.SetKey(key.data(), bits), 0);
    for (const Size& z : sizes) {
      SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(z.n) + " bytes at +" + std::to_string(z.shift));
      // The range has z.shift bytes before it and 16 after it. For n = 33 and shift = 1 that makes
      // 50 bytes: the whole blocks end at offset 33, and the 17 bytes from there on must stay as
      // they were.
      std::vector<unsigned char> data(z.n + z.shift + 16);
      for (auto& b : data) b = static_cast<unsigned char>(rng());
      auto by_tables = RunOn(true, c, data, z.shift, z.n, false);
      auto by_hardware = RunOn(false, c, data, z.shift, z.n, false);
      ASSERT_TRUE(by_tables == by_hardware);
      // Outside the whole blocks nothing moved.
      std::size_t end = z.shift + z.n / 16 * 16;
      ASSERT_EQ(std::memcmp(by_hardware.data(), data.data(), z.shift), 0);
      ASSERT_EQ(std::memcmp(by_hardware.data() + end, data.data() + end, data.size() - end), 0);
      // Each path deciphers what the other enciphered.
      ASSERT_TRUE(RunOn(true, c, by_hardware, z.shift, z.n, true) == data);
      // Comparing the whole copy with data checks the bytes around the range as well as the
      // deciphered blocks.
      ASSERT_TRUE(RunOn(false, c, by_tables, z.shift, z.n, true) == data);
    }
  }
}

// Prints the path in use; the test below runs it in a child process whose
// environment selects the tables.
TEST(AesTableCipherPaths, PrintsThePathInUse) {
  // EnvironmentSelectsTheTables searches the child's output for this exact text, newline included,
  // so the two must be changed together. In an ordinary run this test only prints.
  std::printf("aes path: %s\n", AesTableCipher::UsingHardware() ? "hardware" : "tables");
}

// The variable is looked at when the first cipher operation runs, which may long be past in this
// process. A new process is the way to see each value take effect.
TEST(AesTableCipherPaths, EnvironmentSelectsTheTables) {
  char self[4096];
  // readlink doesn't terminate the text it writes. One byte is held back so that the NUL added
  // below fits even when the path fills the rest.
  ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  auto child = [&](const char* value) {
    // Without the sharding variables, so the one test runs whatever shard this is.
    std::string cmd = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX NURAK_AES_TABLE=") + value +
                      " '" + self + "' --gtest_filter=AesTableCipherPaths.PrintsThePathInUse 2>&1";
    std::string out;
    // If the shell can't be started, out stays empty and the searches in the caller fail, so the
    // problem doesn't pass unnoticed.
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char b[4096];
      std::size_t got;
      while ((got = fread(b, 1, sizeof b, p)) > 0) out.append(b, got);
      pclose(p);
    }
    return out;
  };
  EXPECT_NE(child("1").find("aes path: tables\n"), std::string::npos);
  // On a processor without the instructions, "0" and "" must still report the tables. An empty
  // value sets the variable to an empty text, which is a different case from leaving it unset.
  const char* expected = AesTableCipher::HardwareAvailable() ? "aes path: hardware\n" : "aes path: tables\n";
  EXPECT_NE(child("0").find(expected), std::string::npos);
  EXPECT_NE(child("").find(expected), std::string::npos);
}

TEST(IsValidAesKey, Cases) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", true},
      {"ABCDEFABCDEFABCDEFABCDEFABCDEF01", true},
      {"aBcDeF0123456789AbCdEf0123456789", true},
      {"000102030405060708090a0b0c0d0e0", false},    // 31
      {"000102030405060708090a0b0c0d0e0f0", false},  // 33
      {"", false},
      {"000102030405060708090a0b0c0d0e0g", false},
      {"00010203040506070809 a0b0c0d0e0f", false},
      {"0x0102030405060708090a0b0c0d0e0f", false},
      {"-00102030405060708090a0b0c0d0e0f", false},
  };
  // Each text is tried with and without logging, because the log flag must not alter the verdict.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidAesKey(c.text, false), c.valid) << c.text;
    EXPECT_EQ(IsValidAesKey(c.text, true), c.valid) << c.text;
  }
  EXPECT_FALSE(IsValidAesKey(nullptr, true));
  // The array holds 32 digits and then two NULs, the written one and the one the literal adds. The
  // text ends at the first, so its length is still 32.
  const char embedded[] = "000102030405060708090a0b0c0d0e0f\0";
  EXPECT_TRUE(IsValidAesKey(embedded, false));
}

// Runs openssl enc -aes-N-ecb -nopad on data with the key; empty on failure.
std::string OpenSslEcb(int bits, const std::string& key_hex, const std::vector<unsigned char>& data, bool decrypt) {
  // mkstemp writes the unique name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char in_path[] = "/tmp/nurak_aes_in_XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return "";
  // A short write is treated as a failure too. The caller always passes at least one block, so the
  // empty result can't equal the hex text it expects.
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    unlink(in_path);
    return "";
  }
  close(fd);
  // Without -nopad, openssl would add a padding block when enciphering and look for one when
  // deciphering, and the lengths would no longer match. In return, data must be a whole number of
  // 16-byte blocks.
  std::string cmd = "openssl enc -aes-" + std::to_string(bits) + "-ecb -nopad " + (decrypt ? "-d " : "-e ") +
                    "-K " + key_hex + " -in " + in_path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    unsigned char b[4096];
    std::size_t got;
    while ((got = fread(b, 1, sizeof b, p)) > 0) out += ToHex(b, got);
    pclose(p);
  }
  // The input file goes only after pclose has waited for openssl to finish reading it.
  unlink(in_path);
  return out;
}

TEST_P(AesPath, RandomKeysAndBlocksAgreeWithOpenssl) {
  if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl not installed";
  std::mt19937 rng(20261231);
  for (int bits : {128, 192, 256}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(std::to_string(bits) + "/" + std::to_string(round));
      std::vector<unsigned char> key(bits / 8);
      for (auto& b : key) b = static_cast<unsigned char>(rng());
      // Rounds 0 to 5 give 1, 6, 11, 16, 21 and 26 blocks, so the longest run is 416 bytes.
      std::vector<unsigned char> data(16 * (1 + round * 5));
      for (auto& b : data) b = static_cast<unsigned char>(rng());
      AesTableCipher c;
      ASSERT_EQ(c.SetKey(key.data(), bits), 0);
      auto enc = data;
      c.Encrypt(enc.data(), enc.size());
      std::string key_hex = ToHex(key.data(), key.size());
      EXPECT_EQ(ToHex(enc.data(), enc.size()), OpenSslEcb(bits, key_hex, data, false));
      // And openssl deciphers what we produced; we decipher what it produced.
      EXPECT_EQ(OpenSslEcb(bits, key_hex, enc, true), ToHex(data.data(), data.size()));
      c.Decrypt(enc.data(), enc.size());
      EXPECT_EQ(enc, data);
    }
  }
}

TEST_P(AesPath, BenchPrintsTheKnownAnswer) {
  // Capturing must start before Bench prints and end with GetCapturedStdout, which also gives
  // standard output back to the test runner.
  testing::internal::CaptureStdout();
  // A short speed run: the figures themselves are not checked.
  AesTableCipher::Bench(1000);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("should be:\n000102030405060708090a0b0c0d0e0f\n00112233445566778899aabbccddeeff\n"
                     "69c4e0d86a7b0430d8cdb78070b4c55a\n"),
            std::string::npos);
  // The two tabs make this a separate check from the one above: in the "should be" text the same
  // digits stand on lines of their own, in the other order.
  EXPECT_NE(out.find("69c4e0d86a7b0430d8cdb78070b4c55a\t\t00112233445566778899aabbccddeeff"), std::string::npos);
  EXPECT_NE(out.find("aes_morlan encrypt: "), std::string::npos);
  EXPECT_NE(out.find("aes_morlan decrypt: "), std::string::npos);
}

}  // namespace

}  // namespace nurak
