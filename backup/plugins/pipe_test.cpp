/*
 * Drives both ends of the local channel inside one process, over real sockets and FIFOs in
 * temporary directories. A listener is bound before a client connects, and a helper thread or a
 * raw descriptor plays the other side while the test's own thread talks through Pipe or
 * PipeWriteRead. What a helper thread records is compared only after its join, which is what makes
 * the plain vectors safe to read. The command tests script the plugin program's side with Serve,
 * one command per connection, so the recorded list shows whether a command was sent again.
 */
#include "backup/plugins/pipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backup/plugins/db_test_support.h"
#include "foundation/test_support.h"
#include "net/socket_error.h"

namespace nurak {

namespace {


// A listening command socket in a private directory of the test.
struct Listening {
  // The order of these members matters: path is built from dir and server from path, and
  // destruction runs backwards, so the pipe goes before its directory.
  TempDir dir;
  std::string path = dir / "pipe";
  Pipe server{path.c_str(), 0};
  Listening() {
    // Without this, a write to a peer that has closed would end the whole test process instead of
    // failing with an error. The setting is process-wide and stays on for later tests.
    signal(SIGPIPE, SIG_IGN);
    EXPECT_TRUE(server.Bind());
    // EXPECT rather than ASSERT, since the ASSERT macros return from the function and cannot be
    // used in a constructor.
    EXPECT_EQ(server.Listen(), 1);
  }
};

// A raw client on the socket path (what a misbehaving program sends).
int RawClient(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The structure starts zeroed and its last byte is left alone, so the path stays terminated even
  // if it had to be cut.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // The kernel completes the connection from the listen backlog, so this returns before anyone
  // accepts. Tests can therefore call RawClient and then Accept in the same thread.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

void RawWrite(int fd, const std::string& bytes) {
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Builds a well-formed message by hand, independent of Pipe::Write: "hidden" becomes
// 0000000000000006hidden. The buffer holds 16 digits and the terminator.
std::string Message(const std::string& payload) {
  char h[17];
  std::snprintf(h, sizeof h, "%016llx", static_cast<unsigned long long>(payload.size()));
  return h + payload;
}

TEST(Pipe, RoundTripBothWaysKeepsEveryByte) {
  Listening l;
  // Seven bytes with a NUL in second place; the explicit count keeps the string from ending after
  // "a".
  const std::string binary("a\0b\nc\"|", 7);
  std::thread server([&] {
    std::unique_ptr<Pipe> conn = l.server.Accept();
    ASSERT_NE(conn, nullptr);
    std::optional<std::string> got = conn->Read();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, binary);
    // The size must be passed: left at 0, Write would take the text length and send only the one
    // byte before the NUL.
    conn->Write(got->data(), got->size());
    EXPECT_EQ(conn->Write("ListEngines"), 16 + 11);
  });
  Pipe client(l.path.c_str(), 0);
  ASSERT_EQ(client.Connect(5, nullptr), 0);
  EXPECT_EQ(client.Write(binary.data(), binary.size()), 16 + 7);
  std::optional<std::string> echo = client.Read();
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, binary);
  EXPECT_EQ(client.Read().value_or(""), "ListEngines");
  server.join();
}

TEST(Pipe, WireFormatIsSixteenLowerCaseHexDigits) {
  Listening l;
  std::thread server([&] {
    std::unique_ptr<Pipe> conn = l.server.Accept();
    ASSERT_NE(conn, nullptr);
    // 300 is 0x12c, so the prefix must show both the zero padding and a lower-case letter.
    std::string text(300, 'x');
    conn->Write(text.c_str());
  });
  int fd = RawClient(l.path);
  std::string got(16 + 300, '\0');
  std::size_t have = 0;
  // A stream socket may hand over the message in pieces, so the loop reads until all 316 bytes are
  // there.
  while (have < got.size()) {
    ssize_t r = read(fd, got.data() + have, got.size() - have);
    ASSERT_GT(r, 0);
    have += static_cast<std::size_t>(r);
  }
  EXPECT_EQ(got.substr(0, 16), "000000000000012c");
  close(fd);
  server.join();
}

// The socket was never connected, so an attempt to send even a bare prefix would fail and throw;
// the result 0 shows that Write returns before it touches the channel.
TEST(Pipe, WriteOfEmptyTextSendsNothing) {
  Pipe p(nullptr, 0);
  EXPECT_EQ(p.Write(""), 0);
  EXPECT_EQ(p.Write(nullptr), 0);
}

// What Read makes of hostile or broken input: none, or "Pipe Closed".
TEST(Pipe, ReadOfBadInput) {
  struct Case {
    const char* what;
    std::string bytes;
    bool throws;
  };
  // Only an end inside the payload throws, because a message had begun: the last case announces
  // 0x10, that is 16 bytes, and brings 3. The case above the bound announces 2^32 bytes against a
  // limit of 64 MiB.
  const std::vector<Case> cases = {
      {"zero length", "0000000000000000", false},
      {"end before the header", "", false},
      {"end inside the header", "00000000", false},
      {"not hexadecimal", "00000000000000zz", false},
      {"above the bound", "0000000100000000", false},
      {"end inside the payload", "0000000000000010abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Listening l;
    int fd = RawClient(l.path);
    std::unique_ptr<Pipe> conn = l.server.Accept();
    ASSERT_NE(conn, nullptr);
    RawWrite(fd, c.bytes);
    // Closing before the read lets Read meet the end of the stream at once instead of waiting for
    // more data; the bytes already written remain readable.
    close(fd);
    if (c.throws) {
      try {
        conn->Read();
        ADD_FAILURE() << "no exception";
      } catch (const SocketError& e) {
        EXPECT_EQ(e.code(), SocketError::kPipe);
        EXPECT_STREQ(e.text(), "Pipe Closed");
      }
    } else {
      EXPECT_FALSE(conn->Read());
    }
  }
}

// After a bad length nobody can tell where the next message starts, so the well-formed message
// behind it must not be delivered. The header used here is the largest 64-bit value.
TEST(Pipe, ReadAfterARefusedHeaderReadsNothingMore) {
  Listening l;
  int fd = RawClient(l.path);
  std::unique_ptr<Pipe> conn = l.server.Accept();
  RawWrite(fd, "ffffffffffffffff" + Message("hidden"));
  EXPECT_FALSE(conn->Read());
  // A negative descriptor shows that Read itself closed the channel.
  EXPECT_LT(conn->descriptor(), 0);
  close(fd);
}

TEST(Pipe, ConnectGivesUpOnNothingOrOnAFileThatIsNoSocket) {
  TempDir dir;
  Pipe missing((dir / "none").c_str(), 0);
  std::uint64_t t0 = GetTicks();
  // With no program to start, Connect has nothing to fall back on and gives up when its time has
  // passed.
  EXPECT_EQ(missing.Connect(0.3, nullptr), -1);
  EXPECT_LT(GetTicks() - t0, 300u);
  WriteFile(dir / "plain", "x");
  Pipe plain((dir / "plain").c_str(), 0);
  EXPECT_EQ(plain.Connect(0.2, nullptr), -1);
  Pipe unnamed(nullptr, 0);
  EXPECT_EQ(unnamed.Connect(1, nullptr), -1);
}

TEST(Pipe, ConnectLaunchesTheProgramWhenNothingAnswers) {
  db_test::StubInstall stub;
  // Another user's process naming the program's path is not the program.
  db_test::Decoy decoy(stub.dir() + "db_plugin-x64");
  ASSERT_TRUE(decoy.Alive());
  PluginProgram program(stub.dir() + "db_plugin-x64");
  EXPECT_FALSE(program.Running());
  Pipe p((stub.dir() + PIPE_NURAK_DB).c_str(), 0);
  // Nothing listens at first, so the 0.5 s run out; Connect then starts the program and uses its
  // second, longer round of tries.
  ASSERT_EQ(p.Connect(0.5, &program), 0);
  EXPECT_EQ(PipeWriteRead(&p, "GetVersion", 0, nullptr, false).value_or(""), "3.1.4.1");
  EXPECT_TRUE(program.Running());
  EXPECT_GT(program.pid(), 0);
  // Its own process is signalled and ends; the decoy is left alone.
  EXPECT_TRUE(program.Signal(SIGTERM));
  EXPECT_TRUE(program.WaitEnded(5));
  EXPECT_FALSE(program.Running());
  EXPECT_FALSE(program.Signal(SIGTERM));
  EXPECT_TRUE(decoy.Alive());
}

// Serves one command per connection: answers[i] is a list of messages for
// connection i; "!cut" sends a message cut short, then the connection is
// closed.
void Serve(Pipe* server, std::vector<std::vector<std::string>> answers, std::vector<std::string>* commands) {
  // The size of answers fixes how many connections are taken. Accept blocks, so a test must make
  // exactly that many or its join would hang. Each connection closes at the end of its turn, when
  // conn is destroyed.
  for (auto& list : answers) {
    std::unique_ptr<Pipe> conn = server->Accept();
    if (!conn) return;
    std::optional<std::string> cmd = conn->Read();
    commands->push_back(cmd.value_or("(none)"));
    for (const std::string& a : list) {
      // Sent raw so that no prefix is added: 16 digits announcing 16 bytes, then 3 bytes, 19 in
      // all. The close that follows makes the reader's Read throw.
      if (a == "!cut") conn->WriteAll("0000000000000010abc", 19);
      else if (a == "!hold") SleepSeconds(2.5);
      else conn->Write(a.c_str());
    }
  }
}

TEST(PipeWriteRead, RunningKeepsTheApplianceWaitingOncePerRunning) {
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "framed");
    Listening l;
    std::vector<std::string> commands;
    std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{"RUNNING", "RUNNING", "RUNNING", "done"}},
                       &commands);
    SockPair pair(30);
    // The appliance's side: counts keep-alives until the end marker.
    std::atomic<int> keepalives{0};
    // The session needs its own reader, as the test's thread is busy inside PipeWriteRead. The
    // loop ends on the marker sent after the answer, so keep-alives sent before it are all
    // counted.
    std::thread appliance([&] {
      try {
        for (;;) {
          if (fast) {
            char* data;
            int length;
            std::int64_t value;
            int code = pair.b->FastRead(&data, &length, &value, true);
            if (code == -9) ++keepalives;
            if (code == -3) return;
          } else {
            pair.b->Read();
            std::string text = pair.b->receive_buffer();
            if (text == "RUNNING") ++keepalives;
            if (text == "END") return;
          }
        }
      } catch (const SocketError& e) {
        ADD_FAILURE() << e.text();
      }
    });
    Pipe client(l.path.c_str(), 0);
    // Not an ASSERT: returning here would destroy two threads that are still joinable, which
    // terminates the process.
    EXPECT_EQ(client.Connect(5, nullptr), 0);
    try {
      EXPECT_EQ(PipeWriteRead(&client, "DumpDatabase x", 0, pair.a.get(), fast).value_or(""), "done");
      if (fast) {
        pair.a->FastWrite(-3, nullptr, 0, 0);
        pair.a->FastSend();
      } else {
        pair.a->Write("END");
      }
    } catch (const SocketError& e) {
      ADD_FAILURE() << e.text();
    }
    appliance.join();
    server.join();
    // Three RUNNING answers give three keep-alives, and the final "done" gives none. The single
    // recorded command shows that waiting does not send it again.
    EXPECT_EQ(keepalives.load(), 3);
    EXPECT_EQ(commands, std::vector<std::string>{"DumpDatabase x"});
  }
}

// An answer that does not come in time gives none, and the command is not
// sent again: the program may still be running it.
TEST(PipeWriteRead, AnAnswerThatNeverComesIsNotAskedTwice) {
  // The bound is shared by the whole process, not kept per pipe. Here Read gives up after 1 s
  // while the server still sleeps for 2.5 s.
  SetPipeIdleTimeoutForTesting(1);
  Listening l;
  std::vector<std::string> commands;
  std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{"!hold"}, {"second"}}, &commands);
  Pipe client(l.path.c_str(), 0);
  ASSERT_EQ(client.Connect(5, nullptr), 0);
  EXPECT_FALSE(PipeWriteRead(&client, "DumpDatabase x", 0, nullptr, true).has_value());
  SetPipeIdleTimeoutForTesting(0);
  // Lets the server's second turn end.
  Pipe other(l.path.c_str(), 0);
  // This connection waits in the backlog until the server's first turn is over. Had the command
  // been repeated, its reconnect would have taken the second turn and "DumpDatabase x" would be
  // recorded twice.
  ASSERT_EQ(other.Connect(5, nullptr), 0);
  try {
    other.Write("other");
  } catch (SocketError& e) {
    e.End();  // the server took the command a second time and is gone
  }
  server.join();
  EXPECT_EQ(commands, (std::vector<std::string>{"DumpDatabase x", "other"}));
}

TEST(PipeWriteRead, OnlyTheExactWordRunningMeansWait) {
  // Near misses by a longer word, by case and by a trailing blank; each must come back unchanged
  // as the answer.
  for (const char* answer : {"RUNNINGX", "running", "RUNNING "}) {
    Listening l;
    std::vector<std::string> commands;
    std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{answer}}, &commands);
    Pipe client(l.path.c_str(), 0);
    ASSERT_EQ(client.Connect(5, nullptr), 0);
    EXPECT_EQ(PipeWriteRead(&client, "x", 0, nullptr, true).value_or(""), answer);
    server.join();
  }
}

TEST(PipeWriteRead, ABrokenChannelIsReconnectedOnceThenGivesNone) {
  {
    Listening l;
    std::vector<std::string> commands;
    std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{"!cut"}, {"second"}}, &commands);
    Pipe client(l.path.c_str(), 0);
    ASSERT_EQ(client.Connect(5, nullptr), 0);
    // The cut answer makes Read throw, PipeWriteRead reconnects and repeats the command, and the
    // server's second turn answers it.
    EXPECT_EQ(PipeWriteRead(&client, "ListEngines", 0, nullptr, true).value_or("(none)"), "second");
    server.join();
    EXPECT_EQ(commands, (std::vector<std::string>{"ListEngines", "ListEngines"}));
  }
  {
    Listening l;
    std::vector<std::string> commands;
    // Both turns are cut, so the one permitted reconnect is used up and the result is none rather
    // than an exception.
    std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{"!cut"}, {"!cut"}}, &commands);
    Pipe client(l.path.c_str(), 0);
    ASSERT_EQ(client.Connect(5, nullptr), 0);
    EXPECT_FALSE(PipeWriteRead(&client, "ListEngines", 0, nullptr, true));
    server.join();
  }
}

TEST(PipeWriteRead, AnEndBeforeTheAnswerIsNoAnswer) {
  Listening l;
  std::vector<std::string> commands;
  // One turn with an empty answer list: the server reads the command and closes. Read reports an
  // end before a header as none, not as an exception, so the reconnect path is not entered.
  std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{}}, &commands);
  Pipe client(l.path.c_str(), 0);
  ASSERT_EQ(client.Connect(5, nullptr), 0);
  EXPECT_FALSE(PipeWriteRead(&client, "ListEngines", 0, nullptr, true));
  server.join();
  EXPECT_EQ(commands.size(), 1u);
}

TEST(PipeWriteRead, ASessionFailureWhileWaitingIsRethrown) {
  Listening l;
  std::vector<std::string> commands;
  std::thread server(Serve, &l.server, std::vector<std::vector<std::string>>{{"RUNNING", "late"}}, &commands);
  SockPair pair(30);
  // Closed before the command runs, so the keep-alive for "RUNNING" fails on the session. That
  // error carries the session's code, which keeps it apart from a broken pipe that would be
  // reconnected.
  pair.b->Close();
  Pipe client(l.path.c_str(), 0);
  ASSERT_EQ(client.Connect(5, nullptr), 0);
  try {
    PipeWriteRead(&client, "x", 0, pair.a.get(), false);
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_EQ(e.code(), SocketError::kSocket);
  }
  server.join();
}

TEST(PipeFifo, MadePrivateAndCarriesRawData) {
  TempDir dir;
  const std::string path = dir / "dump.fifo";
  // The constructor must replace this ordinary file by a FIFO, or the checks on type and mode
  // below would fail.
  WriteFile(path, "a file left behind");
  Pipe reader(path.c_str(), 1);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread.
  std::thread writer([&] {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "chunk", 5), 5);
    close(fd);
  });
  ASSERT_EQ(reader.Connect(5, nullptr), 0);
  char buf[16];
  std::string got;
  // ReadRaw returns 0 once the writer has closed its end, which ends the loop; a negative result
  // would end it too.
  for (long r; (r = reader.ReadRaw(buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(r));
  writer.join();
  EXPECT_EQ(got, "chunk");
  reader.Close();
  EXPECT_NE(lstat(path.c_str(), &st), 0);
}

TEST(PipeFifo, AWriterWaitsForItsReaderOnlyUntilTheTimeOut) {
  TempDir dir;
  Pipe writer((dir / "restore.fifo").c_str(), 2);
  // Nobody opens the other end, and a plain blocking open would wait forever; Connect has to come
  // back with -1.
  EXPECT_EQ(writer.Connect(0.3, nullptr), -1);
}

TEST(PipeDirectory, IsMadePrivate) {
  TempDir dir;
  const std::string d = dir / "database";
  ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
  // The umask may have reduced the mode given to mkdir, so chmod makes sure the directory really
  // starts open to everyone.
  chmod(d.c_str(), 0777);
  EXPECT_TRUE(MakePrivatePipeDirectory(d));
  struct stat st;
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  WriteFile(dir / "file", "x");
  EXPECT_FALSE(MakePrivatePipeDirectory(dir / "file"));
}

}  // namespace

}  // namespace nurak
