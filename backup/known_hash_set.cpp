#include "backup/known_hash_set.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <random>
#include <vector>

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

void KnownHashSet::Place(const HASH_ARRAY_UINT32& h) {
  std::size_t i = SlotOf(h) & mask_;
  while (!IsZero(slots_[i])) i = (i + 1) & mask_;
  slots_[i] = h;
}

bool KnownHashSet::Grow() {
  if (full_) return false;
  if (slot_count_ == 0) {
    slots_ = MapSlots(kInitialSlots);
    if (slots_ == nullptr) {
      full_ = true;
      return false;
    }
    slot_count_ = kInitialSlots;
    mask_ = kInitialSlots - 1;
    return true;
  }
  const std::size_t old_count = slot_count_;
  const std::size_t n = old_count * 2;
  if (n > max_slots_) {
    full_ = true;
    return false;
  }
  // The table doubles in place (mremap moves pages, it copies none), so
  // growing never holds two tables.  The hashes before the first empty slot
  // may belong to a run that wraps round from the end: they are set aside
  // and put back last.  Every other hash then sits after its home slot with
  // no empty slot between, and is moved in slot order: each one lands at or
  // before its old slot, or in the new upper half, and the run it probes
  // through holds only hashes already moved.  Running out of memory before
  // the mapping grows leaves the set whole.
  std::size_t head = 0;
  while (!IsZero(slots_[head])) ++head;  // the load stays below one
  std::vector<HASH_ARRAY_UINT32> wrapped;
  try {
    wrapped.assign(slots_, slots_ + head);
  } catch (const std::bad_alloc&) {
    full_ = true;
    return false;
  }
  void* grown = mremap(slots_, old_count * sizeof(HASH_ARRAY_UINT32), n * sizeof(HASH_ARRAY_UINT32), MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) {
    full_ = true;
    return false;
  }
  slots_ = static_cast<HASH_ARRAY_UINT32*>(grown);
  slot_count_ = n;
  mask_ = n - 1;
  std::fill(slots_, slots_ + head, HASH_ARRAY_UINT32{});
  for (std::size_t k = head; k < old_count; ++k) {
    const HASH_ARRAY_UINT32 h = slots_[k];
    if (IsZero(h)) continue;
    slots_[k] = HASH_ARRAY_UINT32{};
    Place(h);
  }
  for (const HASH_ARRAY_UINT32& h : wrapped) Place(h);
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
