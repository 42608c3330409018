#include "agent/software_inventory.h"

#include <cctype>
#include <cstdarg>

#include "agent/nomad_link.h"
#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/version.h"
#include "foundation/text.h"
#include "net/sock.h"
#include "net/socket_error.h"

#if __has_include("backup/plugins/database_plugin.h")
#include "backup/plugins/database_plugin.h"
#include "backup/plugins/plugin_loader.h"

namespace nurak {
#define NURAK_INVENTORY_HAS_PLUGIN 1
#endif

namespace {

std::optional<std::string> RunLine(const std::string& line) {
  InventoryHooks& h = GetInventoryHooks();
  if (h.run) return h.run(line);
  Command cmd(1, "%s", line.c_str());
  SuperExecute(&cmd);
  if (!cmd.has_output || cmd.output.empty()) return std::nullopt;
  return cmd.output;
}

std::optional<std::string> PluginProgramPath() {
  InventoryHooks& h = GetInventoryHooks();
  if (h.plugin_program) return h.plugin_program();
#ifdef NURAK_INVENTORY_HAS_PLUGIN
  if (std::shared_ptr<DatabasePlugin> plugin = GetDatabasePlugin()) return plugin->program();
#endif
  return std::nullopt;
}

bool Nomad() {
  InventoryHooks& h = GetInventoryHooks();
  if (h.nomad) return h.nomad();
  return g_nomad.load() == 1;
}

// Quotes a path for the shell: the plugin program's path is ours, but a
// quote inside it must not end the argument.
std::string ShellQuote(const std::string& text) {
  std::string r = "'";
  for (char c : text) {
    if (c == '\'')
      r += "'\\''";
    else
      r += c;
  }
  return r + "'";
}

}  // namespace

InventoryHooks& GetInventoryHooks() {
  static InventoryHooks hooks;
  return hooks;
}

std::string LeadingVersion(std::string_view output) {
  std::string r;
  int dots = 0;
  for (char c : output) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      r += c;
    } else if (c == '.' && dots < 3 && !r.empty()) {
      ++dots;
      r += c;
    } else {
      break;
    }
  }
  return r;
}

std::string GetCommandVersion(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string line = StringPrintfV(fmt, ap);
  va_end(ap);
  std::optional<std::string> out = RunLine(line);
  if (!out || out->empty()) return "0.0.0.0";
  return LeadingVersion(*out);
}

std::string SystemDescription(std::string_view uname_output, bool system_64_bits) {
  if (uname_output.empty() || uname_output.find_first_of("\t\r\n") != std::string_view::npos) return "NULL";
  return StringPrintf("%.*s %ibit", static_cast<int>(uname_output.size()), uname_output.data(),
                      system_64_bits ? 64 : 32);
}

std::string BuildInventoryMessage(const std::string& agent_version, const std::string& os_name,
                                  const std::string& kernel_version, const std::string& description,
                                  const std::optional<std::string>& plugin_version) {
  std::string m = StringPrintf("config softwares set 1 Client\t0\t%s\t%s", agent_version.c_str(), agent_version.c_str());
  m += StringPrintf("\n%s\t%i\t%s\t%s", os_name.c_str(), 2, kernel_version.c_str(), description.c_str());
  if (plugin_version)
    m += StringPrintf("\nDatabasePlugin\t3\t%s\t%s", plugin_version->c_str(), plugin_version->c_str());
  return m;
}

std::string CollectInventory() {
  std::string version = g_version ? g_version->ToString() : std::string("0.0.0.0");
  std::optional<std::string> uname = RunLine("uname -msrv");
  std::string description = SystemDescription(uname ? *uname : std::string(), g_system_64_bits);
  std::string kernel;
  std::optional<std::string> release = RunLine("uname -r | tr '-' '.'");
  if (!release) {
    LogError("GetSoftwares() : Failed to get this unix version");
    kernel = "0.0.0.0";
  } else {
    kernel = LeadingVersion(*release);
  }
  std::optional<std::string> plugin_version;
  if (std::optional<std::string> program = PluginProgramPath())
    plugin_version = GetCommandVersion("%s -v", ShellQuote(*program).c_str());
  std::string os = g_resources ? g_resources->os_name : std::string("Linux");
  return BuildInventoryMessage(version, os, kernel, description, plugin_version);
}

int GetSoftwares(void*) {
  LogMessage("GetSoftwares()");
  std::unique_ptr<Sock> sock;
  try {
    std::string message = CollectInventory();
    LogMessage("GetSoftwares() : Gonna send to Server what I found (%s)", message.c_str());
    if (Nomad()) {
      std::string host;
      int port = 0;
      if (!GetInventoryHooks().link.RelayAddress(&host, &port)) {
        LogError("GetSoftwares() : GetMeetingAddressFromLicense FAILED");
        LogError("GetSoftwares() : OpenConnection FAILED - End Of Thread");
        return 0;
      }
      sock = GetInventoryHooks().link.Open(host, port);
    } else if (ConfigSnapshot cfg = ConfigView()) {
      sock = GetInventoryHooks().link.Open(cfg->server, cfg->server_port);
    }
    if (!sock) {
      LogError("GetSoftwares() : OpenConnection FAILED - End Of Thread");
      return 0;
    }
    sock->Write(message.c_str(), static_cast<int>(message.size()), 0, true);
    sock->Read();
    std::string answer = sock->receive_buffer();
    if (answer == "CONFIG_OK")
      LogMessage("GetSoftwares() : Done");
    else if (answer == "UNKNOWN_COMMAND")
      LogError("GetSoftwares() : Server is not up to date");
    else
      LogError("GetSoftwares() : Something failed server side");
    sock->CloseConnection();
  } catch (SocketError& e) {
    e.End();
    LogError("GetSoftwares() : Socket Exception caught (%s)", e.text());
  }
  return 0;
}

void RunSoftwareInventory() { GetSoftwares(nullptr); }

}  // namespace nurak
