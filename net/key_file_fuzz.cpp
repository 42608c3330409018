// libFuzzer target: the key file parser on arbitrary bytes, in clear and
// with a cipher key text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "net/key_file.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  RSAKey key;
  ParseKeyFile(bytes, "fuzz", &key, nullptr);
  ParseKeyFile(bytes, "fuzz", &key, "00112233445566778899aabbccddeeff");
  return 0;
}
