// Save now: the command-line request that asks the appliance to start the
// backup of one backup set at once ("--save <set>").
#pragma once

#include <functional>
#include <memory>
#include <string>

class Sock;

// What SaveThis reaches outside the process; tests replace them.  Empty
// members take the real behaviour.
struct SaveHooks {
  // An identified connection to address:port (OpenConnection), or null.
  std::function<std::unique_ptr<Sock>(const std::string& address, int port)> open;
  // The relay address of the licence (GetMeetingAddressFromLicense).
  std::function<bool(std::string* host, int* port)> relay_address;
};
SaveHooks& GetSaveHooks();

// Asks the appliance for a backup of the set now: "save <name>", and on
// "SAVE_OK" the word "all"; then the last-backup time is stored and the
// configuration file rewritten.  Does nothing when no appliance is
// configured (address "null").  Only logs its failures.
// REQUIRES: g_config and g_resources.
void SaveThis(const char* name);
