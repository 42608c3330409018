// IdentifyWithServer, the periodic exchange in which the agent reports in
// to its appliance, learns the appliance's version and acts on it: it
// updates itself, resets itself, refreshes its backup sets and fetches the
// database plugin program.  The connection itself is opened by
// net/appliance_connection.h.
//
// Called from the scheduler thread and from command sessions; one
// identification runs at a time.  Uses the configuration
// (foundation/config_guard.h) and g_resources.
// Wire and decisions: docs/identification.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nurak {

class Sock;

// Set when the last identification went through the relay, cleared after a
// local connection.
extern std::atomic<bool> g_relay_mode;
// When true, IdentifyWithServer returns 0 without a word: the switch for a
// run that must not talk to the appliance.  No run of this build sets it.
extern std::atomic<bool> g_identification_off;

// The columns (ClientColumn of foundation/client.h) of one backup-set line
// of the appliance.  newer_form: the "getv2" form, whose line ends with
// column 10; the older form repeats column 9 there.
std::vector<std::string> SplitBackupSetLine(const std::string& line, const std::string& appliance, bool newer_form);

// One plugin program that the identification keeps current: the agent's
// file (local, "|"-separated, below the install root) and the appliance's
// name of the same program (remote), which "md5sum" and "send" ask about.
struct PluginPair {
  std::string local;
  std::string remote;
};
// The pairs of a system: the x86 program on a 32-bit system or on a 64-bit
// one with 32-bit libraries (/lib32), and the x64 program on a 64-bit one.
std::vector<PluginPair> PluginPairs(bool system64, bool has_lib32);

// How the plugin step puts a fetched plugin program into service: unload
// stops the loaded database plugin before its program file is replaced,
// reload makes a new plugin afterwards and is true when it works (it then
// becomes the agent's plugin).  Members left empty: the program file is
// replaced and no plugin is stopped or made.
struct PluginReplacement {
  std::function<void()> unload;
  std::function<bool()> reload;
};

// Identification with the appliance.  Returns 0 (done, or not configured),
// -1 (no connection: the server-unreachable flag is set) or 2 (the agent
// replaced its own executable; the caller restarts it).  A fetched plugin
// program replaces the loaded database plugin (UnloadDatabasePlugin,
// ReloadDatabasePlugin) in a process that keeps one (the daemon, see
// ProcessKeepsDatabasePlugin); a command-line run replaces none.
int IdentifyWithServer(bool force);
// The same with the given replacement of the plugin (tests).
int IdentifyWithServer(bool force, const PluginReplacement& plugins);

// Receives the plain file stream of "update_software" (fast packets:
// M_UNIX record, data, -3) into path; false on any failure code, a record
// that does not parse or a stream beyond max_bytes.
bool ReceiveUpdateFile(Sock& sock, const std::string& path, std::int64_t max_bytes);

}  // namespace nurak
