// The share of the listener that peers who proved nothing may hold.
//
// A connection that has not finished its handshake costs a descriptor and a
// thread.  The listener takes a HandshakeSlot for each accepted connection
// before it starts the session thread; Sock::Authenticate gives it back when
// the handshake ends (accepted or not) and bounds the handshake itself by
// the time limit.  Connections are counted in total and per source address;
// one over a cap is closed at once by the listener.  See docs/trust.md.
//
// Thread-safe: one mutex guards the counts and the refusal log's clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace nurak {

struct HandshakeLimits {
  int seconds = 60;     // a whole server-side handshake, from accept
  int total = 256;      // connections in their handshake, all sources
  int per_source = 32;  // connections in their handshake, one source address
};

// Process-wide limits (set at daemon start from conf/settings).  Values
// below 1 are refused (false) and the limits kept.
bool SetHandshakeLimits(const HandshakeLimits& limits);
HandshakeLimits GetHandshakeLimits();

// One connection counted as "in its handshake"; the count drops when the
// slot is destroyed.
class HandshakeSlot {
 public:
  ~HandshakeSlot();
  HandshakeSlot(const HandshakeSlot&) = delete;
  HandshakeSlot& operator=(const HandshakeSlot&) = delete;
  std::uint32_t address() const { return address_; }

 private:
  friend std::unique_ptr<HandshakeSlot> TakeHandshakeSlot(std::uint32_t, std::string*);
  explicit HandshakeSlot(std::uint32_t address) : address_(address) {}
  std::uint32_t address_;
};

// A slot for a connection from address (network byte order), or null when
// the total or the per-source cap is reached; *why then says which.
std::unique_ptr<HandshakeSlot> TakeHandshakeSlot(std::uint32_t address, std::string* why);

// Connections now counted (tests and the refusal line).
int HandshakesInProgress();
int HandshakesInProgressFrom(std::uint32_t address);

// True at most once a minute per source address: whether a refusal of
// this address is to be logged now.  now_seconds is a monotonic clock.
bool RefusalLogDue(std::uint32_t address, std::int64_t now_seconds);

}  // namespace nurak
