// How the agent's own requests (save now, the software inventory) reach
// the appliance: an identified connection, or the relay address of the
// licence.  Each member left empty takes the real behaviour; tests replace
// them.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace nurak {

class Sock;

struct ApplianceLink {
  // An identified connection to address:port (OpenConnection, one attempt),
  // or null.
  std::function<std::unique_ptr<Sock>(const std::string& address, int port)> open;
  // The relay address of the configured licence
  // (GetMeetingAddressFromLicense); false when there is none.
  std::function<bool(std::string* host, int* port)> relay_address;

  std::unique_ptr<Sock> Open(const std::string& address, int port) const;
  bool RelayAddress(std::string* host, int* port) const;
};

}  // namespace nurak
