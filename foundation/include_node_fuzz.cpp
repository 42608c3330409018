// Rule lines from the appliance: any bytes must give a valid or an invalid
// rule, never a crash, and matching with what was parsed must terminate.
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/include_node.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string message(reinterpret_cast<const char*>(data), size);
  IncludeList rules;
  ParseIncludeLines(message, &rules);
  IncludeView view = ViewOf(rules);
  for (const IncludeNode* r : view) {
    if (r->Name() == nullptr) continue;
    IsIncluded(r->Name(), view, true, true);
    MatchInclude(r->Name(), view, false);
  }
  return 0;
}
