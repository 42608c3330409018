// MurmurHash3_x86_128, the hash that names every dedup bloc.
//
// The 32-bit-machine variant is used on every build, and input words are
// read little-endian whatever the host, so equal bytes get equal names on the
// 32-bit and the 64-bit builds.
#pragma once

#include <cstdint>

#include "backup/dedup_types.h"

namespace nurak {

// Writes the four output words h1..h4 into out (16 bytes, any alignment;
// host order).  length below 0 hashes nothing.
void MurmurHash3_x86_128(const void* data, int length, std::uint32_t seed, void* out);

// The bloc hash of the agent: seed 0, as four words.
HASH_ARRAY_UINT32 MurmurHashBloc(const void* data, std::uint32_t length);

}  // namespace nurak
