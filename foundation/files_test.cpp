#include "foundation/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/test_support.h"

namespace nurak {

TEST(MakeDirs, CreatesParentsPrivateAndNeverWorldWritable) {
  TempDir dir;
  mode_t old = umask(0);
  ASSERT_TRUE(MakeDirs(dir / "a/b/c/"));
  ASSERT_TRUE(MakeDirs(dir / "shared/x", kSharedDirMode));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((dir / "shared/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(MakeDirs(dir / "a/b"));  // existing is fine
  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x"));
  EXPECT_FALSE(MakeDirs(dir / "file/sub"));
}

TEST(GetFILE, CreatesParentsAppendsAndIsCloseOnExec) {
  TempDir dir;
  FILE* f = GetFILE(dir / "p/q/log", "a");
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
  fputs("one\n", f);
  EXPECT_EQ(CloseFILE(f), 0);
  EXPECT_EQ(f, nullptr);
  f = GetFILE(dir / "p/q/log", "a");
  fputs("two\n", f);
  CloseFILE(f);
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadLines(dir / "p/q/log", &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(GetFILE(dir / "none/x", "r"), nullptr);
  EXPECT_FALSE(FileExists(dir / "none"));  // reading creates nothing
}

TEST(ReadLines, LastLineWithoutNewlineAndOverlongLineRefused) {
  TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "t", "a\n\nb"));
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadLines(dir / "t", &lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b"}));
  ASSERT_TRUE(WriteFileAtomic(dir / "long", "ok\n" + std::string(1024, 'x') + "\nafter\n"));
  lines = {"kept"};
  EXPECT_FALSE(ReadLines(dir / "long", &lines, 1023));
  EXPECT_EQ(lines, (std::vector<std::string>{"kept"}));
  EXPECT_TRUE(ReadLines(dir / "long", &lines, 1024));
  EXPECT_FALSE(ReadLines(dir / "absent", &lines));
}

TEST(Move, RenamesAndCopyKeepsBytesAndMode) {
  TempDir dir;
  std::string data(100000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
  ASSERT_TRUE(WriteFileAtomic(dir / "src", data, 0640));
  ASSERT_TRUE(Copy(dir / "src", dir / "copy"));
  std::string back;
  ASSERT_TRUE(ReadFileText(dir / "copy", &back));
  EXPECT_EQ(back, data);
  struct stat st;
  ASSERT_EQ(stat((dir / "copy").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(Move(dir / "copy", dir / "moved"));
  EXPECT_FALSE(FileExists(dir / "copy"));
  EXPECT_EQ(GetFileSize(dir / "moved"), 100000);
  EXPECT_FALSE(Move(dir / "nothing", dir / "x"));
  EXPECT_TRUE(Unlink(dir / "moved"));
  EXPECT_TRUE(Unlink(dir / "moved"));  // already gone counts as done
}

TEST(FileProbes, SparseZeroCountsDatesAndAesHeader) {
  TempDir dir;
  int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 10 << 20), 0);
  close(fd);
  EXPECT_TRUE(IsFileThinProvisioned(dir / "sparse"));
  ASSERT_TRUE(WriteFileAtomic(dir / "dense", std::string(8192, 'd')));
  EXPECT_FALSE(IsFileThinProvisioned(dir / "dense"));
  char zero[100] = {0};
  EXPECT_TRUE(IsZeroBlock(zero, sizeof zero));
  zero[99] = 1;
  EXPECT_FALSE(IsZeroBlock(zero, sizeof zero));
  EXPECT_EQ(GetFileCount(dir.path()), 2);
  ASSERT_TRUE(SetFileModifyDate(dir / "dense", 1000000000));
  struct stat st;
  ASSERT_EQ(stat((dir / "dense").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1000000000);
  ASSERT_TRUE(WriteFileAtomic(dir / "c.aes", "aes_zip2 3 100000 "));
  EXPECT_TRUE(IsAesFile(dir / "c.aes"));
  EXPECT_FALSE(IsAesFile(dir / "dense"));
}

TEST(PathForms, NeutralAndLocalRoundTrip) {
  struct Case { const char* local; const char* neutral; } cases[] = {
      {"/home/joe/a.txt", "|home|joe|a.txt"},
      {"/odd/a|b", "|odd|a%7Cb"},
      {"/odd/line\nbreak", "|odd|line%0Abreak"},
      {"/odd/100%", "|odd|100%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToNeutralPath(c.local), c.neutral);
    EXPECT_EQ(ToLocalPath(c.neutral), c.local);
  }
  EXPECT_EQ(ToLocalPath("|odd|a%7Cb", false), "/odd/a%7Cb");
  EXPECT_EQ(ToLocalPath("|x|50%off"), "/x/50%off");  // unknown escapes stay
}

TEST(LockFiles, ExclusiveStaleTakenOverBadNamesRefused) {
  TempDir dir;
  // Without Resources the lock directory is lock/ under the working directory.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  EXPECT_TRUE(TakeLockFile("backup-1"));
  EXPECT_TRUE(IsLockFileTaken("backup-1"));
  EXPECT_FALSE(TakeLockFile("backup-1"));
  EXPECT_TRUE(ReleaseLockFile("backup-1"));
  EXPECT_FALSE(IsLockFileTaken("backup-1"));
  // A lock left by a process that has ended is stale.
  pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(WriteFileAtomic("lock/old", std::to_string(child)));
  EXPECT_FALSE(IsLockFileTaken("old"));
  EXPECT_TRUE(TakeLockFile("old"));
  for (const char* bad : {"", ".", "..", "../x", "a/b"}) EXPECT_FALSE(TakeLockFile(bad)) << bad;
  ASSERT_EQ(chdir(cwd), 0);
}

namespace {

// Counters shared by forked children.
struct RaceBoard {
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> takes{0};
  std::atomic<int> tried{0};
  std::atomic<bool> go{false};
};

// Forks n children that run body(board) once go is set, waits for them
// all; false when a child did not end normally.
template <typename Body>
bool RunRacers(RaceBoard* board, int n, Body body) {
  std::vector<pid_t> children;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      while (!board->go) usleep(50);
      body(board);
      _exit(0);
    }
    if (pid > 0) children.push_back(pid);
  }
  board->go = true;
  bool ok = static_cast<int>(children.size()) == n;
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

}  // namespace

// Processes taking the same lock: at no moment do two of them hold it, and
// of several that find the same stale lock only one takes it over.
TEST(LockFiles, RacingProcessesNeverHoldItTogether) {
  TempDir dir;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  void* shared = mmap(nullptr, sizeof(RaceBoard), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);

  auto* board = new (shared) RaceBoard();
  EXPECT_TRUE(RunRacers(board, 6, [](RaceBoard* b) {
    for (int i = 0; i < 300; ++i) {
      if (!TakeLockFile("race")) continue;
      b->takes++;
      if (++b->holders > 1) b->overlaps++;
      usleep(20);
      b->holders--;
      ReleaseLockFile("race");
    }
  }));
  EXPECT_GT(board->takes.load(), 0);
  EXPECT_EQ(board->overlaps.load(), 0);
  EXPECT_FALSE(FileExists("lock/race"));

  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(WriteFileAtomic("lock/stale", std::to_string(dead)));
    board = new (shared) RaceBoard();
    EXPECT_TRUE(RunRacers(board, 4, [](RaceBoard* b) {
      if (TakeLockFile("stale")) b->takes++;
      // A lock is held until its process ends: stay until all have tried.
      b->tried++;
      while (b->tried < 4) usleep(50);
    }));
    EXPECT_EQ(board->takes.load(), 1) << "round " << round;
  }
  // No temporary file is left beside the locks.
  EXPECT_EQ(GetFileCount("lock"), 1);
  munmap(shared, sizeof(RaceBoard));
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace nurak
