// Start-up and shutdown of the agent, daemon or command-line mode.
//
// main runs InitApplication in both modes.  With no argument the program
// is a daemon: KillApplication is registered to run at exit and
// MainFunction runs until the kill code is set.  With arguments the
// command-line mode runs once and main deletes the process-wide objects.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nurak {

// The steps of the daemon that other layers provide.  Every hook left
// empty takes the built-in default: the database plugin loader, the
// identification / listener / scheduler service, the listener pointer, and
// no thread registry.  Tests replace them to run the frame alone.
struct DaemonHooks {
  std::function<void()> load_database_plugin;  // LoadDatabasePlugin
  // Identifies once, starts the listener and runs the scheduler until the
  // kill code is set; a positive identification result goes to set_kill
  // and it returns at once (RunDaemonService).
  std::function<void()> run_service;
  std::function<bool()> listener_running;  // the listener has not cleared its pointer
  // The thread activity registry, when the build has one.
  std::function<void()> create_thread_manager;
  std::function<void()> delete_thread_manager;
  std::function<void(int)> push_state;
  std::function<void(int)> pop_state;
};
DaemonHooks& GetDaemonHooks();

// The program's whole life (what main returns).
int RunAgent(int argc, char** argv);

// Start-up of both modes: unbuffered standard output, fork-mode detection,
// the process-wide objects, the configuration (written with its defaults
// when a daemon finds none), the pid file, SIGPIPE ignored.
void InitApplication(int argc, char** argv);
// The daemon body: log rotation, banner, plugin, service.  Returns when
// the service ends (kill code set) or a transport failure escaped it.
void MainFunction();
// The exit routine of the daemon (registered with atexit): waits for
// fork-mode children and the listener, removes the kill file and starts
// the follow-up program of kill codes 2, 3 and 4.
void KillApplication();
// Fork mode only: SIGINT/SIGTERM print "Caught SIGINT"/"Caught SIGTERM"
// and stop the daemon through its normal exit path (a second signal ends
// the process at once); other signals print "Caught signal %d".
void SignalHandler(int signal);

// True when start-up writes conf/pid: a daemon, "-l" alone, or "-l" and
// the configured client port.
bool ShouldWritePidFile(int argc, char** argv, int client_port);
// The program and arguments the exit routine starts for a kill code
// (empty: none).  REQUIRES: g_resources.
std::vector<std::string> FollowUpCommand(int kill_code);

}  // namespace nurak
