/*
 * Judges enrolment by the presence of two key files, without reading them, and recognises loopback
 * addresses from their IPv4 text.
 */
#include "net/enrolment.h"

#include <arpa/inet.h>

#include "foundation/files.h"
#include "net/key_file.h"

namespace nurak {

bool AgentIsEnrolled(const std::string& licence) {
  if (licence.empty() || licence == "null") return false;
  std::string own_private, appliance_public;
  if (!GetKeyPathFromName(&own_private, nullptr, "priv") ||
      !GetKeyPathFromName(&appliance_public, licence.c_str(), "pub"))
    return false;
  return FileExists(own_private) && FileExists(appliance_public);
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

}  // namespace nurak
