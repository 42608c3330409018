/*
 * Pins the wire form of a dedup packet and the rules by which such packets are gathered, sent and
 * read back. The header tests build a packet with Fill, compare its 86 header bytes with fixed
 * offsets and feed damaged copies to ParseHeader. The flush tests use a connected socket pair:
 * FastWriteDedup appends to the client's pending packet and returns a growing fill level, 0 once
 * the packet has gone out, or -1 for a refused payload. FastReadDedup then takes the records out
 * one by one on the server side, in the order they were written.
 */
#include "backup/dedup_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backup/dedup_test_support.h"
#include "net/socket_error.h"

namespace nurak {

using dedup_test::LoopbackPair;

namespace {

// Mixed case matters: the tests compare hash text exactly, so the digits have to travel with their
// case kept.
const char kHashA[] = "0123456789ABCDEF0123456789abcdef";
const char kHashB[] = "FEDCBA9876543210FEDCBA9876543210";

// Stores both hashes whatever the type, so a raw packet made here also holds kHashB and a test can
// tell which hash the header carries. ASSERT_TRUE leaves this function but not the calling test,
// and it needs the void return type.
void Fill(Packet_Fast_Read_Write& p, std::int32_t code, std::uint32_t brut, std::uint32_t zip,
          std::int64_t file_size, std::uint32_t type) {
  p.packet_nb_code = code;
  p.brut_data_size = brut;
  p.zip_data_size = zip;
  p.file_size = file_size;
  p.type_data.SetValue(type);
  ASSERT_TRUE(p.SetHashBrut(kHashA));
  ASSERT_TRUE(p.SetHashZipCrypt(kHashB));
}

// EXPECT_TRUE is used because ASSERT_TRUE does not compile in a function that returns a value. The
// explicit length keeps the zero bytes that numeric fields contain.
std::string Header(const Packet_Fast_Read_Write& p) {
  char h[86];
  EXPECT_TRUE(p.WriteHeader(h));
  return std::string(h, 86);
}

}  // namespace

TEST(DedupHeader, ByteForByteLittleEndian) {
  Packet_Fast_Read_Write p;
  Fill(p, 0x01020304, 0x0A0B0C0D, 0x11121314, 0x2122232425262728LL, 3);
  std::string h = Header(p);
  // Offsets: tag 'D' at 0, code at 1, raw size at 5, compressed size at 9, file size at 13 (8
  // bytes), type at 21. The two 32-digit hashes follow at 22 and 54, which gives 86 bytes.
  const unsigned char expect[22] = {'D',  0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B,
                                    0x0A, 0x14, 0x13, 0x12, 0x11, 0x28, 0x27, 0x26,
                                    0x25, 0x24, 0x23, 0x22, 0x21, 0x03};
  EXPECT_EQ(std::memcmp(h.data(), expect, 22), 0);
  EXPECT_EQ(h.substr(22, 32), kHashA);
  EXPECT_EQ(h.substr(54, 32), kHashB);

  // Negative codes and sizes travel as two's complement.
  Fill(p, -1, 0, 0, -2, 1);
  h = Header(p);
  EXPECT_EQ(h.substr(1, 4), std::string(4, '\xff'));
  // -2 is FF..FE in 64 bits, so its low byte FE comes first, at 13, and seven FF bytes follow.
  EXPECT_EQ(static_cast<unsigned char>(h[13]), 0xFE);
  EXPECT_EQ(h.substr(14, 7), std::string(7, '\xff'));
}

// With type 0 the second hash field repeats the first hash, even though Fill stored kHashB for it.
TEST(DedupHeader, RawBlocCarriesHashBrutTwice) {
  Packet_Fast_Read_Write p;
  Fill(p, 7, 100, 0, 132, 0);
  std::string h = Header(p);
  EXPECT_EQ(h.substr(22, 32), kHashA);
  EXPECT_EQ(h.substr(54, 32), kHashA);
  // A raw bloc needs no second hash at all.
  Packet_Fast_Read_Write q;
  q.packet_nb_code = 1;
  ASSERT_TRUE(q.SetHashBrut(kHashA));
  EXPECT_NE(q.GetHeader(), nullptr);
  // A compressed one does, and no header without the first.
  q.type_data.SetZip(true);
  EXPECT_EQ(q.GetHeader(), nullptr);
  Packet_Fast_Read_Write none;
  EXPECT_EQ(none.GetHeader(), nullptr);
}

TEST(DedupHeader, ParseRoundTripAndRefusals) {
  Packet_Fast_Read_Write p;
  Fill(p, 2000000001, 65536, 0, 1 << 20, 0);
  std::string h = Header(p);
  Packet_Fast_Read_Write q;
  ASSERT_TRUE(q.ParseHeader(h.data()));
  EXPECT_EQ(q.packet_nb_code, 2000000001);
  EXPECT_EQ(q.brut_data_size, 65536u);
  EXPECT_EQ(q.file_size, 1 << 20);
  EXPECT_STREQ(q.GetHashBrut(), kHashA);
  EXPECT_STREQ(q.GetHashZipCrypt(), kHashA);

  // Positions probe the edges: 0 is the tag, which is case-sensitive; 22 and 53 are the first and
  // last digits of the first hash, 54 and 85 those of the second. The second hash is checked even
  // though this packet is raw. A refused parse leaves no first hash behind.
  struct Case {
    int at;
    char c;
  } bad[] = {{0, 'd'}, {0, 'X'}, {22, 'g'}, {53, ' '}, {54, '\0'}, {85, 'z'}};
  for (const Case& c : bad) {
    std::string b = h;
    b[c.at] = c.c;
    Packet_Fast_Read_Write r;
    EXPECT_FALSE(r.ParseHeader(b.data())) << c.at;
    EXPECT_EQ(r.GetHashBrut(), nullptr);
  }
  EXPECT_FALSE(q.ParseHeader(nullptr));
  // Setters take exactly 32 hex digits.
  EXPECT_FALSE(q.SetHashBrut("0123456789ABCDEF0123456789abcde"));
  EXPECT_FALSE(q.SetHashBrut("0123456789ABCDEF0123456789abcdef0"));
  EXPECT_FALSE(q.SetHashZipCrypt(nullptr));
  // The refused calls leave q without the second hash it held after the parse.
  EXPECT_EQ(q.GetHashZipCrypt(), nullptr);
}

TEST(DedupHeader, PacketSizeTable) {
  // The size is the compressed size when type bit 1 is set, else the raw size; bit 2 rounds it up
  // to a multiple of 16. So 1000 becomes 1008, 16 stays 16 and 0 stays 0. Rounding 0xFFFFFFFF
  // gives 0x100000000, which is why the result needs 64 bits.
  struct Case {
    std::uint32_t brut, zip, type;
    std::uint64_t size;
  } cases[] = {
      {5000, 1000, 3, 1008}, {5000, 1000, 1, 1000}, {1000, 0, 0, 1000}, {1000, 0, 2, 1008},
      {1, 0, 2, 16},         {16, 0, 2, 16},        {0, 0, 2, 0},       {0xFFFFFFFF, 0, 2, 0x100000000ULL},
  };
  for (const Case& c : cases) {
    Packet_Fast_Read_Write p;
    p.brut_data_size = c.brut;
    p.zip_data_size = c.zip;
    p.type_data.SetValue(c.type);
    EXPECT_EQ(p.GetPacketSize(), c.size) << c.brut << "/" << c.zip << "/" << c.type;
  }
}

TEST(DedupHeader, OwnedPayloadIsFreedAndResetClearsAll) {
  Packet_Fast_Read_Write p;
  // Passing true hands the array to the packet, so it has to come from new[] and the test must not
  // delete it.
  p.SetData(new char[10], 10, true);
  EXPECT_TRUE(p.IsDataOwned());
  p.SetData(new char[20], 20, true);  // frees the first (checked by the sanitizer build)
  Fill(p, 3, 1, 1, 1, 1);
  p.Reset();
  EXPECT_EQ(p.GetData(), nullptr);
  EXPECT_FALSE(p.IsDataOwned());
  EXPECT_EQ(p.packet_nb_code, 0);
  // Fill had set type 1, so a raw packet here shows that Reset clears the type too.
  EXPECT_TRUE(p.IsBrut());
  EXPECT_EQ(p.GetHashBrut(), nullptr);
}

namespace {

// Reads framed packets on the server side and counts what each holds.
struct FrameLog {
  std::vector<int> lengths;
};

// Refills p as a header-only packet and returns its address, so the call can stand directly as an
// argument. The number i goes into both file_size and the hash, which lets a reader check the
// order. The text buffer holds 32 digits and the terminator.
Packet_Fast_Read_Write* KnownPacket(Packet_Fast_Read_Write& p, int i) {
  p.Reset();
  p.packet_nb_code = Packet_Fast_Read_Write::kKnownHash;
  p.brut_data_size = 65536;
  p.file_size = i;
  char text[33];
  std::snprintf(text, sizeof text, "%032X", i);
  p.SetHashBrut(text);
  return &p;
}

}  // namespace

class FastDedupFlush : public ::testing::Test {
 protected:
  LoopbackPair pair;
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference both
    // sockets unchecked.
    ASSERT_TRUE(pair.client && pair.server);
    pair.client->set_footer(0);
    pair.server->set_footer(0);
  }
};

TEST_F(FastDedupFlush, ThousandthHashOnlyPacketFlushes) {
  Packet_Fast_Read_Write p;
  for (int i = 0; i < 999; ++i) {
    // The return value is the fill level, 32 bytes ahead of the first header plus 86 for each one:
    // 118 after the first packet, 85946 after the 999th.
    ASSERT_EQ(FastWriteDedup(*pair.client, KnownPacket(p, i)), 32 + 86 * (i + 1));
  }
  EXPECT_EQ(DedupPacketCount(*pair.client), 999);
  EXPECT_EQ(FastWriteDedup(*pair.client, KnownPacket(p, 999)), 0);
  EXPECT_EQ(DedupPacketCount(*pair.client), 0);
  // One framed packet holding the thousand headers, read back in order.
  Packet_Fast_Read_Write r;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(FastReadDedup(*pair.server, &r), Packet_Fast_Read_Write::kKnownHash);
    ASSERT_EQ(r.file_size, i);
    ASSERT_EQ(r.GetData(), nullptr);
  }
  // The length counts the thousand headers but not the 32 bytes included in the writer's return
  // value.
  EXPECT_EQ(pair.server->fast().packet_length, 86 * 1000);
}

// The pending count is the connection's: a send of the fast packet that
// the dedup writer did not make (here the flush before a plain framed
// packet) clears it too, so the next packet again holds a thousand.
TEST_F(FastDedupFlush, AnySendOfThePacketClearsThePendingCount) {
  Packet_Fast_Read_Write p;
  for (int i = 0; i < 600; ++i) ASSERT_GT(FastWriteDedup(*pair.client, KnownPacket(p, i)), 0);
  EXPECT_EQ(DedupPacketCount(*pair.client), 600);
  pair.client->Write("plain");
  EXPECT_EQ(DedupPacketCount(*pair.client), 0);
  Packet_Fast_Read_Write r;
  // The 600 headers went out ahead of the plain packet, so they have to be drained before
  // ReadExpect can find it.
  for (int i = 0; i < 600; ++i) ASSERT_EQ(FastReadDedup(*pair.server, &r), Packet_Fast_Read_Write::kKnownHash);
  EXPECT_TRUE(pair.server->ReadExpect("plain"));
  for (int i = 0; i < 999; ++i) {
    // Starting again at 118 shows that the buffer position was reset along with the count.
    ASSERT_EQ(FastWriteDedup(*pair.client, KnownPacket(p, i)), 32 + 86 * (i + 1));
  }
  EXPECT_EQ(FastWriteDedup(*pair.client, KnownPacket(p, 999)), 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(FastReadDedup(*pair.server, &r), Packet_Fast_Read_Write::kKnownHash);
  EXPECT_EQ(pair.server->fast().packet_length, 86 * 1000);
}

TEST_F(FastDedupFlush, FullPayloadFillsTheBufferAndGoesAtOnce) {
  std::vector<char> bloc(4194304, 'q');
  Packet_Fast_Read_Write p;
  p.packet_nb_code = 5;
  p.brut_data_size = 4194304;
  p.file_size = 4194304;
  p.SetHashBrut(kHashA);
  p.SetData(bloc.data(), static_cast<unsigned>(bloc.size()), false);
  // The write runs in its own thread because a 4 MiB send can block until the other end reads, and
  // this thread is the reader.
  std::thread writer([&] { EXPECT_EQ(FastWriteDedup(*pair.client, &p), 0); });
  Packet_Fast_Read_Write r;
  EXPECT_EQ(FastReadDedup(*pair.server, &r), 5);
  writer.join();
  ASSERT_NE(r.GetData(), nullptr);
  EXPECT_EQ(std::string(r.GetData(), 4194304), std::string(bloc.begin(), bloc.end()));
  EXPECT_EQ(pair.server->fast().packet_length, 86 + 4194304);

  // One byte more can fit in no packet.
  p.brut_data_size = 4194305;
  std::vector<char> big(4194305);
  p.SetData(big.data(), static_cast<unsigned>(big.size()), false);
  LogCapture log;
  EXPECT_EQ(FastWriteDedup(*pair.client, &p), -1);
  EXPECT_NE(log.Text().find("Packet is TOO BIG"), std::string::npos);
}

TEST_F(FastDedupFlush, FullPayloadAfterARefusedPlainRecord) {
  // FastWrite opens a smaller packet and leaves it empty when it refuses a
  // record; a 4 MiB dedup payload must still fit (checked by ASan).
  std::vector<char> big(4194305);
  EXPECT_EQ(pair.client->FastWrite(1, big.data(), 4194305, 0), -1);
  Packet_Fast_Read_Write p;
  p.packet_nb_code = 0;
  p.brut_data_size = 4194304;
  p.SetHashBrut(kHashA);
  p.SetData(big.data(), 4194304, false);
  std::thread writer([&] { EXPECT_EQ(FastWriteDedup(*pair.client, &p), 0); });
  Packet_Fast_Read_Write r;
  EXPECT_EQ(FastReadDedup(*pair.server, &r), 0);
  writer.join();
  EXPECT_EQ(r.brut_data_size, 4194304u);
}

TEST_F(FastDedupFlush, KeepAliveAndTimeRuleFlush) {
  Packet_Fast_Read_Write p;
  ASSERT_GT(FastWriteDedup(*pair.client, KnownPacket(p, 1)), 0);
  // Older than 10 s: the next packet forces a send.
  pair.client->fast().last_send -= 11;
  {
    LogCapture log;
    // Packet 1 was still pending, so this send carries packets 1 and 2. Moving last_send back by
    // 11 s replaces a real wait.
    EXPECT_EQ(FastWriteDedup(*pair.client, KnownPacket(p, 2)), 0);
    EXPECT_NE(log.Text().find("forcing a send to prevent a timeout"), std::string::npos);
  }
  ASSERT_GT(FastWriteDedup(*pair.client, KnownPacket(p, 3)), 0);
  // KnownPacket supplies the hash, without which a packet has no header; the code is then changed
  // to the keep-alive one.
  KnownPacket(p, 4);
  p.packet_nb_code = -9;
  {
    LogCapture log;
    EXPECT_EQ(FastWriteDedup(*pair.client, &p), 0);
    EXPECT_NE(log.Text().find("sending please wait message"), std::string::npos);
  }
  // The reader skips the keep-alive header.
  Packet_Fast_Read_Write r;
  // Packets 1 and 2 come from the forced send and packet 3 from the one the keep-alive triggered.
  EXPECT_EQ(FastReadDedup(*pair.server, &r), Packet_Fast_Read_Write::kKnownHash);
  EXPECT_EQ(FastReadDedup(*pair.server, &r), Packet_Fast_Read_Write::kKnownHash);
  EXPECT_EQ(FastReadDedup(*pair.server, &r), Packet_Fast_Read_Write::kKnownHash);
  EXPECT_EQ(r.file_size, 3);
}

TEST_F(FastDedupFlush, DedupAndPlainRecordsShareOnePacket) {
  std::string bloc = "hello dedup";
  Packet_Fast_Read_Write p;
  p.packet_nb_code = 0;
  p.brut_data_size = static_cast<std::uint32_t>(bloc.size());
  p.file_size = 43;
  p.SetHashBrut(kHashA);
  p.SetData(bloc.data(), static_cast<unsigned>(bloc.size()), false);
  ASSERT_GT(FastWriteDedup(*pair.client, &p), 0);
  // A plain record without data goes into the same pending packet. The dedup reader returns its
  // code and file size and leaves the data pointer null.
  ASSERT_GT(pair.client->FastWrite(-3, nullptr, 0, 43), 0);
  ASSERT_GT(pair.client->FastSend(), 0);
  Packet_Fast_Read_Write r;
  ASSERT_EQ(FastReadDedup(*pair.server, &r), 0);
  EXPECT_EQ(std::string(r.GetData(), r.brut_data_size), bloc);
  EXPECT_EQ(FastReadDedup(*pair.server, &r), -3);
  EXPECT_EQ(r.file_size, 43);
  EXPECT_EQ(r.GetData(), nullptr);
}

TEST_F(FastDedupFlush, BadHeadersThrowIncorrectHeader) {
  Packet_Fast_Read_Write p;
  Fill(p, 4, 100, 0, 100, 0);
  // A valid body is 86 + 100 = 186 bytes. Offset 30 lies in the first hash, a cut at 150 leaves 64
  // of the 100 payload bytes, and a cut at 60 ends inside the second hash.
  std::string good = Header(p) + std::string(100, 'x');
  struct Case {
    std::string body;
  } cases[] = {
      {[&] { std::string b = good; b[30] = 'G'; return b; }()},  // non-hex hash
      {good.substr(0, 150)},                                      // payload runs past
      {good.substr(0, 60)},                                       // header cut
  };
  for (const Case& c : cases) {
    // Each case needs its own connection, because a refused header leaves the server socket with
    // its exception pending.
    LoopbackPair fresh;
    fresh.client->set_footer(0);
    fresh.server->set_footer(0);
    fresh.client->Write(c.body.data(), static_cast<int>(c.body.size()));
    Packet_Fast_Read_Write r;
    LogCapture log;
    try {
      FastReadDedup(*fresh.server, &r);
      ADD_FAILURE() << "no exception";
    } catch (const SocketError& e) {
      EXPECT_STREQ(e.text(), "Incorrect Header");
    }
    EXPECT_NE(log.Text().find("Header is NO GOOD"), std::string::npos);
    EXPECT_TRUE(fresh.server->exception_pending());
  }
  // A null packet throws on both the read and the write side instead of returning an error code.
  EXPECT_THROW(FastReadDedup(*pair.server, nullptr), SocketError);
  EXPECT_THROW(FastWriteDedup(*pair.client, nullptr), SocketError);
}

}  // namespace nurak
