// Who proved what: whether the agent is enrolled with its appliance, and
// the addresses that prove nothing.  See docs/trust.md.
#pragma once

#include <string>

namespace nurak {

// True when the key files of the agent and of its appliance are in place:
// the agent's own private key file (<conf>priv) and the public key file
// filed under the appliance's name (<conf><licence>/pub).  A file that is
// present but unreadable still counts: the agent then refuses what the
// key cannot prove instead of falling back to name-derived keys.  False for
// the licence "null" (no appliance) or a licence that is no key path.
bool AgentIsEnrolled(const std::string& licence);

// True for an IPv4 dotted quad in 127.0.0.0/8.  Every local user can use
// such an address, so it proves nothing about a peer.
bool IsLoopbackAddress(const std::string& address);

}  // namespace nurak
