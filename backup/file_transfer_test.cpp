/*
 * Checks plain-file transfer from both ends: real files go through MultiSendFile into MultiGetFile
 * over a connected socket pair, and hand-written packet streams drive the receiver into cases the
 * sender does not produce. Sending runs in a thread of its own while the test thread receives, so
 * a large file cannot fill the socket with nobody reading. Tests then compare returned codes,
 * bytes and file status, and for refused objects check that the old target survived. Hooks for
 * sends, reads and the registry are process-wide: a test installs them before its sending thread
 * starts and removes them after that thread is joined.
 */
#include "backup/file_transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "backup/transfer_test_support.h"
#include "net/sock_test_env.h"

namespace nurak {

namespace {

using namespace transfer_test;




// Describes a link itself, not what it points to. When lstat fails the zeroed struct is returned,
// so a missing object shows mode 0 and size 0, and type checks such as S_ISREG fail on it.
struct stat LStat(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// A dangling link counts as existing too, because lstat does not follow it; a check that nothing
// was left behind therefore also catches a stray link.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Two connected Socks over a socket pair; the sending side runs in its own
// thread while the test receives.
class Pipe {
 public:
  // Destroying a std::thread that is still joinable terminates the process, so an ASSERT that
  // leaves a test early relies on this join. It also keeps the sockets alive until the sender has
  // finished with them.
  ~Pipe() { Join(); }
  Sock* sender() { return socks_.a.get(); }
  Sock* receiver() { return socks_.b.get(); }
  // Runs body on the sender, then flushes the fast buffer.
  void Send(std::function<void(Sock*)> body) {
    // The body is copied into the thread, but what it captures by reference must live until Join.
    // Send is for one call per Pipe: assigning over a thread not yet joined would terminate the
    // process.
    thread_ = std::thread([this, body] {
      body(sender());
      // Without the flush the last small packets could stay in the fast buffer while the receiver
      // waits for the closing code.
      sender()->FastSend();
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  SockPair socks_{20};
  std::thread thread_;
};

// Sends path with MultiSendFile and restores it at target.
std::int64_t RoundTrip(const std::string& path, const std::string& target, std::int64_t mtime = 0,
                       std::int64_t* send_result = nullptr) {
  // Sender and receiver results use different numbers for the same event; a missing file, for
  // instance, gives -7 in send_result and -3 as the returned value.
  Pipe pipe;
  std::int64_t sent = 0;
  pipe.Send([&](Sock* s) { sent = ToWire(MultiSendFile(s, path.c_str(), nullptr, 1)); });
  std::int64_t got = MultiGetFile(pipe.receiver(), target.c_str(), target.c_str(), nullptr, 1, mtime);
  // Joining comes before `sent` is read: the sending thread writes that variable, and the join is
  // what makes its value visible here.
  pipe.Join();
  if (send_result) *send_result = sent;
  return got;
}

// Runs a hand-made stream through MultiGetFile.
std::int64_t Receive(const std::function<void(Sock*)>& stream, const RestoreTarget& target) {
  // The stream must supply its own closing negative code, since the Pipe only adds the flush.
  // Records are expected (1) and no modification time is set (0).
  Pipe pipe;
  pipe.Send(stream);
  std::int64_t got = MultiGetFile(pipe.receiver(), target, target.Path().c_str(), nullptr, 1, 0);
  pipe.Join();
  return got;
}

RestoreTarget Under(const std::string& base, const std::string& relative) {
  RestoreTarget t;
  t.base = base;
  t.relative = relative;
  return t;
}

std::string UnixRecord(unsigned uid, unsigned gid, unsigned mode) {
  // The text has 6 + 8 + 1 + 8 + 1 + 8 = 32 characters, which with the final zero fits in 40. The
  // mode holds the file type as well: UnixRecord(0, 0, 0100644) gives
  // "M_UNIX00000000.00000000.000081a4".
  char r[40];
  std::snprintf(r, sizeof r, "M_UNIX%08x.%08x.%08x", uid, gid, mode);
  return r;
}

void SendRecord(Sock* s, int index, const std::string& r, std::int64_t total) {
  // `total` is the size announced for the whole stream, records included, and goes with each
  // packet. A 32-character M_UNIX record followed by 4 data bytes therefore announces 36.
  s->FastWrite(index, r.data(), static_cast<int>(r.size()), total);
}

// ---- round trips ------------------------------------------------------------

struct Sample {
  const char* name;
  // Writes the sample's content at the path it is given; the test picks the path, so odd file
  // names are tested apart from odd contents.
  std::function<void(const std::string&)> make;
};

TEST(FileTransfer, RoundTripsKeepBytesModeOwnerTimeAndHoles) {
  TempDir dir;
  // Equals kMaxStreamPacket, so the samples of this size and one byte more sit on both sides of
  // the point where the data no longer fits in one packet.
  const std::size_t kMiB4 = 4194304;
  std::vector<Sample> samples = {
      {"empty", [](const std::string& p) { WriteFile(p, ""); }},
      {"small", [](const std::string& p) { WriteFile(p, "hello, world\n"); }},
      {"exactly 4 MiB", [&](const std::string& p) { WriteFile(p, RandomBytes(kMiB4, 1)); }},
      {"4 MiB + 1", [&](const std::string& p) { WriteFile(p, RandomBytes(kMiB4 + 1, 2)); }},
      {"all zero", [&](const std::string& p) { WriteFile(p, std::string(kMiB4 + 100, '\0')); }},
      {"begins with a record tag",
       [](const std::string& p) { WriteFile(p, "M_LINK00000004/etcM_UNIX00000000.00000000.000081a4 and more"); }},
      {"name with blanks and 'quotes\"",
       [](const std::string& p) { WriteFile(p, RandomBytes(1000, 3)); }},
  };
  int n = 0;
  for (const auto& s : samples) {
    // Index 6 is the last sample, the one about names, and only its source path gets quotes. The
    // next line increments n, so the source name has to be built first for both to carry the same
    // number.
    std::string src = dir / (std::string("src ") + std::to_string(n) + (n == 6 ? " it's \"q\"" : ""));
    std::string dst = dir / (std::string("dst ") + std::to_string(n++) + " 'x'");
    s.make(src);
    chmod(src.c_str(), 0640);
    std::int64_t sent = -1;
    std::int64_t got = RoundTrip(src, dst, 1234567890, &sent);
    EXPECT_EQ(sent, 0) << s.name;
    // The return value counts data bytes only, without the 32 record characters, so it equals the
    // file size; the empty file gives 0, which is a success.
    EXPECT_EQ(got, LStat(src).st_size) << s.name;
    EXPECT_TRUE(SameBytes(ReadFile(dst), ReadFile(src))) << s.name;
    struct stat d = LStat(dst);
    EXPECT_TRUE(S_ISREG(d.st_mode)) << s.name;
    EXPECT_EQ(d.st_mode & 07777, 0640u) << s.name;
    EXPECT_EQ(d.st_uid, LStat(src).st_uid);
    EXPECT_EQ(d.st_mtime, 1234567890) << s.name;
  }

  // A sparse file comes back sparse: holes are seeked over, not written.
  std::string sparse = dir / "sparse";
  {
    int fd = open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Four bytes at 9 MiB in a file then extended to 20 MiB leave a hole before the data and
    // another after it, so both a leading and a trailing hole must come back.
    ASSERT_EQ(pwrite(fd, "data", 4, 9 * 1048576), 4);
    ASSERT_EQ(ftruncate(fd, 20 * 1048576), 0);
    close(fd);
  }
  // st_blocks counts units of 512 bytes. If the file system stored the holes as real blocks the
  // rest would prove nothing, so the test stops here in that case.
  ASSERT_LT(LStat(sparse).st_blocks * 512, LStat(sparse).st_size);
  std::string back = dir / "sparse.back";
  EXPECT_EQ(RoundTrip(sparse, back), 20 * 1048576);
  EXPECT_TRUE(SameBytes(ReadFile(back), ReadFile(sparse)));
  // Sixteen blocks, 8 KiB, are allowed for differences in how the file system lays out the copy;
  // writing the holes out would need about 40000 more.
  EXPECT_LE(LStat(back).st_blocks, LStat(sparse).st_blocks + 16) << "holes are kept";

  // A symbolic link: the link itself, never its target.
  std::string link = dir / "link";
  ASSERT_EQ(symlink("some/where else", link.c_str()), 0);
  std::string link_back = dir / "link.back";
  WriteFile(link_back, "an old file that the link replaces");
  // A link carries no data bytes, so success is 0 here, the same value an empty file gives. The
  // ordinary file already at the target must give way to the link.
  EXPECT_EQ(RoundTrip(link, link_back), 0);
  char buf[64] = {};
  // "some/where else" has 15 characters. readlink adds no terminating zero, so the string
  // comparison below depends on buf being zeroed first.
  ASSERT_EQ(readlink(link_back.c_str(), buf, sizeof buf), 15);
  EXPECT_STREQ(buf, "some/where else");
}

TEST(FileTransfer, SetuidAndSetgidBitsSurviveTheRestore) {
  TempDir dir;
  std::string src = dir / "tool";
  WriteFile(src, "#!/bin/sh\n");
  // The mode is set after the content is written, because a write by an ordinary user clears the
  // setuid and setgid bits.
  ASSERT_EQ(chmod(src.c_str(), 06755), 0);
  std::string dst = dir / "tool.back";
  // The restoring user already owns the source, so the recorded owner can be given and the bits
  // may stay. The next test covers the opposite case.
  ASSERT_EQ(RoundTrip(src, dst), 10);
  EXPECT_EQ(LStat(dst).st_mode & 07777, 06755u);
}

TEST(Restore, SetuidBitsAreDroppedWhenTheOwnerCannotBeGiven) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  std::string place = dir / "place";
  mkdir(place.c_str(), 0755);
  // The child restores as user 65534 and must be able to create files in the place; the 0755 on
  // the directory above lets it pass through to get there.
  ASSERT_EQ(chown(place.c_str(), 65534, 65534), 0);
  chmod(dir.path().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pid_t child = fork();
  if (child == 0) {
    // A restore that may not give the file to root keeps it as its own, so
    // the setuid and setgid bits would then name the wrong owner.
    close(fds[0]);
    // The group is dropped first, since setgid would be refused once the process is no longer
    // root. Exit code 3 tells this setup failure from a wrong restore result, which is 1.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Sock r(AF_UNIX, SOCK_STREAM, 0, fds[1]);
    r.SetTimeout(20);
    std::int64_t got = MultiGetFile(&r, Under(place, "tool"), "tool", nullptr, 1, 0);
    // _exit skips the destructors and test reporting inherited from the parent; a normal exit path
    // could remove the directory the parent still checks.
    _exit(got == 4 ? 0 : 1);
  }
  // With its copy of the child's end closed, the parent gets a socket error instead of waiting on
  // a descriptor it holds open itself if the child dies early.
  close(fds[1]);
  {
    Sock s(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    // The mode is a regular file with 06755 and owner root. The child cannot give the file to
    // root, so the checks below expect owner 65534 and 0755: the two special bits go, the ordinary
    // permissions stay.
    SendRecord(&s, 0, UnixRecord(0, 0, 0106755), 36);
    SendRecord(&s, 1, "exec", 36);
    s.FastWrite(-3, nullptr, 0, 36);
    s.FastSend();
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  struct stat st = LStat(place + "/tool");
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(FileTransfer, MissingFileSendsMinusTwoAndKeepsWhatIsAtTheTarget) {
  TempDir dir;
  std::string dst = dir / "existing";
  WriteFile(dst, "precious");
  std::int64_t sent = 0;
  // One missing file has three numbers: -2 in the stream, -7 as the sender's result and -3 as the
  // receiver's. Mixing them up would hide which side decided what.
  EXPECT_EQ(RoundTrip(dir / "does not exist", dst, 0, &sent), -3);
  EXPECT_EQ(sent, -7);
  EXPECT_EQ(ReadFile(dst), "precious") << "a failure code alone deletes nothing";
}

TEST(FileTransfer, UnreadableFileSendsMinusOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  TempDir dir;
  std::string src = dir / "secret";
  WriteFile(src, "root only");
  chmod(src.c_str(), 0600);
  // The child must be able to reach the file and take its status, so that opening it is the step
  // that fails. Otherwise the case would turn into that of a missing file.
  chmod(dir.path().c_str(), 0755);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[1]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Sock s(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    std::int64_t r = ToWire(MultiSendFile(&s, src.c_str(), nullptr, 1));
    s.FastSend();
    // The sender's own result for an unreadable file is -5, while the receiver below sees -1. A
    // gtest failure in the child would not reach the parent, so the verdict travels in the exit
    // code.
    _exit(r == -5 ? 0 : 1);
  }
  close(fds[0]);
  Sock r(AF_UNIX, SOCK_STREAM, 0, fds[1]);
  r.SetTimeout(20);
  std::string dst = dir / "copy";
  EXPECT_EQ(MultiGetFile(&r, dst.c_str(), "copy", nullptr, 1, 0), -1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(Exists(dst));
}

long FailingRead(int, void*, unsigned long) {
  // Imitates a failing read(2): -1 with errno set, as the sender would see it from a bad disk.
  errno = EIO;
  return -1;
}

TEST(FileTransfer, ReadErrorSendsMinusFour) {
  TempDir dir;
  std::string src = dir / "bad disk";
  WriteFile(src, RandomBytes(5000, 4));
  // Replaces the data reads only. The file still opens and its records still go out, so the
  // failure falls in the data phase and the receiver gets -4, not -1.
  SetSendReadForTesting(FailingRead);
  std::int64_t sent = 0;
  std::string dst = dir / "copy";
  WriteFile(dst, "old");
  EXPECT_EQ(RoundTrip(src, dst, 0, &sent), -4);
  // RoundTrip has joined the sending thread by now, so the replacement is not changed while a send
  // still uses it.
  SetSendReadForTesting(nullptr);
  EXPECT_EQ(sent, -8);
  EXPECT_EQ(ReadFile(dst), "old");
}

// The hooks are plain function pointers and cannot capture anything, so the path they act on is
// passed here. It must be set before the sending thread starts, as no lock protects it.
std::string g_hook_path;
void GrowHook(const char* path) {
  if (g_hook_path == path) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    // Appends 30000 bytes after the size was taken, so a 50000-byte file has become 80000 when it
    // is read; the receiver must still get just the first 50000.
    out << std::string(30000, 'g');
  }
}
void ShrinkHook(const char* path) {
  // Only 100 of the original 50000 bytes remain, while the stream has already been described with
  // the old size.
  if (g_hook_path == path) truncate(path, 100);
}

// A file that grows during its send is sent up to the size its packets
// announce (the appended bytes wait for the next backup), so its copy
// restores as the file was when it was listed.  One that shrinks ends early:
// its stream holds fewer bytes than it announced, which a restore refuses,
// keeping the old target.  Both are logged.
TEST(FileTransfer, FileThatGrowsOrShrinksDuringTheSendIsSentAsRead) {
  TempDir dir;
  std::string src = dir / "log";
  std::string original = RandomBytes(50000, 5);
  g_hook_path = src;
  for (auto hook : {GrowHook, ShrinkHook}) {
    // Each round starts from the full content again, because the hook of the round before changed
    // the file on disk.
    WriteFile(src, original);
    SetSendFileHookForTesting(hook);
    std::int64_t sent = -1;
    std::string dst = dir / "copy";
    WriteFile(dst, "old");
    std::int64_t got = RoundTrip(src, dst, 0, &sent);
    SetSendFileHookForTesting(nullptr);
    // Both changes count as sent for the sender, so 0 here does not mean the copy is complete. For
    // a shrunken file the receiver notices, by comparing the bytes received with the size
    // announced.
    EXPECT_EQ(sent, 0);
    if (hook == GrowHook) {
      EXPECT_EQ(got, static_cast<std::int64_t>(original.size()));
      EXPECT_TRUE(SameBytes(ReadFile(dst), original));
    } else {
      EXPECT_EQ(got, -6);
      EXPECT_EQ(ReadFile(dst), "old");
    }
  }
}

void SwapHook(const char* path) {
  // Another file is put in place between the status and the open.
  if (g_hook_path == path) rename((g_hook_path + ".other").c_str(), path);
}

void LongerLinkHook(const char* path) {
  if (g_hook_path == path) {
    unlink(path);
    // The old link has to be unlinked first, since symlink refuses an existing name. The target
    // grows from the 5 characters of "short" to 300, so room measured for the old one would cut
    // it. A hook cannot return a failure, hence the abort.
    if (symlink(std::string(300, 'z').c_str(), path) != 0) std::abort();
  }
}

TEST(FileTransfer, ObjectChangedAfterItsStatusIsNeverSentUnderItsRecords) {
  // A file swapped for another one (whose bytes would travel under the
  // first one's owner and mode), and a link whose new target would be cut.
  struct Case {
    const char* name;
    void (*hook)(const char*);
    // `sent` is the sender's number and `got` the receiver's. A swapped file is reported as
    // unreadable (-5 and -1), a changed link as a read error (-8 and -4).
    std::int64_t sent, got;
  } cases[] = {{"file", SwapHook, -5, -1}, {"link", LongerLinkHook, -8, -4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir / "mine";
    if (c.hook == SwapHook) {
      WriteFile(src, "my own words");
      WriteFile(src + ".other", "someone else's secret, much longer than the file that was described");
      // The other file has a stricter mode than the described one, so sending its bytes under the
      // first file's records would widen access to them.
      chmod((src + ".other").c_str(), 0600);
    } else {
      ASSERT_EQ(symlink("short", src.c_str()), 0);
    }
    g_hook_path = src;
    SetSendFileHookForTesting(c.hook);
    std::int64_t sent = 0;
    std::string dst = dir / "copy";
    WriteFile(dst, "old");
    std::int64_t got = RoundTrip(src, dst, 0, &sent);
    SetSendFileHookForTesting(nullptr);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(ReadFile(dst), "old");
  }
}

// ---- hostile restores ---------------------------------------------------------

TEST(Restore, PlantedLinkAtTheTargetIsReplacedNotWrittenThrough) {
  TempDir dir;
  std::string outside = dir / "outside";
  WriteFile(outside, "must stay");
  std::string place = dir / "place";
  mkdir(place.c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (place + "/f").c_str()), 0);
  std::string src = dir / "src";
  WriteFile(src, "new content");
  Pipe pipe;
  pipe.Send([&](Sock* s) { MultiSendFile(s, src.c_str(), nullptr, 1); });
  // The base is the place and only "f" lies below it, so the link at "f" belongs to the restore's
  // own area and is replaced by a regular file. "new content" has 11 bytes.
  EXPECT_EQ(MultiGetFile(pipe.receiver(), Under(place, "f"), "f", nullptr, 1, 0), 11);
  pipe.Join();
  EXPECT_EQ(ReadFile(outside), "must stay");
  EXPECT_TRUE(S_ISREG(LStat(place + "/f").st_mode));
  EXPECT_EQ(ReadFile(place + "/f"), "new content");
}

TEST(Restore, UserLinkAtAParentOfAnAbsoluteTargetIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  TempDir dir;
  // A user swapped a directory of their own for a link to a system one: the
  // root restore of their file must not land in the system directory.  A
  // link of root's own (a system layout link) is still followed.
  std::string system_dir = dir / "etc";
  mkdir(system_dir.c_str(), 0755);
  WriteFile(system_dir + "/passwd", "must stay");
  std::string home = dir / "home";
  mkdir(home.c_str(), 0755);
  ASSERT_EQ(symlink(system_dir.c_str(), (home + "/x").c_str()), 0);
  // lchown changes the link and not the directory it points to. Ownership is all that separates
  // this link from "lib" below, which stays root's, and it decides which one may be followed.
  ASSERT_EQ(lchown((home + "/x").c_str(), 65534, 65534), 0);
  std::string real = dir / "usr_lib";
  mkdir(real.c_str(), 0755);
  ASSERT_EQ(symlink(real.c_str(), (dir / "lib").c_str()), 0);
  std::string src = dir / "src";
  WriteFile(src, "user's text");
  // These are absolute targets with an empty base. The first path goes through the user's link and
  // must fail with -6; the second goes through root's link and must land in the real directory.
  for (const std::string& target : {home + "/x/passwd", dir / "lib/f"}) {
    Pipe pipe;
    pipe.Send([&](Sock* s) { MultiSendFile(s, src.c_str(), nullptr, 1); });
    std::int64_t got = MultiGetFile(pipe.receiver(), target.c_str(), "t", nullptr, 1, 0);
    pipe.Join();
    if (target == dir / "lib/f") {
      EXPECT_EQ(got, 11);
      EXPECT_EQ(ReadFile(real + "/f"), "user's text");
    } else {
      EXPECT_EQ(got, -6);
      EXPECT_EQ(ReadFile(system_dir + "/passwd"), "must stay");
      EXPECT_TRUE(S_ISLNK(LStat(home + "/x").st_mode)) << "the user's link is left as it was";
    }
  }
  // The same holds for the restore place itself.
  std::string place = home + "/x/restore";
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, UnixRecord(0, 0, 0100644), 36);
                  SendRecord(s, 1, "evil", 36);
                  s->FastWrite(-3, nullptr, 0, 36);
                },
                Under(place, "f")),
            -6);
  EXPECT_FALSE(Exists(system_dir + "/restore"));
}

TEST(Restore, OwnerOfALinkIsSetOnTheLinkItself) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  TempDir dir;
  std::string victim = dir / "victim";
  WriteFile(victim, "root's file");
  chmod(victim.c_str(), 0640);
  std::string place = dir / "p";
  std::string target = "../victim";
  // The target "../victim" has 9 characters, so the record is 6 + 8 + 9 = 23 long and the
  // announced total is 32 + 23 = 55. The length field is hexadecimal.
  std::string link_record = "M_LINK" + std::string("00000009") + target;
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, UnixRecord(65534, 65534, 0120777), 55);
                  SendRecord(s, 1, link_record, 55);
                  s->FastWrite(-3, nullptr, 0, 55);
                },
                Under(place, "l")),
            0);
  struct stat l = LStat(place + "/l");
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  EXPECT_EQ(l.st_uid, 65534u);
  // Changing owner or mode by path would follow the new link and alter the victim, so both its
  // owner and its 0640 are checked.
  EXPECT_EQ(LStat(victim).st_uid, 0u) << "what the link points to is left alone";
  EXPECT_EQ(LStat(victim).st_mode & 07777, 0640u) << "no chmod through the link";
}

TEST(Restore, PlantedLinkAtAParentInsideThePlaceIsReplaced) {
  TempDir dir;
  std::string outside = dir / "outside";
  mkdir(outside.c_str(), 0755);
  std::string place = dir / "place";
  mkdir(place.c_str(), 0755);
  ASSERT_EQ(symlink(outside.c_str(), (place + "/sub").c_str()), 0);
  std::string src = dir / "src";
  WriteFile(src, "x");
  Pipe pipe;
  pipe.Send([&](Sock* s) { MultiSendFile(s, src.c_str(), nullptr, 1); });
  // Below the base even a link made by the restoring user is replaced by a real directory, unlike
  // a root link on the way to an absolute target. The missing "deeper" is then created inside the
  // new "sub".
  EXPECT_EQ(MultiGetFile(pipe.receiver(), Under(place, "sub/deeper/f"), "f", nullptr, 1, 0), 1);
  pipe.Join();
  EXPECT_FALSE(Exists(outside + "/deeper"));
  EXPECT_TRUE(S_ISDIR(LStat(place + "/sub").st_mode));
  EXPECT_EQ(ReadFile(place + "/sub/deeper/f"), "x");
  EXPECT_EQ(LStat(place + "/sub/deeper").st_mode & 07777, 0755u) << "ordinary directory modes";
}

TEST(Restore, LinkRecordInsideTheContentNeverMakesALink) {
  TempDir dir;
  std::string place = dir / "p";
  // M_UNIX says regular file; a later packet that looks like M_LINK is data.
  std::string fake = "M_LINK00000004/etc";
  // The fake record has 6 + 8 + 4 = 18 characters, for a total of 50. All 18 must come back as
  // content, because the mode in M_UNIX decides whether a link record is looked for at all.
  std::int64_t total = 32 + static_cast<std::int64_t>(fake.size());
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, UnixRecord(0, 0, 0100644), total);
                  SendRecord(s, 1, fake, total);
                  s->FastWrite(-3, nullptr, 0, total);
                },
                Under(place, "f")),
            static_cast<std::int64_t>(fake.size()));
  EXPECT_TRUE(S_ISREG(LStat(place + "/f").st_mode));
  EXPECT_EQ(ReadFile(place + "/f"), fake);
}

TEST(Restore, DotDotNeverLeavesThePlace) {
  RestoreTarget t;
  // "a|..|..|x" goes down one level and up two, so it ends outside although it starts with an
  // ordinary name. The other two leave the place at once.
  for (const char* name : {"..|..|etc|passwd", "a|..|..|x", "|..|x"})
    EXPECT_FALSE(MapRestoreTarget(name, true, "/tmp/place", "", "/r/", "/i/", &t)) << name;
  EXPECT_FALSE(MapRestoreTarget("", true, nullptr, "", "/r/", "/i/", &t));
  TempDir dir;
  // The receiver refuses ".." by itself, so a caller that builds a target without MapRestoreTarget
  // is covered as well.
  EXPECT_EQ(Receive([](Sock* s) { s->FastWrite(-3, nullptr, 0, 0); }, Under(dir / "p", "../escape")), -6);
  EXPECT_FALSE(Exists(dir / "escape"));
}

struct MapCase {
  const char* name;
  bool relative;
  // Null stands for no place in the command; a relative restore then uses the restore directory.
  // `base` and `relative_path` are the expected results.
  const char* place;
  const char* root_dir;
  const char* base;
  const char* relative_path;
};

TEST(Restore, TargetsOfTheRestoreList) {
  // Names split at '|' before "%7C" is decoded, so "|a%7Cb|c" becomes "/a|b/c" and not three
  // levels. A drive such as "C:" turns into "C_". The special names map to fixed files, even when
  // the command is not relative, and a SHARE name loses its first two parts. A configured prefix
  // is put in front of a given place, hence "/chroot//tmp/r/".
  const MapCase cases[] = {
      {"|home|u|a b.txt", false, nullptr, "", "", "/home/u/a b.txt"},
      {"|home|u|f", false, nullptr, "/chroot", "/chroot/", "/home/u/f"},
      {"|home|u|f", true, "/tmp/r", "", "/tmp/r/", "home/u/f"},
      {"|home|u|f", true, "|tmp|r", "", "/tmp/r/", "home/u/f"},
      {"|home|u|f", true, nullptr, "", "/inst/restaure/", "home/u/f"},
      {"C:|Users|f", true, "/tmp/r", "", "/tmp/r/", "C_/Users/f"},
      {"SYSTEM_STATE", false, nullptr, "", "/inst/restaure/", "system.bkf"},
      {"BMR|FULL|x", false, "/tmp/r", "", "/tmp/r/", "BMR.TIB"},
      {"EXCHANGE|FULL|srv", false, "/tmp/r", "", "/tmp/r/", "EXCHANGE/Exchange_srv.bkf"},
      {"EXCHANGE|MAILBOX|bob", true, "/tmp/r", "", "/tmp/r/", "EXCHANGE/bob.PST"},
      {"SHARE|docs|a|b", true, "share|team", "", "/inst/share/team", "a/b"},
      {"|home|u|f", true, "/tmp/r", "/chroot", "/chroot//tmp/r/", "home/u/f"},
      {"|a%7Cb|c", false, nullptr, "", "", "/a|b/c"},
  };
  for (const auto& c : cases) {
    RestoreTarget t;
    ASSERT_TRUE(MapRestoreTarget(c.name, c.relative, c.place, c.root_dir, "/inst/restaure/", "/inst/", &t))
        << c.name;
    EXPECT_EQ(t.base, c.base) << c.name;
    EXPECT_EQ(t.relative, c.relative_path) << c.name;
  }
}

TEST(Restore, ShortWriteIsAFailureAndKeepsThePreviousFile) {
  TempDir dir;
  std::string dst = dir / "big";
  WriteFile(dst, "previous version");
  std::string src = dir / "src";
  WriteFile(src, RandomBytes(3 << 20, 6));
  // A file size limit makes the writes fail part way, like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // The limit of 1 MiB cuts the 3 MiB file part way. Only the soft limit is lowered, so it can be
  // raised again afterwards; both files were written before it took effect.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::int64_t got = RoundTrip(src, dst);
  // The limit applies to the whole process, so it goes back before any check writes output.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(got, -6);
  EXPECT_EQ(ReadFile(dst), "previous version");
  // Counts the entries with ls -A, hidden names included. Only "big" and "src" may remain; a third
  // would be the temporary file of the failed restore.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 2").c_str()), 0) << "no temporary left";
}

TEST(Restore, FailureCodesOfThePeer) {
  TempDir dir;
  // Codes -12 and -40, both below -9, reach the caller unchanged, -2 becomes -3, and the unknown
  // -6 counts as a damaged stream, -4. Only -2 comes without records before it.
  struct {
    int code;
    bool records_first;
    std::int64_t expected;
  } cases[] = {{-1, true, -1}, {-2, false, -3}, {-4, true, -4}, {-12, true, -12},
               {-40, true, -40}, {-6, true, -4}};
  for (const auto& c : cases) {
    std::string place = dir / ("p" + std::to_string(-c.code));
    mkdir(place.c_str(), 0755);
    WriteFile(place + "/f", "kept");
    EXPECT_EQ(Receive(
                  [&](Sock* s) {
                    if (c.records_first) {
                      // The total of 132 announces 100 data bytes but only 50 are sent, so the
                      // closing code arrives in the middle of the content.
                      SendRecord(s, 0, UnixRecord(0, 0, 0100644), 132);
                      SendRecord(s, 1, std::string(50, 'a'), 132);
                    }
                    s->FastWrite(c.code, nullptr, 0, 132);
                  },
                  Under(place, "f")),
              c.expected)
        << c.code;
    EXPECT_EQ(ReadFile(place + "/f"), "kept") << c.code;
  }
}

TEST(Restore, EncipheredWindowsStreamIsLocalSystemFatAndLeavesNoFile) {
  TempDir dir;
  const unsigned char sig[32] = {0x00, 0x01, 0x00, 0x00, 'R', 0, 'O', 0, 'B', 0, 'S', 0, 0,  0, 0, 0,
                                 0,    0,    0,    0,    0x1E, 0, 0, 0, 'N', 0, 'T', 0, 'F', 0, 'S', 0};
  // The length is given explicitly because the bytes contain zeros; a construction from a plain C
  // string would stop at the first one.
  std::string payload(reinterpret_cast<const char*>(sig), 32);
  payload += RandomBytes(1000, 7);
  // The M_WFAT record has 6 + 8 = 14 characters, the signature 32 and the random part 1000, so
  // 1046 is announced.
  std::int64_t total = 14 + static_cast<std::int64_t>(payload.size());
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, "M_WFAT00004020", total);
                  SendRecord(s, 1, payload, total);
                  SendRecord(s, 2, RandomBytes(100, 8), total);
                  s->FastWrite(-3, nullptr, 0, total);
                },
                Under(dir / "p", "secret.doc")),
            -40);
  EXPECT_FALSE(Exists(dir / "p/secret.doc"));
  // Without the signature the same attribute restores the data.
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, "M_WFAT00004020", 114);
                  SendRecord(s, 1, std::string(100, 'd'), 114);
                  s->FastWrite(-3, nullptr, 0, 114);
                },
                Under(dir / "p", "plain.doc")),
            100);
  EXPECT_EQ(ReadFile(dir / "p/plain.doc"), std::string(100, 'd'));
}

TEST(Restore, WindowsRecordsSideStreamsAndBounds) {
  TempDir dir;
  std::string place = dir / "p";
  // Resource fork and access list across packets, a side stream, then data.
  std::string rsrc = RandomBytes(3000, 9);
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  // The length is hexadecimal: bb8 is 3000, of which 1000 bytes share the record's
                  // packet and 2000 fill the next. A record may thus span packets. The total of 0
                  // does not make the receiver refuse the data that follows.
                  SendRecord(s, 0, "M_XRSC00000bb8" + rsrc.substr(0, 1000), 0);
                  SendRecord(s, 1, rsrc.substr(1000), 0);
                  SendRecord(s, 2, "M_WACL00000004abcd", 0);
                  // After the data length (5) comes a four-digit name length (4), then the name
                  // "zone" and the data "HELLO". It is restored beside the file as "doc:zone".
                  SendRecord(s, 3, "M_WADS000000050004zoneHELLO", 0);
                  SendRecord(s, 4, "file data", 0);
                  s->FastWrite(-3, nullptr, 0, 0);
                },
                Under(place, "doc")),
            9);
  EXPECT_EQ(ReadFile(place + "/doc"), "file data");
  EXPECT_EQ(ReadFile(place + "/doc.rsrc"), rsrc);
  EXPECT_EQ(ReadFile(place + "/doc:zone"), "HELLO");
  EXPECT_EQ(std::system(("test \"$(ls -A '" + place + "' | tr '\\n' ' ')\" = 'doc doc.rsrc doc:zone '").c_str()), 0)
      << "no temporary file is left";

  // A side-stream name that tries to leave the directory is refused.
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  // The name "/../../xx" has 9 characters and would lead out of the place. Only
                  // the side stream is dropped; the file itself is still restored, with the 2
                  // bytes of "ok".
                  SendRecord(s, 0, "M_WADS000000030009/../../xxBAD", 0);
                  SendRecord(s, 1, "ok", 0);
                  s->FastWrite(-3, nullptr, 0, 0);
                },
                Under(place, "doc2")),
            2);
  EXPECT_FALSE(Exists(dir / "xx"));
  EXPECT_EQ(std::system(("ls -R '" + dir.path() + "' | grep -q 'xx'; test $? -ne 0").c_str()), 0);

  // An oversized access list is refused as a damaged stream, and the session
  // stays in step: the next object is read normally.
  Pipe pipe;
  pipe.Send([&](Sock* s) {
    // The length claims 4294967295 bytes. It must be refused before anything of that size is
    // allocated or awaited, and the rest read up to -3 so that the second object starts at its own
    // first packet.
    SendRecord(s, 0, "M_WACLffffffff", 0);
    SendRecord(s, 1, "junk", 0);
    s->FastWrite(-3, nullptr, 0, 0);
    SendRecord(s, 0, UnixRecord(0, 0, 0100600), 35);
    SendRecord(s, 1, "abc", 35);
    s->FastWrite(-3, nullptr, 0, 35);
  });
  EXPECT_EQ(MultiGetFile(pipe.receiver(), Under(place, "bad"), "bad", nullptr, 1, 0), -4);
  EXPECT_FALSE(Exists(place + "/bad"));
  EXPECT_EQ(MultiGetFile(pipe.receiver(), Under(place, "next"), "next", nullptr, 1, 0), 3);
  pipe.Join();
  EXPECT_EQ(ReadFile(place + "/next"), "abc");

  // A code that carries no payload announces no data, whatever its length.
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, UnixRecord(0, 0, 0100644), 0);
                  // The length 5000 comes without payload. Treating it as data would swallow the
                  // packets that follow or count bytes that never arrived; only the single "x" may
                  // count.
                  s->FastWrite(2147483647, nullptr, 5000, 0);
                  SendRecord(s, 2, "x", 0);
                  s->FastWrite(-3, nullptr, 0, 0);
                },
                Under(place, "nopayload")),
            1);
  EXPECT_EQ(ReadFile(place + "/nopayload"), "x");

  // A record whose length runs past its packet is a damaged stream.
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  // An M_UNIX record needs 32 characters and this packet ends after 10. The
                  // receiver must not read past the end of the packet to complete it.
                  SendRecord(s, 0, "M_UNIX0000", 0);
                  s->FastWrite(-3, nullptr, 0, 0);
                },
                Under(place, "short")),
            -4);
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, UnixRecord(0, 0, 0120777), 0);
                  // The length is hexadecimal 100, that is 256, but only the 4 characters of
                  // "/etc" follow. No link may be made from the part that is there.
                  SendRecord(s, 1, "M_LINK00000100/etc", 0);
                  s->FastWrite(-3, nullptr, 0, 0);
                },
                Under(place, "badlink")),
            -4);
  EXPECT_FALSE(Exists(place + "/badlink"));
}

TEST(Restore, ThinStreamEndingInAHoleHasItsFullLength) {
  TempDir dir;
  // Counts 6 for M_THIN, 32 for M_UNIX and 8388608 for the content, although the two zero blocs
  // put no data on the wire.
  std::int64_t total = 6 + 32 + 8 * 1048576;
  EXPECT_EQ(Receive(
                [&](Sock* s) {
                  SendRecord(s, 0, "M_THIN", total);
                  SendRecord(s, 1, UnixRecord(0, 0, 0100644), total);
                  s->FastWrite(2000000000, nullptr, 4194304, total);
                  s->FastWrite(2000000000, nullptr, 4194304, total);
                  s->FastWrite(-3, nullptr, 0, total);
                },
                Under(dir / "p", "zeros")),
            8 * 1048576);
  struct stat st = LStat(dir / "p/zeros");
  // Seeking past a hole does not lengthen a file by itself, so a stream ending in one needs its
  // size set explicitly. Without that step this file would stay empty.
  EXPECT_EQ(st.st_size, 8 * 1048576);
  EXPECT_LE(st.st_blocks, 16);
  EXPECT_EQ(ReadFile(dir / "p/zeros"), std::string(8 * 1048576, '\0'));
}

// ---- lists ----------------------------------------------------------------------

TEST(Restore, ResultTextOfARestoreList) {
  TempDir dir;
  std::string place = dir / "place";
  std::string ok_src = dir / "ok";
  WriteFile(ok_src, "fine");
  Pipe pipe;
  // Four streams answer the four list lines in order. The sender knows nothing of a refused name,
  // so the receiver has to read that stream as well or the next object would begin out of step.
  pipe.Send([&](Sock* s) {
    MultiSendFile(s, ok_src.c_str(), nullptr, 1);
    MultiSendFile(s, (dir / "missing").c_str(), nullptr, 1);
    SendRecord(s, 0, "M_WFAT00004000", 46);
    const unsigned char sig[32] = {0x00, 0x01, 0x00, 0x00, 'R', 0, 'O', 0, 'B', 0, 'S', 0, 0,  0, 0, 0,
                                   0,    0,    0,    0,    0x1E, 0, 0, 0, 'N', 0, 'T', 0, 'F', 0, 'S', 0};
    s->FastWrite(1, sig, 32, 46);
    s->FastWrite(-3, nullptr, 0, 46);
    s->FastWrite(-3, nullptr, 0, 0);  // the stream of the refused name
  });
  // The times include 0 and an empty field besides real ones, and none of these may upset the
  // line. Three different results and the refused name give four lines, and the final "0" stands
  // in for the text of a plugin, as none takes part.
  std::string list = "|a|ok\t1000000000\n|a|missing\t0\n|a|efs\t\n|..|..|escape\t5";
  std::string result = MultiGetFiles(pipe.receiver(), list, 1, place.c_str());
  pipe.Join();
  EXPECT_EQ(result, "0\nERROR_RESTORE_GENERIC\nERROR_LOCAL_SYSTEM_FAT\nERROR_RESTORE_GENERIC\n0");
  EXPECT_EQ(ReadFile(place + "/a/ok"), "fine");
  EXPECT_EQ(LStat(place + "/a/ok").st_mtime, 1000000000);
  EXPECT_FALSE(Exists(place + "/a/missing"));
  EXPECT_FALSE(Exists(place + "/a/efs"));
}

TEST(FileTransfer, BufferIsSentInPacketsOf153600) {
  for (int length : {0, 10, 153600, 153601, 307200}) {
    TempDir dir;
    std::string data = RandomBytes(static_cast<std::size_t>(length), 10);
    Pipe pipe;
    pipe.Send([&](Sock* s) { EXPECT_EQ(ToWire(MultiSendBuffer(s, data.data(), length)), 0); });
    // A full last packet is followed by an empty one: 0 and 10 bytes give one packet, 153600 and
    // 153601 give two, 307200 gives three.
    int expected_packets = length / 153600 + 1;
    std::string got;
    int packets = 0;
    for (;;) {
      char* p = nullptr;
      int n = 0;
      std::int64_t v = 0;
      int code = pipe.receiver()->FastRead(&p, &n, &v);
      if (code < 0) {
        EXPECT_EQ(code, -3);
        break;
      }
      EXPECT_EQ(code, packets);
      // The value sent with the packets is the plain buffer length, with nothing added for
      // records, unlike the 32 extra for a file.
      EXPECT_EQ(v, length);
      got.append(p, static_cast<std::size_t>(n));
      ++packets;
    }
    pipe.Join();
    EXPECT_EQ(packets, expected_packets) << length;
    EXPECT_TRUE(SameBytes(got, data));
  }
  Pipe pipe;
  // Null data sends -1 alone, whatever length is given, so the first thing read is the closing
  // code.
  pipe.Send([&](Sock* s) { EXPECT_EQ(ToWire(MultiSendBuffer(s, nullptr, 5)), -1); });
  char* p = nullptr;
  int n = 0;
  std::int64_t v = 0;
  EXPECT_EQ(pipe.receiver()->FastRead(&p, &n, &v), -1);
  pipe.Join();
}

}  // namespace

namespace {

// The hooks are called by the sending and the receiving thread of the
// round trip, so the log takes a lock.
struct RegistryLog {
  std::mutex mutex;
  std::vector<std::string> events;
  // Starts at -1, which no progress report gives, so a run without any report would not pass for
  // one that ended at 0. Guarded by the same mutex as the events.
  std::int64_t last_done = -1;
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
  }
} g_registry_log;

TEST(FileTransfer, ThreadRegistryHooksFollowEachObject) {
  TempDir dir;
  TransferRegistryHooks hooks;
  // The hooks are plain function pointers, so these lambdas capture nothing and the log has to be
  // a global.
  hooks.push_state = [](int a) { g_registry_log.Add("push " + std::to_string(a)); };
  hooks.pop_state = [](int a) { g_registry_log.Add("pop " + std::to_string(a)); };
  hooks.set_file = [](const char*, std::int64_t total) { g_registry_log.Add("file " + std::to_string(total)); };
  hooks.set_done = [](std::int64_t done) {
    std::lock_guard<std::mutex> lock(g_registry_log.mutex);
    g_registry_log.last_done = done;
  };
  SetTransferRegistryHooks(hooks);
  std::string src = dir / "f";
  WriteFile(src, std::string(5000, 'r'));
  EXPECT_EQ(RoundTrip(src, dir / "g"), 5000);
  // Empty hooks switch recording off again for later tests; both sides of the round trip have
  // finished by now.
  SetTransferRegistryHooks(TransferRegistryHooks{});
  std::lock_guard<std::mutex> lock(g_registry_log.mutex);
  std::vector<std::string> events = g_registry_log.events;
  // The two threads interleave differently from run to run, so only the set of events can be
  // compared. 16 is sending (0x10) and 32 receiving (0x20).
  std::sort(events.begin(), events.end());
  // The 5032 is 5000 data bytes plus the 32 of the M_UNIX record; the other side names its file
  // with 0. Progress counts data only, hence 5000 as the last report.
  EXPECT_EQ(events, (std::vector<std::string>{"file 0", "file 5032", "pop 16", "pop 32", "push 16", "push 32"}));
  EXPECT_EQ(g_registry_log.last_done, 5000);
}

}  // namespace

// Records are read only at the start of a stream, each kind at most once and
// in the order a sender writes them: whatever comes later is file content.
TEST(Restore, RecordsOnlyAtTheStartEachKindOnce) {
  const std::string unix_reg = UnixRecord(0, 0, 0100644);
  // A packet of 50 characters that would turn the object into a link if it were taken as records,
  // so reading it by mistake would show in the type as well as in the bytes.
  const std::string unix_link = UnixRecord(0, 0, 0120777) + "M_LINK00000004/etc";
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    // What must arrive in the file: the packets left once the valid leading records are taken off.
    // In "thin twice" the second M_THIN is already data, so the M_UNIX after it is data too: 9 +
    // 32 = 41 bytes.
    std::string content;
  } cases[] = {
      {"thin then unix", {"M_THIN", unix_reg, "data"}, "data"},
      {"second unix", {unix_reg, unix_link}, unix_link},
      {"thin after data", {unix_reg, "abc", "M_THIN"}, "abcM_THIN"},
      {"thin after unix", {unix_reg, "M_THIN"}, "M_THIN"},
      {"windows after unix", {unix_reg, "M_WACL00000004abcd"}, "M_WACL00000004abcd"},
      {"side stream after unix", {unix_reg, "M_WADS000000050004zoneHELLO"}, "M_WADS000000050004zoneHELLO"},
      {"thin twice", {"M_THIN", "M_THINxyz", unix_reg}, "M_THINxyz" + unix_reg},
  };
  TempDir dir;
  std::string place = dir / "p";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t total = 0;
    // The announced total covers all packets, those read as records included.
    for (const std::string& p : c.packets) total += static_cast<std::int64_t>(p.size());
    std::string name = c.name;
    for (char& ch : name)
      if (ch == ' ') ch = '_';
    EXPECT_EQ(Receive(
                  [&](Sock* s) {
                    int index = 0;
                    for (const std::string& p : c.packets) SendRecord(s, index++, p, total);
                    s->FastWrite(-3, nullptr, 0, total);
                  },
                  Under(place, name)),
              static_cast<std::int64_t>(c.content.size()));
    EXPECT_TRUE(S_ISREG(LStat(place + "/" + name).st_mode));
    EXPECT_EQ(ReadFile(place + "/" + name), c.content);
  }
  // One file for each of the seven cases; a side stream or access list wrongly taken as a record
  // could add another entry.
  EXPECT_EQ(std::system(("test $(ls -A '" + place + "' | wc -l) -eq 7").c_str()), 0) << "no side file";
}

// Directories a restore makes are ordinary ones whatever the umask: never
// writable by others.
TEST(Restore, CreatedDirectoriesAreNotWorldWritable) {
  TempDir dir;
  std::string place = dir / "p";
  // With no umask the modes given at creation show unchanged, so directories asked for with 0777
  // would be seen as such. The umask belongs to the whole process and is put back before the
  // checks.
  mode_t old = umask(0);
  std::int64_t got = Receive(
      [&](Sock* s) {
        SendRecord(s, 0, UnixRecord(0, 0, 0100644), 35);
        SendRecord(s, 1, "abc", 35);
        s->FastWrite(-3, nullptr, 0, 35);
      },
      Under(place, "a/b/c/f"));
  umask(old);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(ReadFile(place + "/a/b/c/f"), "abc");
  // The place itself is in the list, since it did not exist either and is created with the same
  // mode as the levels below it.
  for (const std::string& d : {place, place + "/a", place + "/a/b", place + "/a/b/c"}) {
    struct stat st = LStat(d);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
}

}  // namespace nurak
