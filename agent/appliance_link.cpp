#include "agent/appliance_link.h"

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "net/appliance_connection.h"
#include "net/sock.h"

namespace nurak {

std::unique_ptr<Sock> ApplianceLink::Open(const std::string& address, int port) const {
  if (open) return open(address, port);
  return OpenConnection(address.c_str(), port, 1, false, 0, 0, false);
}

bool ApplianceLink::RelayAddress(std::string* host, int* port) const {
  if (relay_address) return relay_address(host, port);
  ConfigSnapshot cfg = ConfigView();
  return GetMeetingAddressFromLicense(host, port, cfg ? cfg->licence.c_str() : nullptr, nullptr) == 0;
}

}  // namespace nurak
