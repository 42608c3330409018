// The plugin set of the process and the lookup of the plugin that owns an
// object name.
//
// The set is fixed at start-up: LoadDatabasePlugin creates the database
// plugin once, before the first identification, and keeps it in
// Resources::database_plugin only when it is usable.  Session threads read
// that pointer without a lock (it is replaced only by the identification).
#pragma once

#include <vector>

class Plugin;

// Creates the database plugin (when the build has one), logs
// "DatabasePlugin : Check() value = %d" and deletes it again, logging
// "DatabasePlugin : Plugin is not good, deleting", when it is not usable.
// Stores the plugin or none in Resources::database_plugin.  Returns 0.
// REQUIRES: g_resources exists.
int LoadDatabasePlugin();

// The plugin that owns an object name, by plain prefix, in this order:
// "EXCHANGE", "SYSTEM_STATE", "VSS", "ESX" (none of these exist: none),
// "DB" (the database plugin, so "DBX|..." too), "SIMPLE" (Resources'
// simple_plugin, never set by the agent).  Any other name: none.
Plugin* GetPlugin(const char* name);

// Logs "GetPlugins", appends the database plugin when there is one and
// returns the list's size.
int GetPlugins(std::vector<Plugin*>* list);
