/*
 * Tests the grid arithmetic, the choice of files to read as backups, and the sending itself over a
 * loopback socket pair. In the MssqlSend tests that transfer data, Run executes the agent's side
 * on a second thread while the test thread plays the appliance and collects the blocs into an
 * Object. SendFile goes through MultiSendFileDedup, which includes the decision to parse the file,
 * whereas tests of failures and running totals call the backup senders directly with their own
 * offset, size and counters. Overrides and hooks are global, so each test that sets one clears it
 * again.
 */
#include "backup/mssql_backup_send.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "backup/bloc_size.h"
#include "backup/dedup_packet.h"
#include "backup/dedup_params.h"
#include "backup/dedup_send.h"
#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "backup/metadata.h"
#include "backup/mssql_test_support.h"
#include "foundation/test_support.h"
#include "net/sock.h"

namespace nurak {

using dedup_test::LoopbackPair;
using mssql_test::TypicalBackup;

namespace {

constexpr int kKnown = Packet_Fast_Read_Write::kKnownHash;

// The bloc lengths of a content of `length` bytes on the grid.
std::vector<long long> Grid(long long length, long long offset, long long size, unsigned bloc,
                            unsigned db) {
  std::vector<long long> out;
  for (long long pos = 0; pos < length;) {
    long long next = NextMssqlCut(pos, offset, size, bloc, db);
    // The grid knows nothing of the file's length, so the last bloc is clipped here, as the end of
    // the file does for the sender.
    if (next > length) next = length;
    out.push_back(next - pos);
    pos = next;
  }
  return out;
}

// What the appliance sees of one object.
struct Object {
  // A new bloc carries its index here and a bloc already held carries kKnown. Entry i of codes,
  // sizes and file_sizes describes the same bloc.
  std::vector<int> codes;
  std::vector<std::uint32_t> sizes;
  // The whole object's size, records included, repeated with each bloc.
  std::vector<std::int64_t> file_sizes;
  std::string data;  // the new blocs' bytes (flags 0), in order
  int final_code = 0;
  int Known() const {
    int n = 0;
    for (int c : codes) n += c == kKnown;
    return n;
  }
};

// Spreads the received blocs over parallel vectors, so that a test can compare a whole list of
// codes or sizes at once.
Object ReadObject(Sock* sock) {
  dedup_test::Received r = dedup_test::ReadObject(sock);
  Object o;
  o.final_code = r.final_code;
  for (const dedup_test::Bloc& b : r.blocs) {
    o.codes.push_back(b.code);
    o.sizes.push_back(b.brut);
    o.file_sizes.push_back(b.file_size);
    o.data += b.data;
  }
  return o;
}

// Database pages: 8 KiB each, every one different.
std::string Pages(int n) {
  std::string s;
  // The seed differs from page to page, so pages do not match each other, and the same n asks for
  // the same pages again.
  for (int i = 0; i < n; ++i) s += RandomBytes(8192, 1000 + i);
  return s;
}

class MssqlSend : public ::testing::Test {
 protected:
  LoopbackPair pair;
  TempDir dir;
  // The session's bloc size is 65,536, which the expected sizes below rely on.
  ParamBuffersDedup params{65536, CLIENT_OUTPUT_FLAG(0), nullptr};

  template <typename Fn>
  Object Run(Fn agent_side, int* result) {
    // The agent needs a thread of its own: with both sides on one thread, a sender waiting for
    // room in the socket would never meet its reader.
    auto agent = std::async(std::launch::async, [&] {
      int r = ToWire(agent_side());
      pair.client->FastSend();
      return r;
    });
    // Read before agent.get(), which waits for the agent to finish; the other order could leave
    // each side waiting for the other.
    Object got = ReadObject(pair.server.get());
    *result = agent.get();
    return got;
  }
  Object SendFile(const std::string& path, int* result) {
    return Run([&] { return MultiSendFileDedup(pair.client.get(), path.c_str(), &params); }, result);
  }
};

}  // namespace

TEST(MssqlGrid, HeadStreamAndTail) {
  using V = std::vector<long long>;
  // Worked sums: 200,000 is 3 * 65,536 + 3,392, and 20,000 is 2 * 8,192 + 3,616. A stream said to
  // run past the file is clipped to the 500 bytes left. The two cases without a stream fall back
  // to the plain grid, 65,536 + 4,464 for 70,000 bytes.
  struct Case {
    const char* name;
    long long length, offset, size;
    unsigned bloc, db;
    V want;
  } cases[] = {
      // 1,000,000 bytes at 0x4000: one head bloc, 15 whole blocs and one of
      // 16,960, then the tail on a grid from the stream's end.
      {"stream at 0x4000", 0x4000 + 1000000 + 70000, 0x4000, 1000000, 65536, 65536,
       [] {
         V v{0x4000};
         for (int i = 0; i < 15; ++i) v.push_back(65536);
         v.push_back(16960);
         v.push_back(65536);
         // The tail restarts its grid at the stream's end, so 70,000 bytes give one whole bloc and
         // 4,464.
         v.push_back(70000 - 65536);
         return v;
       }()},
      {"head of several blocs", 200000 + 100, 200000, 100, 65536, 65536, {65536, 65536, 65536, 3392, 100}},
      {"database blocs smaller than the session's", 100 + 20000 + 10, 100, 20000, 65536, 8192,
       {100, 8192, 8192, 3616, 10}},
      {"database bloc above the session's is cut to it", 10 + 70000, 10, 70000, 32768, 65536,
       {10, 32768, 32768, 4464}},
      {"stream at 0", 100000, 0, 100000, 65536, 65536, {65536, 34464}},
      {"stream past the end of the file", 1000, 500, 1 << 20, 65536, 65536, {500, 500}},
      {"negative offset: no stream", 70000, -5, 100, 65536, 65536, {65536, 4464}},
      {"size that overflows: no stream", 70000, 10, INT64_MAX, 65536, 65536, {65536, 4464}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Grid(c.length, c.offset, c.size, c.bloc, c.db), c.want);
  }
}

TEST(MssqlGrid, DatabaseBlocSizeFromTheConfiguration) {
  struct Case {
    // A 0 on either side stands for 65,536, and the smaller of the two sizes wins: 1 MiB
    // configured in a session of 65,536 gives 65,536, and 4,096 in a session of 0 gives 4,096.
    unsigned configured, session, want;
  } cases[] = {{0, 65536, 65536}, {8192, 65536, 8192}, {1 << 20, 65536, 65536},
               {0, 0, 65536},     {4096, 0, 4096},     {0, 1 << 20, 65536}};
  for (const Case& c : cases) {
    // A pointer to 0 still sets the override, so the first case does not depend on the
    // configuration of the machine.
    SetMssqlDumpBlocSizeForTesting(&c.configured);
    EXPECT_EQ(MssqlDatabaseBlocSize(c.session), c.want) << c.configured << " " << c.session;
  }
  SetMssqlDumpBlocSizeForTesting(nullptr);
}

TEST_F(MssqlSend, BackupGoesOnTheGridOfItsDatabaseStream) {
  // Forty pages make 327,680 bytes, five blocs of 65,536, and the small pad keeps the head within
  // a single bloc.
  mssql_test::MtfBuilder b = TypicalBackup(Pages(40), 1000);
  // The upper-case extension must be recognized as well.
  std::string path = dir / "Sales.BAK";
  WriteFile(path, b.bytes());
  int result = 1;
  LogCapture log;
  Object o = SendFile(path, &result);
  EXPECT_EQ(result, 0);
  // On the wire -3 is kEnd, and the result 0 is kDone.
  EXPECT_EQ(o.final_code, -3);
  const long long total = 32 + static_cast<long long>(b.bytes().size());
  EXPECT_EQ(o.data.substr(0, 6), "M_UNIX");
  EXPECT_EQ(o.data.substr(32), b.bytes());
  // The records alone, then the head up to the stream, which starts a bloc
  // and is cut every 65,536 bytes from there.
  ASSERT_GE(o.sizes.size(), 3u);
  EXPECT_EQ(o.sizes[0], 32u);
  EXPECT_EQ(o.sizes[1], static_cast<std::uint32_t>(b.offset()));
  long long at = b.offset();
  // Looks at whole database blocs alone; the shorter one at the stream's end is left to the
  // comparison of the bytes above.
  for (std::size_t i = 2; at + 65536 <= b.offset() + b.size(); ++i, at += 65536) {
    ASSERT_LT(i, o.sizes.size());
    EXPECT_EQ(o.sizes[i], 65536u) << i;
  }
  for (std::size_t i = 0; i < o.codes.size(); ++i) {
    // A code equal to its index means that the bloc was sent as new, with the count starting at
    // the records.
    EXPECT_EQ(o.codes[i], static_cast<int>(i));
    EXPECT_EQ(o.file_sizes[i], total);
  }
  char line[200];
  std::snprintf(line, sizeof line, "offset_mdf_file=0x%016llX sizeof_mdf_file=0x%016llX",
                b.offset(), b.size());
  EXPECT_NE(log.Text().find(std::string("Fichier identifier comme backup de MSSQL ") + path),
            std::string::npos);
  EXPECT_NE(log.Text().find(line), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("(" + path + ") is MSSQL backup"), std::string::npos);
}

TEST_F(MssqlSend, UnchangedDatabaseIsKnownWhateverLiesBeforeIt) {
  const std::string db = Pages(64);  // 512 KiB: 8 database blocs
  WriteFile(dir / "monday.bak", TypicalBackup(db, 100).bytes());
  // The two pads put the same database at different offsets, which moves every cut of a grid that
  // starts at byte 0.
  WriteFile(dir / "tuesday.bak", TypicalBackup(db, 5000 + 1).bytes());
  // The same bytes under another name are cut on the plain grid.
  WriteFile(dir / "monday.dat", TypicalBackup(db, 100).bytes());
  WriteFile(dir / "tuesday.dat", TypicalBackup(db, 5000 + 1).bytes());
  int result = 1;
  LogCapture log;
  SendFile(dir / "monday.bak", &result);
  // Monday's file has to go first, since its blocs are the ones Tuesday's can match.
  Object tuesday = SendFile(dir / "tuesday.bak", &result);
  EXPECT_EQ(tuesday.final_code, -3);
  // A lower bound, because other blocs may match too.
  EXPECT_GE(tuesday.Known(), 1 + 8) << "the records and every whole database bloc are held";
  SendFile(dir / "monday.dat", &result);
  Object plain = SendFile(dir / "tuesday.dat", &result);
  EXPECT_EQ(plain.final_code, -3);
  // Both files are cut from byte 0, so the shifted database lines up with no bloc held from the
  // earlier files.
  EXPECT_EQ(plain.Known(), 1) << "only the records, which the four files share";
}

TEST_F(MssqlSend, NoBackupAndLinksAreSentLikeAnyOtherFile) {
  std::string content = RandomBytes(100000, 9);
  WriteFile(dir / "junk.bak", content);
  WriteFile(dir / "real.bak", TypicalBackup(Pages(2)).bytes());
  ASSERT_EQ(symlink("real.bak", (dir / "link.bak").c_str()), 0);
  std::string torn = TypicalBackup(Pages(2)).bytes();
  torn.resize(200);  // cut before its database stream
  WriteFile(dir / "torn.bak", torn);
  int result = 1;
  LogCapture log;
  Object junk = SendFile(dir / "junk.bak", &result);
  EXPECT_EQ(result, 0);
  // The plain grid: the records alone, then 65,536 and the remaining 34,464 bytes.
  EXPECT_EQ(junk.sizes, (std::vector<std::uint32_t>{32, 65536, 100000 - 65536}));
  EXPECT_EQ(junk.data.substr(32), content);
  Object link = SendFile(dir / "link.bak", &result);
  EXPECT_EQ(link.final_code, -3);
  EXPECT_EQ(link.data.substr(32, 6), "M_LINK");
  // The last 8 bytes are the length of the target's name, real.bak; the target's content is not
  // sent.
  EXPECT_EQ(link.data.size(), 32u + 14 + 8);
  Object cut = SendFile(dir / "torn.bak", &result);
  EXPECT_EQ(cut.final_code, -3);
  // Records and content share one bloc here, 32 + 200 bytes, while the larger file above had its
  // records in a bloc of their own.
  EXPECT_EQ(cut.sizes, (std::vector<std::uint32_t>{232}));
  EXPECT_EQ(cut.data.substr(32), torn);
  std::string text = log.Text();
  EXPECT_NE(text.find(dir / "junk.bak" + " : Le fichier n'est pas un backup MSSQL"), std::string::npos);
  EXPECT_NE(text.find(dir / "link.bak" + " : Le fichier n'est pas un backup MSSQL"), std::string::npos);
  EXPECT_EQ(text.find("is MSSQL backup"), std::string::npos);
}

TEST(MssqlPolicy, WhichFilesAreReadAsBackups) {
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  // One byte above 1 TiB a session of 65,536 loses the backup road, but one of 131,072 keeps it,
  // since that size already meets the minimum for such a file.
  struct Case {
    unsigned bloc, forced;
    std::int64_t size;
    const char* path;
    bool want;
  } cases[] = {
      {65536, 0, 100, "/d/x.bak", true},
      {0, 0, 100, "/d/X.BaK", true},
      {65536, 0, 100, "/d/x.bak.old", false},
      {65536, 0, 100, "/d/xbak", false},
      {65536, 4096, 100, "/d/x.bak", false},         // a forced size wins
      {65536, 8u << 20, 100, "/d/x.bak", true},      // an out-of-range forced size is not used
      {65536, 0, kTiB, "/d/x.bak", true},
      {65536, 0, kTiB + 1, "/d/x.bak", false},       // the minimum for its size wins
      {131072, 0, kTiB + 1, "/d/x.bak", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TakesBackupFileRoad(c.bloc, c.forced, c.size, c.path), c.want)
        << c.bloc << " " << c.forced << " " << c.size << " " << c.path;
  }
}

TEST_F(MssqlSend, ForcedSizeSkipsTheBackupRoad) {
  WriteFile(dir / "db.bak", TypicalBackup(Pages(2)).bytes());
  MetaDataFile file((dir / "db.bak").c_str(), nullptr);
  bool is_mssql = false;
  // The -1 values must survive the forced call, which shows that the file was not parsed at all.
  long long off = -1, size = -1;
  DedupSettings s;
  s.forced_dedup_size = 4096;
  SetDedupSettingsForTesting(&s);
  EXPECT_EQ(GetSizeOfSavedBlocFromSizeOfFile(65536, &file, is_mssql, off, size), 4096u);
  // The forced size is lifted before the second call, so the same file now takes the backup road.
  SetDedupSettingsForTesting(nullptr);
  EXPECT_FALSE(is_mssql);
  EXPECT_EQ(off, -1);
  EXPECT_EQ(GetSizeOfSavedBlocFromSizeOfFile(0, &file, is_mssql, off, size), 65536u);
  EXPECT_TRUE(is_mssql);
  EXPECT_EQ(off, TypicalBackup(Pages(2)).offset());
  EXPECT_EQ(size, TypicalBackup(Pages(2)).size());

  WriteFile(dir / "junk.bak", RandomBytes(1000, 3));
  MetaDataFile junk((dir / "junk.bak").c_str(), nullptr);
  LogCapture log;
  EXPECT_EQ(GetSizeOfSavedBlocFromSizeOfFile(65536, &junk, is_mssql, off, size), 65536u);
  // The flag was true after the previous file, so this shows that a failed parse resets it.
  EXPECT_FALSE(is_mssql);
  EXPECT_NE(log.Text().find("junk.bak : Le fichier n'est pas un backup MSSQL"), std::string::npos);
}

TEST_F(MssqlSend, FileThatShrinksAfterItWasReadAsABackup) {
  mssql_test::MtfBuilder b = TypicalBackup(Pages(30));
  std::string path = dir / "db.bak";
  WriteFile(path, b.bytes());
  // Static because the hook's lambda captures nothing and can still reach it.
  static long long cut;
  // Keeps the head and 70,000 bytes of the stream, well short of its thirty pages.
  cut = b.offset() + 70000;
  SetDedupSendHookForTesting([](const char* local) { ASSERT_EQ(truncate(local, cut), 0); });
  int result = 1;
  LogCapture log;
  Object o = SendFile(path, &result);
  SetDedupSendHookForTesting(nullptr);
  // A file shorter than announced is no error: the object ends normally with the bytes that were
  // there.
  EXPECT_EQ(result, 0);
  EXPECT_EQ(o.final_code, -3);
  EXPECT_EQ(o.data.substr(32), b.bytes().substr(0, cut));
  // The 70,000 bytes left of the stream give one whole bloc and a last one of 4,464.
  EXPECT_EQ(o.sizes.back(), 70000u - 65536u);
}

TEST_F(MssqlSend, UnreadableVanishedAndFailingReads) {
  int result = 1;
  LogCapture log;
  // Plays a caller that has already sent 32 bytes of records as bloc 0. No run below sends a bloc,
  // so the counters serve all four.
  long long total = 100, sent = 32;
  int index = 1;
  std::string missing = dir / "gone.bak";
  Object o = Run([&] {
    return SendBackupMSSQLDedup(pair.client.get(), missing.c_str(), &params, 0, 0, total, sent, index);
  }, &result);
  // The result -5 is kUnreadable, for which the stream code is -1; no bloc goes before it.
  EXPECT_EQ(result, -5);
  EXPECT_EQ(o.final_code, -1);
  EXPECT_TRUE(o.codes.empty());

  ASSERT_EQ(mkfifo((dir / "fifo.bak").c_str(), 0600), 0);
  std::string fifo = dir / "fifo.bak";
  // Nobody writes to this FIFO, so the test would hang here if the open or a read waited for data.
  o = Run([&] {
    return SendBackupMSSQLDedup(pair.client.get(), fifo.c_str(), &params, 0, 0, total, sent, index);
  }, &result);
  EXPECT_EQ(result, -5);
  EXPECT_EQ(o.final_code, -1);

  // A descriptor whose reads fail (a directory): the object ends with -4.
  int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string name = dir.path();
  o = Run([&] {
    // This variant leaves the type check to its caller, so the directory gets as far as the read
    // and fails there.
    return SendBackupMSSQLDedupFromFd(pair.client.get(), fd, name.c_str(), &params, 0, 0, total,
                                      sent, index);
  }, &result);
  EXPECT_EQ(result, -8);
  EXPECT_EQ(o.final_code, -4);
  // The same failure once the file's name is gone.
  o = Run([&] {
    // The descriptor is the same, but the name no longer exists: the log text changes while both
    // codes stay as they were.
    return SendBackupMSSQLDedupFromFd(pair.client.get(), fd, missing.c_str(), &params, 0, 0, total,
                                      sent, index);
  }, &result);
  // Closed here because the sender leaves a descriptor it was given open.
  close(fd);
  EXPECT_EQ(result, -8);
  EXPECT_EQ(o.final_code, -4);
  std::string text = log.Text();
  // On Linux 21 is EISDIR, the error of reading a directory.
  EXPECT_NE(text.find("read == 0 (ferror: 21 "), std::string::npos) << text;
  EXPECT_NE(text.find("(" + missing + ") does not exist anymore"), std::string::npos) << text;
}

TEST_F(MssqlSend, RunningTotalsAndIndicesContinueFromTheRecords) {
  // Random bytes, no backup: the sender takes the offset and size it is given and does not parse
  // the file again.
  std::string content = RandomBytes(150000, 5);
  std::string path = dir / "db.bak";
  WriteFile(path, content);
  long long total = 40 + 150000, sent = 40;
  int index = 3;
  int result = 1;
  Object o = Run([&] {
    return SendBackupMSSQLDedup(pair.client.get(), path.c_str(), &params, 1000, 100000, total, sent,
                                index);
  }, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(o.final_code, -3);
  EXPECT_EQ(o.codes, (std::vector<int>{3, 4, 5, 6}));
  // Head of 1,000, then the stream's 100,000 as 65,536 + 34,464, then the tail of 150,000 -
  // 101,000 = 49,000.
  EXPECT_EQ(o.sizes, (std::vector<std::uint32_t>{1000, 65536, 34464, 49000}));
  EXPECT_EQ(sent, 40 + 150000);
  // Four blocs from index 3 leave the next free index at 7.
  EXPECT_EQ(index, 7);
  EXPECT_EQ(o.data, content);
}

}  // namespace nurak
