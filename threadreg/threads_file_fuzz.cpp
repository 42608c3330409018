// libFuzzer target: the threads file reader on arbitrary text.  What it
// accepts must write out as a file that reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "threadreg/threads_file.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ThreadNodeList nodes;
  std::string error;
  if (!ParseThreadsFile(std::string_view(reinterpret_cast<const char*>(data), size), &nodes, &error)) return 0;
  const std::string text = FormatThreadsFile(nodes);
  ThreadNodeList again;
  if (!ParseThreadsFile(text, &again, &error)) std::abort();
  if (FormatThreadsFile(again) != text) std::abort();
  BytesToDo(nodes);
  for (const auto& node : nodes)
    for (const auto& state : node->states) {
      state->StatusLine(0);
      state->ShortLine(" ");
    }
  return 0;
}
