#include "agent/identification.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/appliance_link.h"
#include "agent/nomad_link.h"
#include "backup/plugins/database_plugin.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/client.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/version.h"
#include "net/appliance_connection.h"
#include "net/enrolment.h"
#include "net/key_file.h"
#include "net/line_file.h"
#include "net/rsa_key.h"
#include "net/service_settings.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

std::atomic<bool> g_relay_mode{false};
std::atomic<bool> g_identification_off{false};

namespace {

std::string LastText(Sock& sock, int n) {
  if (n <= 0 || !sock.receive_buffer()) return "";
  return std::string(sock.receive_buffer(), strnlen(sock.receive_buffer(), static_cast<size_t>(n)));
}

std::string Ask(Sock& sock, const std::string& word) {
  sock.Write(word.c_str(), static_cast<int>(word.size()), 0, true);
  int n = sock.Read();
  return LastText(sock, n);
}

// A session that proved both ends with real keys: a session key was handed
// over and neither side fell back to name-derived keys.  Only such a
// session may hand the agent code to run.
bool KeyedSession(const Sock& sock) { return sock.cipher() != nullptr && !sock.anonymous(); }

}  // namespace

std::vector<PluginPair> PluginPairs(bool system64, bool has_lib32) {
  std::vector<PluginPair> pairs;
  if (!system64 || has_lib32) pairs.push_back({"plugins|database|db_plugin-x86", "conf|exe|database|DB_Plugin-lin-x86"});
  if (system64) pairs.push_back({"plugins|database|db_plugin-x64", "conf|exe|database|DB_Plugin-lin-x64"});
  return pairs;
}

std::vector<std::string> SplitBackupSetLine(const std::string& line, const std::string& appliance, bool newer_form) {
  std::vector<std::string> col(kClientColumnCount);
  col[0] = appliance;
  size_t pos = 0;
  // Next token ended by sep; leading copies of sep are skipped, and only
  // those: the quoted title keeps its leading and inner blanks.
  auto next = [&](char sep) {
    while (pos < line.size() && line[pos] == sep) pos++;
    size_t end = line.find(sep, pos);
    if (end == std::string::npos) end = line.size();
    std::string t = line.substr(pos, end - pos);
    pos = end < line.size() ? end + 1 : end;
    return t;
  };
  col[1] = next('.');
  col[16] = next(' ');
  col[3] = next(' ');
  col[2] = next('"');
  col[4] = next(' ');
  std::string sched[5];
  for (auto& s : sched) s = next(' ');
  col[6] = sched[0];
  col[5] = sched[1];
  std::string joined = sched[0] + " " + sched[1] + " " + sched[2] + " " + sched[3] + " " + sched[4];
  col[18] = joined.substr(0, 99);
  for (int c : {17, 7, 8, 9, 11, -1, 12, 13, 14, 15, -1}) {
    std::string t = next(' ');
    if (c >= 0) col[c] = t;
  }
  col[10] = newer_form ? next(' ') : col[9];
  return col;
}

bool ReceiveUpdateFile(Sock& sock, const std::string& path, std::int64_t max_bytes) {
  FILE* out = nullptr;
  bool ok = false;
  bool records = true;
  std::int64_t received = 0;
  for (;;) {
    char* data = nullptr;
    int length = 0;
    std::int64_t value = 0;
    int code = sock.FastRead(&data, &length, &value);
    if (code < 0) {
      ok = code == -3 && out != nullptr;
      break;
    }
    if (!out) {
      // A new file of our own: an update file left by anyone else is
      // removed, never written through.
      out = CreateFreshFILE(path);
      if (!out) {
        LogError("IdentifyWithServer: cannot write %s (%s)", path.c_str(), std::strerror(errno));
        // Drain the stream so the session stays in step.
        while (sock.FastRead(&data, &length, &value) >= 0) {
        }
        return false;
      }
    }
    // Codes that carry no payload (a bloc of zeros among them) leave data
    // null: only a record with a payload can be M_THIN or M_UNIX.
    const bool has_payload = data != nullptr;
    if (records && has_payload && code == 0 && length >= 6 && std::memcmp(data, "M_THIN", 6) == 0) continue;
    if (records && has_payload && length >= 6 && std::memcmp(data, "M_UNIX", 6) == 0) {
      records = false;
      continue;
    }
    records = false;
    std::int64_t n = code == 2000000000 ? length : (code == 2147483647 ? 0 : length);
    if (n < 0 || received + n > max_bytes) {
      LogError("IdentifyWithServer: update stream beyond %" PRId64 " bytes", max_bytes);
      break;
    }
    if (code == 2000000000) {
      static const char zeros[4096] = {};
      bool written = true;
      for (std::int64_t left = n; left > 0 && written; left -= static_cast<std::int64_t>(sizeof zeros)) {
        const size_t part = static_cast<size_t>(left < 4096 ? left : 4096);
        written = std::fwrite(zeros, 1, part, out) == part;
      }
      if (!written) {
        LogError("IdentifyWithServer: write failed on %s (%s)", path.c_str(), std::strerror(errno));
        break;
      }
    } else if (n > 0 && std::fwrite(data, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      LogError("IdentifyWithServer: write failed on %s (%s)", path.c_str(), std::strerror(errno));
      break;
    }
    received += n;
  }
  if (out && CloseFILE(out) != 0) ok = false;
  if (!ok) Unlink(path);
  return ok && received > 0;
}

namespace {

constexpr std::int64_t kMaxUpdateBytes = std::int64_t{512} << 20;

// Step 5: the appliance no longer knows this agent; it becomes a fresh,
// unattached agent that an appliance can enrol again.
void ResetMyself() {
  LogMessage("I am resetting myself...");
  const std::string licence = ConfigView()->licence;
  std::string path;
  if (GetKeyPathFromName(&path, licence.c_str(), "pub")) Unlink(path);
  if (GetKeyPathFromName(&path, licence.c_str(), "priv")) Unlink(path);
  UpdateConfig([](Config& c) {
    c.name = "anonymous";
    c.licence = "null";
    c.server = "null";
    c.time[0] = c.time[1] = 0;
  });
}

void SoftReset() {
  LogMessage("SoftReset : Getting list of clients");
  // The pass and its rewrite are one step.  The sets deleted before a stop
  // stay deleted (each was logged "Deleting"), and the file is rewritten to
  // hold them so: memory and conf/config always hold the same sets.  A
  // rewrite that fails publishes nothing.
  bool stopped = false;
  bool done = UpdateConfig([&](Config& c) {
    size_t deleted = 0;
    for (size_t i = 0; i < c.clients.size();) {
      Client& set = *c.clients[i];
      if (set.name == "null") {
        i++;
        continue;
      }
      if (set.key.empty()) {
        LogMessage("SoftReset : Not deleting unencrypted jds %s", set.name.c_str());
        i++;
      } else if (set.owner != c.licence && set.owner != c.name) {
        LogMessage("SoftReset : Not my jds %s", set.name.c_str());
        i++;
      } else {
        LogMessage("SoftReset : Deleting %s", set.name.c_str());
        if (IsLockFileTaken(std::to_string(set.jds))) {
          LogMessage("SoftReset : Failed because JDS is active (%i)", set.jds);
          stopped = true;
          return deleted > 0;
        }
        c.clients.erase(c.clients.begin() + static_cast<long>(i));
        deleted++;
      }
    }
    return true;
  });
  if (!done || stopped) return;
  ConfigSnapshot cfg = ConfigView();
  const Config& c = *cfg;
  LogMessage("Regenerating GUI keys...");
  RSAKey pub, priv;
  if (!GenerateKeyPair(&pub, &priv)) return;
  // The hash enciphers the private key file: it is never shown.
  std::string hash = MD5::HashText(c.name);
  WritePubKey(pub, "pelmor_admin");
  WritePrivKey(priv, "pelmor_admin", hash.c_str());
}

// Whether conf/config can hold the set: the file's writer refuses the whole
// configuration when one set has an empty or blank-holding id, address or
// OS, or a control character or double quote where the line cannot carry
// it, so a set from the appliance that fails here is dropped instead.
bool StorableSet(const Client& set) {
  auto has_control = [](const std::string& t) {
    for (unsigned char ch : t)
      if (ch < 0x20 || ch == 0x7f) return true;
    return false;
  };
  for (const std::string* token : {&set.id, &set.ip, &set.os})
    if (token->empty() || token->find(' ') != std::string::npos || has_control(*token)) return false;
  return set.name.find('"') == std::string::npos && !has_control(set.name);
}

// Configuration refresh after a "version" answer that is not newer.
// The appliance is asked first; its answers then change the configuration
// in one transaction, so that no reader ever sees the backup sets half
// rebuilt.
void RefreshConfiguration(Sock& sock) {
  const std::string own_name = ConfigView()->name;
  std::string times = Ask(sock, "config time retrieve");
  int a = 0, b = 0;
  const bool have_times = std::sscanf(times.c_str(), "%i %i", &a, &b) == 2;
  bool newer = true;
  std::string answer = Ask(sock, StringPrintf("config client getv2 all %s", own_name.c_str()));
  if (answer == "UNKNOWN_COMMAND") {
    newer = false;
    answer = Ask(sock, StringPrintf("config client get all %s", own_name.c_str()));
  }
  std::vector<std::string> lines = SplitString(answer, '\n');
  const bool listed = !lines.empty() && IsNumeric(Trim(lines[0]));
  int count = listed ? ToInt(lines[0].c_str()) : 0;
  if (count < 0) count = 0;
  UpdateConfig([&](Config& c) {
    if (have_times) {
      c.time[0] = a;
      c.time[1] = b;
    }
    if (!listed) {
      // An error answer is no list: the sets the agent has are kept.
      LogError("IdentifyWithServer: the appliance's answer holds no count of backup sets; the sets are kept");
      return;
    }
    LogMessage("There are %i JDS on my machine", count);
    if (g_fork_mode && g_resources) {
      struct stat st {};
      if (stat(g_resources->config.c_str(), &st) == 0 && static_cast<std::uint32_t>(st.st_mtime) > c.config_mtime) {
        LogMessage("[IdentifyWithServer] Config has changed, will reload config");
        c.ReadConfig();
      }
    }
    c.clients.clear();
    for (size_t i = 1; i < lines.size() && static_cast<int>(i) <= count; i++) {
      if (Trim(lines[i]).empty()) continue;
      auto set = std::make_unique<Client>(SplitBackupSetLine(lines[i], c.licence, newer));
      if (!StorableSet(*set)) {
        LogError("IdentifyWithServer: dropping backup set line %u: the configuration file cannot hold it",
                 static_cast<unsigned>(i));
        continue;
      }
      LogMessage("ID: %s, JDS: %i, NAME: %s", set->id.c_str(), set->jds, set->name.c_str());
      c.clients.push_back(std::move(set));
    }
  });
}

void PluginStep(Sock& sock, const PluginReplacement& plugins) {
  bool keyed = KeyedSession(sock);
  bool fetched = false;
  bool unloaded = false;
  for (const auto& p : PluginPairs(IsSystem64Bits(), IsDirectory("/lib32"))) {
    std::string local = (g_resources ? g_resources->root : std::string()) + ToLocalPath(p.local, true);
    if (!keyed) {
      // Ask only: a program is never taken from a peer that did not prove
      // itself with its key.
      SyncResult r = SynchroniseFile(sock, local, p.remote, 0);
      if (r == SyncResult::kChanged)
        LogError("DatabasePlugin : not downloading %s over a session without key exchange", p.remote.c_str());
      continue;
    }
    if (SynchroniseFile(sock, local, p.remote, 0) != SyncResult::kChanged) continue;  // current, or none offered
    if (plugins.unload && !unloaded) plugins.unload();
    unloaded = true;
    if (SynchroniseFile(sock, local, p.remote, 1) != SyncResult::kChanged) continue;
    // Root runs this program: no other user may rewrite it.
    if (!MakeRootProgram(local))
      LogError("DatabasePlugin : Failed chmod on %s = %s", local.c_str(), std::strerror(errno));
    fetched = true;
  }
  // After an unload the plugin is made again even when the fetch failed:
  // the old program file is still in place (a download replaces it only
  // once it is complete and checked).
  if ((fetched || unloaded) && plugins.reload) {
    if (plugins.reload())
      LogMessage("DatabasePlugin : Plugin is detected and functionnal");
    else
      LogMessage("DatabasePlugin : Plugin is not good, deleting");
  }
  sock.CloseConnection();
}

// Step 8: put a received update in place of the running executable.
int InstallUpdate() {
  const std::string& update = g_resources->update_executable;
  LogMessage("gonna do: chmod +x \"%s\"", update.c_str());
  // Root runs the new executable: mode 0755, owned by root.
  if (!MakeRootProgram(update)) {
    LogError("IdentifyWithServer : could not update myself");
    return 0;
  }
  if (rename(update.c_str(), g_resources->executable.c_str()) != 0 && !Move(update, g_resources->executable)) {
    LogError("IdentifyWithServer : could not update myself");
    return 0;
  }
  LogMessage("Binaire mis a jour, je me relance moi meme");
  return 2;
}

}  // namespace

int IdentifyWithServer(bool force) {
  PluginReplacement plugins;
  if (ProcessKeepsDatabasePlugin()) plugins = {UnloadDatabasePlugin, ReloadDatabasePlugin};
  return IdentifyWithServer(force, plugins);
}

int IdentifyWithServer(bool force, const PluginReplacement& plugins) {
  if (g_identification_off.load() || !g_resources || !ConfigView()) return 0;
  // The scheduler and "config update" may identify at the same moment;
  // both rewrite the backup-set list, so one waits for the other.
  static std::mutex identify_mutex;
  std::lock_guard<std::mutex> serial(identify_mutex);
  LogMessage("IdentifyWithServer()");
  const ConfigSnapshot cfg = ConfigView();
  const Config& c = *cfg;
  if (c.licence == "null") {
    LogMessage("~IdentifyWithServer(no server configured)");
    return 0;
  }
  std::unique_ptr<Sock> sock = OpenConnection(c.server.c_str(), c.server_port, 1, false, 1, 0, true);
  if (sock) {
    LogMessage("IdentifyWithServer() : Local mode");
    g_relay_mode = false;
    // Reached directly: the machine needs no relay link.
    g_nomad.store(0);
  } else {
    LogMessage("IdentifyWithServer() : Local Connection FAILED - Trying Nomad");
    std::string host;
    int port = 0;
    if (GetMeetingAddressFromLicense(&host, &port, c.licence.c_str(), nullptr) == 0)
      sock = OpenConnection(host.c_str(), port, 1, false, 1, 0, true);
    g_relay_mode = sock != nullptr;
    // Reached only through the relay: the machine is nomad and keeps a
    // permanent relay link, so that the appliance can reach it.
    if (sock) g_nomad.store(1);
  }
  if (!sock) {
    LogError("IdentifyWithServer(): Server is not launched, or network is down");
    set_server_unreachable(1);
    LogMessage("~IdentifyWithServer(server unreachable)");
    return -1;
  }
  // Once enrolled, only the appliance's key proves the appliance: an
  // answer over any other session could reboot, reset or rewrite the agent.
  std::string unproved;
  if (AgentIsEnrolled(c.licence) && !ProvedAppliance(*sock, c.licence, &unproved)) {
    LogError("IdentifyWithServer: refusing %s @ %s: the agent is enrolled and the peer did not prove the "
             "appliance's key (%s); nothing done",
             sock->peer_name_or_nobody(), sock->peer_address_text(), unproved.c_str());
    sock->CloseConnection();
    set_server_unreachable(1);
    LogMessage("~IdentifyWithServer(refused)");
    return -1;
  }
  set_server_unreachable(0);

  bool updated = false;
  try {
    sock->Write("version", 0, 0, true);
    int n = sock->Read();
    std::string answer = LastText(*sock, n);
    LogMessage("IdentifyWithServer: I read %s", answer.c_str());
    bool plugin_step = true;
    if (answer == "ERROR_UNKNOWN_CLIENT") {
      if (!sock->anonymous()) ResetMyself();
    } else {
      LogMessage("Remote version is %s", answer.c_str());
      bool busy = answer == "1.1.1.1";
      if (busy) {
        LogMessage("IdentifyWithServer : I am currently backing up and will not try to update plugins");
        plugin_step = false;
      }
      Version remote(answer.c_str());
      if (remote.IsNewerThan(g_version) || force || StartsWith(answer, "9.9.9.")) {
        if (answer == "9.9.9.9") {
          RunProgram({GetServiceSetting("reboot")});
        } else if (answer == "9.9.9.0") {
          SoftReset();
        } else if (answer == "9.9.9.1") {
        } else if (!KeyedSession(*sock)) {
          LogError("IdentifyWithServer: refusing a software update over a session without key exchange");
        } else {
          sock->Write("update_software", 0, 0, true);
          if (ReceiveUpdateFile(*sock, g_resources->update_executable, kMaxUpdateBytes))
            updated = true;
          else
            LogError("IdentifyWithServer: Update failed");
        }
      } else {
        RefreshConfiguration(*sock);
      }
      if (busy) sock->CloseConnection();
    }
    if (plugin_step) PluginStep(*sock, plugins);
  } catch (const SocketError& e) {
    LogError("IdentifyWithServer(): Socket Exception Caught: %s", e.text());
  }
  sock.reset();
  int result = 0;
  if (updated) result = InstallUpdate();
  LogMessage("~IdentifyWithServer()");
  return result;
}

}  // namespace nurak
