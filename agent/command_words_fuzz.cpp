// Fuzz target of the dispatcher's text rules and the backup-set line split:
// every message of the appliance goes through them before anything else.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/dispatcher.h"
#include "agent/dispatcher_rules.h"
#include "agent/identification.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FindCommandWord(text);
  LoggedForm(text);
  IsPlainComponent(text);
  IsDateText(text);
  IsHostText(text);
  Tokens(text);
  RestAfterTokens(text, 3);
  SplitBackupSetLine(std::string(text), "H1", size % 2 == 0);
  return 0;
}
