/*
 * Checks the backup reader against tape images that MtfBuilder puts together in memory. A
 * well-formed image must give the offset and size the builder itself recorded; a damaged one must
 * give false with both values at 0. ParseBytes takes an image through a temporary file, while the
 * last test runs the stream walker directly on a memory stream. Tests that look at messages create
 * their LogCapture before the call that logs.
 */
#include "backup/mssql_backup_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backup/dedup_test_support.h"
#include "backup/mssql_test_support.h"
#include "foundation/test_support.h"

namespace nurak {

using mssql_test::MtfBuilder;
using mssql_test::TypicalBackup;

namespace {

struct Parsed {
  bool found;
  long long offset;
  long long size;
};

// Offset and size start at -1, so a test that expects 0 also proves that the parser wrote them on
// failure.
Parsed ParseBytes(const std::string& bytes) {
  TempDir dir;
  std::string path = dir / "db.bak";
  WriteFile(path, bytes);
  Parsed p{false, -1, -1};
  p.found = ParseMssqlBackupFile(path.c_str(), p.offset, p.size);
  return p;
}

// Byte i is i * 7 + 3 modulo 256, that is 3, 10, 17 and so on; the pattern repeats after 256
// bytes.
std::string Db(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

}  // namespace

TEST(MssqlBackupFile, FindsTheDatabaseStreamAfterEveryWalkedDescriptor) {
  // Pads 0 to 3 cover each remainder modulo 4, so an error in the alignment shows up in at least
  // one round.
  for (std::uint64_t pad : {0u, 1u, 2u, 3u, 100u, 4097u}) {
    SCOPED_TRACE(pad);
    MtfBuilder b = TypicalBackup(Db(10000), pad);
    Parsed p = ParseBytes(b.bytes());
    EXPECT_TRUE(p.found);
    EXPECT_EQ(p.offset, b.offset());
    EXPECT_EQ(p.size, b.size());
    EXPECT_EQ(b.bytes().substr(p.offset, 2), "\x01\x0F");
  }
}

TEST(MssqlBackupFile, StreamDirectlyUnderTheTapeDescriptor) {
  MtfBuilder b;
  b.Descriptor("TAPE", 52).Database("abc");
  Parsed p = ParseBytes(b.bytes());
  ASSERT_TRUE(p.found);
  // The stream header takes 22 bytes from 52 to 74, and the data starts at the next multiple of 4,
  // which is 76.
  EXPECT_EQ(p.offset, 52 + 24);
  EXPECT_EQ(p.size, 8);  // 01 0F "abc", aligned up to 4
}

TEST(MssqlBackupFile, FilesThatAreNoBackupOrLie) {
  const std::string tape_only = MtfBuilder().Descriptor("TAPE").bytes();
  std::string not_tape = TypicalBackup(Db(100)).bytes();
  not_tape[0] = 'X';
  MtfBuilder no_magic;
  // Here the two magic bytes are swapped, 0F 01 instead of 01 0F.
  no_magic.Descriptor("TAPE").Stream("MQDA", 10, std::string(2, '\0') + "\x0F\x01" + "xxxxxx");
  MtfBuilder past_end;  // the padding stream says more than the file holds
  past_end.Descriptor("TAPE").Stream("SPAD", 1000, "").Raw("");
  // At most 96 bytes are kept, so a stream that announces 1000 must run past the end.
  std::string past = past_end.bytes().substr(0, 64 + 22 + 10);
  MtfBuilder huge;
  // Read as a signed 64-bit number this length is -1, so adding it unchecked would move the walk
  // backwards.
  huge.Descriptor("TAPE").Stream("SPAD", ~0ull).Raw(std::string(64, '\0'));
  MtfBuilder huge_db;
  // This length stays positive when signed but is 15 below the largest value, so adding it to any
  // later position overflows.
  huge_db.Descriptor("TAPE").Stream("MQDA", 0x7FFFFFFFFFFFFFF0ull, std::string(2, '\0') + "\x01\x0F");
  MtfBuilder stuck;  // a walked descriptor whose streams would start at itself
  stuck.Descriptor("TAPE", 52).Descriptor("SSET", 52).Raw(std::string(60, '\0'));
  std::string stuck_bytes = stuck.bytes();
  // Byte 8 is the low byte of the offset of the first stream; 52 fits in it, so clearing it makes
  // the whole offset 0.
  stuck_bytes[52 + 8] = 0;
  MtfBuilder unknown;
  // A good database stream follows the unknown descriptor, and it must not be reached.
  unknown.Descriptor("TAPE").Stream("SPAD", 8).Descriptor("ZZZZ").Database("x");
  MtfBuilder cut_header;
  cut_header.Descriptor("TAPE").Stream("SPAD", 4);
  std::string cut = cut_header.bytes() + "MQDA\0\0\0";
  // Cutting this one byte after the stream's offset keeps the 01 and loses the 0F.
  std::string full = TypicalBackup(Db(5000)).bytes();

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"shorter than a descriptor", "TAPE" + std::string(20, '\0')},
      {"first bytes are not TAPE", not_tape},
      {"no database stream", tape_only},
      {"database stream without 01 0F", no_magic.bytes()},
      {"padding stream past the end", past},
      {"length 2^64-1", huge.bytes()},
      {"database stream past the end", huge_db.bytes()},
      {"descriptor whose first stream is itself", stuck_bytes},
      {"unknown descriptor type", unknown.bytes()},
      {"cut inside a stream header", cut},
      {"cut inside the database stream's magic", full.substr(0, TypicalBackup(Db(5000)).offset() + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Parsed p = ParseBytes(c.bytes);
    EXPECT_FALSE(p.found);
    EXPECT_EQ(p.offset, 0);
    EXPECT_EQ(p.size, 0);
  }
}

TEST(MssqlBackupFile, UnknownDescriptorIsLoggedWithItsPosition) {
  MtfBuilder b;
  // The padding stream ends at 52 + 22 + 2 = 76, already a multiple of 4, hence the position in
  // the message.
  b.Descriptor("TAPE", 52).Stream("SPAD", 2).Descriptor("ZZZZ");
  LogCapture log;
  EXPECT_FALSE(ParseBytes(b.bytes()).found);
  EXPECT_NE(log.Text().find("bloc with 5 entries @ position 76 contains no bloc descriptor, exiting"),
            std::string::npos)
      << log.Text();
}

TEST(MssqlBackupFile, EndlessPaddingIsBounded) {
  MtfBuilder b;
  b.Descriptor("TAPE", 52);
  // The <= gives one header more than the limit. Each has length 0, so the walk advances by
  // headers alone and the database stream behind them stays out of reach.
  for (int i = 0; i <= kMaxMssqlHeaders; ++i) b.Stream("SPAD", 0);
  b.Database("late");
  LogCapture log;
  EXPECT_FALSE(ParseBytes(b.bytes()).found);
  EXPECT_NE(log.Text().find("Trop d'entetes"), std::string::npos);
}

TEST(MssqlBackupFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string real = dir / "real.bak";
  WriteFile(real, TypicalBackup(Db(100)).bytes());
  ASSERT_EQ(symlink("real.bak", (dir / "link.bak").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.bak").c_str(), 0600), 0);  // would block a plain open
  long long o = 1, s = 1;
  LogCapture log;
  // This success leaves real values in o and s, so the first refused name below must clear them.
  EXPECT_TRUE(ParseMssqlBackupFile(real.c_str(), o, s));
  for (const char* name : {"link.bak", "fifo.bak", "missing.bak", "."}) {
    SCOPED_TRACE(name);
    std::string path = dir / name;
    EXPECT_FALSE(ParseMssqlBackupFile(path.c_str(), o, s));
    EXPECT_EQ(o, 0);
    EXPECT_EQ(s, 0);
  }
  EXPECT_FALSE(ParseMssqlBackupFile(nullptr, o, s));
  EXPECT_NE(log.Text().find("Parametre invalide ((char*)buffer_header==NULL)"), std::string::npos);
}

TEST(MssqlBackupFile, StreamWalkerStopsAtTheNextDescriptor) {
  MtfBuilder b;
  b.Descriptor("TAPE", 52).Stream("SPAD", 5).Stream("MQSS", 0).Descriptor("SSET");
  std::string bytes = b.bytes();
  FILE* f = fmemopen(bytes.data(), bytes.size(), "rb");
  ASSERT_NE(f, nullptr);
  long long pos = 52, o = 0, s = 0;
  // Starts as true so that the walker has to clear it.
  bool found = true;
  EXPECT_TRUE(ParseMssqlReadStreamsFile(f, pos, found, o, s));
  EXPECT_FALSE(found);
  EXPECT_EQ(pos, 52 + 28 + 24);  // SPAD 22+5 -> 28, MQSS 22 -> 24
  EXPECT_EQ(bytes.substr(pos, 4), "SSET");
  std::fclose(f);
  LogCapture log;
  // A null file is a failure and answers false, unlike the walk above, which answers true with
  // nothing found.
  EXPECT_FALSE(ParseMssqlReadStreamsFile(nullptr, pos, found, o, s));
  EXPECT_NE(log.Text().find("Parametre invalide ((FILE*)file_read==NULL)"), std::string::npos);
}

}  // namespace nurak
