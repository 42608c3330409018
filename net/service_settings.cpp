#include "net/service_settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/commands.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "net/handshake_gate.h"
#include "net/key_file.h"
#include "net/sock.h"

namespace nurak {

namespace {

const char* DefaultOf(const char* key) {
  for (const auto& d : kServiceSettingDefaults)
    if (std::strcmp(d.key, key) == 0) return d.value;
  return "";
}

}  // namespace

std::string GetServiceSetting(const std::string& file, const char* key) {
  std::vector<std::string> lines;
  if (ReadLines(file, &lines, 4096)) {
    std::string found;
    bool have = false;
    for (const auto& line : lines) {
      if (line.empty() || line[0] == '#') continue;
      auto eq = line.find('=');
      if (eq == std::string::npos || line.compare(0, eq, key) != 0 || std::strlen(key) != eq) continue;
      found = Trim(line.substr(eq + 1));
      have = true;
    }
    if (have && !found.empty()) return found;
  }
  return DefaultOf(key);
}

std::string GetServiceSetting(const char* key) {
  if (!g_resources) return DefaultOf(key);
  return GetServiceSetting(g_resources->conf + "settings", key);
}

namespace {

// The decimal setting key of file, from low to high; otherwise an error
// line, *ok cleared, and fallback.
unsigned long long NumberSetting(const std::string& file, const char* key, unsigned long long low,
                                 unsigned long long high, unsigned long long fallback, bool* ok) {
  const std::string text = GetServiceSetting(file, key);
  char* end = nullptr;
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0])) && end && *end == '\0' && errno == 0 &&
      parsed >= low && parsed <= high)
    return parsed;
  LogError("ServiceSettings: %s \"%s\" is not a number from %llu to %llu, keeping %llu", key, text.c_str(), low,
           high, fallback);
  *ok = false;
  return fallback;
}

}  // namespace

bool ApplyServiceSettings(const std::string& file) {
  bool ok = true;
  const unsigned long long length = NumberSetting(file, "max_frame_length", kMinMaxFrameLength, kMaxMaxFrameLength,
                                                  Sock::kDefaultMaxFrameLength, &ok);
  Sock::SetMaxFrameLength(static_cast<std::uint32_t>(length));

  const HandshakeLimits defaults;
  HandshakeLimits limits;
  limits.seconds = static_cast<int>(
      NumberSetting(file, "handshake_seconds", 1, kMaxHandshakeSeconds, static_cast<unsigned>(defaults.seconds), &ok));
  limits.total = static_cast<int>(
      NumberSetting(file, "handshake_cap", 1, kMaxHandshakeCap, static_cast<unsigned>(defaults.total), &ok));
  limits.per_source = static_cast<int>(NumberSetting(file, "handshake_cap_per_source", 1, kMaxHandshakeCap,
                                                     static_cast<unsigned>(defaults.per_source), &ok));
  SetHandshakeLimits(limits);

  const std::string key_text = GetServiceSetting(file, "priv_key_text");
  if (key_text.empty() || !SetDefaultPrivKeyText(key_text.c_str())) {
    if (!key_text.empty()) {
      LogError("ServiceSettings: priv_key_text is not 32 hexadecimal digits, keeping the built-in key text");
      ok = false;
    }
    SetDefaultPrivKeyText(kDefaultPrivKeyText);
  }
  return ok;
}

bool ApplyServiceSettings() {
  if (!g_resources) return ApplyServiceSettings(std::string());
  return ApplyServiceSettings(g_resources->conf + "settings");
}

int RunProgram(const std::vector<std::string>& argv, bool wait) {
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    LogError("RunProgram: refusing a program that is not an absolute path (%s)",
             argv.empty() ? "" : argv[0].c_str());
    return -1;
  }
  Command cmd(argv);
  cmd.detached = !wait;
  return SuperExecute(&cmd);
}

bool AddressInBlock(const std::string& address, const std::string& block) {
  auto slash = block.find('/');
  std::string base = block.substr(0, slash);
  int len = slash == std::string::npos ? 32 : ToInt(block.c_str() + slash + 1);
  if (len < 0 || len > 32) return false;
  in_addr a{}, b{};
  if (inet_pton(AF_INET, address.c_str(), &a) != 1 || inet_pton(AF_INET, base.c_str(), &b) != 1) return false;
  std::uint32_t mask = len == 0 ? 0 : htonl(~0u << (32 - len));
  return (a.s_addr & mask) == (b.s_addr & mask);
}

}  // namespace nurak
