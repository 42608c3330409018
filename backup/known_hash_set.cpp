#include "backup/known_hash_set.h"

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

}  // namespace

KnownHashSet::KnownHashSet(std::size_t max_slots)
    : max_slots_(max_slots < kInitialSlots ? kInitialSlots : max_slots), seed_((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}

std::size_t KnownHashSet::SlotOf(const HASH_ARRAY_UINT32& h) const {
  std::uint64_t a = (std::uint64_t{h.words[0]} << 32) | h.words[1];
  std::uint64_t b = (std::uint64_t{h.words[2]} << 32) | h.words[3];
  return static_cast<std::size_t>(Mix64(a ^ seed_ ^ Mix64(b + seed_)));
}

bool KnownHashSet::Contains(const HASH_ARRAY_UINT32& h) const {
  if (IsZero(h)) return has_zero_;
  if (slots_.empty()) return false;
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
  if ((size_ + 1) * 2 > slots_.size() && !Grow()) return false;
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
  if (!slots_.empty() && slots_.size() > max_slots_ / 2) {
    full_ = true;
    return false;
  }
  std::size_t n = slots_.empty() ? kInitialSlots : slots_.size() * 2;
  // The new table is made before the old one is let go, so that running
  // out of memory leaves the set whole.
  std::vector<HASH_ARRAY_UINT32> grown;
  try {
    grown.assign(n, HASH_ARRAY_UINT32{});
  } catch (const std::bad_alloc&) {
    full_ = true;
    return false;
  }
  grown.swap(slots_);
  mask_ = n - 1;
  for (const HASH_ARRAY_UINT32& h : grown) {
    if (IsZero(h)) continue;
    std::size_t i = SlotOf(h) & mask_;
    while (!IsZero(slots_[i])) i = (i + 1) & mask_;
    slots_[i] = h;
  }
  return true;
}

void KnownHashSet::Clear() {
  std::vector<HASH_ARRAY_UINT32>().swap(slots_);
  mask_ = 0;
  size_ = 0;
  has_zero_ = false;
  full_ = false;
}

}  // namespace nurak
