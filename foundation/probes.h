// System and network probes: name resolution, the network configuration
// hash, the set-user operation, uptime, disk space and word size.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace nurak {

// Resolves host (a name or a dotted quad) to one IPv4 address, under
// mutex_resolve.  False when it does not resolve.
bool GetHostByName(const std::string& host, in_addr* address);

// MD5 text of the machine's network configuration: every interface with
// its IPv4/IPv6 addresses and masks, the IPv4 routing table and the name
// servers.  Equal texts mean nothing changed.
std::string GetNetworkConfigurationHash();

// Switches the process to the given user (and its primary and
// supplementary groups).  "null" or an empty text changes nothing and
// succeeds; so does the user the process already runs as.  Otherwise the
// process must be root; false (logged) when the user is unknown or a
// change fails, and then nothing is half-changed: the group is set first
// and the user last, and a failed setuid leaves the original user.
bool SetUserGroup(const std::string& user);

// Text such as "3 days, 04:05" (from /proc/uptime); empty when unknown.
std::string GetUptime();

// True on a 64-bit kernel (uname machine ends in "64"), whatever the
// build's own word size.
bool IsSystem64Bits();
// IsSystem64Bits() as the start-up routine stored it.
extern bool g_system_64_bits;

// Free bytes for an unprivileged user, and total bytes, of the file system
// holding path; -1 when unknown.
std::int64_t GetFreeSpace(const std::string& path);
std::int64_t GetDiskSize(const std::string& path);

}  // namespace nurak
