#include "foundation/resources.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "foundation/test_support.h"

namespace nurak {

namespace {

// Builds Resources from the given words with cwd as working directory and
// gives back the working directory afterwards.
struct Built {
  std::unique_ptr<Resources> r;
  std::string cwd_after;
};

Built Build(const std::string& cwd, std::vector<std::string> words) {
  char old[4096];
  EXPECT_NE(getcwd(old, sizeof old), nullptr);
  EXPECT_EQ(chdir(cwd.c_str()), 0);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Built b;
  b.r = std::make_unique<Resources>(static_cast<int>(words.size()), argv.data());
  char now[4096];
  if (getcwd(now, sizeof now) != nullptr) b.cwd_after = std::string(now) + "/";
  EXPECT_EQ(chdir(old), 0);
  return b;
}

}  // namespace

TEST(Resources, PathsFromRelativeAbsoluteAndLinkedStarts) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "opt/x"));
  ASSERT_TRUE(WriteFileAtomic(dir / "opt/x/nurak", "", 0755));
  ASSERT_TRUE(MakeDirs(dir / "usr/bin"));
  ASSERT_EQ(symlink((dir / "opt/x/nurak").c_str(), (dir / "usr/bin/nurak").c_str()), 0);
  ASSERT_EQ(symlink("../../opt/x/nurak", (dir / "usr/bin/relnurak").c_str()), 0);
  const std::string root = dir / "opt/x/";
  struct Case {
    std::string cwd, argv0;
  } cases[] = {{dir / "opt/x", "./nurak"}, {dir.path(), "opt/x/nurak"}, {"/", dir / "opt/x/nurak"},
               {"/", dir / "usr/bin/nurak"}, {dir / "usr", "bin/nurak"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv0);
    Built b = Build(c.cwd, {c.argv0});
    EXPECT_EQ(b.r->executable, root + "nurak");
    EXPECT_EQ(b.r->root, root);
    EXPECT_EQ(b.r->conf, root + "conf/");
    EXPECT_EQ(b.r->update_executable, root + "nurak_update.exe");
    EXPECT_EQ(b.r->kill_file, root + "conf/close_client");
    EXPECT_EQ(b.cwd_after, root);  // the working directory is the root
  }
  // A relative link target is read from the link's own directory.
  Built rel = Build("/", {dir / "usr/bin/relnurak"});
  EXPECT_EQ(rel.r->executable, dir / "usr/bin/../../opt/x/nurak");
  EXPECT_EQ(rel.cwd_after, root);
  EXPECT_FALSE(FileExists(root + "conf"));  // creates no directory
}

TEST(Resources, LogPlacementByCommandLine) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    const char* logdir;
    const char* threads;
  } cases[] = {{{}, "conf/logs/", "conf/threads"},
               {{"--stats"}, "conf/logs/", "conf/threads"},
               {{"--stats-todo"}, "conf/logs/", "conf/threads"},
               {{"-l"}, "conf/cli_logs/", "conf/cli_logs/threads"},
               {{"--version"}, "conf/cli_logs/", "conf/cli_logs/threads"}};
  for (const Case& c : cases) {
    std::vector<std::string> words = {dir / "nurak"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    Built b = Build("/", words);
    EXPECT_EQ(b.r->messages, dir / c.logdir + "messages");
    EXPECT_EQ(b.r->errors, dir / c.logdir + "errors");
    EXPECT_EQ(b.r->events, dir / c.logdir + "events.txt");
    EXPECT_EQ(b.r->threads, dir / c.threads);
    EXPECT_EQ(b.r->logs, dir / "conf/logs/");  // journals always here
    EXPECT_EQ(b.r->argument_count, static_cast<int>(words.size()));
  }
}

TEST(Resources, StartedThroughPathUsesTheProgramsOwnFile) {
  TempDir dir;
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string exe = self;
  const std::string name = exe.substr(exe.rfind('/') + 1);
  Built b = Build(dir.path(), {name});  // no such file in cwd
  EXPECT_EQ(b.r->executable, exe);
  EXPECT_EQ(b.r->root, exe.substr(0, exe.rfind('/') + 1));
  // A bare name was found through PATH, never in the working directory:
  // a file of that name there (planted by anyone) is not the program, and
  // must not become the root whose program a restart runs.
  ASSERT_TRUE(WriteFileAtomic(dir / name, "#!/bin/sh\n", 0755));
  Built planted = Build(dir.path(), {name});
  EXPECT_EQ(planted.r->executable, exe);
  EXPECT_EQ(planted.r->root, exe.substr(0, exe.rfind('/') + 1));
}

TEST(Resources, DefaultsOfTheFlagsAndTexts) {
  TempDir dir;
  Built b = Build("/", {dir / "nurak"});
  EXPECT_EQ(b.r->platform_text, "Linux-X86");
  EXPECT_EQ(b.r->default_version, "0.0.0.0");
  EXPECT_EQ(b.r->separator, '/');
  EXPECT_EQ(b.r->flags.clients_modified.load(), 1);
  EXPECT_EQ(b.r->flags.kill_code.load(), 0);
  EXPECT_EQ(b.r->work_buffer_size, 0x400000u);
  EXPECT_EQ(b.r->work_buffer[0x400000], 0);
}

}  // namespace nurak
