#include "foundation/probes.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/mutex_table.h"
#include "foundation/text.h"

namespace nurak {

bool GetHostByName(const std::string& host, in_addr* address) {
  if (host.empty()) return false;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return true;
  TableLock lock(&MutexTable::mutex_resolve);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *address = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

namespace {

std::string AddressText(const sockaddr* sa) {
  if (sa == nullptr) return "-";
  char buf[INET6_ADDRSTRLEN] = "-";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string GetNetworkConfigurationHash() {
  std::vector<std::string> lines;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr) continue;
      int family = i->ifa_addr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      lines.push_back(StringPrintf("if %s %s %s %s", i->ifa_name, (i->ifa_flags & IFF_UP) ? "up" : "down",
                                   AddressText(i->ifa_addr).c_str(), AddressText(i->ifa_netmask).c_str()));
    }
    freeifaddrs(list);
  }
  std::sort(lines.begin(), lines.end());  // interface order is not meaningful
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  std::string routes, resolv;
  if (ReadFileText("/proc/net/route", &routes, 1 << 20)) text += routes;
  if (ReadFileText("/etc/resolv.conf", &resolv, 1 << 20)) text += resolv;
  return MD5::HashText(text);
}

bool SetUserGroup(const std::string& user) {
  if (user.empty() || user == "null") return true;
  std::vector<char> buf(16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    LogError("SetUserGroup(%s) : unknown user", user.c_str());
    return false;
  }
  if (geteuid() == found->pw_uid && getuid() == found->pw_uid) return true;
  if (setgid(found->pw_gid) != 0) {
    LogError("SetUserGroup(%s) : setgid(%u) failed (%s)", user.c_str(), static_cast<unsigned>(found->pw_gid),
             std::strerror(errno));
    return false;
  }
  if (initgroups(found->pw_name, found->pw_gid) != 0) {
    LogError("SetUserGroup(%s) : initgroups failed (%s)", user.c_str(), std::strerror(errno));
    return false;
  }
  if (setuid(found->pw_uid) != 0) {
    LogError("SetUserGroup(%s) : setuid(%u) failed (%s)", user.c_str(), static_cast<unsigned>(found->pw_uid),
             std::strerror(errno));
    return false;
  }
  LogMessage("SetUserGroup(%s) : now running as uid %u", user.c_str(), static_cast<unsigned>(found->pw_uid));
  return true;
}

std::string GetUptime() {
  std::string text;
  if (!ReadFileText("/proc/uptime", &text, 4096)) return std::string();
  double seconds = std::strtod(text.c_str(), nullptr);
  if (!(seconds > 0)) return std::string();
  long long s = static_cast<long long>(seconds);
  long long days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60;
  return StringPrintf("%lld day%s, %02lld:%02lld", days, days == 1 ? "" : "s", hours, minutes);
}

bool g_system_64_bits = false;

bool IsSystem64Bits() {
  utsname u;
  if (uname(&u) != 0) return sizeof(void*) == 8;
  return EndsWith(u.machine, "64");
}

std::int64_t GetFreeSpace(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

std::int64_t GetDiskSize(const std::string& path) {
  struct statvfs st;
  if (statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_blocks) * static_cast<std::int64_t>(st.f_frsize);
}

}  // namespace nurak
