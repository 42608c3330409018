#include "agent/startup.h"

#include <cstdio>

#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"

int RunAgent(int argc, char** argv) {
  g_resources = new Resources(argc, argv);
  g_mutexes = new MutexTable();
  LogMessage("nurak started from %s", g_resources->executable.c_str());
  CloseLogFiles();
  delete g_resources;
  g_resources = nullptr;
  return 0;
}
