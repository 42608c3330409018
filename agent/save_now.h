// Save now: the command-line request that asks the appliance to start the
// backup of one backup set at once ("--save <set>").
#pragma once

#include "agent/appliance_link.h"

namespace nurak {

// How SaveThis reaches the appliance; tests replace its members.
ApplianceLink& GetSaveHooks();

// Asks the appliance for a backup of the set now: "save <name>", and on
// "SAVE_OK" the word "all"; then the last-backup time is stored and the
// configuration file rewritten.  Does nothing when no appliance is
// configured (address "null").  Only logs its failures.
// REQUIRES: an installed configuration (ConfigView) and g_resources.
void SaveThis(const char* name);

}  // namespace nurak
