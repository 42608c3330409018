/*
 * Exercises start-up and shutdown at two levels. The StartupTest cases copy the built program into
 * a fresh folder, run it as a child process through Daemon, and judge it by the files, logs and
 * exit status it leaves. The remaining tests call ShouldWritePidFile, FollowUpCommand and
 * KillApplication inside the test process, with ScopedInstall supplying the process-wide state
 * where it is needed. Since the child works on its own schedule, its results are polled with a
 * time limit, and a test's later reads rely on an earlier wait having succeeded.
 */
#include "agent/startup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/test_support.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace nurak {

namespace {

const std::string kBinary = std::string(NURAK_BINARY_DIR) + "/agent/nurak";

// Tries the real command once and keeps the answer for the whole test process. An installed
// unshare is not enough: creating the namespace can be refused for lack of privileges, and that
// also gives a non-zero status here.
bool CanIsolateNetwork() {
  static const bool ok = std::system("unshare -n true >/dev/null 2>&1") == 0;
  return ok;
}

// The real program, started in a network namespace of its own (so that an
// unnamed agent's broadcast never leaves it) from the directory cwd.
class Daemon {
 public:
  Daemon(const std::string& program, const std::string& cwd, const std::string& out,
         const std::vector<std::string>& args = {}, const std::string& path_prefix = "") {
    // unshare replaces itself with the program instead of forking, so pid_ is the daemon's own
    // process id. The tests that compare it with conf/pid, and Stop, which signals it, depend on
    // that.
    pid_ = fork();
    if (pid_ == 0) {
      // The child leaves through _exit on failure, so it does not run the exit handlers or flush
      // the buffered output it inherited from the test process. The two codes tell a bad directory
      // from a failed exec.
      if (chdir(cwd.c_str()) != 0) _exit(120);
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      // Set before execvp, so the prefix comes first both in the lookup of unshare and in the
      // lookups the daemon makes later.
      if (!path_prefix.empty()) setenv("PATH", (path_prefix + ":" + getenv("PATH")).c_str(), 1);
      std::vector<std::string> words = {"unshare", "-n", program};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // argv points into the strings of words, so words must not grow or change between here and
      // execvp.
      for (std::string& w : words) argv.push_back(w.data());
      argv.push_back(nullptr);
      execvp("unshare", argv.data());
      _exit(121);
    }
  }
  ~Daemon() {
    // Covers tests that return early from a failed assertion. A child already waited for is
    // skipped, because its pid may by then belong to another process.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Waits until file exists and holds text (bounded).
  static bool WaitFor(const std::string& file, const std::string& text, double seconds = 15) {
    // One try every 10 ms, so the default of 15 seconds allows 1500 tries. The text may match
    // anywhere in the file, which is why exact contents are compared separately.
    for (int i = 0; i < seconds * 100; ++i) {
      if (ReadFile(file).find(text) != std::string::npos) return true;
      SleepSeconds(0.01);
    }
    return false;
  }
  // SIGTERM, then the exit status (-1 when it did not end within 10 s).
  int Stop() {
    // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. After a timeout
    // reaped_ stays false, so the destructor still kills the child.
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return status;
      }
      SleepSeconds(0.01);
    }
    return -1;
  }
  // Blocks without a limit, so it suits command-line runs that end by themselves and not a daemon,
  // which runs until its kill code is set.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

class StartupTest : public ::testing::Test {
 protected:
  // A skip or a fatal failure in SetUp keeps the test body from running. The program is copied
  // because it takes its root from the folder it lies in, so each test starts with an empty root
  // of its own.
  void SetUp() override {
    if (!CanIsolateNetwork()) GTEST_SKIP() << "unshare -n is not available";
    if (!FileExists(kBinary)) GTEST_SKIP() << "nurak is not built";
    ASSERT_TRUE(MakeDirs(work / "root"));
    ASSERT_TRUE(Copy(kBinary, root + "nurak"));
    chmod((root + "nurak").c_str(), 0755);
  }
  TempDir work;
  // Initialised from work, so it must stay declared after it. The trailing slash lets the tests
  // append names directly.
  std::string root = work / "root/";
};

}  // namespace

TEST_F(StartupTest, EmptyFolderDaemonMakesLayoutBannerPidAndDefaults) {
  ASSERT_TRUE(MakeDirs(work / "elsewhere"));
  Daemon d(root + "nurak", work / "elsewhere", work / "out");
  ASSERT_TRUE(Daemon::WaitFor(root + "conf/logs/messages", "My name is anonymous")) << ReadFile(work / "out");
  ASSERT_TRUE(Daemon::WaitFor(root + "conf/pid", std::to_string(d.pid())));
  // WaitFor accepts the pid as part of a longer text; this comparison requires the file to hold
  // nothing else.
  EXPECT_EQ(ReadFile(root + "conf/pid"), std::to_string(d.pid()));  // no newline
  for (const char* dir : {"conf", "data", "conf/logs"}) EXPECT_TRUE(IsDirectory(root + dir)) << dir;
  struct stat st;
  ASSERT_EQ(stat((root + "conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root + "data").c_str(), &st), 0);
  // Checks just the write bit for others, so the result does not hang on the rest of the umask.
  EXPECT_EQ(st.st_mode & 0002, 0u);
  EXPECT_TRUE(StartsWith(ReadFile(root + "conf/config"), "type=client\nname=anonymous\nappname=Tolvenar\nserver=null null\n"));
  EXPECT_FALSE(FileExists(work / "elsewhere/conf"));  // the root is the program's folder, not the cwd

  // The banner goes on after the name: wait for its end (a slow build,
  // such as ThreadSanitizer's, is still writing it).
  std::vector<std::string> lines;
  ASSERT_TRUE(Daemon::WaitFor(root + "conf/logs/messages", "Open for input? "));
  // The last line compared is texts[12], the thirteenth. Waiting for a fourteenth shows that the
  // thirteenth has been written to its end.
  for (int i = 0; i < 1500; ++i) {
    lines.clear();
    if (ReadLines(root + "conf/logs/messages", &lines) && lines.size() >= 14) break;
    SleepSeconds(0.01);
  }
  std::vector<std::string> texts;
  // Drops the log prefix, which ends at the first "): ", and keeps the message.
  for (const std::string& l : lines) texts.push_back(l.substr(l.find("): ") + 3));
  std::vector<std::string> expected = {
      "   * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * *  ",
      "  *                              Welcome to                         * ",
      " *                        Tolvenar Client                   *",
      " *                                                                   *",
      "   * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * * *  "};
  ASSERT_GE(texts.size(), 14u);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << i;
  EXPECT_TRUE(StartsWith(texts[5], "Compile Options: CLIENT Linux __linux__ CONSOLE ZIP")) << texts[5];
  EXPECT_EQ(texts[6], "Version 16.3.3.14 for Linux");
  EXPECT_EQ(texts[7], "My name is anonymous");
  EXPECT_EQ(texts[8], "APPDIR: " + root);
  EXPECT_EQ(texts[9], "Conf Directory is: " + root + "conf/");
  EXPECT_EQ(texts[10], "Debugging file is: " + root + "conf/logs/messages");
  EXPECT_EQ(texts[11], "Error file is: " + root + "conf/logs/errors");
  EXPECT_EQ(texts[12], "Open for input? 0");
  EXPECT_NE(ReadFile(root + "conf/logs/events.txt").find("(SYSTEM) Lancement du logiciel Client 16.3.3.14"),
            std::string::npos);
  d.Stop();
}

TEST_F(StartupTest, SameRootByRelativePathAndThroughSymbolicLinks) {
  ASSERT_TRUE(MakeDirs(work / "bin"));
  ASSERT_EQ(symlink((root + "nurak").c_str(), (work / "bin/abs-link").c_str()), 0);
  // The target is relative to the link's folder. Resolved against the working directory used
  // below, work, it would point outside work, so this catches a program that reads the link
  // without its folder.
  ASSERT_EQ(symlink("../root/nurak", (work / "bin/rel-link").c_str()), 0);
  struct Way {
    std::string program, cwd;
  } ways[] = {{"root/nurak", work.path()}, {"./nurak", root}, {work / "bin/abs-link", "/"},
              {"bin/rel-link", work.path()}};
  for (const Way& w : ways) {
    SCOPED_TRACE(w.program);
    // WaitFor looks for a substring, so a file left by the previous round could match if its pid
    // happened to contain the new one.
    Unlink(root + "conf/pid");
    Daemon d(w.program, w.cwd, work / "out");
    ASSERT_TRUE(Daemon::WaitFor(root + "conf/pid", std::to_string(d.pid()))) << ReadFile(work / "out");
    d.Stop();
  }
  EXPECT_FALSE(FileExists(work / "conf"));
  EXPECT_FALSE(FileExists(work / "bin/conf"));
}

TEST_F(StartupTest, ForkModeStopsCleanlyAndIgnoresAStaleKillFile) {
  ASSERT_TRUE(MakeDirs(work / "standin"));
  // This uname is found ahead of the system's and makes the daemon choose fork mode.
  // InitApplication installs the signal handlers in that mode alone, so "Caught SIGTERM" below
  // also proves the mode was detected.
  ASSERT_TRUE(WriteFileAtomic(work / "standin/uname", "#!/bin/sh\necho VMkernel\n", 0755));
  ASSERT_TRUE(MakeDirs(root + "conf"));
  ASSERT_TRUE(WriteFileAtomic(root + "conf/close_client", "1"));  // left by a crash
  Daemon d(root + "nurak", root, work / "out", {}, work / "standin");
  ASSERT_TRUE(Daemon::WaitFor(root + "conf/logs/messages", "Waiting for connection at port")) << ReadFile(work / "out");
  SleepSeconds(0.5);
  EXPECT_EQ(kill(d.pid(), 0), 0) << "a stale kill file stopped the daemon";
  int status = d.Stop();
  // The handler just stores kill code 1. The scheduler then returns, main ends and KillApplication
  // runs at exit, so a normal exit with status 0 is expected, not death by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string out = ReadFile(work / "out");
  EXPECT_NE(out.find("Caught SIGTERM"), std::string::npos);
  std::string messages = ReadFile(root + "conf/logs/messages");
  EXPECT_NE(messages.find("inside KillApplication"), std::string::npos);
  EXPECT_NE(ReadFile(root + "conf/logs/events.txt").find("(SYSTEM) Arret du logiciel"), std::string::npos);
  EXPECT_FALSE(FileExists(root + "conf/close_client"));
  // Its fork-mode children (the listener) are gone too.
  SleepSeconds(0.2);
  // The ^ anchor keeps the shell that runs this command from matching, since its own command line
  // contains the path too. system gives 0 when pgrep finds a process, hence the comparison with
  // false.
  EXPECT_EQ(std::system(("pgrep -f '^" + root + "nurak' >/dev/null").c_str()) == 0, false);
}

TEST_F(StartupTest, CommandLineRunsKeepDefaultsInMemoryAndLogApart) {
  ASSERT_TRUE(MakeDirs(root + "conf"));
  Daemon first(root + "nurak", root, work / "out", {"--no-such-option"});
  first.Wait();
  EXPECT_FALSE(FileExists(root + "conf/config"));  // defaults are not written by a command-line run
  EXPECT_FALSE(FileExists(root + "conf/pid"));
  // The bad value serves as a marker: the log that reports it shows which folder a run writes its
  // errors to.
  ASSERT_TRUE(WriteFileAtomic(root + "conf/config", "type=client\nzip=bogus\n"));
  Daemon second(root + "nurak", root, work / "out", {"--no-such-option"});
  second.Wait();
  EXPECT_NE(ReadFile(root + "conf/cli_logs/errors").find("(zip=bogus)"), std::string::npos);
  EXPECT_FALSE(FileExists(root + "conf/logs/errors"));
  Daemon stats(root + "nurak", root, work / "out", {"--stats-todo"});
  stats.Wait();
  EXPECT_NE(ReadFile(root + "conf/logs/errors").find("(zip=bogus)"), std::string::npos);
}

// The configured port is 6668 throughout. "-l 6666" is numeric but differs, "x" already fails the
// numeric test, and a third argument makes argc 4, which is refused even with the right port.
TEST(StartupRules, PidFileCases) {
  struct Case {
    std::vector<std::string> args;
    bool write;
  } cases[] = {{{}, true},
               {{"-l"}, true},
               {{"-l", "6668"}, true},
               {{"-l", "6666"}, false},
               {{"-l", "x"}, false},
               {{"--stats"}, false},
               {{"-l", "6668", "more"}, false}};
  for (const auto& c : cases) {
    std::vector<std::string> words = {"nurak"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EXPECT_EQ(ShouldWritePidFile(static_cast<int>(words.size()), argv.data(), 6668), c.write)
        << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

// FollowUpCommand reads g_resources without a null test, so the install must exist first. The
// first element of each result is the program itself, followed by its arguments.
TEST(StartupRules, FollowUpCommandOfEachKillCode) {
  ScopedInstall install;
  const std::string exe = install / "nurak";
  EXPECT_TRUE(FollowUpCommand(0).empty());
  EXPECT_TRUE(FollowUpCommand(1).empty());
  EXPECT_EQ(FollowUpCommand(2), (std::vector<std::string>{exe}));
  EXPECT_EQ(FollowUpCommand(3), (std::vector<std::string>{install / "nurak_update.exe", "--update", exe,
                                                          install / "nurak_update.exe"}));
  EXPECT_EQ(FollowUpCommand(4), (std::vector<std::string>{"/etc/init.d/nurak", "restart"}));
}

TEST(KillApplication, StartsTheFollowUpProgramOfEachCode) {
  ScopedInstall install;
  // Stand-ins that record their arguments.
  auto recorder = [&](const std::string& path, const std::string& out) {
    // The script writes its argument count, a colon and the arguments, so a run with the single
    // argument restart leaves "1:restart" and one without arguments leaves "0:".
    ASSERT_TRUE(WriteFileAtomic(path, "#!/bin/sh\necho \"$#:$*\" > " + out + "\n", 0755));
  };
  recorder(install / "nurak", install / "restarted");
  recorder(install / "nurak_update.exe", install / "updated");
  recorder(install / "init-script", install / "init-ran");
  ASSERT_TRUE(WriteFileAtomic(install / "conf/settings", "init=" + install.root() + "init-script\n"));
  struct Case {
    int code;
    std::string file, args;
  } cases[] = {{2, "restarted", "0:"},
               {3, "updated", "3:--update " + install.root() + "nurak " + install.root() + "nurak_update.exe"},
               {4, "init-ran", "1:restart"}};
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    g_resources->flags.kill_code = c.code;
    ASSERT_TRUE(WriteFileAtomic(g_resources->kill_file, "x"));
    KillApplication();
    EXPECT_FALSE(FileExists(g_resources->kill_file)) << c.code;
    // KillApplication starts the program detached and returns at once, so its output has to be
    // polled for.
    ASSERT_TRUE(Daemon::WaitFor(install / c.file, c.args, 5)) << c.code << ": " << ReadFile(install / c.file);
  }
  // Code 1 starts nothing.
  for (const Case& c : cases) Unlink(install / c.file);
  g_resources->flags.kill_code = 1;
  KillApplication();
  // Gives a program started by mistake time to write its file before the check that none exists.
  SleepSeconds(0.3);
  for (const Case& c : cases) EXPECT_FALSE(FileExists(install / c.file));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("inside KillApplication"), std::string::npos);
  EXPECT_NE(out.find("KillApplication(3) : app (" + install.root() + "nurak_update.exe), args (--update \""), std::string::npos);
}

}  // namespace nurak
