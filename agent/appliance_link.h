// How the agent's own requests (save now, the software inventory) reach
// the appliance: an identified connection, or the relay address of the
// licence.  Each member left empty takes the real behaviour; tests replace
// them.  Once the agent is enrolled, a connection whose peer did not prove
// the appliance's key is closed before anything is said on it.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace nurak {

class Sock;

// True when sock's handshake proved the appliance: a key exchange with
// real keys (no name-derived ones), the peer named licence, so that the key
// that proved it is the one filed under that name.  Else *why tells what
// was missing.
bool ProvedAppliance(const Sock& sock, const std::string& licence, std::string* why);

struct ApplianceLink {
  // An identified connection to address:port (OpenConnection, one attempt),
  // or null (also when the agent is enrolled and the peer proved nothing:
  // refused and logged).
  std::function<std::unique_ptr<Sock>(const std::string& address, int port)> open;
  // The relay address of the configured licence
  // (GetMeetingAddressFromLicense); false when there is none.
  std::function<bool(std::string* host, int* port)> relay_address;

  std::unique_ptr<Sock> Open(const std::string& address, int port) const;
  bool RelayAddress(std::string* host, int* port) const;
};

}  // namespace nurak
