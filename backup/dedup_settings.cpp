#include "backup/dedup_settings.h"

#include <optional>

#include "foundation/config.h"
#include "foundation/config_guard.h"

namespace nurak {

namespace {
std::optional<DedupSettings> g_override;
}  // namespace

// One snapshot of the configuration per call (once per session for the
// compressor, once per file for the forced size).
DedupSettings CurrentDedupSettings() {
  if (g_override) return *g_override;
  DedupSettings s;
  if (ConfigSnapshot cfg = ConfigView()) {
    s.forced_dedup_size = cfg->forced_dedup_size;
    s.lz4 = cfg->lz4;
    s.lz4_acceleration = cfg->lz4_acceleration;
    s.workers = cfg->dedup_workers;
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

}  // namespace nurak
