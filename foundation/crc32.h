// CRC-32 (IEEE 802.3 polynomial, reflected, as zlib and gzip compute it).
// Crc32 of "123456789" is 0xCBF43926.  Feed pieces by passing the previous
// result as crc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nurak {

std::uint32_t Crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace nurak
