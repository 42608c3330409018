// A member that counts the live objects of its owner in one process-wide
// counter (the appliance's "objects" report prints them): construction and
// copy add one, destruction takes one away, assignment changes nothing.
#pragma once

#include <atomic>

namespace nurak {

template <std::atomic<int>* Counter>
class LiveCount {
 public:
  LiveCount() noexcept { ++*Counter; }
  LiveCount(const LiveCount&) noexcept { ++*Counter; }
  LiveCount& operator=(const LiveCount&) noexcept { return *this; }
  ~LiveCount() { --*Counter; }
};

}  // namespace nurak
