#include "agent/appliance_link.h"

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "net/enrolment.h"
#include "net/appliance_connection.h"
#include "net/sock.h"

namespace nurak {

bool ProvedAppliance(const Sock& sock, const std::string& licence, std::string* why) {
  if (sock.anonymous()) {
    *why = "name-derived keys";
  } else if (!sock.cipher()) {
    *why = "no key exchange";
  } else if (licence != sock.peer_name_or_nobody()) {
    *why = "the peer is not named " + licence;
  } else {
    return true;
  }
  return false;
}

std::unique_ptr<Sock> ApplianceLink::Open(const std::string& address, int port) const {
  std::unique_ptr<Sock> sock =
      open ? open(address, port) : OpenConnection(address.c_str(), port, 1, false, 0, 0, false);
  if (!sock) return sock;
  // What the agent tells its appliance is for its appliance only.
  ConfigSnapshot cfg = ConfigView();
  std::string why;
  if (cfg && AgentIsEnrolled(cfg->licence) && !ProvedAppliance(*sock, cfg->licence, &why)) {
    LogError("ApplianceLink: refusing %s @ %s:%i: the agent is enrolled and the peer did not prove the appliance's "
             "key (%s); nothing sent",
             sock->peer_name_or_nobody(), address.c_str(), port, why.c_str());
    return nullptr;
  }
  return sock;
}

bool ApplianceLink::RelayAddress(std::string* host, int* port) const {
  if (relay_address) return relay_address(host, port);
  ConfigSnapshot cfg = ConfigView();
  return GetMeetingAddressFromLicense(host, port, cfg ? cfg->licence.c_str() : nullptr, nullptr) == 0;
}

}  // namespace nurak
