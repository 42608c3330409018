// Helpers of the database plugin tests: a throw-away install root with the
// stand-in plugin program (tests/db_plugin_stub/db_plugin.py) installed as
// plugins/database/db_plugin-x64, and a connected pair of Sock objects.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "backup/plugins/database_plugin.h"
#include "backup/plugins/pipe.h"
#include "foundation/commands.h"
#include "foundation/files.h"
#include "foundation/test_support.h"
#include "foundation/threads.h"
#include "net/sock.h"

namespace db_test {

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void Spit(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

struct SockPair {
  std::unique_ptr<Sock> a;  // the agent's side
  std::unique_ptr<Sock> b;  // the appliance's side
  SockPair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    b = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[1]);
    a->SetTimeout(30);
    b->SetTimeout(30);
  }
};

// A decoy: a process of the user nobody whose command line ends with path
// (as a process list shows it), started and ended by the test itself.
class Decoy {
 public:
  explicit Decoy(const std::string& path) {
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3",
            "-c", "import time; time.sleep(120)", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    SleepSeconds(0.3);
  }
  ~Decoy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Decoy(const Decoy&) = delete;
  Decoy& operator=(const Decoy&) = delete;
  // True while it has not ended (a zombie counts as ended).
  bool Alive() const {
    int status = 0;
    return pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// An install root whose plugins/database/ holds the stub (as the x64
// program, and as the x86 one when asked) and its settings.
class StubInstall {
 public:
  explicit StubInstall(const std::string& settings = "{}", bool x86 = false) {
    signal(SIGPIPE, SIG_IGN);
    SetDatabasePluginSystemForTesting((install_ / "no_lib32").c_str(), 1);
    MakeDirs(dir(), 0700);
    Install("db_plugin-x64");
    if (x86) Install("db_plugin-x86");
    Spit(dir() + "stub.json", settings);
  }
  ~StubInstall() {
    // Never leave a stub running behind a test.
    for (const char* name : {"db_plugin-x64", "db_plugin-x86"}) {
      std::string path = dir() + name;
      for (int i = 0; i < 5; ++i) {
        std::optional<std::string> pid = pidof(path.c_str());
        if (!pid) break;
        Command kill(1, "/bin/kill -9 %s", pid->c_str());
        SuperExecute(&kill);
        SleepSeconds(0.1);
      }
    }
    SetDatabasePluginSystemForTesting(nullptr, -1);
    // The thread that started the program logs its end: let it do so
    // before the install root goes.
    WaitForPluginLaunchers(20);
  }
  StubInstall(const StubInstall&) = delete;
  StubInstall& operator=(const StubInstall&) = delete;

  // plugins/database/ (ends with '/').
  std::string dir() const { return install_ / "plugins/database/"; }
  std::string root() const { return install_.root(); }
  void Settings(const std::string& json) { Spit(dir() + "stub.json", json); }
  std::string Journal() const { return Slurp(dir() + "stub_journal.txt"); }
  void MakeLib32() { MakeDirs(install_ / "no_lib32", 0700); }
  bool Running(const char* name = "db_plugin-x64") const {
    return IsProcessRunning((dir() + name).c_str()) == 0;
  }

 private:
  void Install(const char* name) {
    std::string to = dir() + name;
    Copy(NURAK_SOURCE_DIR "/tests/db_plugin_stub/db_plugin.py", to);
    chmod(to.c_str(), 0755);
    // The pipe module that the program imports from its own folder.
    Copy(NURAK_SOURCE_DIR "/tests/db_plugin_common/plugin_pipe.py", dir() + "plugin_pipe.py");
  }
  ScopedInstall install_;
};

}  // namespace db_test
