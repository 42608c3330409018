// The agent's client side towards its appliance: authenticated connections
// (with retries and the relay fallback), the check that a peer is the
// expected appliance, and IdentifyWithServer, the periodic exchange in which
// the agent reports in, learns the appliance's version, updates itself,
// refreshes its backup sets and fetches the database plugin program.
//
// Called from the scheduler thread and from command sessions without a lock
// of its own.  Uses the configuration (foundation/config_guard.h) and
// g_resources.
// Wire and decisions: docs/identification.md.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Sock;

// Set when the last identification went through the relay, cleared after a
// local connection.
extern std::atomic<bool> g_relay_mode;
// When true, IdentifyWithServer returns 0 without a word (the command-line
// runs that must not talk to the appliance set it).
extern std::atomic<bool> g_identification_off;

// An authenticated connection (client handshake done), or null.  The
// address "127.0.0.1" uses the configured local port instead of port.
// attempts connects at most; with retry, failed attempts are spaced by the
// wait time less the time the attempt took.
std::unique_ptr<Sock> OpenConnection(const char* address, int port, int attempts, bool retry, int wait_seconds,
                                     int wait_microseconds, bool quiet);
// A connection to the configured backup centre (the appliance), count
// passes of OpenConnection(…, 5, retry, 10 s); null when not configured or
// unreachable.
std::unique_ptr<Sock> OpenVaskConnection(int count);
// A connection to the storage node (or the appliance when no storage is
// configured), switching storage addresses on failure; null on failure.
std::unique_ptr<Sock> OpenStorageConnection();
// The change marks of the storage link, for the appliance side of this
// code base (nothing in the agent reads them): the first is set when the
// storage node first fails to answer and when it answers again, the second
// when it answers again.
extern std::atomic<bool> g_storage_changed;
extern std::atomic<bool> g_storage_back;
// The bookkeeping of OpenStorageConnection in storage mode.  used: the
// index of the storage address that answered (0 storage_address, 1
// storage_local), or -1 when neither did.  Flips storage_remote to the
// address used, clears or sets the failure stamp (now) and the marks; the
// configuration is changed and rewritten as one step (UpdateConfig) when
// anything changed.
void NoteStorageOutcome(int used, std::uint32_t now);

// The connection opener of the command handling that has no peer in this
// build: always null; its callers take their no-connection path.
std::unique_ptr<Sock> OpenNoConnection();

// True when the peer at address answers the plain "hello" dialogue with the
// expected name (or is 127.0.0.1).  port -1: the configured appliance port
// (the local port for "127.0.0.1").
bool VerifyClientExists(const char* address, const char* name, int seconds, int port);
// VerifyClientExists on the configured appliance (10 s); prints "ERROR …"
// when it fails.
bool CheckBackupCentre();

// Relay address of a licence: host = relay prefix + (138 + d), port =
// 30000 + n, where d is the first of the licence's last five characters
// (when a digit, else 0) and n the other four read as a decimal number.
// web (when given) = the relay web pattern filled with d + 1.  licence null:
// the configured appliance name.  Returns 0, -1 (no licence) or -2 (a given
// licence shorter than 5 characters).
int GetMeetingAddressFromLicense(std::string* host, int* port, const char* licence, std::string* web);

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

// What the identification cannot do from the connection layer: the agent
// installs these at start-up (the database plugin lives above this layer).
struct IdentifyHooks {
  // The loaded database plugin must go before its program file is replaced.
  std::function<void()> unload_database_plugin;
  // After a fetch: make a new plugin object; true when it works (it then
  // becomes the agent's plugin).
  std::function<bool()> load_database_plugin;
  // Soft reset: delete the agent's own backup sets; false when one is
  // active (the pass stops).
  std::function<bool()> soft_reset;
};
void SetIdentifyHooks(IdentifyHooks hooks);

// Identification with the appliance.  Returns 0 (done, or not configured),
// -1 (no connection: the server-unreachable flag is set) or 2 (the agent
// replaced its own executable; the caller restarts it).
int IdentifyWithServer(bool force);

// Receives the plain file stream of "update_software" (fast packets:
// M_UNIX record, data, -3) into path; false on any failure code, a record
// that does not parse or a stream beyond max_bytes.
bool ReceiveUpdateFile(Sock& sock, const std::string& path, std::int64_t max_bytes);
