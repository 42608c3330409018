#include "net/aes_table_cipher.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/text.h"
#include "net/aes_field.h"
#include "net/aes_hw.h"

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace nurak {

namespace {

// ---------------------------------------------------------------------------
// Constant tables, computed at compile time from the field GF(2^8) of the
// standard (net/aes_field.h).

constexpr std::array<std::uint8_t, 256> MakeSBox() {
  // Powers of the generator 3 give the multiplicative inverse as
  // 3^(255 - log3(x)), in a few hundred steps (cheap for constexpr).
  std::array<std::uint8_t, 256> pow3{}, log3{};
  std::uint8_t p = 1;
  for (int i = 0; i < 255; ++i) {
    pow3[i] = p;
    log3[p] = static_cast<std::uint8_t>(i);
    p = static_cast<std::uint8_t>(p ^ AesXTime(p));  // p * 3
  }
  std::array<std::uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t inv = x ? pow3[(255 - log3[x]) % 255] : 0;
    // Affine transform of the inverse.
    std::uint8_t r = inv;
    for (int i = 1; i < 5; ++i) r ^= static_cast<std::uint8_t>((inv << i) | (inv >> (8 - i)));
    s[x] = static_cast<std::uint8_t>(r ^ 0x63);
  }
  return s;
}

constexpr std::array<std::uint8_t, 256> kSBox = MakeSBox();

constexpr std::array<std::uint8_t, 256> MakeInvSBox() {
  std::array<std::uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) s[kSBox[x]] = static_cast<std::uint8_t>(x);
  return s;
}

constexpr std::array<std::uint8_t, 256> kInvSBox = MakeInvSBox();

constexpr std::uint32_t Word(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  return (std::uint32_t{b0} << 24) | (std::uint32_t{b1} << 16) | (std::uint32_t{b2} << 8) | b3;
}

constexpr std::uint32_t Ror8(std::uint32_t w, int n) { return n == 0 ? w : (w >> (8 * n)) | (w << (32 - 8 * n)); }

using Table = std::array<std::array<std::uint32_t, 256>, 4>;

// Te[k][x]: the MixColumns column of SubBytes(x) placed in row k, rotated.
constexpr Table MakeEncTables() {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t s = kSBox[x];
    std::uint32_t w = Word(AesMul(s, 2), s, s, AesMul(s, 3));
    for (int k = 0; k < 4; ++k) t[k][x] = Ror8(w, k);
  }
  return t;
}

constexpr Table MakeDecTables() {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    std::uint8_t s = kInvSBox[x];
    std::uint32_t w = Word(AesMul(s, 14), AesMul(s, 9), AesMul(s, 13), AesMul(s, 11));
    for (int k = 0; k < 4; ++k) t[k][x] = Ror8(w, k);
  }
  return t;
}

constexpr Table kTe = MakeEncTables();
constexpr Table kTd = MakeDecTables();

// InvMixColumns of a round-key word, through the decryption tables:
// Td[k][S[b]] applies InvMixColumns to the byte b in row k.
inline std::uint32_t InvMixWord(std::uint32_t w) {
  return kTd[0][kSBox[w >> 24]] ^ kTd[1][kSBox[(w >> 16) & 0xff]] ^ kTd[2][kSBox[(w >> 8) & 0xff]] ^
         kTd[3][kSBox[w & 0xff]];
}

inline std::uint32_t Load(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

inline void Store(unsigned char* p, std::uint32_t w) {
  p[0] = static_cast<unsigned char>(w >> 24);
  p[1] = static_cast<unsigned char>(w >> 16);
  p[2] = static_cast<unsigned char>(w >> 8);
  p[3] = static_cast<unsigned char>(w);
}

std::atomic<bool> g_force_tables{false};

bool HardwareChosen() {
  static const bool chosen = [] {
    const char* env = std::getenv("NURAK_AES_TABLE");
    bool tables = env != nullptr && env[0] != '\0' && std::strcmp(env, "0") != 0;
    return !tables && AesHardwareAvailable();
  }();
  return chosen && !g_force_tables.load(std::memory_order_relaxed);
}

}  // namespace

void AesKeyTextToBytes(const char* key_text, unsigned char key_bytes[16]) {
  std::memset(key_bytes, 0, 16);
  if (!key_text) return;
  for (int i = 0; i < 16; ++i) {
    int hi = HexValue(key_text[2 * i]);
    if (key_text[2 * i] == '\0') return;
    int lo = HexValue(key_text[2 * i + 1]);
    key_bytes[i] = static_cast<unsigned char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
    if (key_text[2 * i + 1] == '\0') return;
  }
}

bool IsValidAesKey(const char* text, bool log) {
  if (!text) {
    if (log) LogError("IsValidAesKey: no key text");
    return false;
  }
  std::size_t len = std::strlen(text);
  if (len != 32) {
    if (log) LogError("IsValidAesKey: the key text has %u characters instead of 32", static_cast<unsigned>(len));
    return false;
  }
  for (std::size_t i = 0; i < len; ++i)
    if (HexValue(text[i]) < 0) return false;
  return true;
}

AesTableCipher::AesTableCipher() : rounds_(10), enc_keys_{}, dec_keys_{} {
  unsigned char zero[16] = {};
  SetKey(zero, 128);
}

AesTableCipher::AesTableCipher(const char* key_text) : rounds_(10), enc_keys_{}, dec_keys_{} {
  unsigned char key[16];
  AesKeyTextToBytes(key_text, key);
  SetKey(key, 128);
  std::memset(key, 0, sizeof key);
}

int AesTableCipher::SetKey(const unsigned char* key_bytes, int bits) {
  int nk;
  switch (bits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default: return 1;
  }
  if (!key_bytes) return 1;
  const int rounds = nk + 6;
  const int total = 4 * (rounds + 1);
  std::uint32_t w[64] = {};
  for (int i = 0; i < nk; ++i) w[i] = Load(key_bytes + 4 * i);
  std::uint8_t rcon = 1;
  for (int i = nk; i < total; ++i) {
    std::uint32_t t = w[i - 1];
    if (i % nk == 0) {
      t = (t << 8) | (t >> 24);  // RotWord
      t = Word(kSBox[t >> 24], kSBox[(t >> 16) & 0xff], kSBox[(t >> 8) & 0xff], kSBox[t & 0xff]);
      t ^= std::uint32_t{rcon} << 24;
      rcon = AesXTime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = Word(kSBox[t >> 24], kSBox[(t >> 16) & 0xff], kSBox[(t >> 8) & 0xff], kSBox[t & 0xff]);
    }
    w[i] = w[i - nk] ^ t;
  }
  rounds_ = rounds;
  std::memcpy(enc_keys_, w, sizeof w);
  // Equivalent inverse cipher: round keys in reverse round order, with
  // InvMixColumns applied to every round but the first and the last.
  std::uint32_t d[64] = {};
  for (int r = 0; r <= rounds; ++r)
    for (int c = 0; c < 4; ++c) {
      std::uint32_t k = w[4 * (rounds - r) + c];
      d[4 * r + c] = (r == 0 || r == rounds) ? k : InvMixWord(k);
    }
  std::memcpy(dec_keys_, d, sizeof d);
  std::memset(w, 0, sizeof w);
  std::memset(d, 0, sizeof d);
  return 0;
}

void AesTableCipher::TableEncryptBlock(unsigned char* block) const {
  const std::uint32_t* rk = enc_keys_;
  std::uint32_t s0 = Load(block) ^ rk[0];
  std::uint32_t s1 = Load(block + 4) ^ rk[1];
  std::uint32_t s2 = Load(block + 8) ^ rk[2];
  std::uint32_t s3 = Load(block + 12) ^ rk[3];
  const auto& T0 = kTe[0];
  const auto& T1 = kTe[1];
  const auto& T2 = kTe[2];
  const auto& T3 = kTe[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    std::uint32_t t0 = T0[s0 >> 24] ^ T1[(s1 >> 16) & 0xff] ^ T2[(s2 >> 8) & 0xff] ^ T3[s3 & 0xff] ^ rk[0];
    std::uint32_t t1 = T0[s1 >> 24] ^ T1[(s2 >> 16) & 0xff] ^ T2[(s3 >> 8) & 0xff] ^ T3[s0 & 0xff] ^ rk[1];
    std::uint32_t t2 = T0[s2 >> 24] ^ T1[(s3 >> 16) & 0xff] ^ T2[(s0 >> 8) & 0xff] ^ T3[s1 & 0xff] ^ rk[2];
    std::uint32_t t3 = T0[s3 >> 24] ^ T1[(s0 >> 16) & 0xff] ^ T2[(s1 >> 8) & 0xff] ^ T3[s2 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const auto& S = kSBox;
  Store(block, Word(S[s0 >> 24], S[(s1 >> 16) & 0xff], S[(s2 >> 8) & 0xff], S[s3 & 0xff]) ^ rk[0]);
  Store(block + 4, Word(S[s1 >> 24], S[(s2 >> 16) & 0xff], S[(s3 >> 8) & 0xff], S[s0 & 0xff]) ^ rk[1]);
  Store(block + 8, Word(S[s2 >> 24], S[(s3 >> 16) & 0xff], S[(s0 >> 8) & 0xff], S[s1 & 0xff]) ^ rk[2]);
  Store(block + 12, Word(S[s3 >> 24], S[(s0 >> 16) & 0xff], S[(s1 >> 8) & 0xff], S[s2 & 0xff]) ^ rk[3]);
}

// Written out apart from TableEncryptBlock: the inverse rounds take the
// columns in the other order, and the unrolled round is the table path's speed.
void AesTableCipher::TableDecryptBlock(unsigned char* block) const {
  const std::uint32_t* rk = dec_keys_;
  std::uint32_t s0 = Load(block) ^ rk[0];
  std::uint32_t s1 = Load(block + 4) ^ rk[1];
  std::uint32_t s2 = Load(block + 8) ^ rk[2];
  std::uint32_t s3 = Load(block + 12) ^ rk[3];
  const auto& T0 = kTd[0];
  const auto& T1 = kTd[1];
  const auto& T2 = kTd[2];
  const auto& T3 = kTd[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    std::uint32_t t0 = T0[s0 >> 24] ^ T1[(s3 >> 16) & 0xff] ^ T2[(s2 >> 8) & 0xff] ^ T3[s1 & 0xff] ^ rk[0];
    std::uint32_t t1 = T0[s1 >> 24] ^ T1[(s0 >> 16) & 0xff] ^ T2[(s3 >> 8) & 0xff] ^ T3[s2 & 0xff] ^ rk[1];
    std::uint32_t t2 = T0[s2 >> 24] ^ T1[(s1 >> 16) & 0xff] ^ T2[(s0 >> 8) & 0xff] ^ T3[s3 & 0xff] ^ rk[2];
    std::uint32_t t3 = T0[s3 >> 24] ^ T1[(s2 >> 16) & 0xff] ^ T2[(s1 >> 8) & 0xff] ^ T3[s0 & 0xff] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const auto& S = kInvSBox;
  Store(block, Word(S[s0 >> 24], S[(s3 >> 16) & 0xff], S[(s2 >> 8) & 0xff], S[s1 & 0xff]) ^ rk[0]);
  Store(block + 4, Word(S[s1 >> 24], S[(s0 >> 16) & 0xff], S[(s3 >> 8) & 0xff], S[s2 & 0xff]) ^ rk[1]);
  Store(block + 8, Word(S[s2 >> 24], S[(s1 >> 16) & 0xff], S[(s0 >> 8) & 0xff], S[s3 & 0xff]) ^ rk[2]);
  Store(block + 12, Word(S[s3 >> 24], S[(s2 >> 16) & 0xff], S[(s1 >> 8) & 0xff], S[s0 & 0xff]) ^ rk[3]);
}

bool AesTableCipher::HardwareAvailable() { return AesHardwareAvailable(); }

bool AesTableCipher::UsingHardware() { return HardwareChosen(); }

void AesTableCipher::ForceTables(bool force) { g_force_tables.store(force, std::memory_order_relaxed); }

void AesTableCipher::EncryptBlock(unsigned char* block) const { Encrypt(block, 16); }

void AesTableCipher::DecryptBlock(unsigned char* block) const { Decrypt(block, 16); }

void AesTableCipher::Encrypt(void* buffer, std::size_t n) const {
  auto* p = static_cast<unsigned char*>(buffer);
  if (n < 16) return;
  if (HardwareChosen()) {
    AesHardwareEncrypt(enc_keys_, rounds_, p, n / 16);
    return;
  }
  for (std::size_t blocks = n / 16; blocks; --blocks, p += 16) TableEncryptBlock(p);
}

void AesTableCipher::Decrypt(void* buffer, std::size_t n) const {
  auto* p = static_cast<unsigned char*>(buffer);
  if (n < 16) return;
  if (HardwareChosen()) {
    AesHardwareDecrypt(dec_keys_, rounds_, p, n / 16);
    return;
  }
  for (std::size_t blocks = n / 16; blocks; --blocks, p += 16) TableDecryptBlock(p);
}

namespace {

void ToHex(const unsigned char* bytes, int n, char* out) {
  for (int i = 0; i < n; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
}

std::uint64_t Cycles() {
#if defined(__i386__) || defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

volatile unsigned char g_bench_sink;

template <typename Op>
void TimeBlocks(const char* label, long rounds, Op op) {
  if (rounds < 1) rounds = 1;
  unsigned char block[16] = {};
  auto start = std::chrono::steady_clock::now();
  std::uint64_t c0 = Cycles();
  for (long i = 0; i < rounds; ++i) op(block);
  std::uint64_t c1 = Cycles();
  g_bench_sink = block[0];  // keeps the chained blocks from being optimised away
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds <= 0) seconds = 1e-9;
  std::printf("aes_morlan %s: %2.2f M/s cycles==%2.2f time==%2.2fns\n", label, rounds / seconds / 1e6,
              static_cast<double>(c1 - c0) / rounds, seconds * 1e9 / rounds);
}

}  // namespace

void AesTableCipher::Bench(long blocks) {
  unsigned char key[16];
  unsigned char plain[16];
  const unsigned char expected[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                      0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};
  for (int i = 0; i < 16; ++i) {
    key[i] = static_cast<unsigned char>(i);
    plain[i] = static_cast<unsigned char>(i * 0x11);
  }
  char key_hex[33], plain_hex[33], expected_hex[33], enc_hex[33], dec_hex[33];
  ToHex(key, 16, key_hex);
  ToHex(plain, 16, plain_hex);
  ToHex(expected, 16, expected_hex);
  std::printf("should be:\n%s\n%s\n%s\n", key_hex, plain_hex, expected_hex);

  AesTableCipher cipher;
  cipher.SetKey(key, 128);
  unsigned char block[16];
  std::memcpy(block, plain, 16);
  cipher.EncryptBlock(block);
  ToHex(block, 16, enc_hex);
  cipher.DecryptBlock(block);
  ToHex(block, 16, dec_hex);
  std::printf("actual: \n");
  std::printf("  %s   %s\t\t%s\n", key_hex, enc_hex, dec_hex);

  TimeBlocks("encrypt", blocks, [&cipher](unsigned char* b) { cipher.EncryptBlock(b); });
  TimeBlocks("decrypt", blocks, [&cipher](unsigned char* b) { cipher.DecryptBlock(b); });
}

}  // namespace nurak
