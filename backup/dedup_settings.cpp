#include "backup/dedup_settings.h"

#include <optional>

#include "foundation/config.h"

namespace {
std::optional<DedupSettings> g_override;
}  // namespace

// The configuration is read without a lock, as every session does (once per
// session for the compressor, once per file for the forced size).
DedupSettings CurrentDedupSettings() {
  if (g_override) return *g_override;
  DedupSettings s;
  if (g_config != nullptr) {
    s.forced_dedup_size = g_config->forced_dedup_size;
    s.lz4 = g_config->lz4;
    s.lz4_acceleration = g_config->lz4_acceleration;
    s.workers = g_config->dedup_workers;
  }
  return s;
}

void SetDedupSettingsForTesting(const DedupSettings* settings) {
  if (settings) {
    g_override = *settings;
  } else {
    g_override.reset();
  }
}
