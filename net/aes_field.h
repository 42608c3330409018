// Byte arithmetic in the field GF(2^8) of AES (polynomial
// x^8 + x^4 + x^3 + x + 1), shared by the table cipher, which builds its
// tables from it at compile time, and the agent's byte-wise self-test cipher.
#pragma once

#include <cstdint>

namespace nurak {

// x times 2 in the field.
constexpr std::uint8_t AesXTime(std::uint8_t x) {
  return static_cast<std::uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0));
}

// a times b in the field.
constexpr std::uint8_t AesMul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= a;
    a = AesXTime(a);
    b >>= 1;
  }
  return r;
}

}  // namespace nurak
