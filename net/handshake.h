// The handshake of every TCP connection (docs/handshake.md): the unframed
// dialogue "hello", names, "login", an RSA challenge on a 20-bit number,
// "connected", "key" and a fresh AES-128 session key as 32 hexadecimal
// digits.  The Sock members Identify / AnswerChallenge (client) and
// Authenticate / SendChallenge (server) are defined in handshake.cpp; this
// header holds the parts that need no connection, for them and for tests.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <string>

#include "net/rsa_key.h"

namespace nurak {

namespace handshake {

// Longest challenge or response text accepted (hexadecimal digits).
constexpr std::size_t kMaxNumberText = 2047;
// Bits of the challenge number.
constexpr int kChallengeBits = 20;
// Attempts at drawing a challenge that both key orders can carry.
constexpr int kChallengeAttempts = 100;

// A uniformly random 20-bit challenge from the system's random source,
// never 0 or 1 (their RSA images are themselves).  0 if the source fails.
std::uint32_t DrawChallenge();

// The keys one side proves with: its own private key and the peer's public
// key, either read from the key files or derived from the two names.
struct Keys {
  RSAKey own_private;
  RSAKey peer_public;
  bool anonymous = false;
};

// Reads the peer's public key (filed under peer_name) and the agent's own
// private key (default key text).  Each flag tells whether its key was read;
// the result is true when both were (callers fall back otherwise).
bool ReadKeys(const char* peer_name, Keys* keys, bool* public_read = nullptr, bool* private_read = nullptr);
// The name-derived pairs: own private from own_name, the peer's public key
// from peer_name; sets anonymous.
void DeriveKeys(const char* own_name, const char* peer_name, Keys* keys);

// Server: c = E_peer(D_own(x)), checked as the dialogue asks by also
// computing D_own(E_peer(x)).  False when any step is refused (draw again).
bool MakeChallenge(std::uint32_t x, const Keys& keys, std::string* challenge_hex);
// Client: x = E_peer(D_own(c)).  False when the text is no number of at
// most kMaxNumberText digits or a step is refused.
bool RecoverChallenge(const std::string& challenge_hex, const Keys& keys, std::string* x_hex);
// Client: r = E_peer(D_own(x)).  When D_own(x) is above the peer's modulus
// (the client's modulus is the larger) the peer's modulus is subtracted
// first, so that the answer fits; CheckResponse undoes it.
bool MakeResponse(const std::string& x_hex, const Keys& keys, std::string* response_hex);
// Server: true when the response proves x: E_peer(D_own(r)) == x, or, for
// the subtracted form above, E_peer(D_own(r) + own modulus) == x.
// *v_hex gets the first value recovered (for the failure line).
bool CheckResponse(const std::string& response_hex, std::uint32_t x, const Keys& keys, std::string* v_hex);

// The local rule's owner check: true when the established TCP socket at
// 127.0.0.1 with port peer_port, connected to our local port local_port,
// belongs to root or to this process's effective user (looked up in
// /proc/net/tcp and /proc/net/tcp6).  False when it cannot be found.
bool LocalPeerIsTrusted(int peer_port, int local_port);
// The same for a peer at another loopback address (peer_address in network
// byte order, as in sockaddr_in).
bool LocalPeerIsTrusted(std::uint32_t peer_address, int peer_port, int local_port);

// True when name may be used as a peer's name: 1 to 255 characters and
// usable in a key file path (a plain path component, or "pelmor_" and a
// plain component).
bool IsAcceptablePeerName(const char* name);

// The agent's own name (the configuration's `name`, "anonymous" without a
// configuration).
std::string OwnName();

}  // namespace handshake

}  // namespace nurak
