#include "net/aes_hw.h"

#if defined(__x86_64__) || defined(__i386__)

#include <tmmintrin.h>
#include <wmmintrin.h>

namespace nurak {

// The instructions are enabled per function, so the rest of the program
// keeps the baseline instruction set and still runs on processors without
// them; AesHardwareAvailable decides at run time.
#define NURAK_AES_TARGET __attribute__((target("aes,sse2,ssse3")))

namespace {

// Blocks in flight per loop turn.  AESENC has a latency of several cycles
// but issues every cycle, so independent blocks fill the pipeline.  i386 has
// only eight vector registers: four blocks there, eight on x86-64.
#if defined(__x86_64__)
constexpr int kLanes = 8;
#else
constexpr int kLanes = 4;
#endif

constexpr int kMaxRounds = 14;

// The table cipher's words hold byte 0 in their high bits; the instructions
// want the key bytes in memory order, so each 32-bit lane is byte-swapped.
NURAK_AES_TARGET inline void LoadRoundKeys(const std::uint32_t* words, int rounds, __m128i* keys) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  for (int r = 0; r <= rounds; ++r)
    keys[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(words + 4 * r)), swap);
}

// N blocks at p through every round; Decrypt selects AESDEC/AESDECLAST.
template <bool Decrypt, int N>
NURAK_AES_TARGET inline void Lanes(const __m128i* keys, int rounds, unsigned char* p) {
  __m128i s[N];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
    s[i] = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), keys[0]);
  for (int r = 1; r < rounds; ++r) {
    const __m128i k = keys[r];
#pragma GCC unroll 8
    for (int i = 0; i < N; ++i) s[i] = Decrypt ? _mm_aesdec_si128(s[i], k) : _mm_aesenc_si128(s[i], k);
  }
  const __m128i last = keys[rounds];
#pragma GCC unroll 8
  for (int i = 0; i < N; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * i),
                     Decrypt ? _mm_aesdeclast_si128(s[i], last) : _mm_aesenclast_si128(s[i], last));
}

template <bool Decrypt>
NURAK_AES_TARGET inline void Run(const std::uint32_t* words, int rounds, unsigned char* p, std::size_t count) {
  __m128i keys[kMaxRounds + 1];
  LoadRoundKeys(words, rounds, keys);
  for (; count >= kLanes; count -= kLanes, p += 16 * kLanes) Lanes<Decrypt, kLanes>(keys, rounds, p);
  // The rest (a frame header is two blocks) still goes several at a time.
  if (kLanes > 4 && count >= 4) {
    Lanes<Decrypt, 4>(keys, rounds, p);
    count -= 4;
    p += 64;
  }
  for (; count >= 2; count -= 2, p += 32) Lanes<Decrypt, 2>(keys, rounds, p);
  if (count) Lanes<Decrypt, 1>(keys, rounds, p);
}

}  // namespace

bool AesHardwareAvailable() {
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
  }();
  return available;
}

// Decryption uses the equivalent inverse cipher: AESDEC applies
// InvShiftRows, InvSubBytes, InvMixColumns and then adds a round key that has
// been through InvMixColumns, which is exactly how the table cipher's
// decryption keys are made.
NURAK_AES_TARGET void AesHardwareEncrypt(const std::uint32_t* enc_keys, int rounds, unsigned char* blocks,
                                         std::size_t count) {
  Run<false>(enc_keys, rounds, blocks, count);
}

NURAK_AES_TARGET void AesHardwareDecrypt(const std::uint32_t* dec_keys, int rounds, unsigned char* blocks,
                                         std::size_t count) {
  Run<true>(dec_keys, rounds, blocks, count);
}

}  // namespace nurak

#else  // not x86: the table cipher serves alone.

#include <cstdlib>

namespace nurak {

bool AesHardwareAvailable() { return false; }

void AesHardwareEncrypt(const std::uint32_t*, int, unsigned char*, std::size_t) { std::abort(); }
void AesHardwareDecrypt(const std::uint32_t*, int, unsigned char*, std::size_t) { std::abort(); }

}  // namespace nurak

#endif
