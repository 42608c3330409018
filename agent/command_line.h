// The command-line mode: the program started with arguments runs one option
// after the common start-up, then ends.  Options and their texts:
// docs/command_line.md.
#pragma once

#include <string>

namespace nurak {

// Runs the option named by argv[1].  Options are tested in a fixed order by
// exact comparison; the first whose name matches and whose argument count
// (argc, the program name included) fits runs.  Anything else prints the
// usage text.  Returns when the option is done; "--update" after a
// successful copy and "--email" end the process with status 0 instead.
// REQUIRES: InitApplication ran (g_resources, the configuration, the mutex table).
void HandleCommandLine(int argc, char** argv);

// "Usage: nurak [OPTIONS]" and one row per documented option.
void PrintUsage();

// ---- Self-update hand-off.
// The one argument text the exit routine gives the update executable:
// --update "<installed>" "<downloaded>".
std::string UpdateHandOffText(const std::string& installed, const std::string& downloaded);

struct UpdateOptions {
  int tries = 300;           // copies attempted before giving up
  double wait_seconds = 0.1; // between two attempts
};
// Copies downloaded over installed (retried as the options say, each
// failure logged "Copy update FAILED..."), then starts installed as a
// detached child without arguments.  True when the child was started; the
// caller then exits.  False when every copy failed (nothing is started).
bool SelfUpdate(const std::string& installed, const std::string& downloaded,
                const UpdateOptions& options = UpdateOptions());

// ---- Defaults that are settings (conf/settings, see
// net/service_settings.h): the cipher key of "--crypt" and "--decrypt"
// (key "crypt_key"), and the password of "--keys" (key "keys_password").
constexpr char kDefaultCryptKeyText[] = "c4f18e2b6d937a05b8e2d4c16f03a97e";
constexpr char kDefaultKeysPassword[] = "305918274";
std::string DefaultCryptKey();
std::string DefaultKeysPassword();
// The 32-hexadecimal-digit cipher key of a private-key file made from a
// password: the password itself when it is such a key text, else the MD5
// of the password.
std::string KeyTextFromPassword(const std::string& password);

}  // namespace nurak
