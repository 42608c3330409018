/*
 * Keeps the process's database and demonstration plugins, each in an owner of its own, and finds
 * the plugin for an object name by its prefix. Start-up builds a database plugin and publishes it
 * only if its check passes; lookups then hand out shared holds on it. A caller that keeps such a
 * hold delays the next replacement, which waits until it is released.
 */
#include "backup/plugins/plugin_loader.h"

#include <atomic>
#include <cstring>

#include "backup/plugins/database_plugin.h"
#include "backup/plugins/plugin.h"
#include "backup/plugins/plugin_owner.h"
#include "foundation/log.h"
#include "foundation/resources.h"

namespace nurak {

namespace {

// The process-wide owner of one kind of plugin.  Never destroyed: detached
// session threads may still hold the plugin while the process ends.
template <typename T>
PluginOwner<T>& ProcessOwner() {
  // The static is separate for each T, so replacing the demonstration plugin never waits for
  // holders of the database plugin, nor the other way round.
  static auto* owner = new PluginOwner<T>();
  return *owner;
}

PluginOwner<DatabasePlugin>& DatabasePluginOwner() { return ProcessOwner<DatabasePlugin>(); }

std::atomic<bool> g_keeps_database_plugin{false};

void LogWaitingForHolders() { LogMessage("DatabasePlugin : waiting for the sessions that use the plugin"); }

bool HasPrefix(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

std::shared_ptr<DatabasePlugin> GetDatabasePlugin() { return DatabasePluginOwner().Get(); }

void SetDatabasePlugin(std::unique_ptr<DatabasePlugin> plugin) {
  DatabasePluginOwner().Replace(std::move(plugin), LogWaitingForHolders);
}

bool RemoveDatabasePlugin(std::chrono::milliseconds limit) { return DatabasePluginOwner().RemoveWithin(limit); }

std::shared_ptr<Plugin> GetSimplePlugin() { return ProcessOwner<Plugin>().Get(); }

void SetSimplePlugin(std::unique_ptr<Plugin> plugin) { ProcessOwner<Plugin>().Replace(std::move(plugin)); }

bool ProcessKeepsDatabasePlugin() { return g_keeps_database_plugin.load(); }

int LoadDatabasePlugin() {
  // Set before the early return, so it tells that loading was attempted, not that a plugin is
  // usable.
  g_keeps_database_plugin = true;
  if (g_resources == nullptr) return 0;
  auto plugin = std::make_unique<DatabasePlugin>();
  LogMessage("DatabasePlugin : Check() value = %d", plugin->Check() ? 1 : 0);
  if (!plugin->Check()) {
    LogMessage("DatabasePlugin : Plugin is not good, deleting");
    // The failed plugin is deleted first; SetDatabasePlugin then gets none and still retires one
    // loaded before.
    plugin.reset();
  }
  SetDatabasePlugin(std::move(plugin));
  return 0;
}

std::shared_ptr<Plugin> GetPlugin(const char* name) {
  if (name == nullptr) return nullptr;
  if (HasPrefix(name, "EXCHANGE")) {
    LogDebug("GetPlugin(%s) : no Exchange plugin", name);
    return nullptr;
  }
  if (HasPrefix(name, "SYSTEM_STATE")) {
    LogMessage("GetPlugin devrait renvoyer Sytem State Plugin, mais il n'existe pas");
    return nullptr;
  }
  if (HasPrefix(name, "VSS")) {
    LogMessage("GetPlugin devrait renvoyer VssPlugin, mais il n'est pas au bon format");
    return nullptr;
  }
  if (HasPrefix(name, "ESX")) return nullptr;
  if (g_resources == nullptr) return nullptr;
  if (HasPrefix(name, "DB")) return GetDatabasePlugin();
  if (HasPrefix(name, "SIMPLE")) return GetSimplePlugin();
  return nullptr;
}

int GetPlugins(std::vector<std::shared_ptr<Plugin>>* list) {
  LogMessage("GetPlugins");
  if (g_resources != nullptr) {
    // The list gets a hold of its own: until the caller clears it, a replacement of the database
    // plugin waits.
    if (std::shared_ptr<DatabasePlugin> db = GetDatabasePlugin()) list->push_back(std::move(db));
  }
  return static_cast<int>(list->size());
}

}  // namespace nurak
