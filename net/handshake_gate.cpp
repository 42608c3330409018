/*
 * Counts the connections still in their handshake and holds them under two caps, one overall and
 * one per source address. TakeHandshakeSlot raises both counts and returns a slot whose destructor
 * lowers them, so a place comes back only when its slot is destroyed. The limits and the times of
 * the last logged refusals live in the same shared state, under the same mutex.
 */
#include "net/handshake_gate.h"

#include <mutex>
#include <unordered_map>

#include "foundation/text.h"

namespace nurak {

namespace {

constexpr std::int64_t kRefusalLogPeriod = 60;  // seconds between two lines per source
// The refusal clock keeps one entry per source; beyond this many, entries
// older than a period are dropped so that a flood of sources cannot grow it.
constexpr std::size_t kMaxRefusalEntries = 4096;

// total equals the sum of the per_source counts. An address without a slot has no entry, so that
// map never holds more entries than total.
struct GateState {
  std::mutex mutex;
  HandshakeLimits limits;
  int total = 0;
  std::unordered_map<std::uint32_t, int> per_source;
  std::unordered_map<std::uint32_t, std::int64_t> last_refusal_log;
};

GateState& State() {
  static GateState* state = new GateState;  // never destroyed: slots may outlive main
  return *state;
}

}  // namespace

bool SetHandshakeLimits(const HandshakeLimits& limits) {
  if (limits.seconds < 1 || limits.total < 1 || limits.per_source < 1) return false;
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Slots already taken stay valid: with 50 in progress, a new total of 10 refuses newcomers until
  // fewer than 10 remain.
  s.limits = limits;
  return true;
}

HandshakeLimits GetHandshakeLimits() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.limits;
}

HandshakeSlot::~HandshakeSlot() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.total--;
  auto it = s.per_source.find(address_);
  if (it != s.per_source.end() && --it->second <= 0) s.per_source.erase(it);
}

std::unique_ptr<HandshakeSlot> TakeHandshakeSlot(std::uint32_t address, std::string* why) {
  GateState& s = State();
  // Held over both the tests and the increments, so that two threads cannot take the same last
  // place.
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.per_source.find(address);
  const int from_source = it == s.per_source.end() ? 0 : it->second;
  if (from_source >= s.limits.per_source) {
    if (why)
      *why = StringPrintf("%i connections of this address are still in their handshake (handshake_cap_per_source)",
                          from_source);
    return nullptr;
  }
  if (s.total >= s.limits.total) {
    if (why) *why = StringPrintf("%i connections are still in their handshake (handshake_cap)", s.total);
    return nullptr;
  }
  s.total++;
  s.per_source[address]++;
  return std::unique_ptr<HandshakeSlot>(new HandshakeSlot(address));
}

int HandshakesInProgress() {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.total;
}

int HandshakesInProgressFrom(std::uint32_t address) {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.per_source.find(address);
  return it == s.per_source.end() ? 0 : it->second;
}

bool RefusalLogDue(std::uint32_t address, std::int64_t now_seconds) {
  GateState& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.last_refusal_log.find(address);
  // After a line at 1000, a call at 1059 is refused and one at 1060 passes. A refused call does
  // not move the stored time, so steady refusals still get their line.
  if (it != s.last_refusal_log.end() && now_seconds - it->second < kRefusalLogPeriod) return false;
  if (it == s.last_refusal_log.end() && s.last_refusal_log.size() >= kMaxRefusalEntries) {
    for (auto e = s.last_refusal_log.begin(); e != s.last_refusal_log.end();)
      e = now_seconds - e->second >= kRefusalLogPeriod ? s.last_refusal_log.erase(e) : std::next(e);
    // Every entry is recent: further new sources go unlogged until one ages.
    if (s.last_refusal_log.size() >= kMaxRefusalEntries) return false;
  }
  s.last_refusal_log[address] = now_seconds;
  return true;
}

}  // namespace nurak
