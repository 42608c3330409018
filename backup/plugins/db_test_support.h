// Helpers of the database plugin tests: a throw-away install root with the
// stand-in plugin program (tests/db_plugin_stub/db_plugin.py) installed as
// plugins/database/db_plugin-x64, a fixture with a plugin that found it, and
// a decoy process (whole files come from
// foundation/test_support.h, the connected pair of Socks from
// net/sock_test_env.h).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "backup/plugins/database_plugin.h"
#include "backup/plugins/pipe.h"
#include "foundation/commands.h"
#include "foundation/files.h"
#include "foundation/test_support.h"
#include "foundation/threads.h"
#include "net/sock_test_env.h"

namespace nurak {

namespace db_test {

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
    WriteFile(dir() + "stub.json", settings);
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
  void Settings(const std::string& json) { WriteFile(dir() + "stub.json", json); }
  std::string Journal() const { return ReadFile(dir() + "stub_journal.txt"); }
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

// A test with the stub installed by Start and a DatabasePlugin that found
// it; the plugin ends before the install root goes.
class StubPluginTest : public ::testing::Test {
 protected:
  void Start(const std::string& settings = "{}") {
    stub_ = std::make_unique<StubInstall>(settings);
    plugin_ = std::make_unique<DatabasePlugin>();
    ASSERT_TRUE(plugin_->Check());
  }
  void TearDown() override {
    plugin_.reset();
    stub_.reset();
  }
  std::unique_ptr<StubInstall> stub_;
  std::unique_ptr<DatabasePlugin> plugin_;
};

}  // namespace db_test

}  // namespace nurak
