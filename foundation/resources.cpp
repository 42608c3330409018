#include "foundation/resources.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

Resources* g_resources = nullptr;

namespace {

std::string Cut(std::string s) {
  if (s.size() > kPathMax) s.resize(kPathMax);
  return s;
}

std::string ExecutablePath(const char* argv0) {
  std::string path;
  if (argv0 == nullptr || argv0[0] == '\0') argv0 = "nurak";
  if (argv0[0] == '/') {
    path = argv0;
  } else {
    char cwd[400] = {0};
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
    std::string joined = std::string(cwd) + "/" + argv0;
    char resolved[PATH_MAX];
    path = realpath(joined.c_str(), resolved) ? resolved : joined;
  }
  // One level of symbolic link, its target used as readlink gives it.
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      path = target;
    }
  }
  return Cut(path);
}

}  // namespace

Resources::Resources(int argc, char** argv) : argument_count(argc) {
  executable = ExecutablePath(argc > 0 ? argv[0] : nullptr);
  std::size_t cut = executable.rfind(separator);
  root = cut == std::string::npos ? std::string() : executable.substr(0, cut + 1);
  if (chdir(root.c_str()) != 0)
    std::printf("chdir(%s) failed: %s\n", root.c_str(), std::strerror(errno));

  const std::string sep(1, separator);
  restaure = Cut(root + "restaure" + sep);
  lock = Cut(root + "lock" + sep);
  conf = Cut(root + "conf" + sep);
  data = Cut(root + "data" + sep);
  scripts = Cut(root + "scripts" + sep);
  logs = Cut(conf + "logs" + sep);
  plugins = Cut(root + "plugins" + sep);
  update_executable = Cut(root + "nurak_update.exe");

  // Daemon runs and "--stats..." runs log under conf/logs; every other
  // command-line run keeps its logs apart in conf/cli_logs.
  bool daemon_logs = argc < 2 || std::strncmp(argv[1], "--stats", 7) == 0;
  if (daemon_logs) {
    log_directory = logs;
    threads = Cut(conf + "threads");
  } else {
    log_directory = Cut(conf + "cli_logs" + sep);
    threads = Cut(log_directory + "threads");
  }
  messages = Cut(log_directory + "messages");
  errors = Cut(log_directory + "errors");
  events = Cut(log_directory + "events.txt");
  debug = Cut(log_directory + "debug");

  config = Cut(conf + "config");
  versions = Cut(conf + "versions");
  licences = Cut(conf + "licences");
  kill_file = Cut(conf + "close_client");

  work_buffer = std::make_unique<unsigned char[]>(work_buffer_size + 1);
}

Resources::~Resources() = default;
