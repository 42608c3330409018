// The plugin set of the process and the lookup of the plugin that owns an
// object name.
//
// The set is fixed at start-up: LoadDatabasePlugin creates the database
// plugin once, before the first identification, and keeps it only when it
// is usable.  The identification's plugin step may replace it while
// sessions use it: every lookup hands out a shared plugin that its caller
// holds for as long as it uses it, and a replacement waits for the holders
// (backup/plugins/plugin_owner.h).
#pragma once

#include <chrono>
#include <memory>
#include <vector>

namespace nurak {

class DatabasePlugin;
class Plugin;

// Creates the database plugin, logs "DatabasePlugin : Check() value = %d"
// and deletes it again, logging "DatabasePlugin : Plugin is not good,
// deleting", when it is not usable.  Makes the plugin or none the loaded
// one.  Returns 0.
// REQUIRES: g_resources exists.
int LoadDatabasePlugin();
// True once LoadDatabasePlugin has run in this process: the daemon runs it
// at start-up, a command-line run never does.  Only such a process has a
// plugin that the identification replaces when it fetches a new program.
bool ProcessKeepsDatabasePlugin();

// The loaded database plugin, or none.  Hold it while using it, and no
// longer.
std::shared_ptr<DatabasePlugin> GetDatabasePlugin();
// Makes plugin (none: no plugin) the loaded database plugin.  The one it
// replaces is hidden from new callers at once and deleted (its program
// stops) here, once its last holder has let it go; a wait of more than a
// second is logged.
// REQUIRES: the calling thread holds no plugin.
void SetDatabasePlugin(std::unique_ptr<DatabasePlugin> plugin);
// Shutdown: removes the loaded database plugin, waiting at most limit for
// its holders; false when one still held it (it is then left to them).
bool RemoveDatabasePlugin(std::chrono::milliseconds limit);

// The demonstration plugin of the "SIMPLE" names, or none; the agent never
// sets one (tests do).  Held as the database plugin is: hold the result
// while using it, and no longer.
std::shared_ptr<Plugin> GetSimplePlugin();
// Makes plugin (none: no plugin) the demonstration plugin; the one it
// replaces is deleted here, once its last holder has let it go.
// REQUIRES: the calling thread holds no plugin.
void SetSimplePlugin(std::unique_ptr<Plugin> plugin);

// The plugin that owns an object name, by plain prefix, in this order:
// "EXCHANGE", "SYSTEM_STATE", "VSS", "ESX" (none of these exist: none),
// "DB" (the database plugin, so "DBX|..." too), "SIMPLE" (the
// demonstration plugin).  Any other name: none.
std::shared_ptr<Plugin> GetPlugin(const char* name);

// Logs "GetPlugins", appends the database plugin when there is one and
// returns the list's size.
int GetPlugins(std::vector<std::shared_ptr<Plugin>>* list);

}  // namespace nurak
