#include "foundation/resources.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace nurak {

Resources* g_resources = nullptr;

namespace {

// Directory part of a path, with its trailing '/'.
std::string DirectoryOf(const std::string& path) {
  std::size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string ExecutablePath(const char* argv0) {
  std::string path;
  if (argv0 == nullptr || argv0[0] == '\0') argv0 = "nurak";
  if (argv0[0] == '/') {
    path = argv0;
  } else {
    char cwd[PATH_MAX] = {0};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::string joined = std::string(cwd) + "/" + argv0;
    char resolved[PATH_MAX];
    // A bare name was found through PATH, never in the working directory,
    // where a file of that name may be anyone's.
    const bool bare = std::strchr(argv0, '/') == nullptr;
    if (!bare && realpath(joined.c_str(), resolved) != nullptr) {
      path = resolved;
    } else {
      // Started through PATH: the name is not relative to the working
      // directory.  The kernel knows the program's file.
      ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
      if (n > 0) {
        resolved[n] = '\0';
        path = resolved;
      } else {
        path = joined;
      }
    }
  }
  // One level of symbolic link.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      path = target[0] == '/' ? std::string(target) : DirectoryOf(path) + target;
    }
  }
  return path;
}

}  // namespace

Resources::Resources(int argc, char** argv) : argument_count(argc) {
  executable = ExecutablePath(argc > 0 ? argv[0] : nullptr);
  std::size_t cut = executable.rfind(separator);
  root = cut == std::string::npos ? std::string() : executable.substr(0, cut + 1);
  if (chdir(root.c_str()) != 0)
    std::printf("chdir(%s) failed: %s\n", root.c_str(), std::strerror(errno));

  const std::string sep(1, separator);
  restaure = root + "restaure" + sep;
  lock = root + "lock" + sep;
  conf = root + "conf" + sep;
  data = root + "data" + sep;
  scripts = root + "scripts" + sep;
  storage_script = scripts + "calcul_storage.pl";
  logs = conf + "logs" + sep;
  plugins = root + "plugins" + sep;
  update_executable = root + "nurak_update.exe";

  // Daemon runs and "--stats..." runs log under conf/logs; every other
  // command-line run keeps its logs apart in conf/cli_logs.
  bool daemon_logs = argc < 2 || std::strncmp(argv[1], "--stats", 7) == 0;
  if (daemon_logs) {
    log_directory = logs;
    threads = conf + "threads";
  } else {
    log_directory = conf + "cli_logs" + sep;
    threads = log_directory + "threads";
  }
  messages = log_directory + "messages";
  errors = log_directory + "errors";
  events = log_directory + "events.txt";
  debug = log_directory + "debug";

  config = conf + "config";
  versions = conf + "versions";
  licences = conf + "licences";
  kill_file = conf + "close_client";

  work_buffer.reset(static_cast<unsigned char*>(std::calloc(work_buffer_size + 1, 1)));
  if (!work_buffer) throw std::bad_alloc();
}

Resources::~Resources() = default;

}  // namespace nurak
