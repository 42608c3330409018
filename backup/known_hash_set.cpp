#include "backup/known_hash_set.h"

#include <sys/mman.h>

#include <random>

namespace nurak {

namespace {

constexpr std::size_t kInitialSlots = 1024;

inline std::uint64_t Mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

inline bool IsZero(const HASH_ARRAY_UINT32& h) {
  return (h.words[0] | h.words[1] | h.words[2] | h.words[3]) == 0;
}

// A zeroed table of n slots in its own mapping, or nullptr.
HASH_ARRAY_UINT32* MapSlots(std::size_t n) {
  void* p = mmap(nullptr, n * sizeof(HASH_ARRAY_UINT32), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<HASH_ARRAY_UINT32*>(p);
}

void UnmapSlots(HASH_ARRAY_UINT32* slots, std::size_t n) {
  if (slots != nullptr) munmap(slots, n * sizeof(HASH_ARRAY_UINT32));
}

}  // namespace

KnownHashSet::KnownHashSet(std::size_t max_slots)
    : max_slots_(max_slots < kInitialSlots ? kInitialSlots : max_slots), seed_((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}

KnownHashSet::~KnownHashSet() { UnmapSlots(slots_, slot_count_); }

std::size_t KnownHashSet::SlotOf(const HASH_ARRAY_UINT32& h) const {
  std::uint64_t a = (std::uint64_t{h.words[0]} << 32) | h.words[1];
  std::uint64_t b = (std::uint64_t{h.words[2]} << 32) | h.words[3];
  return static_cast<std::size_t>(Mix64(a ^ seed_ ^ Mix64(b + seed_)));
}

bool KnownHashSet::Contains(const HASH_ARRAY_UINT32& h) const {
  if (IsZero(h)) return has_zero_;
  if (slots_ == nullptr) return false;
  for (std::size_t i = SlotOf(h) & mask_;; i = (i + 1) & mask_) {
    const HASH_ARRAY_UINT32& s = slots_[i];
    if (s == h) return true;
    if (IsZero(s)) return false;
  }
}

bool KnownHashSet::Insert(const HASH_ARRAY_UINT32& h) {
  if (IsZero(h)) {
    if (has_zero_) return false;
    has_zero_ = true;
    ++size_;
    return true;
  }
  // Linear probing stays short up to seven eighths full (about five slots
  // for a hash that is there, 32 for one that is not, at the fullest).  The
  // bound counts hashes, at most half of max_slots_, whatever the load.
  if (size_ + 1 > max_slots_ / 2) {
    full_ = true;
    return false;
  }
  if (size_ + 1 > slot_count_ - slot_count_ / 8 && !Grow()) return false;
  for (std::size_t i = SlotOf(h) & mask_;; i = (i + 1) & mask_) {
    HASH_ARRAY_UINT32& s = slots_[i];
    if (s == h) return false;
    if (IsZero(s)) {
      s = h;
      ++size_;
      return true;
    }
  }
}

bool KnownHashSet::Grow() {
  if (full_) return false;
  std::size_t n = slot_count_ == 0 ? kInitialSlots : slot_count_ * 2;
  if (n > max_slots_) {
    full_ = true;
    return false;
  }
  // The new table is made before the old one is let go, so that running
  // out of memory leaves the set whole.
  HASH_ARRAY_UINT32* grown = MapSlots(n);
  if (grown == nullptr) {
    full_ = true;
    return false;
  }
  HASH_ARRAY_UINT32* old = slots_;
  std::size_t old_count = slot_count_;
  slots_ = grown;
  slot_count_ = n;
  mask_ = n - 1;
  for (std::size_t k = 0; k < old_count; ++k) {
    const HASH_ARRAY_UINT32& h = old[k];
    if (IsZero(h)) continue;
    std::size_t i = SlotOf(h) & mask_;
    while (!IsZero(slots_[i])) i = (i + 1) & mask_;
    slots_[i] = h;
  }
  UnmapSlots(old, old_count);
  return true;
}

void KnownHashSet::Clear() {
  UnmapSlots(slots_, slot_count_);
  slots_ = nullptr;
  slot_count_ = 0;
  mask_ = 0;
  size_ = 0;
  has_zero_ = false;
  full_ = false;
}

}  // namespace nurak
