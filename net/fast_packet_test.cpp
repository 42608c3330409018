// Fast packets between Sock and the independent Python peer: what goes in
// which packet, the codes without payload, keep-alives, and hostile
// sub-headers (the reader never reads outside the packet; run the sanitize
// build to see it).
#include "net/fast_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/md5.h"
#include "net/aes_table_cipher.h"
#include "net/sock.h"
#include "net/sock_test_env.h"

namespace nurak {

namespace {

constexpr const char* kKey = "000102030405060708090a0b0c0d0e0f";

// The peer's payload pattern (i % 251).
std::string PeerPattern(std::size_t n) {
  // Must yield the same bytes as the peer's pattern.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

class FastPacketTest : public SockTestEnv {};

// Checks the exact bytes written, the number forms accepted and both kinds of overflow. "12 345
// -6789012345" has 18 characters, so with its NUL it covers 19 bytes and the filler shows from
// byte 19 on. The last case needs 11 + 1 + 11 + 1 + 20 = 44 characters, more than the 31
// available.
TEST(FastSubHeader, LayoutAndParse) {
  char h[32];
  ASSERT_TRUE(fast_packet::BuildSubHeader(h, 12, 345, -6789012345LL));
  const std::string filler(fast_packet::kFiller, 32);
  EXPECT_EQ(std::string(h, 32), std::string("12 345 -6789012345", 19) + filler.substr(19));
  int code = 0, length = 0;
  std::int64_t value = 0;
  EXPECT_EQ(fast_packet::ParseSubHeader(h, &code, &length, &value), 3);
  EXPECT_EQ(code, 12);
  EXPECT_EQ(length, 345);
  EXPECT_EQ(value, -6789012345LL);
  // Read as "%i" reads: hexadecimal and octal forms.
  char other[32] = "0x10 010 -0x1f";
  EXPECT_EQ(fast_packet::ParseSubHeader(other, &code, &length, &value), 3);
  EXPECT_EQ(code, 16);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(value, -31);
  // 32 digits with no NUL: parsed within the 32 bytes, the code overflows.
  std::memset(other, '9', 32);
  EXPECT_EQ(fast_packet::ParseSubHeader(other, &code, &length, &value), 0);
  // Texts that do not fit in 31 characters are not written.
  EXPECT_FALSE(fast_packet::BuildSubHeader(h, -2147483647 - 1, -2147483647 - 1, INT64_MIN));
}

TEST_F(FastPacketTest, RecordsReachThePeerAndCodesWithoutPayloadCarryNone) {
  FramePeer peer(std::string("--key ") + kKey + " fastread=6");
  auto s = peer.Connect();
  s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  const std::string data = "payload bytes";
  // Until a flush, FastWrite returns the fill: outer header 32, sub-header 32 and 13 payload bytes
  // make 77.
  EXPECT_EQ(s->FastWrite(1, data.data(), 13, 77), 32 + 32 + 13);
  // Length fields of codes without payload are written but nothing follows.
  EXPECT_EQ(s->FastWrite(2000000000, data.data(), 13, 5), 32 + 32 + 13 + 32);
  EXPECT_EQ(s->FastWrite(2147483647, data.data(), 4, 0), 32 + 32 + 13 + 64);
  EXPECT_EQ(s->FastWrite(-4, data.data(), 9, -1), 32 + 32 + 13 + 96);
  EXPECT_EQ(s->FastWrite(0, "", 0, 1234567890123LL), 32 + 32 + 13 + 128);
  EXPECT_EQ(s->FastWrite(3, "x", 1, 0), 32 + 32 + 13 + 160 + 1);
  // Six sub-headers (192), 14 payload bytes and the outer header make 238 bytes, sent in one go.
  EXPECT_EQ(s->FastSend(), 32 + 32 + 13 + 160 + 1);
  EXPECT_EQ(s->FastSend(), 0);  // nothing open
  s.reset();
  auto report = peer.Finish();
  auto subs = FramePeer::Lines(report, "SUB");
  ASSERT_EQ(subs.size(), 6u) << ::testing::PrintToString(report);
  const std::vector<std::vector<std::string>> expect = {
      {"SUB", "1", "13", "77", Hex(data)},     {"SUB", "2000000000", "13", "5", "none"},
      {"SUB", "2147483647", "4", "0", "none"}, {"SUB", "-4", "9", "-1", "none"},
      {"SUB", "0", "0", "1234567890123", "-"}, {"SUB", "3", "1", "0", Hex("x")}};
  EXPECT_EQ(subs, expect);
  // One packet for six records: nothing was flushed before the explicit FastSend.
  EXPECT_EQ(FramePeer::Lines(report, "PACKETIN").size(), 1u);
}

TEST_F(FastPacketTest, FourMebibytePayloadGoesAloneAndOneMoreIsRefused) {
  FramePeer peer("fastread=3");
  auto s = peer.Connect(30);
  const std::string big = PeerPattern(4194304);
  EXPECT_EQ(s->FastWrite(7, "small", 5, 0), 32 + 32 + 5);
  // One byte over the limit. The refusal comes before any flush, so the 69 bytes already queued
  // stay queued.
  EXPECT_EQ(s->FastWrite(8, big.data(), 4194305, 0), -1);
  EXPECT_EQ(s->fast().write_fill, 32 + 32 + 5);  // the open packet is left as it was
  // The small packet is flushed first, then the big one fills a packet alone.
  EXPECT_EQ(s->FastWrite(8, big.data(), 4194304, 0), 0);
  EXPECT_EQ(s->FastWrite(9, "end", 3, 0), 32 + 32 + 3);
  s->FastSend();
  s.reset();
  auto report = peer.Finish();
  auto packets = FramePeer::Lines(report, "PACKETIN");
  ASSERT_EQ(packets.size(), 3u) << ::testing::PrintToString(report);
  // The announced sizes leave out the outer header: 32 + 5 = 37 here, then 32 + 4194304 and 32 +
  // 3. Three packets show that the big record shared none.
  EXPECT_EQ(packets[0][1], "37");
  EXPECT_EQ(packets[1][1], "4194336");
  EXPECT_EQ(packets[2][1], "35");
  auto subs = FramePeer::Lines(report, "SUB");
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[1][4], "md5:" + MD5::HashBuffer(big.data(), big.size()));
  EXPECT_NE(ErrorLog().find("Packet is TOO BIG to transit this way: 4194305"), std::string::npos);
}

// The test never calls FastSend, so both records can reach the peer only because the keep-alive
// flushes the open packet. The return value 0 is the fill after that flush.
TEST_F(FastPacketTest, KeepAliveIsFlushedAtOnce) {
  FramePeer peer("fastreadka=2");
  auto s = peer.Connect();
  EXPECT_EQ(s->FastWrite(5, "ab", 2, 0), 32 + 32 + 2);
  EXPECT_EQ(s->FastWrite(-9, nullptr, 0, 0), 0);  // sent with what was queued
  s.reset();
  auto report = peer.Finish();
  auto subs = FramePeer::Lines(report, "SUB");
  ASSERT_EQ(subs.size(), 2u) << ::testing::PrintToString(report);
  EXPECT_EQ(subs[1][1], "-9");
  EXPECT_NE(MessageLog().find("Sock::FastWrite : sending please wait message"), std::string::npos);
}

// The first packet holds two keep-alives between records 1 and 2, and the second packet starts
// with one. Without the flag a single call steps over both; with it the keep-alive comes back as
// code -9.
TEST_F(FastPacketTest, ReaderSkipsKeepAlivesUnlessAsked) {
  FramePeer peer(std::string("--key ") + kKey +
                 " fast=1:10:6162 fast=-9:0:- fast=-9:0:- fast=2:20:6364 fastflush"
                 " fast=-9:0:- fast=3:30:- fastflush");
  auto s = peer.Connect();
  s->SetCipher(std::make_unique<AesTableCipher>(kKey));
  char* data = nullptr;
  int length = 0;
  std::int64_t value = 0;
  EXPECT_EQ(s->FastRead(&data, &length, &value), 1);
  EXPECT_EQ(std::string(data, length), "ab");
  EXPECT_EQ(value, 10);
  EXPECT_EQ(s->FastRead(&data, &length, &value), 2);
  EXPECT_EQ(std::string(data, length), "cd");
  EXPECT_EQ(s->FastRead(&data, &length, &value, true), -9);
  data = nullptr;
  EXPECT_EQ(s->FastRead(&data, &length, &value, true), 3);
  // Code 3 is of the kind that carries a payload, but a payload of no bytes is valid too.
  EXPECT_EQ(length, 0);
  EXPECT_NE(MessageLog().find("Sock::FastRead() : other side says to keep waiting..."),
            std::string::npos);
  s.reset();
  peer.Finish();
}

// Were the length fields obeyed, the reader would skip 10 or 999 bytes and lose its place. Reading
// "zz" from the last record shows that it moved on by exactly one sub-header each time.
TEST_F(FastPacketTest, CodesWithoutPayloadIgnoreTheirLengthField) {
  // The length fields say 10, 999 and 7, and no bytes follow.
  FramePeer peer(
      "fast=2000000000:1:-:10 fast=2147483647:2:-:999 fast=-5:3:-:7 fast=4:4:7a7a fastflush");
  auto s = peer.Connect();
  char* data = nullptr;
  int length = 0;
  std::int64_t value = 0;
  EXPECT_EQ(s->FastRead(&data, &length, &value), 2000000000);
  // The pointer keeps the caller's null, since only a record with a payload sets it; the length
  // field is still reported as sent.
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 10);
  EXPECT_EQ(s->FastRead(&data, &length, &value), 2147483647);
  EXPECT_EQ(s->FastRead(&data, &length, &value), -5);
  EXPECT_EQ(value, 3);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(s->FastRead(&data, &length, &value), 4);
  EXPECT_EQ(std::string(data, length), "zz");
  s.reset();
  peer.Finish();
}

std::string HexOf(const std::string& bytes) { return Hex(bytes); }

// Builds a sub-header without BuildSubHeader, so that the reader is tested on its own and can be
// given texts the writer would not produce. "1 0 0" and its NUL take 6 bytes, and the filler from
// byte 6 on completes the 32. The text must be at most 31 characters.
std::string SubHeader(const std::string& text) {
  std::string h = text + '\0';
  const std::string filler("HEADER10HEADER20HEADER30HEADER4\0", 32);
  return h + filler.substr(h.size());
}

// One bad packet: name labels the test case and body is the packet's content behind the outer
// header.
struct Malformed {
  const char* name;
  std::string body;
};

class FastPacketMalformed : public SockTestEnv, public ::testing::WithParamInterface<Malformed> {};

// Each body is one fast packet; the reader must refuse it with "Incorrect
// Header" and touch nothing past it.
TEST_P(FastPacketMalformed, RaisesIncorrectHeader) {
  // The peer sends the bad packet and then a good one with record 6, which is used below to show
  // that reading can go on.
  FramePeer peer("write=" + HexOf(GetParam().body) + ",0 write=" + HexOf(SubHeader("6 1 0") + "k") +
                 ",0");
  auto s = peer.Connect(5);
  char* data = nullptr;
  int length = 0;
  std::int64_t value = 0;
  try {
    int code = s->FastRead(&data, &length, &value);
    // A good first record: the bad one follows in the same packet.
    EXPECT_EQ(code, 1);
    s->FastRead(&data, &length, &value);
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Incorrect Header");
  }
  // A bad sub-header does not mark the Sock as failed, so the next FastRead is still allowed.
  EXPECT_FALSE(s->exception_pending());
  // The rest of the bad packet is dropped: the next record is the next packet's.
  EXPECT_EQ(s->FastRead(&data, &length, &value), 6);
  EXPECT_EQ(std::string(data, length), "k");
  EXPECT_NE(ErrorLog().find("Sock::FastRead : Throwing exception"), std::string::npos);
  s.reset();
  peer.Finish();
}

// Every body starts with a valid record "1 0 0", so the fault lies in the second one. "hello
// world" gives no number and "5 5" only two. "2 100 0" claims 100 bytes where 5 follow. Length -40
// is refused although 40 bytes are there. The cut header has three readable numbers but only 10
// bytes, so it is not parsed. Thirty-two sevens overflow the first number.
INSTANTIATE_TEST_SUITE_P(
    Cases, FastPacketMalformed,
    ::testing::Values(
        Malformed{"NotNumbers", SubHeader("1 0 0") + SubHeader("hello world")},
        Malformed{"TwoNumbers", SubHeader("1 0 0") + SubHeader("5 5")},
        Malformed{"PayloadPastTheEnd", SubHeader("1 0 0") + SubHeader("2 100 0") + "short"},
        Malformed{"NegativeLength", SubHeader("1 0 0") + SubHeader("2 -40 0") + std::string(40, 'n')},
        Malformed{"CutSubHeader", SubHeader("1 0 0") + std::string("3 0 0\0HEAD", 10)},
        Malformed{"NoNulInHeader", SubHeader("1 0 0") + std::string(32, '7')}),
    [](const ::testing::TestParamInfo<Malformed>& i) { return std::string(i.param.name); });

// A packet without a body leaves no bytes for a sub-header, which counts as malformed and not as a
// record or an end.
TEST_F(FastPacketTest, EmptyFastPacketIsIncorrect) {
  FramePeer peer("write=-,0");
  auto s = peer.Connect(5);
  char* data = nullptr;
  int length = 0;
  std::int64_t value = 0;
  EXPECT_THROW(s->FastRead(&data, &length, &value), SocketError);
  s.reset();
  peer.Finish();
}

// The peer's script expects a fast packet first and a plain frame second, so Write has to flush
// the queued record before its own data or the order on the wire would be wrong.
TEST_F(FastPacketTest, PlainWriteAfterRecordsSendsTheRecordsFirst) {
  FramePeer peer("fastread=1 read");
  auto s = peer.Connect();
  s->FastWrite(1, "rec", 3, 0);
  s->Write("plain", 0, 0, false);
  EXPECT_EQ(s->fast().write_fill, 0);
  s.reset();
  auto report = peer.Finish();
  auto subs = FramePeer::Lines(report, "SUB");
  ASSERT_EQ(subs.size(), 1u) << ::testing::PrintToString(report);
  EXPECT_EQ(subs[0][4], Hex("rec"));
  auto frames = FramePeer::Lines(report, "FRAME");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][5], Hex("plain"));
}

// With footers off, FastSend returns without waiting for an answer from the peer. Both ends must
// agree on this setting, hence --no-footer for the peer and set_footer(0) here.
TEST_F(FastPacketTest, WithoutFootersNeitherSideWaits) {
  FramePeer peer("--no-footer fastread=2 fast=5:0:6f6b fastflush");
  auto s = peer.Connect();
  s->set_footer(0);
  s->FastWrite(1, "a", 1, 0);
  s->FastSend();
  s->FastWrite(2, "b", 1, 0);
  s->FastSend();
  char* data = nullptr;
  int length = 0;
  std::int64_t value = 0;
  EXPECT_EQ(s->FastRead(&data, &length, &value), 5);
  EXPECT_EQ(std::string(data, length), "ok");
  s.reset();
  auto subs = FramePeer::Lines(peer.Finish(), "SUB");
  EXPECT_EQ(subs.size(), 2u);
}

// The Sock is not connected, which shows that these refusals happen before anything is queued or
// sent.
TEST_F(FastPacketTest, RecordsThatFitInNoPacketAreRefused) {
  Sock s;
  EXPECT_EQ(s.FastWrite(1, nullptr, 5, 0), -1);   // payload without data
  EXPECT_EQ(s.FastWrite(1, "x", -1, 0), -1);      // negative payload
  // This code carries no payload, so the negative length passes the payload checks; the record
  // fails because its three numbers are too long for the sub-header.
  EXPECT_EQ(s.FastWrite(-2147483647 - 1, nullptr, -2147483647 - 1, INT64_MIN), -1);
  EXPECT_EQ(s.fast().write_fill, 0);
  EXPECT_EQ(s.FastSend(), 0);
}

// The failed Read leaves an exception pending on the Sock. FastWrite still accepts the record, as
// it only queues it; the failure shows at the flush.
TEST_F(FastPacketTest, FlushAfterAFailureIsRefused) {
  FramePeer peer("announce=10,2");
  auto s = peer.Connect(5);
  EXPECT_THROW(s->Read(), SocketError);
  s->FastWrite(1, "x", 1, 0);
  try {
    s->FastSend();
    ADD_FAILURE() << "no exception";
  } catch (const SocketError& e) {
    EXPECT_STREQ(e.text(), "Dead Socket");
  }
  // FastSend empties the packet before it throws, so the record is dropped and a later flush
  // cannot send it again.
  EXPECT_EQ(s->fast().write_fill, 0);
  s.reset();
  peer.Finish();
}

}  // namespace

}  // namespace nurak
