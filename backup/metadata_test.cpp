/*
 * Checks the records built for real files in a temporary directory, and the walker on buffers
 * written by hand. Records turns a loaded object into the bytes it would send, and UnixRecord
 * builds the expected first record from a separate lstat, so the tests do not depend on the user
 * that runs them. LogCapture is set up before the call whose messages are examined.
 */
#include "backup/metadata.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "backup/dedup_test_support.h"
#include "foundation/test_support.h"

namespace nurak {

namespace {

std::string Records(const MetaDataFile& m) {
  std::string out(m.GetSizeOfMetaData(), '\0');
  if (!out.empty()) {
    EXPECT_TRUE(m.WriteTo(out.data(), 0, static_cast<unsigned>(out.size())));
  }
  return out;
}

// lstat is used so that a link gives its own owner and mode, not those of its target, as in
// LoadMetaData.
std::string UnixRecord(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0);
  char r[40];
  std::snprintf(r, sizeof r, "M_UNIX%08x.%08x.%08x", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode));
  return r;
}

}  // namespace

TEST(MetaDataFile, RegularFileByteForByte) {
  TempDir dir;
  std::string path = (dir / "ten");
  WriteFile(path, "0123456789");
  // The mode is set explicitly because the expected record spells it out: 81a4 is 8000 for a
  // regular file plus octal 0644.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  MetaDataFile m(path.c_str(), nullptr);
  ASSERT_TRUE(m.IsInitOk());
  std::string expect = UnixRecord(path);
  // uid, gid, then the full st_mode (type bits included) in lower-case hex.
  EXPECT_EQ(expect.substr(24), "000081a4");
  EXPECT_EQ(Records(m), expect);
  EXPECT_EQ(m.GetSizeOfMetaData(), 32u);
  EXPECT_EQ(m.GetFileSize(), 10);
  // 32 bytes of records plus 10 bytes of content.
  EXPECT_EQ(m.GetTotalSize(), 42);
  EXPECT_FALSE(m.IsLink());
  EXPECT_FALSE(m.IsThin());
}

TEST(MetaDataFile, SymbolicLinkRecords) {
  TempDir dir;
  std::string target = (dir / "sparse");
  int fd = open(target.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 10 << 20), 0);  // a sparse target: the link still gets no M_THIN
  close(fd);
  std::string link = (dir / "lnk");
  ASSERT_EQ(symlink("sparse", link.c_str()), 0);
  MetaDataFile m(link.c_str(), nullptr);
  ASSERT_TRUE(m.IsInitOk());
  EXPECT_TRUE(m.IsLink());
  // The target is stored as the link holds it, the relative text "sparse", not as a resolved path.
  // The record takes 14 + 6 bytes, which with M_UNIX makes 52.
  EXPECT_EQ(Records(m), UnixRecord(link) + "M_LINK00000006sparse");
  EXPECT_EQ(m.GetSizeOfMetaData(), 52u);
  EXPECT_EQ(m.GetFileSize(), 0);
  EXPECT_EQ(m.GetTotalSize(), 52);
  EXPECT_EQ(m.GetPacketCount(), 2u);
  EXPECT_EQ(Records(m).substr(12, 2), UnixRecord(link).substr(12, 2));
  // The mode field starts at offset 24; its top four bits hold the file type, and A000 is a
  // symbolic link.
  EXPECT_EQ(std::strtoul(Records(m).substr(24, 8).c_str(), nullptr, 16) & 0xF000u, 0xA000u);
}

TEST(MetaDataFile, SparseFileOnlyByAbsolutePath) {
  TempDir dir;
  std::string path = (dir / "holes");
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // One byte written at 8 MiB leaves a hole before it, so the file has 8388609 bytes but few
  // blocks.
  ASSERT_EQ(pwrite(fd, "x", 1, 8 << 20), 1);
  close(fd);
  MetaDataFile m(path.c_str(), nullptr);
  ASSERT_TRUE(m.IsInitOk());
  ASSERT_TRUE(m.IsThin());
  EXPECT_EQ(Records(m), UnixRecord(path) + "M_THIN");
  // 38 is M_UNIX (32) plus M_THIN (6).
  EXPECT_EQ(m.GetTotalSize(), 38 + (8 << 20) + 1);

  // The same file by a relative path: no M_THIN.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  MetaDataFile rel("holes", nullptr);
  // IsThin looks only at blocks and size, so it stays true here although the record is left out.
  EXPECT_TRUE(rel.IsThin());
  EXPECT_EQ(rel.GetSizeOfMetaData(), 32u);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(MetaDataFile, MissingFileAndFallback) {
  TempDir dir;
  LogCapture log;
  MetaDataFile m((dir / "nothing").c_str(), nullptr);
  EXPECT_FALSE(m.IsInitOk());
  EXPECT_EQ(m.GetErrorCode(), -7);
  // Without a loaded file the record size is 0, because it is unsigned, while the two signed sizes
  // answer -1.
  EXPECT_EQ(m.GetSizeOfMetaData(), 0u);
  EXPECT_EQ(m.GetFileSize(), -1);
  EXPECT_EQ(m.GetTotalSize(), -1);
  EXPECT_NE(log.Text().find("File does not exist : " + (dir / "nothing")), std::string::npos);

  // A fallback is tried only for a shadow-copy name.
  std::string real = (dir / "real");
  WriteFile(real, "abc");
  // The fallback exists, yet the load fails because the first name lacks the shadow-copy prefix.
  EXPECT_FALSE(MetaDataFile((dir / "nothing").c_str(), real.c_str()).IsInitOk());
  MetaDataFile shadow("\\\\?\\GLOBALROOT\\Device\\x", real.c_str());
  ASSERT_TRUE(shadow.IsInitOk());
  EXPECT_EQ(shadow.GetPath(), real);
  // 32 bytes of records plus the 3 bytes of "abc", so the size is that of the fallback file.
  EXPECT_EQ(shadow.GetTotalSize(), 35);
  // '|' is the appliance's separator.
  std::string neutral = real;
  for (char& c : neutral) c = c == '/' ? '|' : c;
  EXPECT_TRUE(MetaDataFile(neutral.c_str(), nullptr).IsInitOk());
}

TEST(MetaDataFile, SizeFromBufferTable) {
  const std::string unix_rec = "M_UNIX000003e8.00000064.000081a4";
  struct Case {
    std::string buffer;
    unsigned expect;
    // Text that the log must contain; null means that the log is not checked.
    const char* log;
  } cases[] = {
      {unix_rec + "M_THIN" + "file data", 38, nullptr},
      {unix_rec, 32, nullptr},
      {unix_rec.substr(0, 20), 0, "pas la totalite"},
      {unix_rec + unix_rec, 32, nullptr},  // a second M_UNIX ends the run
      {unix_rec + "M_LINK00000006target", 52, nullptr},
      {unix_rec + "M_LINK0000000Atarget", 0, "pas la totalite"},  // runs past
      {unix_rec + "M_LINK0000zz06target", 0, "Un type de metadata n'a pas un format valide"},
      {unix_rec + "M_LINK0000", 0, "pas la totalite"},  // field cut by the end
      {unix_rec + "M_LINKffffffff", 0, "pas la totalite"},
      {"M_WFAT00000020" + unix_rec, 46, nullptr},
      {"M_WFAT00000020M_WFAT00000020", 14, nullptr},
      {"M_FIFO" + std::string(36, 'x') + "M_FIFO" + std::string(36, 'y'), 84, nullptr},
      {"M_FIFO" + std::string(36, 'x') + "M_WFAT00000020", 42, nullptr},  // shared mark
      {"M_WFAT00000020M_FIFO" + std::string(36, 'x'), 56, nullptr},
      {"M_XRSC00000003abcM_WACL00000002zz", 33, nullptr},
      {"M_WADS00000004" "0002" "nm" "data" "rest", 24, nullptr},
      {"M_WADS000000040002nm", 0, "pas la totalite"},
      {"M_WADS0000000400g2nmdata", 0, "format valide"},
      {"M_WAD", 0, nullptr},
      {"plain data", 0, nullptr},
      {"", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    LogCapture log;
    // The size is passed separately and the walker must stop by it. For the M_XRSC and M_WACL case
    // it adds 14 + 3 and 14 + 2, giving 33.
    EXPECT_EQ(MetaDataFile::GetSizeOfMetaDataFromBuffer(c.buffer.data(),
                                                        static_cast<unsigned>(c.buffer.size())),
              c.expect);
    if (c.log) {
      EXPECT_NE(log.Text().find(c.log), std::string::npos) << log.Text();
    }
  }
  LogCapture log;
  // The pointer is null but the size is not, so the walker has to test the pointer before it reads
  // a tag.
  EXPECT_EQ(MetaDataFile::GetSizeOfMetaDataFromBuffer(nullptr, 10), 0u);
  EXPECT_NE(log.Text().find("buffer==NULL"), std::string::npos);
}

}  // namespace nurak
