// Framing between Sock and the independent Python peer over loopback, the
// transport failures, Accept and the exception discipline.
#include "net/sock.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/md5.h"
#include "net/aes_table_cipher.h"
#include "net/sock_test_env.h"

namespace nurak {

namespace {

constexpr const char* kKey = "2b7e151628aed2a6abf7158809cf4f3c";

std::string Body(const Sock& s, int n) { return std::string(s.receive_buffer(), n); }

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) % 256);
  return s;
}

// A header or footer text, zero-filled to its 32 bytes.
std::string Padded(std::string text) {
  text.resize(32, '\0');
  return text;
}

std::string Enciphered(const std::string& clear) {
  AesTableCipher c(kKey);
  std::string out = clear;
  c.Encrypt(out.data(), out.size());
  return out;
}

class FramingTest : public SockTestEnv {};

struct EchoCase {
  bool cipher;
  bool footer;
  bool encipher;
};

class FramingEcho : public SockTestEnv, public ::testing::WithParamInterface<EchoCase> {};

// The peer echoes each frame: it reports what it saw on the wire and sends
// the body back, so both directions are checked against it.
TEST_P(FramingEcho, BodiesRoundTripThroughThePeer) {
  const EchoCase c = GetParam();
  const std::vector<std::string> bodies = {std::string(),       "a",
                                           std::string(15, 'x'), std::string(16, 'y'),
                                           Pattern(33),          std::string("nul\0inside", 10),
                                           Pattern(100000)};
  std::string args = c.cipher ? std::string("--key ") + kKey : "";
  if (!c.footer) args += " --no-footer";
  for (std::size_t i = 0; i < bodies.size(); ++i) args += " echo";
  FramePeer peer(args);
  auto s = peer.Connect();
  if (c.cipher) s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  s->set_footer(c.footer ? 1 : 0);
  for (const std::string& b : bodies) {
    EXPECT_EQ(s->Write(b.data(), static_cast<int>(b.size()), 0, c.encipher),
              static_cast<int>(b.size()));
    int n = s->Read();
    ASSERT_EQ(n, static_cast<int>(b.size()));
    EXPECT_EQ(Body(*s, n), b);
    EXPECT_EQ(s->receive_buffer()[n], '\0');
  }
  s.reset();
  auto report = peer.Finish();
  auto frames = FramePeer::Lines(report, "FRAME");
  ASSERT_EQ(frames.size(), bodies.size()) << ::testing::PrintToString(report);
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const std::string& b = bodies[i];
    const std::string len = std::to_string(b.size());
    EXPECT_EQ(frames[i][1], len);
    EXPECT_EQ(frames[i][2], len);
    EXPECT_EQ(frames[i][3], "0");
    EXPECT_EQ(frames[i][4], c.encipher ? "1" : "0");
    if (b.size() <= 4096) {
      EXPECT_EQ(frames[i][5], Hex(b));
      EXPECT_EQ(frames[i][6], Hex(c.cipher && c.encipher ? Enciphered(b) : b));
    }
  }
  auto footers = FramePeer::Lines(report, "FOOTER");
  ASSERT_EQ(footers.size(), bodies.size());
  if (c.footer) {
    // What our reader answered, as the peer deciphered it.
    const char* flag = c.encipher ? "1 " : "0 ";
    EXPECT_EQ(footers[1][1], Hex(Padded(std::string("1 1 0 ") + flag)));
    EXPECT_EQ(footers[0][1], Hex(Padded(std::string("0 0 0 ") + flag)));
  } else {
    EXPECT_EQ(footers[0][1], "-");
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FramingEcho,
                         ::testing::Values(EchoCase{false, true, false}, EchoCase{false, false, false},
                                           EchoCase{true, true, true}, EchoCase{true, true, false},
                                           EchoCase{true, false, true}),
                         [](const ::testing::TestParamInfo<EchoCase>& i) {
                           return std::string(i.param.cipher ? "Cipher" : "Clear") +
                                  (i.param.footer ? "Footer" : "NoFooter") +
                                  (i.param.encipher ? "Enciphered" : "Plain");
                         });

TEST_F(FramingTest, EncipheredTailStaysClearAndFormatWriteCoversAll) {
  FramePeer peer(std::string("--key ") + kKey + " read read read");
  auto s = peer.Connect();
  s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  const std::string text = Pattern(33);
  s->Write(text.data(), 33, 0, true);
  const std::string word(33, 'w');
  EXPECT_EQ(s->FormatWrite("%s", word.c_str()), 48);
  EXPECT_EQ(s->FormatWrite("%s", std::string(32, 'z').c_str()), 32);
  s.reset();
  auto frames = FramePeer::Lines(peer.Finish(), "FRAME");
  ASSERT_EQ(frames.size(), 3u);
  // Write: the 33rd byte travels as it is, the first 32 do not.
  std::string wire = Enciphered(text);
  EXPECT_EQ(frames[0][6], Hex(wire));
  EXPECT_EQ(wire.back(), text.back());
  EXPECT_NE(wire.substr(0, 16), text.substr(0, 16));
  EXPECT_NE(wire.substr(16, 16), text.substr(16, 16));
  // FormatWrite: NUL padding to 48, all three blocks enciphered.
  std::string padded = word + std::string(15, '\0');
  EXPECT_EQ(frames[1][2], "48");
  EXPECT_EQ(frames[1][4], "1");
  EXPECT_EQ(frames[1][5], Hex(padded));
  EXPECT_EQ(frames[1][6], Hex(Enciphered(padded)));
  EXPECT_EQ(frames[2][2], "32");
}

TEST_F(FramingTest, HeaderIsEncipheredWholeWithACipher) {
  FramePeer peer(std::string("--key ") + kKey + " read");
  auto s = peer.Connect();
  s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  s->Write("plain body", 0, 0, false);
  s.reset();
  auto frames = FramePeer::Lines(peer.Finish(), "FRAME");
  ASSERT_EQ(frames.size(), 1u);
  // The peer deciphered the header with the key: so it was enciphered.
  EXPECT_EQ(frames[0][7], Hex(Padded("10 10 0 0 ")));
  EXPECT_EQ(frames[0][6], Hex("plain body"));
}

TEST_F(FramingTest, ZeroLengthBodyStillGetsItsFooter) {
  FramePeer peer("read write=-");
  auto s = peer.Connect();
  EXPECT_EQ(s->Write("", 0, 0, false), 0);  // returns once the footer came
  EXPECT_EQ(s->Read(), 0);
  EXPECT_STREQ(s->receive_buffer(), "");
  s.reset();
  auto report = peer.Finish();
  auto footers = FramePeer::Lines(report, "FOOTER");
  ASSERT_EQ(footers.size(), 1u);
  EXPECT_EQ(footers[0][1], Hex(Padded("0 0 0 0 ")));
  EXPECT_EQ(FramePeer::Lines(report, "FRAME")[0][1], "0");
}

TEST_F(FramingTest, MismatchedFootersAreLoggedAndThePacketKept) {
  // The header says 0 7 in its third field: the footer we rebuild differs.
  FramePeer peer("writehdr=68656c6c6f,5,5,7,0 badfooter read");
  auto s = peer.Connect();
  EXPECT_EQ(s->Read(), 5);
  EXPECT_STREQ(s->receive_buffer(), "hello");
  EXPECT_NE(ErrorLog().find("Sock::Read(): Paquet mal recu ([5 5 0 0 ] != [5 5 7 0 ])"),
            std::string::npos)
      << ErrorLog();
  // The peer answers our write with a wrong footer: the writer goes on.
  EXPECT_EQ(s->Write("abc", 0, 0, false), 3);
  EXPECT_EQ(s->Write("next", 0, 0, false), 4);
  s.reset();
  auto frames = FramePeer::Lines(peer.Finish(), "FRAME");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1][5], Hex("next"));
}

TEST_F(FramingTest, PeerClosingMidBodyRaisesConnectionClosedThenDeadSocket) {
  FramePeer peer("announce=100,40");
  auto s = peer.Connect();
  try {
    s->Read();
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Connection Closed");
    EXPECT_EQ(e.code(), 1);
  }
  EXPECT_TRUE(s->exception_pending());
  for (int i = 0; i < 2; ++i) {
    try {
      s->Write("more", 0, 0, false);
      ADD_FAILURE() << "no exception";
    } catch (const SocketError& e) {
      EXPECT_STREQ(e.text(), "Dead Socket");
    }
  }
  EXPECT_THROW(s->FormatWrite("x"), SocketError);
  EXPECT_THROW(s->WriteVector({"a\n"}, false), SocketError);
  EXPECT_NE(ErrorLog().find("Sock::Write: Sock has an exception pending already"),
            std::string::npos);
  s->CloseConnection();  // sends nothing, throws nothing
  peer.Finish();
}

TEST_F(FramingTest, SilentPeerRaisesTimedOutThenDeadSocket) {
  FramePeer peer("silent=4");
  auto s = peer.Connect(1);
  auto start = std::chrono::steady_clock::now();
  try {
    s->Read();
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Connection timed out");
  }
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(waited, 3.5);
  try {
    s->Write("x", 0, 0, false);
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Dead Socket");
  }
  s.reset();
  peer.Finish();
}

TEST_F(FramingTest, PeerThatStopsReadingRaisesResetThenDeadSocket) {
  FramePeer peer("silent=4");
  auto s = peer.Connect(1);
  const std::string big(32 << 20, 'b');  // far more than the socket buffers hold
  try {
    s->Write(big.data(), static_cast<int>(big.size()), 0, false);
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Connection Reset by Peer");
  }
  EXPECT_TRUE(s->exception_pending());
  EXPECT_THROW(s->Write("x", 0, 0, false), SocketError);
  EXPECT_NE(ErrorLog().find("IsWritable: Socket Exception Thrown"), std::string::npos);
  s.reset();
  peer.Finish();
}

TEST_F(FramingTest, WriteToAPeerThatLeftFails) {
  FramePeer peer("close");
  auto s = peer.Connect(5);
  peer.Finish();  // the peer has closed its end
  const std::string big(8 << 20, 'c');
  EXPECT_THROW(s->Write(big.data(), static_cast<int>(big.size()), 0, false), SocketError);
  EXPECT_TRUE(s->exception_pending());
  try {
    s->Write("x", 0, 0, false);
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Dead Socket");
  }
}

TEST_F(FramingTest, LargeFramesGrowTheBufferAsTheyArrive) {
  // 20 MiB + 3 crosses the size above which the buffer grows with the data.
  const std::string big = Pattern((20u << 20) + 3);
  FramePeer peer("echo announce=100000000,1000000");
  auto s = peer.Connect();
  s->Write(big.data(), static_cast<int>(big.size()), 0, false);
  ASSERT_EQ(s->Read(), static_cast<int>(big.size()));
  EXPECT_EQ(std::memcmp(s->receive_buffer(), big.data(), big.size()), 0);
  EXPECT_EQ(s->receive_capacity(), static_cast<int>(big.size()));
  // 100 MB announced, 1 MB sent, then the peer leaves: the buffer never
  // reached the announced size.
  EXPECT_THROW(s->Read(), SocketError);
  EXPECT_LT(s->receive_capacity(), 50000000);
  s.reset();
  auto frames = FramePeer::Lines(peer.Finish(), "FRAME");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][5], "md5:" + MD5::HashBuffer(big.data(), big.size()));
}

// An outgoing message that this process cannot find memory for (a large
// list on i386) fails the connection, not the process.
int SendWithoutMemory(int which) {
  auto client = std::make_unique<Sock>();
  client->SetCipher(std::make_unique<AesTableCipher>(kKey));
  const std::string big(64u << 20, 'l');
  const std::vector<std::string> lines{big};
  // Leave far less address space than one more copy of the message needs.
  long pages = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) return 10;
  std::fclose(statm);
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (16u << 20);
  rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 11;
  try {
    if (which == 0) client->WriteVector(lines, true);
    if (which == 1) client->Write(big.data(), static_cast<int>(big.size()), 0, true);
    if (which == 2) client->FormatWrite("%s", big.c_str());
  } catch (const SocketError&) {
    return client->exception_pending() ? 0 : 3;
  } catch (const std::bad_alloc&) {
    return 4;  // would end the whole agent from a session thread
  }
  return 2;
}

TEST_F(FramingTest, MessageTooLargeToHoldFailsTheConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer maps its shadow memory up front and cannot run under an address-space limit";
#endif
  for (int which : {0, 1, 2}) {
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(SendWithoutMemory(which));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "case " << which << " ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "case " << which;
  }
}

struct BadHeader {
  const char* name;
  const char* step;
  bool marks;  // the connection is lost
};

class FramingBadHeader : public SockTestEnv, public ::testing::WithParamInterface<BadHeader> {};

TEST_P(FramingBadHeader, IsRefusedBeforeTheBodyIsRead) {
  Sock::SetMaxFrameLength(1000);
  FramePeer peer(GetParam().step);
  auto s = peer.Connect(2);
  try {
    s->Read();
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "incorrect header");
  }
  EXPECT_EQ(s->exception_pending(), GetParam().marks);
  EXPECT_LT(s->receive_capacity(), 1000);
  Sock::SetMaxFrameLength(Sock::kDefaultMaxFrameLength);
  s.reset();
  peer.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FramingBadHeader,
    ::testing::Values(BadHeader{"LengthsDiffer", "writehdr=6162,2,3,0,0", true},
                      BadHeader{"AboveTheLimit", "announce=1000000,0", true},
                      BadHeader{"HugeLength", "announce=4294967295,0", true},
                      BadHeader{"ThreeNumbers", "rawhdr=3120312030", false},
                      BadHeader{"NotANumber", "rawhdr=68656c6c6f", false},
                      BadHeader{"NegativeLength", "rawhdr=2d31202d312030203020", false}),
    [](const ::testing::TestParamInfo<BadHeader>& i) { return std::string(i.param.name); });

TEST_F(FramingTest, WriteVectorSendsTheConcatenation) {
  FramePeer peer(std::string("--key ") + kKey + " read");
  auto s = peer.Connect();
  s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  std::vector<std::string> lines = {"first line\n", "", "second\n", Pattern(40)};
  std::string all = lines[0] + lines[2] + lines[3];
  EXPECT_EQ(s->WriteVector(lines, true), static_cast<int>(all.size()));
  s.reset();
  auto report = peer.Finish();
  auto frames = FramePeer::Lines(report, "FRAME");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][5], Hex(all));
  EXPECT_EQ(frames[0][4], "1");
  EXPECT_NE(MessageLog().find("SETTING BUFFER: 4 entries for 58"), std::string::npos);
}

TEST_F(FramingTest, EchoAndWriteIntAndReadExpect) {
  FramePeer peer("write=7374617475730a,1 read read write=6f6b,0");
  auto s = peer.Connect();
  EXPECT_EQ(s->Read(), 7);
  s->Echo();
  s->WriteInt(-42);
  EXPECT_TRUE(s->ReadExpect("ok"));
  s.reset();
  auto frames = FramePeer::Lines(peer.Finish(), "FRAME");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][5], Hex("status\n"));
  EXPECT_EQ(frames[0][4], "1");
  EXPECT_EQ(frames[1][5], Hex("-42"));
}

TEST_F(FramingTest, CloseConnectionSendsClose) {
  FramePeer peer(std::string("--key ") + kKey + " read");
  auto s = peer.Connect();
  s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  s->CloseConnection();
  s.reset();
  auto frames = FramePeer::Lines(peer.Finish(), "FRAME");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][5], Hex("close"));
  EXPECT_EQ(frames[0][4], "1");
}

// ---------------------------------------------------------------- C++ pairs

// A listening Sock on 127.0.0.1 and a connected pair.
struct Pair {
  std::unique_ptr<Sock> listener = std::make_unique<Sock>();
  std::unique_ptr<Sock> client = std::make_unique<Sock>();
  std::unique_ptr<Sock> server;
  Pair() {
    EXPECT_TRUE(listener->Bind("127.0.0.1", 0));
    EXPECT_TRUE(listener->Listen());
    EXPECT_TRUE(client->Connect("127.0.0.1", listener->LocalPort(), true, 5, 0));
    server = listener->Accept(false);
    EXPECT_NE(server, nullptr);
    client->SetTimeout(10);
    if (server) server->SetTimeout(10);
  }
};

TEST_F(FramingTest, AcceptReturnsSoonAfterTheKillCode) {
  Sock listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  ASSERT_TRUE(listener.Listen());
  std::atomic<bool> returned{false};
  std::chrono::steady_clock::time_point back;
  std::thread t([&] {
    auto s = listener.Accept(true);
    back = std::chrono::steady_clock::now();
    returned = s == nullptr;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  auto killed = std::chrono::steady_clock::now();
  set_kill(1);
  t.join();
  set_kill(0);
  double ms = std::chrono::duration<double, std::milli>(back - killed).count();
  std::printf("Accept returned %.1f ms after the kill code\n", ms);
  EXPECT_TRUE(returned);
  EXPECT_LT(ms, 1000.0);  // it watches the code (about 100 ms), not a time-out
  EXPECT_NE(MessageLog().find("Accept() get_kill, returning NULL"), std::string::npos);
}

TEST_F(FramingTest, AcceptTakesThePeerAddress) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  EXPECT_STREQ(p.server->peer_address_text(), "127.0.0.1");
  EXPECT_EQ(p.server->peer_port(), p.client->LocalPort());
  EXPECT_STREQ(p.client->peer_address_text(), "127.0.0.1");
  EXPECT_TRUE(p.client->connected());
  EXPECT_TRUE(p.client->IsConnected(0, 0));
  // Once the other end has gone, the socket reports end of file: not an
  // idle live connection any more.
  p.server.reset();
  EXPECT_FALSE(p.client->IsConnected(1, 0));
  Sock unbounded;
  EXPECT_TRUE(unbounded.Connect("127.0.0.1", p.listener->LocalPort()));
  EXPECT_TRUE(unbounded.connected());
}

// Descriptors of this process that a child started by exec would inherit.
std::vector<int> InheritableDescriptors() {
  std::vector<int> found;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return found;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd <= 2 || fd == own) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) found.push_back(fd);
  }
  closedir(d);
  return found;
}

// Listening, connecting and accepted sockets never leak into a child.
TEST_F(FramingTest, EverySocketIsCloseOnExec) {
  const std::vector<int> before = InheritableDescriptors();
  Pair p;
  ASSERT_NE(p.server, nullptr);
  Sock unbounded;
  ASSERT_TRUE(unbounded.Connect("127.0.0.1", p.listener->LocalPort()));
  auto second = p.listener->Accept(false);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(InheritableDescriptors(), before);
}

TEST_F(FramingTest, ConnectFailuresAreResults) {
  Sock listener;
  ASSERT_TRUE(listener.Bind("127.0.0.1", 0));
  int port = listener.LocalPort();
  listener.Close();  // nothing listens there any more
  Sock a;
  EXPECT_FALSE(a.Connect("127.0.0.1", port, true, 2, 0));
  EXPECT_FALSE(a.connected());
  EXPECT_NE(ErrorLog().find("Connect(127.0.0.1): Connection refused"), std::string::npos);
  Sock c;
  EXPECT_FALSE(c.Connect("127.0.0.1", port));  // unbounded: connect() decides
  const std::string logged = ErrorLog();
  Sock b;
  b.set_quiet(true);
  EXPECT_FALSE(b.Connect("127.0.0.1", port, true, 2, 0));
  EXPECT_FALSE(b.Connect("", port, true, 2, 0));
  EXPECT_EQ(ErrorLog(), logged);  // quiet: nothing logged
}

TEST_F(FramingTest, RawSendReceiveAndDrain) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  EXPECT_EQ(p.client->SendRaw("hello"), 5);
  EXPECT_EQ(p.server->Receive(0), 5);
  EXPECT_STREQ(p.server->receive_buffer(), "hello");
  std::string big = Pattern(300000);
  std::thread t([&] {
    p.client->CopyToSendBuffer(big.data(), static_cast<int>(big.size()));
    p.client->Send(static_cast<int>(big.size()));
  });
  EXPECT_EQ(p.server->Receive(static_cast<int>(big.size())), static_cast<int>(big.size()));
  t.join();
  EXPECT_EQ(std::memcmp(p.server->receive_buffer(), big.data(), big.size()), 0);
  p.client->SendRaw("leftover");
  EXPECT_TRUE(p.server->IsReadable(5));
  p.server->Drain();
  EXPECT_FALSE(p.server->IsReadable(0, 0, true));
}

TEST_F(FramingTest, BuffersOnlyGrowAndNegativeFrees) {
  Sock s;
  s.ReserveReceiveBuffer(100);
  EXPECT_EQ(s.receive_capacity(), 100);
  char* first = s.receive_buffer();
  s.ReserveReceiveBuffer(50);
  EXPECT_EQ(s.receive_buffer(), first);
  EXPECT_EQ(s.receive_capacity(), 100);
  s.ReserveReceiveBuffer(-1);
  EXPECT_EQ(s.receive_buffer(), nullptr);
  EXPECT_EQ(s.receive_capacity(), 0);
  s.ReserveSendBuffer(10);
  EXPECT_EQ(s.send_capacity(), 10);
  s.ReserveSendBuffer(-5);
  EXPECT_EQ(s.send_buffer(), nullptr);
}

TEST_F(FramingTest, CountsLiveObjectsAndLogsTheEnd) {
  int before = sock_count;
  {
    Pair p;
    EXPECT_EQ(sock_count, before + 3);
    p.client->SetPeerName("box");
  }
  EXPECT_EQ(sock_count, before);
  EXPECT_NE(MessageLog().find("Terminating connection with box @ 127.0.0.1 (time: "),
            std::string::npos);
}

// ---------------------------------------------------------------- broadcast

// One IPv4/UDP datagram of exactly total bytes to 127.0.0.1:port whose UDP
// length field says udp_length, built by hand (IP_HDRINCL).
bool SendCraftedDatagram(int total, int port, int udp_length, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  if (fd < 0) return false;
  unsigned char d[128] = {};
  d[0] = 0x45;
  d[8] = 64;
  d[9] = IPPROTO_UDP;
  d[12] = 127, d[15] = 1;  // source 127.0.0.1
  d[16] = 127, d[19] = 1;  // destination 127.0.0.1
  d[20] = 0x30, d[21] = 0x39;  // source port 12345
  d[22] = static_cast<unsigned char>(port >> 8), d[23] = static_cast<unsigned char>(port);
  d[24] = static_cast<unsigned char>(udp_length >> 8), d[25] = static_cast<unsigned char>(udp_length);
  std::memcpy(d + 28, payload.data(), payload.size());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = sendto(fd, d, static_cast<std::size_t>(total), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to) == total;
  close(fd);
  return ok;
}

// Runs in a network namespace of its own: broadcasts never leave it.
int BroadcastScenario() {
  if (unshare(CLONE_NEWNET) != 0) return 10;
  if (std::system("ip link set lo up && ip route add default dev lo") != 0) return 11;
  Sock raw(AF_INET, SOCK_RAW, IPPROTO_UDP);
  raw.SetTimeout(5);
  Sock udp(AF_INET, SOCK_DGRAM, 0);
  if (raw.dead() || udp.dead() || !udp.SetBroadcast(true)) return 12;
  if (udp.SendBroadcast("elsewhere", 0, 1234) != 9) return 13;  // another port: skipped
  if (udp.SendBroadcast("client", 0, 9999) != 6) return 14;
  if (raw.ReceiveBroadcast(9999) != 6 || std::strcmp(raw.receive_buffer(), "client") != 0) return 15;
  // A minimum-size frame: 46 bytes, of which the UDP length says 12.
  if (!SendCraftedDatagram(46, 9999, 12, "ping")) return 16;
  if (raw.ReceiveBroadcast(9999) != 4 || std::strcmp(raw.receive_buffer(), "ping") != 0) return 17;
  if (std::strcmp(raw.peer_address_text(), "127.0.0.1") != 0) return 18;
  // A UDP length that claims more than the 46 bytes hold: only what came is taken.
  if (!SendCraftedDatagram(46, 9999, 53, std::string(18, 'h'))) return 19;
  if (raw.ReceiveBroadcast(9999) != 18) return 20;
  // A short UDP length on a datagram that is not a minimum frame: skipped.
  if (!SendCraftedDatagram(60, 9999, 9, "x")) return 21;
  if (!SendCraftedDatagram(34, 9999, 14, "last!!")) return 22;
  if (raw.ReceiveBroadcast(9999) != 6 || std::strcmp(raw.receive_buffer(), "last!!") != 0) return 23;
  // A given length: only those bytes go out (and are logged), even when the
  // data runs on (or is not NUL-terminated at all).
  const char unterminated[8] = {'p', 'i', 'n', 'g', 'p', 'o', 'n', 'g'};
  if (udp.SendBroadcast(unterminated, 4, 9999) != 4) return 24;
  if (raw.ReceiveBroadcast(9999) != 4 || std::strcmp(raw.receive_buffer(), "ping") != 0) return 25;
  return 0;
}

TEST_F(FramingTest, BroadcastsAreReceivedFromRawDatagrams) {
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
  std::fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(BroadcastScenario());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
    GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed";
  EXPECT_NE(MessageLog().find("ping was broadcast on the network @ port 9999 (4 bytes)"),
            std::string::npos);
  EXPECT_EQ(MessageLog().find("pingpong"), std::string::npos);
}

// ---------------------------------------------------------------- SocketError

bool ExceptionMutexFreeForOtherThreads() {
  bool free = false;
  std::thread t([&] {
    if (pthread_mutex_trylock(&g_mutexes->mutex_exception) == 0) {
      free = true;
      pthread_mutex_unlock(&g_mutexes->mutex_exception);
    }
  });
  t.join();
  return free;
}

TEST_F(FramingTest, SocketErrorHoldsTheExceptionMutexUntilTheHandlerEnds) {
  EXPECT_TRUE(ExceptionMutexFreeForOtherThreads());
  try {
    throw SocketError("first failure");
  } catch (const SocketError& e) {
    EXPECT_FALSE(ExceptionMutexFreeForOtherThreads());
    EXPECT_TRUE(SocketError::InFlightInThisThread());
    // A second failure inside the handler joins the hold (no deadlock).
    try {
      throw SocketError("second", 4);
    } catch (const SocketError& inner) {
      EXPECT_EQ(inner.code(), 4);
    }
    EXPECT_FALSE(ExceptionMutexFreeForOtherThreads());
  }
  EXPECT_TRUE(ExceptionMutexFreeForOtherThreads());
  EXPECT_FALSE(SocketError::InFlightInThisThread());
}

TEST_F(FramingTest, RethrownSocketErrorKeepsTheMutexAndEndReleasesIt) {
  try {
    try {
      throw SocketError("Connection Closed");
    } catch (const SocketError& e) {
      throw SocketError(e);  // a handler that cannot finish its work
    }
  } catch (SocketError& e) {
    EXPECT_STREQ(e.text(), "Connection Closed");
    EXPECT_FALSE(ExceptionMutexFreeForOtherThreads());
    e.End();
    EXPECT_TRUE(ExceptionMutexFreeForOtherThreads());
  }
  EXPECT_TRUE(ExceptionMutexFreeForOtherThreads());
}

TEST_F(FramingTest, SocketErrorTextIsCutAt199) {
  std::string longer(300, 'e');
  SocketError e(longer.c_str(), 1);
  EXPECT_EQ(std::strlen(e.text()), 199u);
  SocketError n(nullptr);
  EXPECT_STREQ(n.text(), "");
}

TEST_F(FramingTest, DeadSockFailsAtOnce) {
  Sock s(AF_INET, SOCK_STREAM, 9999);  // no such protocol: socket() fails
  EXPECT_TRUE(s.dead());
  EXPECT_FALSE(s.Connect("127.0.0.1", 1, true, 1, 0));
  EXPECT_FALSE(s.Bind(0));
  EXPECT_EQ(s.Accept(true), nullptr);
  EXPECT_THROW(s.Write("x", 0, 0, false), SocketError);
  EXPECT_THROW(s.Read(), SocketError);
  EXPECT_NE(ErrorLog().find("Sock(): "), std::string::npos);
}

}  // namespace

}  // namespace nurak
