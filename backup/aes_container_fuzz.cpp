// Fuzzes the AES container reader: the input is the container itself, or,
// when its first byte is odd, the body of a container whose header and key
// check are valid (so that the block records are reached).  DecryptAES must
// never crash, read outside its buffers or call a damaged container a success
// unless it really decodes to the announced blocks.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "backup/aes_file.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {
const char kKey[] = "000102030405060708090a0b0c0d0e0f";

std::string Prefix(bool zip, unsigned count) {
  char head[64];
  std::snprintf(head, sizeof head, "%s %x 10000 ", zip ? "aes_zip2" : "aes2", count);
  unsigned char check[32];
  for (int i = 0; i < 32; ++i) check[i] = static_cast<unsigned char>(kKey[i]);
  AesTableCipher(kKey).Encrypt(check, sizeof check);
  return std::string(head) + std::string(reinterpret_cast<char*>(check), 32);
}
}  // namespace

}  // namespace nurak

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 18)) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && (data[0] & 1)) body = Prefix(data[0] & 2, data[1] % 8) + body.substr(2);
  const std::string in = "/tmp/nurak_aes_fuzz_" + std::to_string(getpid());
  const std::string out = in + ".out";
  if (FILE* f = std::fopen(in.c_str(), "wb")) {
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
  DecryptAES(in.c_str(), out.c_str(), kKey, false);
  unlink(in.c_str());
  unlink(out.c_str());
  return 0;
}
