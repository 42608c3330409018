// The configuration settings that the dedup data path reads: the forced bloc
// size and the compressor.  One place reads them from the process
// configuration, so the hot path never looks settings up per bloc and tests
// can set them without a configuration file.
#pragma once

#include <cstdint>

namespace nurak {

struct DedupSettings {
  std::uint32_t forced_dedup_size = 0;  // bytes; 0: the policy chooses
  bool lz4 = true;                      // LZ4 (true) or zlib level 1
  int lz4_acceleration = 1;
  std::uint32_t workers = 0;  // dedup send workers; 0: the machine's default
};

// The settings in force: a test override when one is set, else the process
// configuration's values (defaults before it exists).
DedupSettings CurrentDedupSettings();

// Tests only: replaces the settings until cleared (null).  Not thread-safe
// against running sessions.
void SetDedupSettingsForTesting(const DedupSettings* settings);

}  // namespace nurak
