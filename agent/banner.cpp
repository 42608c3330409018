#include "agent/banner.h"

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"

namespace nurak {

std::string CompileOptionsText() {
  std::string text = "Compile Options:";
  text += " CLIENT ";
  text += g_resources != nullptr ? g_resources->os_name : "Linux";
  text += " __linux__ CONSOLE ZIP CRYPT GMP AES MUTEX PTHREAD PRINT MORLAN STAT_64 READDIR_R STRSEP"
          " WAIT_AS_SELECT _REENTRANT USE_POLL";
#if defined(__i386__)
  text += " __i386__";
#elif defined(__x86_64__)
  text += " __x86_64__";
#endif
  text += StringPrintf(" _POSIX_VERSION(%li)", 200112L);
  text += StringPrintf(" _XOPEN_VERSION(%i)", 500);
  text += StringPrintf(" __GLIBC__(%i.%i)", __GLIBC__, __GLIBC_MINOR__);
#if defined(NURAK_REPORTING)
  text += " REPORTING";
#endif
  return text;
}

void PrintCompileOptions() { LogMessage("%s", CompileOptionsText().c_str()); }

void PrintBanner() {
  const Resources& r = *g_resources;
  LogEvent("SYSTEM", "Lancement du logiciel Client %s", r.version_text.c_str());
  const char* stars = "   * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * *  ";
  LogMessage("%s", stars);
  LogMessage("  *                              Welcome to                         * ");
  LogMessage(" *                        %s Client                   *", GetAppName().c_str());
  LogMessage(" *                                                                   *");
  LogMessage("%s", stars);
  PrintCompileOptions();
  LogMessage("Version %s for %s", r.version_text.c_str(), r.os_name.c_str());
  ConfigSnapshot cfg = ConfigView();
  LogMessage("My name is %s", cfg != nullptr ? cfg->name.c_str() : "anonymous");
  LogMessage("APPDIR: %s", r.root.c_str());
  LogMessage("Conf Directory is: %s", r.conf.c_str());
  LogMessage("Debugging file is: %s", r.messages.c_str());
  LogMessage("Error file is: %s", r.errors.c_str());
  LogMessage("Open for input? %i", r.input_flag);
  std::string uptime = GetUptime();
  if (!uptime.empty()) LogMessage("Uptime: %s", uptime.c_str());
  LogMessage(" ");
}

}  // namespace nurak
