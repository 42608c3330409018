// The set of bloc hashes that the appliance already holds, and the parser of
// the known-hash list texts it sends.
//
// An open-addressing table of the four hash words (linear probing, load at
// most seven eighths, grown by doubling), so a lookup on the hot path is one
// multiply-mix and a few neighbouring slots, and no insertion allocates
// except when the table doubles.  Slot positions mix the words with a
// per-set random seed, so chosen hash values cannot crowd one run of slots.
// The table is its own anonymous mapping, doubled in place: its pages come
// zeroed from the kernel, growing never holds two tables, and clearing gives
// the pages back whole instead of leaving holes in the allocator's heap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backup/dedup_types.h"

namespace nurak {

class KnownHashSet {
 public:
  // max_slots bounds the table (a power of two; 16 bytes a slot) and the set
  // holds at most half that many hashes.  The default leaves a 32-bit
  // process three quarters of its address space.
  explicit KnownHashSet(std::size_t max_slots = kDefaultMaxSlots);
  ~KnownHashSet();
  KnownHashSet(const KnownHashSet&) = delete;
  KnownHashSet& operator=(const KnownHashSet&) = delete;

  static constexpr std::size_t kDefaultMaxSlots = (SIZE_MAX / 4 + 1) / sizeof(HASH_ARRAY_UINT32);

  // True when h was not in the set and has been added.  False when it was
  // there, or when the table is at its largest (or memory ran out while
  // growing it): the set then stays as it was and Full() says so.
  bool Insert(const HASH_ARRAY_UINT32& h);
  bool Full() const { return full_; }
  bool Contains(const HASH_ARRAY_UINT32& h) const;
  std::size_t Size() const { return size_; }
  // Empties the set and gives its memory back.
  void Clear();
  // Bytes held by the table.
  std::size_t MemoryBytes() const { return slot_count_ * sizeof(HASH_ARRAY_UINT32); }

 private:
  std::size_t SlotOf(const HASH_ARRAY_UINT32& h) const;
  bool Grow();
  // Puts h in the first empty slot from its home (h is not in the table).
  void Place(const HASH_ARRAY_UINT32& h);

  // The all-zero hash marks an empty slot; its own presence is kept apart.
  HASH_ARRAY_UINT32* slots_ = nullptr;
  std::size_t slot_count_ = 0;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::size_t max_slots_;
  bool has_zero_ = false;
  bool full_ = false;
  std::uint64_t seed_;
};

// Result of reading one known-hash list text.
enum class KnownHashUnits { kOk, kBadLength, kBadUnit };

// Calls add(words) for each 32-hex-digit unit of text[0..length), in order,
// in one pass.  A length that is not a multiple of 32 adds nothing
// (kBadLength); a unit that is not exactly 32 hex digits stops at that unit
// (kBadUnit; the units before it were added).
template <typename Add>
KnownHashUnits ForEachKnownHashUnit(const char* text, std::size_t length, Add&& add) {
  if (length % 32 != 0) return KnownHashUnits::kBadLength;
  for (std::size_t at = 0; at < length; at += 32) {
    HASH_ARRAY_UINT32 h;
    if (!ParseHashText(text + at, h)) return KnownHashUnits::kBadUnit;
    add(h);
  }
  return KnownHashUnits::kOk;
}

}  // namespace nurak
