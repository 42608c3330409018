// libFuzzer target: the configuration reader on arbitrary files, and the
// writer on whatever it accepted (its text must read back to itself).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "foundation/config.h"
#include "foundation/config_file.h"
#include "foundation/files.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = [] {
    char dir[] = "/tmp/nurak-config-fuzz-XXXXXX";
    return std::string(mkdtemp(dir)) + "/config";
  }();
  WriteFileAtomic(path, std::string(reinterpret_cast<const char*>(data), size));
  Config c;
  if (!c.ReadConfig(path.c_str())) return 0;
  std::string text, refused;
  if (!BuildConfigText(c, &text, &refused)) return 0;
  WriteFileAtomic(path, text);
  Config back;
  if (!back.ReadConfig(path.c_str())) std::abort();
  std::string again;
  if (!BuildConfigText(back, &again, &refused) || again != text) std::abort();
  return 0;
}
