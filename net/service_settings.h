// Settings of the service that conf/config does not carry: the paths of the
// commands that change the machine (reboot, halt, date, the time-sync script,
// the init script) and the relay addresses of nomad machines.
//
// They live in conf/settings, one "key=value" per line ("#" comments), read
// again at every call so that a test or an operator can point a command at a
// stand-in without restarting.  conf/config is rewritten by the agent and
// keeps only its own keys, so these settings cannot live there.  A missing
// file or key gives the built-in default.  See docs/identification.md.
#pragma once

#include <string>
#include <vector>

namespace nurak {

// Keys and their defaults.
struct ServiceSettingDefault {
  const char* key;
  const char* value;
};
inline constexpr ServiceSettingDefault kServiceSettingDefaults[] = {
    {"reboot", "/sbin/reboot"},
    {"halt", "/sbin/halt"},
    {"date", "/bin/date"},
    {"ntp", "/etc/cron.daily/ntp"},
    {"init", "/etc/init.d/nurak"},
    // First three bytes of the relay's IPv4 address, with the final dot;
    // empty: no relay (a nomad machine must be given its relay's network).
    {"relay_prefix", ""},
    // Web address of a relay; %02i is the relay number.
    {"relay_web", "https://relay%02i.nomad.invalid/"},
    // Address block of the relay servers (for "config server set"); empty:
    // no peer is taken for a relay.
    {"relay_block", ""},
    // Largest frame a connection accepts, in bytes (Sock::SetMaxFrameLength).
    {"max_frame_length", "1073741824"},
    // Key text (32 hexadecimal digits) that enciphers the private key files
    // when no other is given; empty: the built-in one (SetDefaultPrivKeyText).
    {"priv_key_text", ""},
    // A server-side handshake, from accept to its end, in seconds.
    {"handshake_seconds", "60"},
    // Connections still in their handshake: in all, and from one source
    // address.  Over a cap a connection is closed at once (docs/trust.md).
    {"handshake_cap", "256"},
    {"handshake_cap_per_source", "32"},
};

// Bounds of max_frame_length: a fast packet (4 MiB and its headers) must
// always fit, and a frame length is a signed 32-bit number on the wire.
inline constexpr unsigned long long kMinMaxFrameLength = 4194368;
inline constexpr unsigned long long kMaxMaxFrameLength = 2147483647;

// The value of key from conf/settings (under the install root of
// g_resources), else its default ("" for an unknown key).
std::string GetServiceSetting(const char* key);
// Same, reading the given file instead (tests).
std::string GetServiceSetting(const std::string& file, const char* key);

// Bounds of the handshake settings.
inline constexpr unsigned long long kMaxHandshakeSeconds = 3600;
inline constexpr unsigned long long kMaxHandshakeCap = 65536;

// Applies the settings read once at daemon start: max_frame_length
// (Sock::SetMaxFrameLength), priv_key_text (SetDefaultPrivKeyText) and the
// handshake limits (SetHandshakeLimits).  A
// missing key gives the default (1 GiB, the built-in key text); a value out
// of range or not 32 hexadecimal digits is refused with a log line (the
// key text itself is never logged) and the default kept.  Returns false
// when a value was refused.
bool ApplyServiceSettings();
bool ApplyServiceSettings(const std::string& file);

// Runs argv[0] (an absolute path) with the given arguments, without a shell
// and with an environment reduced to PATH; waits for it when wait is true.
// Returns its exit status, 0 for a detached start, -1 when it could not be
// started.  The arguments reach the program exactly as given.
int RunProgram(const std::vector<std::string>& argv, bool wait = true);

// True when address (dotted quad) lies in block ("a.b.c.d/len").
bool AddressInBlock(const std::string& address, const std::string& block);

}  // namespace nurak
