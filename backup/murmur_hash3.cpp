#include "backup/murmur_hash3.h"

#include <cstring>

namespace nurak {

namespace {

inline std::uint32_t Rotl32(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline std::uint32_t Load32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint32_t Fmix32(std::uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

constexpr std::uint32_t c1 = 0x239b961b;
constexpr std::uint32_t c2 = 0xab0e9789;
constexpr std::uint32_t c3 = 0x38b34ae5;
constexpr std::uint32_t c4 = 0xa1e38b93;

}  // namespace

// The hashing core works on a 32-bit length so that blocs of up to 4 GiB can
// be named; the public int signature is kept for its callers.
static void Murmur3x86_128(const unsigned char* data, std::uint32_t len, std::uint32_t seed,
                           std::uint32_t out[4]) {
  const std::uint32_t nblocks = len / 16;
  std::uint32_t h1 = seed, h2 = seed, h3 = seed, h4 = seed;

  for (std::uint32_t i = 0; i < nblocks; ++i) {
    const unsigned char* b = data + i * 16;
    std::uint32_t k1 = Load32(b), k2 = Load32(b + 4), k3 = Load32(b + 8), k4 = Load32(b + 12);

    k1 *= c1; k1 = Rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    h1 = Rotl32(h1, 19); h1 += h2; h1 = h1 * 5 + 0x561ccd1b;
    k2 *= c2; k2 = Rotl32(k2, 16); k2 *= c3; h2 ^= k2;
    h2 = Rotl32(h2, 17); h2 += h3; h2 = h2 * 5 + 0x0bcaa747;
    k3 *= c3; k3 = Rotl32(k3, 17); k3 *= c4; h3 ^= k3;
    h3 = Rotl32(h3, 15); h3 += h4; h3 = h3 * 5 + 0x96cd1c35;
    k4 *= c4; k4 = Rotl32(k4, 18); k4 *= c1; h4 ^= k4;
    h4 = Rotl32(h4, 13); h4 += h1; h4 = h4 * 5 + 0x32ac3b17;
  }

  // Lanes and tail are mixed written out, as the algorithm's reference does,
  // for speed and so that each step can be checked against it.
  const unsigned char* tail = data + nblocks * 16;
  std::uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
  switch (len & 15) {
    case 15: k4 ^= static_cast<std::uint32_t>(tail[14]) << 16; [[fallthrough]];
    case 14: k4 ^= static_cast<std::uint32_t>(tail[13]) << 8; [[fallthrough]];
    case 13: k4 ^= static_cast<std::uint32_t>(tail[12]);
             k4 *= c4; k4 = Rotl32(k4, 18); k4 *= c1; h4 ^= k4; [[fallthrough]];
    case 12: k3 ^= static_cast<std::uint32_t>(tail[11]) << 24; [[fallthrough]];
    case 11: k3 ^= static_cast<std::uint32_t>(tail[10]) << 16; [[fallthrough]];
    case 10: k3 ^= static_cast<std::uint32_t>(tail[9]) << 8; [[fallthrough]];
    case 9:  k3 ^= static_cast<std::uint32_t>(tail[8]);
             k3 *= c3; k3 = Rotl32(k3, 17); k3 *= c4; h3 ^= k3; [[fallthrough]];
    case 8:  k2 ^= static_cast<std::uint32_t>(tail[7]) << 24; [[fallthrough]];
    case 7:  k2 ^= static_cast<std::uint32_t>(tail[6]) << 16; [[fallthrough]];
    case 6:  k2 ^= static_cast<std::uint32_t>(tail[5]) << 8; [[fallthrough]];
    case 5:  k2 ^= static_cast<std::uint32_t>(tail[4]);
             k2 *= c2; k2 = Rotl32(k2, 16); k2 *= c3; h2 ^= k2; [[fallthrough]];
    case 4:  k1 ^= static_cast<std::uint32_t>(tail[3]) << 24; [[fallthrough]];
    case 3:  k1 ^= static_cast<std::uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2:  k1 ^= static_cast<std::uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:  k1 ^= static_cast<std::uint32_t>(tail[0]);
             k1 *= c1; k1 = Rotl32(k1, 15); k1 *= c2; h1 ^= k1;
  }

  h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;
  h1 = Fmix32(h1); h2 = Fmix32(h2); h3 = Fmix32(h3); h4 = Fmix32(h4);
  h1 += h2; h1 += h3; h1 += h4;
  h2 += h1; h3 += h1; h4 += h1;

  out[0] = h1; out[1] = h2; out[2] = h3; out[3] = h4;
}

void MurmurHash3_x86_128(const void* data, int length, std::uint32_t seed, void* out) {
  std::uint32_t h[4];
  std::uint32_t len = length > 0 ? static_cast<std::uint32_t>(length) : 0;
  Murmur3x86_128(static_cast<const unsigned char*>(data), len, seed, h);
  std::memcpy(out, h, sizeof h);
}

HASH_ARRAY_UINT32 MurmurHashBloc(const void* data, std::uint32_t length) {
  HASH_ARRAY_UINT32 out;
  Murmur3x86_128(static_cast<const unsigned char*>(data), length, 0, out.words);
  return out;
}

}  // namespace nurak
