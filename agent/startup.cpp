#include "agent/startup.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/banner.h"
#include "agent/scheduler.h"
#include "agent/session.h"
#include "backup/file_transfer.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/version.h"
#include "net/listener.h"
#include "net/service_settings.h"
#include "net/socket_error.h"
#include "threadreg/thread_manager.h"

#if __has_include("backup/plugins/database_plugin.h")
#include "backup/plugins/database_plugin.h"
#define NURAK_HAS_DATABASE_PLUGIN 1
#endif
#if __has_include("agent/command_line.h")
#include "agent/command_line.h"

namespace nurak {
#define NURAK_HAS_COMMAND_LINE 1
#endif

namespace {

bool g_daemon = false;

// Points the scheduler, the sessions and the transfers at the thread
// registry.  In a build without the reporting option these are its no-op
// calls, so every caller makes the same calls either way.
void InstallThreadRegistryHooks() {
  SetSchedulerRegistryHooks(ExportThreads, PushThreadState, PopThreadState);
  SetSessionRegistryHooks(BeginSessionThread, EndSessionThread);
  TransferRegistryHooks transfer;
  transfer.push_state = PushThreadState;
  transfer.pop_state = PopThreadState;
  transfer.set_file = SetThreadFile;
  transfer.set_done = SetThreadFileDone;
  transfer.pause_point = ThreadPausePoint;
  SetTransferRegistryHooks(transfer);
}

DaemonHooks& Hooks() {
  static DaemonHooks hooks;
  return hooks;
}

void WritePidFile() {
  std::string path = g_resources->conf + "pid";
  // A pid file that cannot be written is skipped silently.
  WriteFileAtomic(path, StringPrintf("%i", static_cast<int>(getpid())), 0644);
}

void InstallSignalHandlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SignalHandler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void SafeWrite(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, std::strlen(text));
  (void)ignored;
}

// Waits a little for each child StartThread forked, then kills the ones
// that do not end.
void WaitForChildren() {
  for (pid_t pid : GetChildPids()) {
    LogMessage("KillApplication : waiting for pid %i to exit", static_cast<int>(pid));
    bool reaped = false;
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        LogMessage("KillApplication : thread %i terminated with exit code %i", static_cast<int>(pid), status);
        reaped = true;
        break;
      }
      if (w < 0) {
        LogError("KillApplication : waitpid failed for pid %i (%s)", static_cast<int>(pid), std::strerror(errno));
        reaped = true;  // not ours to wait for any more
        break;
      }
      usleep(10);
    }
    if (reaped) continue;
    LogMessage("KillApplication : pid %i does not stop, killing it", static_cast<int>(pid));
    if (kill(pid, SIGKILL) == 0) {
      LogMessage("KillApplication : killed pid %i", static_cast<int>(pid));
      waitpid(pid, nullptr, 0);
    } else {
      LogMessage("KillApplication : could not kill pid %i (%s)", static_cast<int>(pid), std::strerror(errno));
    }
  }
  ClearChildPids();
}

void WaitForListener() {
  auto running = Hooks().listener_running ? Hooks().listener_running : [] { return g_listener.load() != nullptr; };
  if (!running()) return;
  LogMessage("waiting for listen_server to quit...");
  for (int i = 0; i < 1001 && running(); ++i) SleepSeconds(0.01);
  if (running())
    LogMessage("listen_server still active, exiting anyways");
  else
    LogMessage("listen_server has quit");
}

}  // namespace

DaemonHooks& GetDaemonHooks() { return Hooks(); }

bool ShouldWritePidFile(int argc, char** argv, int client_port) {
  if (argc <= 1) return true;
  if (std::strcmp(argv[1], "-l") != 0) return false;
  if (argc == 2) return true;
  return argc == 3 && IsNumeric(argv[2]) && ToInt(argv[2]) == client_port;
}

std::vector<std::string> FollowUpCommand(int kill_code) {
  const Resources& r = *g_resources;
  switch (kill_code) {
    case 2:
      return {r.executable};
    case 3:
      return {r.update_executable, "--update", r.executable, r.update_executable};
    case 4:
      return {GetServiceSetting("init"), "restart"};
    default:
      return {};
  }
}

void SignalHandler(int signal) {
  // Only async-signal-safe work here: the text, and the kill code that the
  // scheduler polls, so that the daemon stops through its usual path.
  if (signal == SIGINT || signal == SIGTERM) {
    SafeWrite(signal == SIGINT ? "Caught SIGINT\n" : "Caught SIGTERM\n");
    if (g_resources == nullptr || g_resources->flags.kill_code.load() != 0) _exit(0);
    g_resources->flags.kill_code.store(1);
    return;
  }
  char text[40];
  std::snprintf(text, sizeof text, "Caught signal %d\n", signal);
  SafeWrite(text);
}

void InitApplication(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  g_daemon = argc <= 1;
  if (DetectForkMode()) InstallSignalHandlers();

  g_resources = new Resources(argc, argv);
  // conf/ holds the configuration, the keys and the logs: private.
  MakeDirs(g_resources->conf, kPrivateDirMode);
  InstallConfig(std::make_unique<Config>());
  g_version = new Version(kProgramVersion[0], kProgramVersion[1], kProgramVersion[2], kProgramVersion[3]);
  g_resources->version_text = g_version->ToString();
  if (g_mutexes == nullptr) g_mutexes = new MutexTable();
  g_system_64_bits = IsSystem64Bits();
  if (Hooks().create_thread_manager)
    Hooks().create_thread_manager();
  else
    CreateThreadManager();
  InstallThreadRegistryHooks();

  if (g_daemon) ClearStaleKillFile();
  bool dash_l = argc > 1 && std::strcmp(argv[1], "-l") == 0;
  bool read = false;
  ChangeConfig([&](Config& c) { read = c.ReadConfig(); });
  if (read) {
    if (g_daemon || dash_l) {
      ConfigView()->ApplyEmail();
      ConfigView()->ApplyQuota();
    }
  } else if (g_daemon) {
    UpdateConfig([](Config&) {});  // the defaults become the file
  }
  if (ShouldWritePidFile(argc, argv, ConfigView()->client_port)) WritePidFile();

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGPIPE, &sa, nullptr) != 0) std::printf("sigaction failed: %s\n", std::strerror(errno));
}

void MainFunction() {
  DaemonHooks& h = Hooks();
  if (h.push_state)
    h.push_state(1);
  else
    PushThreadState(1);
  try {
    RotateLogs();
    PrintBanner();
    if (h.load_database_plugin)
      h.load_database_plugin();
    else
      LoadDatabasePlugin();
    if (h.run_service)
      h.run_service();
    else
      RunDaemonService();
  } catch (SocketError& e) {
    e.End();
    LogError("MainFunction: Socket Error not caught...pas bien: %s", e.text());
  }
  if (h.pop_state)
    h.pop_state(1);
  else
    PopThreadState(1);
}

void KillApplication() {
  if (g_resources == nullptr) return;
  LogMessage("inside KillApplication");
  if (g_daemon) LogEvent("SYSTEM", "Arret du logiciel");
  // The scheduler keeps its network hash itself and frees it when it
  // returns: nothing to free here.
  if (g_fork_mode) WaitForChildren();
  WaitForListener();

  int code = get_kill();
  if (FileExists(g_resources->kill_file)) Unlink(g_resources->kill_file);
  std::vector<std::string> follow_up = FollowUpCommand(code);
  if (code == 3)
    LogMessage("KillApplication(%i) : app (%s), args (%s)", code, follow_up[0].c_str(),
               StringPrintf("--update \"%s\" \"%s\"", follow_up[2].c_str(), follow_up[3].c_str()).c_str());

#ifdef NURAK_HAS_DATABASE_PLUGIN
  // A session still in a directive keeps the plugin a little longer; one
  // that does not let go leaves it behind (the process is ending).
  if (!RemoveDatabasePlugin(std::chrono::seconds(10)))
    LogMessage("KillApplication : the database plugin is still in use, left to its session");
#endif
  if (Hooks().delete_thread_manager) Hooks().delete_thread_manager();
  // Config, Resources, Version, the thread registry and the mutex table stay
  // until the process ends: threads that were not joined may still use them.
  if (!follow_up.empty()) {
    Command cmd(follow_up);
    cmd.detached = true;
    SuperExecute(&cmd);
  }
  CloseLogFiles();
}

int RunAgent(int argc, char** argv) {
  InitApplication(argc, argv);
  if (argc <= 1) {
    std::atexit(KillApplication);
    MainFunction();
    return 0;
  }
#ifdef NURAK_HAS_COMMAND_LINE
  HandleCommandLine(argc, argv);
#else
  std::printf("Usage: nurak [OPTIONS]\n");
#endif
  // Threads that the command started (a plugin program's launcher, a
  // helper) log and read the process-wide objects until they end: the
  // objects go only once none runs, else they stay until the process ends.
  if (!WaitForThreads(std::chrono::seconds(5))) {
    LogMessage("RunAgent : threads still running, the process-wide objects stay until the end");
    return 0;
  }
  delete g_resources;
  g_resources = nullptr;
  InstallConfig(nullptr);
  if (Hooks().delete_thread_manager)
    Hooks().delete_thread_manager();
  else
    DeleteThreadManager();
  delete g_version;
  g_version = nullptr;
  CloseLogFiles();
  return 0;
}

}  // namespace nurak
