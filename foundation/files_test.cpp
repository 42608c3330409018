#include "foundation/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/test_support.h"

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
