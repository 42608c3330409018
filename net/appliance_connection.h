// The agent's connections towards its appliance: authenticated connections
// (with retries), the connections to the backup centre and to the storage
// node, the check that a peer is the expected appliance, and the relay
// address of a licence.
//
// Called from the scheduler thread and from command sessions without a lock
// of its own.  Uses the configuration (foundation/config_guard.h) and the
// service settings (net/service_settings.h).
// Wire and decisions: docs/identification.md.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace nurak {

class Sock;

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

}  // namespace nurak
