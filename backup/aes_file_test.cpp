/*
 * Exercises the AES container and in-place gzip functions against real files, each test in a
 * temporary directory of its own. Containers are checked three ways: by decrypting them again, by
 * exchanging them with an independent Python reader and writer, and by comparing them with stored
 * fixtures; gzip output is exchanged with the command-line gzip. CryptAES, Zip and Unzip rewrite
 * their path argument on success, so after such a call the same variable names the result and the
 * source has to be spelled out again from the directory. The failure tests look at what stays on
 * disk as well as at the false result. The last test changes process-wide state, a signal
 * disposition and a file size limit.
 */
#include "backup/aes_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "backup/transfer_test_support.h"
#include "foundation/md5.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

using namespace transfer_test;

// Both keys are well-formed texts of 32 hexadecimal digits, the second being the bytes of the
// first in reverse order. A failure with kOtherKey therefore comes from the key not matching, not
// from its format.
const char* kKey = "000102030405060708090a0b0c0d0e0f";
const char* kOtherKey = "0f0e0d0c0b0a09080706050403020100";


// Uses lstat, so a symbolic link counts as present even when its target is gone. Any lstat error
// reads as absent.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}


// Cuts the last line short so that the result is exactly n bytes; n of 0 gives an empty string.
std::string TextBytes(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  s.resize(n);
  return s;
}

// The fixtures' input: a fixed formula so both sides build the same bytes.
std::string FixtureBytes(std::size_t n) {
  // The stored fixtures depend on this formula, so changing it means regenerating them. For
  // example, byte 4096 is (4096 % 251) ^ 1 = 80 ^ 1 = 81.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i % 251) ^ ((i / 4096) & 0x0f)) & 0xff);
  return s;
}


// NURAK_SOURCE_DIR has to be a string literal macro, because it is joined to its neighbours by
// literal concatenation.
std::string Python() { return "/usr/bin/python3 " NURAK_SOURCE_DIR "/tests/peer/aesfile.py"; }

// Returns the raw status from std::system, which is 0 only when the script ran and exited with 0.
// The arguments go to the shell unquoted, so paths passed here must not contain spaces or shell
// characters.
int RunPeer(const std::string& args) {
  return std::system((Python() + " " + args + " 2>/dev/null").c_str());
}

std::string Fixture(const char* name) { return std::string(NURAK_SOURCE_DIR) + "/backup/testdata/" + name; }

struct RoundTripCase {
  std::size_t size;
  bool random;
  // What the caller asks for, not what is stored: 102401 random bytes with compress set are still
  // expected in the plain form "aes2".
  bool compress;
  const char* form;  // expected form word
};

class AesRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(AesRoundTrip, CryptThenDecryptGivesTheSameBytesBothWays) {
  const RoundTripCase& c = GetParam();
  TempDir dir;
  std::string data = c.random ? RandomBytes(c.size, static_cast<unsigned>(c.size)) : TextBytes(c.size);
  std::string path = dir / "file";
  WriteFile(path, data);
  // The source is kept because the peer's write command below reads the same file.
  ASSERT_TRUE(CryptAES(path, kKey, false, c.compress));
  EXPECT_EQ(path, dir / "file.aes");
  std::string container = ReadFile(path);
  EXPECT_EQ(container.substr(0, container.find(' ')), c.form);
  ASSERT_TRUE(DecryptAES(path.c_str(), (dir / "back").c_str(), kKey, false));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "back"), data));
  EXPECT_TRUE(Exists(dir / "file"));
  // The independent reader agrees with what was written...
  ASSERT_EQ(RunPeer("read " + std::string(kKey) + " " + path + " " + (dir / "peer")), 0);
  EXPECT_TRUE(SameBytes(ReadFile(dir / "peer"), data));
  // ... and what it writes is read here.
  ASSERT_EQ(RunPeer("write " + std::string(kKey) + " " + (dir / "file") + " " + (dir / "py.aes") +
                    (c.compress ? "" : " nozip")),
            0);
  // Equality here needs more than a readable container: the block plan, the choice of form, the
  // padding and the zlib output all have to match the peer's.
  EXPECT_TRUE(SameBytes(ReadFile(dir / "py.aes"), container)) << "byte-for-byte the same container";
  ASSERT_TRUE(DecryptAES((dir / "py.aes").c_str(), (dir / "back2").c_str(), kKey, false));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "back2"), data));
}

// The sizes sit on either side of the limits that matter: 15, 16 and 17 around the AES block,
// 65535 to 65537 around the container block, and 102401 just over the size up to which compression
// is unconditional. An empty file still gets the form word that matches the compress flag.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AesRoundTrip,
    testing::Values(RoundTripCase{0, true, true, "aes_zip2"}, RoundTripCase{1, true, true, "aes_zip2"},
                    RoundTripCase{15, true, false, "aes2"}, RoundTripCase{16, true, false, "aes2"},
                    RoundTripCase{17, true, true, "aes_zip2"}, RoundTripCase{65535, true, false, "aes2"},
                    RoundTripCase{65536, false, true, "aes_zip2"}, RoundTripCase{65537, true, true, "aes_zip2"},
                    // 100000 random bytes: at or below 102400 compression is always used.
                    RoundTripCase{100000, true, true, "aes_zip2"},
                    // Above 102400 the sample at 90000 decides: random data is stored plain.
                    RoundTripCase{102401, true, true, "aes2"}, RoundTripCase{102401, false, true, "aes_zip2"},
                    RoundTripCase{102401, false, false, "aes2"}, RoundTripCase{0, false, false, "aes2"}),
    [](const testing::TestParamInfo<RoundTripCase>& info) {
      const RoundTripCase& c = info.param;
      // Test names must be unique within the suite and hold only letters, digits and underscores.
      // Size 102401 occurs three times and is told apart by the suffixes RandomZip, TextZip and
      // TextPlain.
      return "Size" + std::to_string(c.size) + (c.random ? "Random" : "Text") + (c.compress ? "Zip" : "Plain");
    });

// Guards the written format itself: a change made alike to the writer and the reader would still
// round-trip, but would no longer match the stored files. The 70000-byte input also covers a
// second, shorter block of 70000 - 65536 = 4464 bytes.
TEST(AesContainer, FixturesAreReproducedByteForByte) {
  TempDir dir;
  struct {
    const char* fixture;
    std::size_t size;
    bool compress;
  } cases[] = {{"aes_fixture_zip.aes", 70000, true}, {"aes_fixture_plain.aes", 1000, false}};
  for (const auto& c : cases) {
    std::string path = dir / "input";
    WriteFile(path, FixtureBytes(c.size));
    ASSERT_TRUE(CryptAES(path, kKey, true, c.compress));
    EXPECT_TRUE(SameBytes(ReadFile(path), ReadFile(Fixture(c.fixture)))) << c.fixture;
    EXPECT_FALSE(Exists(dir / "input")) << "delete-source removes the file";
    ASSERT_TRUE(DecryptAES(Fixture(c.fixture).c_str(), (dir / "out").c_str(), kKey, false));
    EXPECT_TRUE(SameBytes(ReadFile(dir / "out"), FixtureBytes(c.size)));
    // path names the container by now, the input having been removed by CryptAES.
    unlink(path.c_str());
  }
}

// Blocks are padded up to the next multiple of 16, and a block that already is one gains nothing:
// 16 stays 16, while 33 becomes 48. The record carries the length before padding, which is how the
// reader knows where the data ends.
TEST(AesContainer, PaddingAndLayoutOfSmallBlocks) {
  TempDir dir;
  struct {
    std::size_t size;
    std::size_t stored;
  } cases[] = {{1, 16}, {16, 16}, {32, 32}, {33, 48}};
  for (const auto& c : cases) {
    std::string path = dir / "f";
    WriteFile(path, RandomBytes(c.size, 7));
    ASSERT_TRUE(CryptAES(path, kKey, false, false));
    char hex[32];
    // Lengths are written in hexadecimal, so 33 gives " 21 ".
    std::snprintf(hex, sizeof hex, " %zx ", c.size);
    std::string header = "aes2 1 10000 ";
    // For 33 bytes this is 13 (header) + 32 (enciphered key text) + 4 (record) + 48 (padded block)
    // = 97.
    EXPECT_EQ(ReadFile(path).size(), header.size() + 32 + std::strlen(hex) + c.stored) << c.size;
    EXPECT_EQ(ReadFile(path).substr(header.size() + 32, std::strlen(hex)), hex);
    unlink(path.c_str());
  }
}

TEST(AesContainer, Md5FollowsTheStoredBlocks) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, RandomBytes(100, 3));
  MD5 md5;
  ASSERT_TRUE(CryptAES(path, kKey, false, false, &md5));
  std::string c = ReadFile(path);
  // 100 bytes are 0x64, hence the record " 64 ". The block starts at 13 + 32 + 4 = 49, and the
  // digest covers the 112 padded and enciphered bytes from there on, without the header, the key
  // check or the record.
  std::size_t data_at = std::string("aes2 1 10000 ").size() + 32 + std::string(" 64 ").size();
  EXPECT_EQ(md5.HexDigest(), MD5::HashText(c.substr(data_at)));
}

TEST(AesContainer, WrongKeyLeavesNoOutput) {
  TempDir dir;
  std::string path = dir / "f";
  WriteFile(path, TextBytes(5000));
  ASSERT_TRUE(CryptAES(path, kKey, false, true));
  // delete_source is set on purpose, to show that the container outlives a failed call.
  EXPECT_FALSE(DecryptAES(path.c_str(), (dir / "out").c_str(), kOtherKey, true));
  EXPECT_FALSE(Exists(dir / "out"));
  EXPECT_TRUE(Exists(path)) << "a failed decryption never deletes the container";
  EXPECT_FALSE(DecryptAES(path.c_str(), (dir / "out").c_str(), "not a key", false));
  EXPECT_FALSE(Exists(dir / "out"));
}

// Every way of damaging a container is a failure, never a success.
TEST(AesContainer, TruncatedOrCorruptedContainersFail) {
  TempDir dir;
  std::string path = dir / "f";
  std::string data = TextBytes(200000);
  WriteFile(path, data);
  ASSERT_TRUE(CryptAES(path, kKey, false, true));
  const std::string good = ReadFile(path);
  std::string plain_path = dir / "p";
  WriteFile(plain_path, RandomBytes(70000, 9));
  ASSERT_TRUE(CryptAES(plain_path, kKey, false, false));
  const std::string plain = ReadFile(plain_path);

  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::vector<Damage> damages;
  // The compressed header is 17 bytes and the key check runs up to byte 49. A cut at 5 thus falls
  // in the form word, 20 and 45 in the key check, and the last one removes a single byte of the
  // final block.
  for (std::size_t cut : {std::size_t{5}, std::size_t{20}, std::size_t{45}, std::size_t{60}, good.size() / 2,
                          good.size() - 1})
    damages.push_back({"truncated compressed", good.substr(0, cut)});
  for (std::size_t cut : {std::size_t{50}, plain.size() / 2, plain.size() - 1})
    damages.push_back({"truncated plain", plain.substr(0, cut)});
  std::string flipped = good;
  // The flip is made in the compressed container because a zlib stream ends in a checksum of its
  // data, whereas the plain layout has none.
  flipped[good.size() / 2] ^= 0x55;
  damages.push_back({"flipped byte in a compressed block", flipped});
  std::string header = good;
  header.replace(0, 8, "aes_zip9");
  damages.push_back({"unknown form", header});
  // A block record whose length runs far past the end of the file.
  std::size_t rec = std::string("aes2 2 10000 ").size() + 32;
  // The 70000 plain bytes make two blocks, so the first record is " 10000 ". The replacement is
  // also 7 characters long, leaving everything after it in place, and announces 0xfffff = 1048575
  // bytes.
  std::string huge = plain;
  huge.replace(rec, 7, " fffff ");
  damages.push_back({"length past the end", huge});
  std::string bad_full = good;
  // The announced full length of the first compressed block, made larger.
  std::size_t first_rec = std::string("aes_zip2 4 10000 ").size() + 32;
  // A compressed record is " <stored> <len> ". The search starts one past its leading space, so it
  // finds the space before <len>, and the next search the one after it. The check for "10000"
  // makes sure the edit lands on the full length of a whole block.
  std::size_t second_space = bad_full.find(' ', first_rec + 1);
  ASSERT_NE(second_space, std::string::npos);
  std::size_t third_space = bad_full.find(' ', second_space + 1);
  ASSERT_EQ(bad_full.substr(second_space + 1, third_space - second_space - 1), "10000");
  // The stream still inflates to 65536 bytes while the record now promises 65537.
  bad_full.replace(second_space + 1, 5, "10001");
  damages.push_back({"full length larger than the data", bad_full});
  std::string bad_space = plain;
  bad_space[rec + 4] = 'x';
  damages.push_back({"record without its separator", bad_space});

  for (const auto& d : damages) {
    std::string c = dir / "damaged.aes";
    WriteFile(c, d.bytes);
    // delete_source is set so that the check below proves a damaged container is kept. The output
    // file is not examined, since a failure found midway may leave the blocks written before it.
    EXPECT_FALSE(DecryptAES(c.c_str(), (dir / "out").c_str(), kKey, true)) << d.what << " " << d.bytes.size();
    EXPECT_TRUE(Exists(c)) << d.what;
  }
  WriteFile(dir / "empty.aes", "");
  EXPECT_FALSE(DecryptAES((dir / "empty.aes").c_str(), (dir / "out").c_str(), kKey, false));
  EXPECT_FALSE(DecryptAES((dir / "missing.aes").c_str(), (dir / "out").c_str(), kKey, false));
}

TEST(AesContainer, SplitContainerInNumberedParts) {
  TempDir dir;
  std::string path = dir / "f";
  std::string data = RandomBytes(150000, 11);
  WriteFile(path, data);
  ASSERT_TRUE(CryptAES(path, kKey, false, true));
  const std::string c = ReadFile(path);
  // Parts cut anywhere (inside headers, records and block data) join to one container.
  for (std::size_t part : {std::size_t{97}, std::size_t{1000}, std::size_t{65600}, c.size()}) {
    std::string split = dir / ("split" + std::to_string(part));
    mkdir(split.c_str(), 0700);
    int n = 0;
    // Parts are numbered from 0 without gaps. A part size of 97 makes about 1500 of them, so the
    // numbering also runs past three digits.
    for (std::size_t at = 0; at < c.size(); at += part) WriteFile(AesPartName(split, n++), c.substr(at, part));
    std::string out = dir / "out";
    // Only the 1000-byte split is deleted, so one loop covers both settings of delete_source.
    ASSERT_TRUE(DecryptAES(split.c_str(), out.c_str(), kKey, part == 1000)) << part;
    EXPECT_TRUE(SameBytes(ReadFile(out), data)) << part;
    EXPECT_EQ(Exists(split), part != 1000) << "delete-source removes the parts and their directory";
  }
  EXPECT_EQ(AesPartName("/x/dir", 12), "/x/dir/012");

  // A missing or empty part in the middle is a failure.
  std::string gap = dir / "gap";
  mkdir(gap.c_str(), 0700);
  WriteFile(AesPartName(gap, 0), c.substr(0, 5000));
  WriteFile(AesPartName(gap, 2), c.substr(10000));
  // Part 2 exists but part 1 does not, so bytes 5000 to 9999 of the container are absent. An empty
  // part 1 must fail as well, rather than being skipped over.
  EXPECT_FALSE(DecryptAES(gap.c_str(), (dir / "o2").c_str(), kKey, false));
  WriteFile(AesPartName(gap, 1), "");
  EXPECT_FALSE(DecryptAES(gap.c_str(), (dir / "o3").c_str(), kKey, false));
  std::string none = dir / "none";
  mkdir(none.c_str(), 0700);
  EXPECT_FALSE(DecryptAES(none.c_str(), (dir / "o4").c_str(), kKey, false));
}

// CryptAES writes only the newer forms, so the peer script has to produce these inputs.
TEST(AesContainer, FirstFormsAreStillRead) {
  TempDir dir;
  struct {
    std::size_t size;
    bool zip;
  } cases[] = {{0, false}, {17, false}, {65536, false}, {65537, false}, {200000, false},
               {17, true},  {65537, true}, {140000, true}};
  for (const auto& c : cases) {
    std::string in = dir / "in";
    std::string data = c.zip ? TextBytes(c.size) : RandomBytes(c.size, 5);
    WriteFile(in, data);
    ASSERT_EQ(RunPeer(std::string("first ") + kKey + " " + in + " " + (dir / "old.aes") + (c.zip ? " zip" : "")), 0);
    // The trailing space is part of the comparison; without it "aes" would also match the start of
    // "aes2".
    EXPECT_EQ(ReadFile(dir / "old.aes").substr(0, c.zip ? 8 : 4), c.zip ? "aes_zip " : "aes ");
    ASSERT_TRUE(DecryptAES((dir / "old.aes").c_str(), (dir / "out").c_str(), kKey, false)) << c.size;
    EXPECT_TRUE(SameBytes(ReadFile(dir / "out"), data)) << c.size << " zip " << c.zip;
  }
}

TEST(AesBlockPlan, MetadataAndTapeHeadersGetBlocksOfTheirOwn) {
  TempDir dir;
  std::string path = dir / "f";
  unsigned int bs = kAesBlockSize;
  // No file has been created at path yet: a size below the block size gives the one-block plan
  // without needing the contents.
  EXPECT_EQ(CreateHeaderV2(path.c_str(), 100, &bs), std::vector<unsigned int>{100});

  // This record is 32 bytes long: 6 for the tag, three fields of 8 digits and two dots.
  std::string unix_rec = "M_UNIX000003e8.00000064.000081a4";
  // "MQDA" starts 4 + 8676 = 8680 bytes into the tape data, which is 24 bytes before the expected
  // header end of 8704. In the second tape below it starts at 16360, again 24 bytes before 16384.
  std::string tape = unix_rec + "TAPE" + std::string(8676, 'x') + "MQDA" + std::string(100000, 'y');
  WriteFile(path, tape);
  bs = kAesBlockSize;
  auto plan = CreateHeaderV2(path.c_str(), static_cast<std::int64_t>(tape.size()), &bs);
  EXPECT_EQ(bs, kAesTapeBlockSize);
  ASSERT_GE(plan.size(), 3u);
  EXPECT_EQ(plan[0], 32u + 8704u);
  EXPECT_EQ(plan[1], 8192u);
  // The plan has to cover the file exactly, with no byte left out or counted twice.
  std::uint64_t sum = 0;
  for (auto n : plan) sum += n;
  EXPECT_EQ(sum, tape.size());

  std::string tape2 = unix_rec + "TAPE" + std::string(16356, 'x') + "MQDA" + std::string(70000, 'y');
  WriteFile(path, tape2);
  bs = kAesBlockSize;
  plan = CreateHeaderV2(path.c_str(), static_cast<std::int64_t>(tape2.size()), &bs);
  EXPECT_EQ(plan[0], 32u + 16384u);
  EXPECT_EQ(bs, kAesTapeBlockSize);

  // The link record is 6 + 8 + 6 = 20 bytes: tag, hexadecimal length and the six-character target.
  // With the 32 bytes before it the leading block is 52, and the remaining 70000 split into 65536
  // and 4464. Without tape data the block size stays as it was.
  std::string link = unix_rec + "M_LINK00000006/a/b/c" + std::string(70000, 'z');
  WriteFile(path, link);
  bs = kAesBlockSize;
  plan = CreateHeaderV2(path.c_str(), static_cast<std::int64_t>(link.size()), &bs);
  EXPECT_EQ(bs, kAesBlockSize);
  EXPECT_EQ(plan, (std::vector<unsigned int>{52, 65536, static_cast<unsigned>(link.size() - 52 - 65536)}));

  // A record whose length runs past what was read ends the walk before it.
  std::string broken = unix_rec + "M_XRSCffffffff" + std::string(70000, 'z');
  WriteFile(path, broken);
  bs = kAesBlockSize;
  plan = CreateHeaderV2(path.c_str(), static_cast<std::int64_t>(broken.size()), &bs);
  EXPECT_EQ(plan[0], 32u);

  // Such a file round-trips through the container.
  WriteFile(path, tape);
  ASSERT_TRUE(CryptAES(path, kKey, false, true));
  ASSERT_TRUE(DecryptAES(path.c_str(), (dir / "out").c_str(), kKey, false));
  EXPECT_TRUE(SameBytes(ReadFile(dir / "out"), tape));
  // The file is 108716 bytes. After the leading block of 8736, 99980 remain, which is 12 blocks of
  // 8192 and one of 1676. That makes 14 blocks, written as "e", and the block size 8192 is written
  // as "2000".
  EXPECT_EQ(ReadFile(path).substr(0, 16), "aes_zip2 e 2000 ");
}

TEST(AesContainer, ContainerWithoutBlocksIsAnEmptyFile) {
  TempDir dir;
  unsigned char check[32];
  // Copies the 32 digits without the terminating null, then enciphers them in place to form the
  // key check. The explicit length when building the string below matters because enciphered bytes
  // may include zeros.
  std::memcpy(check, kKey, 32);
  AesTableCipher(kKey).Encrypt(check, sizeof check);
  WriteFile(dir / "none.aes", "aes2 0 10000 " + std::string(reinterpret_cast<char*>(check), 32));
  // With a count of 0 the container ends after the key check. That is a full success, so an empty
  // output is created and delete_source takes effect.
  ASSERT_TRUE(DecryptAES((dir / "none.aes").c_str(), (dir / "out").c_str(), kKey, true));
  EXPECT_EQ(ReadFile(dir / "out"), "");
  EXPECT_FALSE(Exists(dir / "none.aes"));
}

TEST(AesContainer, CryptRefusesAMissingFileAndReplacesALeftover) {
  TempDir dir;
  std::string path = dir / "missing";
  EXPECT_FALSE(CryptAES(path, kKey, false, true));
  // A failed call must leave path unchanged, as the caller would otherwise go on with the name of
  // a container that does not exist.
  EXPECT_EQ(path, dir / "missing");
  EXPECT_FALSE(Exists(dir / "missing.aes"));
  path = dir / "f";
  WriteFile(path, "hello");
  WriteFile(dir / "f.aes", "old leftover");
  ASSERT_TRUE(CryptAES(path, kKey, false, false));
  ASSERT_TRUE(DecryptAES(path.c_str(), (dir / "o").c_str(), kKey, false));
  EXPECT_EQ(ReadFile(dir / "o"), "hello");
}

// ---- gzip in place --------------------------------------------------------

TEST(Gzip, ZipIsReadByGzipAndGzipIsReadByUnzip) {
  TempDir dir;
  for (std::size_t n : {std::size_t{0}, std::size_t{8191}, std::size_t{8192}, std::size_t{300000}}) {
    std::string data = n == 300000 ? RandomBytes(n, 1) : TextBytes(n);
    std::string path = dir / "z";
    WriteFile(path, data);
    // With the usual umask of 022 a newly created file would not end up as 0640, so finding this
    // mode on the result shows that it was carried over from the source.
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(Zip(path, true));
    EXPECT_EQ(path, dir / "z.gz");
    EXPECT_FALSE(Exists(dir / "z"));
    ASSERT_EQ(std::system(("gzip -dc '" + path + "' > '" + (dir / "g") + "'").c_str()), 0);
    EXPECT_TRUE(SameBytes(ReadFile(dir / "g"), data)) << n;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    WriteFile(dir / "g2", data);
    // gzip removes g2 itself, so Unzip has to create it anew. The -f option is needed from the
    // second pass on, when g2.gz is still there from the pass before.
    ASSERT_EQ(std::system(("gzip -f '" + (dir / "g2") + "'").c_str()), 0);
    std::string gz = dir / "g2.gz";
    ASSERT_TRUE(Unzip(gz, false));
    EXPECT_EQ(gz, dir / "g2");
    EXPECT_TRUE(SameBytes(ReadFile(gz), data)) << n;
    EXPECT_TRUE(Exists(dir / "g2.gz"));
    unlink((dir / "z.gz").c_str());
  }
}

TEST(Gzip, UnzipRefusesWhatIsNotGzipAndKeepsEverything) {
  TempDir dir;
  std::string data = TextBytes(100000);
  WriteFile(dir / "t", data);
  ASSERT_EQ(std::system(("gzip -kf '" + (dir / "t") + "'").c_str()), 0);
  std::string gz = ReadFile(dir / "t.gz");
  // The output name is already taken by a file with other contents, so a refused Unzip that had
  // touched it would show.
  WriteFile(dir / "t", "the file that was there before");

  struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"plain text", "not gzip at all"},
               {"empty", ""},
               {"truncated", gz.substr(0, gz.size() / 2)},
               {"bad trailer", gz.substr(0, gz.size() - 4) + "XXXX"},
               {"aes container", "aes2 1 10000 "}};
  // In the bad trailer case only the last four bytes, the recorded uncompressed length, are wrong.
  // All data inflates before that shows, so the existing file may not be replaced until the
  // trailer has been checked.
  for (const auto& c : cases) {
    WriteFile(dir / "t.gz", c.bytes);
    std::string path = dir / "t.gz";
    EXPECT_FALSE(Unzip(path, true)) << c.what;
    EXPECT_EQ(path, dir / "t.gz");
    EXPECT_TRUE(Exists(dir / "t.gz")) << c.what << ": the source is kept";
    EXPECT_EQ(ReadFile(dir / "t"), "the file that was there before") << c.what;
  }
  // The file t exists, so the refusal is due to its name and not to a failed open.
  std::string wrong = dir / "t";
  EXPECT_FALSE(Unzip(wrong, false)) << "a name without .gz";
  std::string missing = dir / "none.gz";
  EXPECT_FALSE(Unzip(missing, false));
  EXPECT_EQ(std::system(("ls '" + dir.path() + "' | grep -q XXXXXX; test $? -ne 0").c_str()), 0);
}

TEST(Gzip, ZipRefusesAContainerAndAMissingFile) {
  TempDir dir;
  std::string path = dir / "c";
  // The name has no .aes ending and the content is no complete container, so the refusal rests on
  // the leading form word.
  WriteFile(path, "aes_zip2 1 10000 ...");
  EXPECT_FALSE(Zip(path, true));
  EXPECT_TRUE(Exists(dir / "c"));
  EXPECT_FALSE(Exists(dir / "c.gz"));
  path = dir / "missing";
  EXPECT_FALSE(Zip(path, false));
}

// A write that fails part way (a file size limit stands in for a full disk)
// is a failure: the gzip file is not deleted and the previous file stays.
TEST(Gzip, UnzipKeepsTheSourceWhenTheWriteFails) {
  TempDir dir;
  WriteFile(dir / "t", TextBytes(300000));
  ASSERT_EQ(std::system(("gzip -f '" + (dir / "t") + "'").c_str()), 0);
  WriteFile(dir / "t", "the file that was there before");
  std::string gz = ReadFile(dir / "t.gz");
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that Unzip can report.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. 100000 bytes is
  // well short of the 300000 that Unzip has to write.
  small.rlim_cur = 100000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string path = dir / "t.gz";
  // The result is kept and checked only after the limit is restored, so that the limit covers
  // nothing but the Unzip call.
  bool ok = Unzip(path, true);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(ok);
  EXPECT_EQ(ReadFile(dir / "t.gz"), gz) << "the source is kept";
  EXPECT_EQ(ReadFile(dir / "t"), "the file that was there before");
  // ls -A lists hidden names too, so a temporary file starting with a dot would also be counted
  // beside t and t.gz.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 2").c_str()), 0) << "no temporary left";
}

}  // namespace

}  // namespace nurak
