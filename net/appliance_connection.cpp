/*
 * Opens connections to the backup centre and to the storage host, checks who answers, and works
 * out a relay address from a licence. The Open functions go through OpenConnection, which hands
 * back a socket only once the peer has identified itself; its callers then decide which name they
 * accept and what to record. Settings are read from a snapshot taken at the start of a call, while
 * changes go back through ChangeConfig or UpdateConfig. VerifyClientExists holds its own short
 * conversation and keeps no connection.
 */
#include "net/appliance_connection.h"

#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "net/service_settings.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

// Both flags are raised by NoteStorageOutcome and nothing here lowers them. The first goes up when
// a failure begins or ends, the second only when it ends.
std::atomic<bool> g_storage_changed{false};
std::atomic<bool> g_storage_back{false};

namespace {

double NowSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

}  // namespace

std::unique_ptr<Sock> OpenNoConnection() { return nullptr; }

// Only a failed Connect leads to another attempt. A socket that can't be created, or a peer that
// connects but doesn't identify itself, ends the call with null at once, whatever attempts says.
std::unique_ptr<Sock> OpenConnection(const char* address, int port, int attempts, bool retry, int wait_seconds,
                                     int wait_microseconds, bool quiet) {
  if (!address) {
    LogError("OpenConnection: ip is null");
    return nullptr;
  }
  // For the loopback address the port passed in is replaced by the agent's own local_port; with no
  // configuration loaded the caller's port stands.
  if (std::strcmp(address, "127.0.0.1") == 0)
    if (ConfigSnapshot cfg = ConfigView()) port = cfg->local_port;
  LogMessage("opening connection with server %s at port %i...", address, port);
  double wait = wait_seconds + wait_microseconds / 1e6;
  for (int attempt = 0; attempt < attempts; attempt++) {
    auto sock = std::make_unique<Sock>(AF_INET, SOCK_STREAM, 0);
    if (sock->dead()) {
      LogError("OpenConnection(): Sock Creation Error");
      return nullptr;
    }
    sock->set_quiet(quiet);
    double start = NowSeconds();
    if (sock->Connect(address, port, true, wait_seconds, wait_microseconds / 1000)) {
      bool identified = false;
      // A SocketError during identification goes no further than this: identified stays false and
      // the caller sees null, as for a refusal.
      try {
        identified = sock->Identify();
      } catch (const SocketError& e) {
        LogMessage("OpenConnection(%s): Socket Exception Caught: %s", address, e.text());
      }
      if (!identified) return nullptr;
      LogMessage("Connected to %s @ %s", sock->peer_name_or_nobody(), address);
      return sock;
    }
    // The failed socket is destroyed before the pause, and the next attempt starts with a new one.
    sock.reset();
    if (retry && attempt + 1 < attempts) {
      // In 1/100 s ticks, as the clock of the agent counts.
      int ticks = static_cast<int>((wait - (NowSeconds() - start)) * 100);
      // The pause fills up the rest of the wait, so attempts start at an even pace. With a wait of
      // 10 s, a connect refused after 2.5 s leaves 750 ticks, a sleep of 7.5 s; one that used up
      // its whole time leaves none.
      if (ticks > 0) SleepSeconds(ticks / 100.0);
    }
  }
  return nullptr;
}

std::unique_ptr<Sock> OpenVaskConnection(int count) {
  ConfigSnapshot cfg = ConfigView();
  if (!cfg || cfg->licence == "null") {
    LogMessage("OpenVaskConnection impossible : halvik not configured");
    return nullptr;
  }
  // State bit 0x100 of the agent's own entry tells whether the backup
  // centre could be reached the last time (in memory: the next rewrite
  // stores it).
  auto mark_own_entry = [](bool unreachable) {
    ChangeConfig([unreachable](Config& c) {
      // Only bit 0x100 of the matching entry changes: state 0x103 becomes 0x003 when the centre is
      // reached, and 0x003 becomes 0x103 when it isn't.
      for (auto& set : c.clients)
        if (set->id == c.name) set->state = unreachable ? (set->state | 0x100) : (set->state & ~0x100);
    });
  };
  for (int i = 0; i < count; i++) {
    LogMessage("Attempt %i to connect to tarnel...", i + 1);
    // Each round can itself make 5 connects, so a count of 3 means up to 15 before the centre is
    // marked unreachable.
    auto sock = OpenConnection(cfg->server.c_str(), cfg->server_port, 5, true, 10, 0, false);
    if (sock) {
      mark_own_entry(false);
      return sock;
    }
  }
  mark_own_entry(true);
  return nullptr;
}

std::unique_ptr<Sock> OpenStorageConnection() {
  ConfigSnapshot cfg = ConfigView();
  if (!cfg || cfg->licence == "null") {
    LogMessage("OpenStorageConnection impossible : halvik not configured");
    return nullptr;
  }
  const Config& c = *cfg;
  // Without complete storage settings the main server stands in. It gets a single attempt, must
  // give the licence as its name, and the outcome isn't passed to NoteStorageOutcome.
  if (c.storage_host.empty() || c.storage_host == "none" || c.storage_address.empty() || c.storage_local.empty()) {
    auto sock = OpenConnection(c.server.c_str(), c.server_port, 1, false, 5, 0, false);
    if (sock && c.licence != sock->peer_name_or_nobody()) {
      LogMessage("OpenStorageConnection : connected to %s instead of %s", sock->peer_name_or_nobody(), c.licence.c_str());
      return nullptr;
    }
    return sock;
  }
  // storage_remote tells which of the two storage addresses is in use.
  const std::string addresses[2] = {c.storage_address, c.storage_local};
  int in_use = c.storage_remote ? 0 : 1;
  for (int pass = 0; pass < 2; pass++) {
    // The address in use is tried first and the other one second: with storage_remote false, that
    // is index 1 and then index 0.
    int which = pass == 0 ? in_use : 1 - in_use;
    auto sock = OpenConnection(addresses[which].c_str(), c.storage_port, 10, true, 5, 0, false);
    // A different host answering at this address counts as a failure of the address, so the loop
    // goes on to the other one.
    if (sock && c.storage_host != sock->peer_name_or_nobody()) {
      LogMessage("OpenStorageConnection : connected to %s instead of %s", sock->peer_name_or_nobody(),
                 c.storage_host.c_str());
      sock.reset();
    }
    if (sock) {
      NoteStorageOutcome(which, static_cast<std::uint32_t>(GetWallTime()));
      return sock;
    }
  }
  NoteStorageOutcome(-1, static_cast<std::uint32_t>(GetWallTime()));
  return nullptr;
}

// used is the index of the address that worked (0 for storage_address, 1 for storage_local) or
// negative when neither did. A first failure at 1000 stores 1000, a second at 1010 changes
// nothing, and the next success sets the stamp back to 0, which stands for "no failure".
void NoteStorageOutcome(int used, std::uint32_t now) {
  bool changed_mark = false, back_mark = false;
  std::string now_using;
  UpdateConfig([&](Config& c) {
    if (used < 0) {
      // Only the first failure is stamped: the stamp says since when.
      if (c.storage_failure != 0) return false;
      c.storage_failure = now;
      changed_mark = true;
      return true;
    }
    bool changed = false;
    const bool remote = used == 0;
    // A change of address by itself is stored and logged but raises neither flag.
    if (remote != c.storage_remote) {
      now_using = remote ? c.storage_address : c.storage_local;
      c.storage_remote = remote;
      changed = true;
    }
    if (c.storage_failure != 0) {
      c.storage_failure = 0;
      changed_mark = back_mark = true;
      changed = true;
    }
    return changed;
  });
  if (!now_using.empty()) LogMessage("OpenStorageConnection : now using %s as storage IP", now_using.c_str());
  if (changed_mark) g_storage_changed = true;
  if (back_mark) g_storage_back = true;
}

bool VerifyClientExists(const char* address, const char* name, int seconds, int port) {
  if (!address || !name) return false;
  ConfigSnapshot cfg = ConfigView();
  // A port of -1 asks for the configured one: local_port for the loopback address, otherwise
  // server_port, or 6666 when no configuration is loaded.
  if (port == -1) port = !cfg ? 6666 : std::strcmp(address, "127.0.0.1") == 0 ? cfg->local_port : cfg->server_port;
  bool result = false;
  try {
    Sock sock(AF_INET, SOCK_STREAM, 0);
    sock.set_quiet(true);
    if (!sock.Connect(address, port, true, seconds, 0)) {
      LogMessage("VerifyClientExists(%s): no connection at port %i", address, port);
      return false;
    }
    sock.SendRaw("hello");
    // Waiting at most 10 s here keeps a peer that accepts but stays silent from holding up the
    // first Receive.
    if (!sock.IsReadable(10, 0, true)) {
      LogMessage("Client doesn't want to talk...");
      return false;
    }
    sock.Receive(0);  // the peer's "hello"
    sock.SendRaw(cfg ? cfg->name.c_str() : "anonymous");
    sock.Receive(0);  // the peer's name
    std::string peer = sock.receive_buffer();
    sock.SendRaw("close");
    result = peer == name || std::strcmp(sock.peer_address_text(), "127.0.0.1") == 0;
    if (!result) LogMessage("VerifyClientExists(%s): peer says it is %s, not %s", address, peer.c_str(), name);
  } catch (const SocketError& e) {
    LogMessage("VerifyClientExists(%s): Socket Exception Caught: %s", address, e.text());
  }
  return result;
}

bool CheckBackupCentre() {
  ConfigSnapshot cfg = ConfigView();
  if (!cfg) return false;
  // The port is given outright, so server_port is used even if the server's address is the
  // loopback one.
  bool ok = VerifyClientExists(cfg->server.c_str(), cfg->licence.c_str(), 10, cfg->server_port);
  if (!ok)
    LogEvent("ERROR", "Connection au Centre de Sauvegarde (%s @ %s) impossible (Verifier les connections)",
             cfg->licence.c_str(), cfg->server.c_str());
  return ok;
}

// Returns 0, -1 when there is no licence or no relay prefix, or -2 when the licence has fewer than
// 5 characters. The outputs are written only on success, and any of them may be null.
int GetMeetingAddressFromLicense(std::string* host, int* port, const char* licence, std::string* web) {
  std::string lic;
  if (!licence) {
    ConfigSnapshot cfg = ConfigView();
    lic = cfg ? cfg->licence : "";
    if (lic.empty() || lic == "null") {
      LogMessage("GetMeetingAddressFromLicense() : license IS NULL");
      return -1;
    }
  } else {
    lic = licence;
  }
  if (lic.size() < 5) {
    LogMessage("GetMeetingAddressFromLicense() : incorrect license %s", lic.c_str());
    return -2;
  }
  std::string prefix = GetServiceSetting("relay_prefix");
  if (prefix.empty()) {
    LogMessage("GetMeetingAddressFromLicense() : no relay configured");
    return -1;
  }
  std::string last = lic.substr(lic.size() - 5);
  // The last five characters decide everything. For a licence ending in "31234", d is 3 and n is
  // 1234, which gives the prefix followed by 141, port 31234 and web number "04". A first
  // character that isn't a digit, or a non-numeric rest, counts as 0.
  int d = (last[0] >= '0' && last[0] <= '9') ? last[0] - '0' : 0;
  int n = IsNumeric(last.substr(1)) ? ToInt(last.c_str() + 1) : 0;
  if (host) *host = prefix + std::to_string(138 + d);
  if (port) *port = 30000 + n;
  if (web) {
    std::string pattern = GetServiceSetting("relay_web");
    // The pattern is a setting: only one %02i conversion is let through.
    auto at = pattern.find("%02i");
    char num[8];
    std::snprintf(num, sizeof num, "%02i", d + 1);
    *web = at == std::string::npos ? pattern : pattern.substr(0, at) + num + pattern.substr(at + 4);
  }
  return 0;
}

}  // namespace nurak
