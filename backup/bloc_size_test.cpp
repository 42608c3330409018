/*
 * Checks the bloc size policy twice: on plain values through a table, then through a real file on
 * disk and the dedup settings. The table rows call ChooseBlocSize directly and can also require a
 * piece of log text. The second test goes through GetSizeOfSavedBlocFromSizeOfFile, first without
 * a settings override and then with a forced size.
 */
#include "backup/bloc_size.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "foundation/test_support.h"
#include "backup/metadata.h"

namespace nurak {

namespace {
constexpr std::int64_t kTiB = std::int64_t{1} << 40;
constexpr std::int64_t kGiB = std::int64_t{1} << 30;
}  // namespace

// The size rows come in pairs around each edge, the edge itself and one byte above, because the
// policy compares with <=. The name rows use a 1 MiB session size, since a 64 KiB one would give
// 65536 with or without a database name.
TEST(BlocSizePolicy, Table) {
  struct Case {
    unsigned bloc, forced;
    std::int64_t size;
    const char* path;
    unsigned expect;
    const char* log;  // a line that must appear, or null
  } cases[] = {
      {65536, 0, kTiB, "/d/a", 65536, nullptr},
      {65536, 0, kTiB + 1, "/d/a", 131072, "Fichier trop volumineux /d/a : taille de bloc utilisee="},
      {65536, 0, 2 * kTiB, "/d/a", 131072, nullptr},
      {65536, 0, 2 * kTiB + 1, "/d/a", 262144, nullptr},
      {65536, 0, 4 * kTiB, "/d/a", 262144, nullptr},
      {65536, 0, 4 * kTiB + 1, "/d/a", 524288, nullptr},
      {65536, 0, 8 * kTiB, "/d/a", 524288, nullptr},
      {65536, 0, 8 * kTiB + 1, "/d/a", 1048576, nullptr},
      {4096, 0, 10, "/d/a", 65536, "Fichier trop volumineux"},  // below the minimum
      {0, 0, 10, "/d/a", 65536, nullptr},                        // 0: the default
      {1048576, 0, 10 * kGiB, "/d/DATA.MDF", 65536, "Fichier identifiee comme base de donnee /d/DATA.MDF"},
      {1048576, 0, 10 * kGiB, "/d/data.txt", 1048576, nullptr},
      {1048576, 0, 10, "/d/x.Dbf", 65536, nullptr},
      {1048576, 0, 10, "/d/x.pst", 65536, nullptr},
      {1048576, 0, 10, "/d/x.LDF", 65536, nullptr},
      {1048576, 0, 10, "/d/mdf", 1048576, nullptr},  // no dot: not a database file
      {4194304, 0, 3 * kTiB, "/d/big.mdf", 65536, nullptr},  // even above the minimum
      {131072, 0, 10, "/d/x.bak", 131072, nullptr},          // .bak: like any other
      {65536, 4096, 3 * kTiB, "/d/x.mdf", 4096, nullptr},    // forced wins
      {65536, 1, 10, "/d/x", 1, nullptr},
      {65536, 4194304, 10, "/d/x", 4194304, nullptr},
      {65536, 4194305, 10, "/d/x", 65536, nullptr},  // out of range: not used
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bloc << " " << c.forced << " " << c.size << " " << c.path);
    // Made anew for each row, so the text searched below comes from that row's call.
    LogCapture log;
    EXPECT_EQ(ChooseBlocSize(c.bloc, c.forced, c.size, c.path), c.expect);
    // A null log means the row makes no check on the log, not that nothing may be logged: the 2
    // TiB + 1 row does log its raised size.
    if (c.log) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    }
  }
}

TEST(BlocSizePolicy, ForcedSizeFromSettingsAndRealFile) {
  TempDir dir;
  std::string path = (dir / "base.mdf");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Gives the file a length of 1 MiB without writing data; the policy looks at the size and the
  // name.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  MetaDataFile file(path.c_str(), nullptr);
  ASSERT_TRUE(file.IsInitOk());
  bool is_mssql = false;
  long long off = 0, size = 0;
  // The 1 MiB session size drops to 65536 because of the .mdf name. EXPECT rather than ASSERT lets
  // the test run on to the settings reset below if a value is wrong.
  EXPECT_EQ(GetSizeOfSavedBlocFromSizeOfFile(1048576, &file, is_mssql, off, size), 65536u);
  DedupSettings s;
  s.forced_dedup_size = 4096;
  // The override is passed as a pointer to a local, so it has to be withdrawn before s goes out of
  // scope.
  SetDedupSettingsForTesting(&s);
  EXPECT_EQ(GetSizeOfSavedBlocFromSizeOfFile(1048576, &file, is_mssql, off, size), 4096u);
  SetDedupSettingsForTesting(nullptr);
  // An .mdf name is off the ".bak" road, so neither call may have touched the flag.
  EXPECT_FALSE(is_mssql);
}

}  // namespace nurak
