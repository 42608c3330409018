// Fuzzes the reader of the appliance's known-hash lists: the first byte
// splits the input into packets, each parsed as ReadHashListFromServer does
// and inserted into the open-addressing set, then looked up again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backup/known_hash_set.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const std::size_t piece = 1 + data[0] % 97;  // packet lengths around the 32-byte unit
  KnownHashSet set;
  std::vector<HASH_ARRAY_UINT32> added;
  for (std::size_t at = 1; at < size; at += piece) {
    std::size_t n = size - at < piece * 4 ? size - at : piece * 4;
    std::vector<char> packet(data + at, data + at + n);
    if (n == 4 && std::memcmp(packet.data(), "DONE", 4) == 0) break;
    ForEachKnownHashUnit(packet.data(), n, [&](const HASH_ARRAY_UINT32& h) {
      if (set.Insert(h)) added.push_back(h);
    });
  }
  if (set.Size() != added.size()) __builtin_trap();
  for (const HASH_ARRAY_UINT32& h : added) {
    if (!set.Contains(h)) __builtin_trap();
  }
  return 0;
}
