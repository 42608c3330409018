// Fuzzes the walker that finds the end of a run of metadata records at the
// start of a received buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "backup/metadata.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<char> buffer(data, data + size);
  unsigned n = MetaDataFile::GetSizeOfMetaDataFromBuffer(buffer.data(), static_cast<unsigned>(size));
  if (n > size) __builtin_trap();  // the run never ends past the buffer
  return 0;
}
