// File synchronisation (SynchroniseFile, net/line_file.h) against the
// independent test appliance: a Python peer on the other end of a socket
// pair answers "md5sum <name>" with a scripted digest and "send <name>" with
// the line file protocol (tests/peer/appliance.py).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "backup/transfer_test_support.h"
#include "foundation/md5.h"
#include "net/line_file.h"
#include "net/sock.h"

namespace nurak {

namespace {

using namespace transfer_test;

const char kPeer[] = R"PY(
import os, socket, sys
sys.path.insert(0, sys.argv[1])
from peer.appliance import Conn, line_send_file
conn = Conn(socket.socket(fileno=int(sys.argv[2])), 20)
answer, data_path = sys.argv[3], sys.argv[4]
data = open(data_path, "rb").read() if data_path != "-" else None
try:
    while True:
        word = conn.read_text()
        if word.startswith("md5sum "):
            conn.write(answer)
        elif word.startswith("send "):
            line_send_file(conn, data)
except Exception:
    pass
)PY";

struct SyncRun {
  int result = 0;
  int peer_status = -1;
};

// Runs SynchroniseFile(local, "remote.cfg", download) against the peer.
SyncRun Synchronise(const std::string& local, const std::string& answer, const std::string& data_path, int download) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execl("/usr/bin/python3", "python3", "-c", kPeer, NURAK_SOURCE_DIR "/tests", fd.c_str(), answer.c_str(),
          data_path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  SyncRun run;
  {
    Sock sock(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    sock.SetTimeout(20);
    run.result = ToWire(SynchroniseFile(sock, local, "remote.cfg", download));
  }
  waitpid(child, &run.peer_status, 0);
  return run;
}

TEST(SynchroniseFile, ReturnCodesAgainstTheTestAppliance) {
  TempDir dir;
  const std::string remote = dir / "remote";
  WriteFile(remote, "the appliance's version\n");
  const std::string remote_md5 = MD5::HashText("the appliance's version\n");
  const std::string other = dir / "other";
  WriteFile(other, "something else entirely\n");

  struct Case {
    const char* what;
    std::string local_content;  // "" with no file: the local file is missing
    bool local_exists;
    std::string answer;
    std::string data;
    int download;
    int expected;
    std::string after;  // local content afterwards
  } cases[] = {
      {"empty remote digest", "mine", true, "d41d8cd98f00b204e9800998ecf8427e", remote, 1, -1, "mine"},
      {"empty remote digest, no download", "mine", true, "d41d8cd98f00b204e9800998ecf8427e", remote, 0, -1, "mine"},
      {"equal", "the appliance's version\n", true, remote_md5, remote, 1, -4, "the appliance's version\n"},
      {"different, flag 0", "old\n", true, remote_md5, remote, 0, 0, "old\n"},
      {"different, downloaded", "old\n", true, remote_md5, remote, 1, 0, "the appliance's version\n"},
      {"missing locally, downloaded", "", false, remote_md5, remote, 1, 0, "the appliance's version\n"},
      {"corrupted download", "old\n", true, remote_md5, other, 1, -2, "old\n"},
      {"digest with a trailing text", "old\n", true, remote_md5 + "  remote.cfg", remote, 1, 0,
       "the appliance's version\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string local = dir / ("local" + std::to_string(n++));
    if (c.local_exists) WriteFile(local, c.local_content);
    SyncRun run = Synchronise(local, c.answer, c.data, c.download);
    EXPECT_EQ(run.result, c.expected) << c.what;
    EXPECT_EQ(ReadFile(local), c.after) << c.what;
    struct stat st;
    EXPECT_NE(lstat((local + ".tmp").c_str(), &st), 0) << c.what << ": no temporary file is left";
  }

  // A target that cannot be replaced (a directory stands there).
  std::string blocked = dir / "blocked";
  mkdir(blocked.c_str(), 0755);
  SyncRun run = Synchronise(blocked, remote_md5, remote, 1);
  EXPECT_EQ(run.result, -3);
  struct stat st;
  EXPECT_NE(lstat((blocked + ".tmp").c_str(), &st), 0);
}

}  // namespace

}  // namespace nurak
