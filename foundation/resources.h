// The one process-wide object that knows where everything lives.
//
// Created first by the start-up routine, from the program's own command line,
// before the configuration, the mutex table and logging exist.  Paths are
// written only by the constructor and then read by every thread without a
// lock; the process flags are reached through the accessors of flags.h.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

namespace nurak {

// Longest path text the agent's peers hold for one path (a 400-byte field).
// The agent itself holds paths whole (never cut: a cut path names another
// file); see docs/foundation.md.
constexpr std::size_t kPathMax = 399;

// The process flags and counters.  Several threads read and write them, so
// each is atomic; the accessors of flags.h also take the flag's named
// mutex where it has one.
struct ProcessFlags {
  std::atomic<unsigned char> silent{0};
  std::atomic<int> kill_code{0};
  std::atomic<unsigned char> files_to_save{0};
  std::atomic<unsigned char> virus_found{0};
  std::atomic<unsigned char> system_error{0};
  std::atomic<unsigned char> saved{0};
  std::atomic<unsigned char> restored{0};
  std::atomic<unsigned char> erased{0};
  std::atomic<unsigned char> server_unreachable{0};
  std::atomic<int> thinking{0};
  std::atomic<std::intptr_t> saving{0};
  std::atomic<int> thread_count{0};
  std::atomic<int> clients_modified{1};
};

class Resources {
 public:
  // Builds every path from argv[0] and changes the working directory to the
  // install root.  A failing chdir is printed and construction goes on.
  // argv[0] absolute: taken as it is; relative: joined to the working
  // directory and made canonical; found through PATH (no '/' and no such
  // file here): the kernel's name of the running program.  One level of
  // symbolic link is followed, a relative target read from the link's own
  // directory.  Creates no directory.
  Resources(int argc, char** argv);
  ~Resources();
  Resources(const Resources&) = delete;
  Resources& operator=(const Resources&) = delete;

  std::string update_executable;  // root + "nurak_update.exe"
  std::string executable;         // absolute path of the running program
  std::string root;               // directory of the executable, ends in '/'
  std::string conf;               // root + "conf/"
  std::string data;               // root + "data/"
  std::string logs;               // conf + "logs/" (daily journals always here)
  std::string scripts;            // root + "scripts/"
  std::string storage_script;     // scripts + "calcul_storage.pl", the one storage script
  std::string restaure;           // root + "restaure/"
  std::string lock;               // root + "lock/"
  std::string plugins;            // root + "plugins/"
  std::string config;             // conf + "config"
  std::string licences;           // conf + "licences"
  std::string threads;            // conf + "threads", or conf/cli_logs/threads
  std::string messages;           // log directory + "messages"
  std::string versions;           // conf + "versions"
  std::string kill_file;          // conf + "close_client"
  std::string errors;             // log directory + "errors"
  std::string events;             // log directory + "events.txt"
  std::string debug;              // log directory + "debug"
  std::string log_directory;      // where messages, errors and events go (conf/logs/ or conf/cli_logs/)
  std::string version_text;       // the program's own version (20 chars max)
  std::string platform_text = "Linux-X86";
  std::string os_name = "Linux";  // the operating system name of the banner
  std::string default_version = "0.0.0.0";
  char separator = '/';

  ProcessFlags flags;
  int input_flag = 0;
  int argument_count = 0;
  // 4 MiB + 1 zeroed bytes, shared scratch space of the command-line tools.
  // From calloc: its pages stay untouched (not resident) until used.
  struct FreeBytes {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char[], FreeBytes> work_buffer;
  std::size_t work_buffer_size = 0x400000;
};

// The one instance; null before start-up and after shutdown.
extern Resources* g_resources;

}  // namespace nurak
