#include "backup/dedup_settings.h"

#include <optional>

namespace {
std::optional<DedupSettings> g_override;
}  // namespace

DedupSettings CurrentDedupSettings() {
  if (g_override) return *g_override;
  return DedupSettings{};
}

void SetDedupSettingsForTesting(const DedupSettings* settings) {
  if (settings) {
    g_override = *settings;
  } else {
    g_override.reset();
  }
}
