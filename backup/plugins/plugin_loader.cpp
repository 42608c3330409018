#include "backup/plugins/plugin_loader.h"

#include <cstring>

#include "backup/plugins/plugin.h"
#include "foundation/log.h"
#include "foundation/resources.h"

// The database plugin is built in its own files; a build without them has
// no database plugin and every "DB" object finds none.
#if __has_include("backup/plugins/database_plugin.h")
#include "backup/plugins/database_plugin.h"
#define NURAK_HAS_DATABASE_PLUGIN 1
#else
#define NURAK_HAS_DATABASE_PLUGIN 0
#endif

namespace {

Plugin* DatabasePluginOf(Resources* r) {
#if NURAK_HAS_DATABASE_PLUGIN
  return r->database_plugin;
#else
  (void)r;
  return nullptr;
#endif
}

bool HasPrefix(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

int LoadDatabasePlugin() {
  if (g_resources == nullptr) return 0;
#if NURAK_HAS_DATABASE_PLUGIN
  auto* plugin = new DatabasePlugin();
  LogMessage("DatabasePlugin : Check() value = %d", plugin->Check() ? 1 : 0);
  if (!plugin->Check()) {
    LogMessage("DatabasePlugin : Plugin is not good, deleting");
    delete plugin;
    plugin = nullptr;
  }
  g_resources->database_plugin = plugin;
#else
  g_resources->database_plugin = nullptr;
#endif
  return 0;
}

Plugin* GetPlugin(const char* name) {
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
  if (HasPrefix(name, "DB")) return DatabasePluginOf(g_resources);
  if (HasPrefix(name, "SIMPLE")) return g_resources->simple_plugin;
  return nullptr;
}

int GetPlugins(std::vector<Plugin*>* list) {
  LogMessage("GetPlugins");
  if (g_resources != nullptr) {
    if (Plugin* db = DatabasePluginOf(g_resources)) list->push_back(db);
  }
  return static_cast<int>(list->size());
}
