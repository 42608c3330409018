#include "foundation/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

#include "foundation/test_support.h"
#include "foundation/threads.h"

namespace nurak {

namespace {

// Puts a stand-in "uname" printing text first on PATH while alive.
class StandInUname {
 public:
  explicit StandInUname(const std::string& text) {
    WriteFileAtomic(dir_ / "uname", "#!/bin/sh\necho " + text + "\n", 0755);
    const char* path = std::getenv("PATH");
    old_ = path != nullptr ? path : "";
    setenv("PATH", (dir_.path() + ":" + old_).c_str(), 1);
  }
  ~StandInUname() { setenv("PATH", old_.c_str(), 1); }

 private:
  TempDir dir_;
  std::string old_;
};

}  // namespace

TEST(Flags, BusyCounterNeverBelowZero) {
  ScopedInstall install;
  set_thinking(false);
  EXPECT_FALSE(get_thinking());
  set_thinking(true);
  set_thinking(true);
  set_thinking(false);
  EXPECT_TRUE(get_thinking());
  set_thinking(false);
  set_thinking(false);
  EXPECT_FALSE(get_thinking());
  set_thinking(true);
  EXPECT_TRUE(get_thinking());
}

TEST(Flags, AccessorsAndClientsModified) {
  ScopedInstall install;
  EXPECT_EQ(get_clients_modified(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_clients_modified(5), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "MESSAGE: set_clients_modified(5)\n");
  EXPECT_EQ(get_clients_modified(), 5);
  set_saved(1);
  set_erased(1);
  set_saving(-7);
  inc_thread_count();
  inc_thread_count();
  dec_thread_count();
  EXPECT_EQ(get_saved(), 1);
  EXPECT_EQ(get_erased(), 1);
  EXPECT_EQ(get_restored(), 0);
  EXPECT_EQ(get_saving(), -7);
  EXPECT_EQ(get_thread_count(), 1);
}

TEST(KillCode, WithoutResourcesIsOne) {
  Resources* saved = g_resources;
  g_resources = nullptr;
  EXPECT_EQ(get_kill(), 1);
  set_kill(2);  // nothing to store it in: ignored
  g_resources = saved;
}

TEST(KillCode, ForkedChildSetsItForTheParent) {
  ScopedInstall install;
  {
    StandInUname uname("VMkernel");
    ASSERT_TRUE(DetectForkMode());
  }
  EXPECT_EQ(get_kill(), 0);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(StartThread([] { set_kill(2); }));
  std::vector<pid_t> kids = GetChildPids();
  ASSERT_EQ(kids.size(), 1u);
  int status = 0;
  ASSERT_EQ(waitpid(kids[0], &status, 0), kids[0]);
  ClearChildPids();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(get_kill(), 2);  // read from the kill file: the parent's memory says 0
  EXPECT_EQ(g_resources->flags.kill_code.load(), 0);
  // A kill file without a number reads as 0.
  ASSERT_TRUE(WriteFileAtomic(g_resources->kill_file, "garbage"));
  EXPECT_EQ(get_kill(), 0);
  // The start of a daemon removes a kill file left behind.
  ASSERT_TRUE(WriteFileAtomic(g_resources->kill_file, "1"));
  ClearStaleKillFile();
  EXPECT_FALSE(FileExists(g_resources->kill_file));
  EXPECT_EQ(get_kill(), 0);
  testing::internal::GetCapturedStdout();
  g_fork_mode = false;
}

TEST(KillCode, OtherKernelsStayThreaded) {
  StandInUname uname("Linux");
  EXPECT_FALSE(DetectForkMode());
  EXPECT_FALSE(g_fork_mode);
}

}  // namespace nurak
