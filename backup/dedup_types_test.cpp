#include "backup/dedup_types.h"

#include <gtest/gtest.h>

#include <cstring>

#include "backup/dedup_test_support.h"

namespace nurak {

TEST(DedupFlags, ClientOutputFlagTable) {
  struct Case {
    std::uint32_t value;
    bool zip, crypt, zip_allowed, crypt_allowed, remote;
  } cases[] = {
      {0x00, false, false, true, true, false}, {0x10, true, false, true, true, false},
      {0x18, false, false, false, true, false}, {0x20, false, true, true, true, false},
      {0x24, false, false, true, false, false}, {0x30, true, true, true, true, false},
      {0x3E, false, false, false, false, true}, {0xFFFFFF32, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    CLIENT_OUTPUT_FLAG f(c.value);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(f.ClientZip(), c.zip);
    EXPECT_EQ(f.ClientCrypt(), c.crypt);
    EXPECT_EQ(f.ZipAllowed(), c.zip_allowed);
    EXPECT_EQ(f.CryptAllowed(), c.crypt_allowed);
    EXPECT_EQ(f.ClientRemoteBackup(), c.remote);
    EXPECT_EQ(f.GetValue(), c.value);  // foreign bits are carried unchanged
  }
}

TEST(DedupFlags, BlocFlagBits) {
  HASH_BLOC_DATA_FLAG f;
  EXPECT_TRUE(f.IsBrut());
  f.SetCrypt(true);
  EXPECT_EQ(f.GetValue(), 2u);
  f.SetZip(true);
  EXPECT_TRUE(f.IsZip() && f.IsCrypt() && !f.IsBrut());
  f.SetCrypt(false);
  EXPECT_EQ(f.GetValue(), 1u);
  f.Clear();
  EXPECT_TRUE(f.IsBrut());
}

TEST(Hash, WordsToUpperCaseTextAndBack) {
  HASH_ARRAY_UINT32 w{{1, 0xABCDEF, 0, 0xFFFFFFFF}};
  Hash h(&w);
  ASSERT_TRUE(h.IsInitOk());
  EXPECT_STREQ(h.GetHashString(), "0000000100ABCDEF00000000FFFFFFFF");
  Hash lower("0000000100abcdef00000000ffffffff", true);
  ASSERT_TRUE(lower.IsInitOk());
  EXPECT_TRUE(lower.Equals(&h));
  EXPECT_EQ(lower.GetWords(), w);
}

TEST(Hash, StrictTextParsing) {
  const char* bad[] = {
      "abc",                                // short
      "0000000100ABCDEF00000000FFFFFFF",    // 31 digits
      "0000000100ABCDEF00000000FFFFFFFFF",  // 33 digits (terminated)
      " 000000100ABCDEF00000000FFFFFFFF",   // blank that a %8X scan would skip
      "+0000001 0ABCDEF00000000FFFFFFFF",   // sign and blank
      "0x00000100ABCDEF00000000FFFFFFFF",   // prefix
      "0000000100ABCDEG00000000FFFFFFFF",   // not hex
  };
  for (const char* t : bad) {
    Hash h(t, true);
    EXPECT_FALSE(h.IsInitOk()) << t;
    HASH_ARRAY_UINT32 zero{};
    EXPECT_EQ(h.GetWords(), zero);
  }
  Hash h;
  EXPECT_FALSE(h.SetFromString(" 000000100ABCDEF00000000FFFFFFFF"));
  EXPECT_NE(h.GetLastErrno(), 0);
  EXPECT_FALSE(Hash(nullptr, true).IsInitOk());
}

TEST(Hash, UnterminatedTakesExactly32) {
  std::string longer = "0123456789abcdef0123456789ABCDEFtrailing";
  Hash h(longer.c_str(), false);
  ASSERT_TRUE(h.IsInitOk());
  EXPECT_STREQ(h.GetHashString(), "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(h.GetWords().words[3], 0x89ABCDEFu);
  // The same text terminated is 40 characters long, hence refused.
  EXPECT_FALSE(Hash(longer.c_str(), true).IsInitOk());
  // Copies: an OK hash copies, a bad one gives a cleared hash.
  Hash copy(&h);
  EXPECT_TRUE(copy.Equals(&h));
  Hash bad("zz", true);
  EXPECT_FALSE(Hash(&bad).IsInitOk());
  EXPECT_FALSE(Hash(static_cast<const Hash*>(nullptr)).IsInitOk());
  EXPECT_FALSE(h.Equals(nullptr));
}

TEST(IsOk, NullObjectLogs) {
  LogCapture log;
  EXPECT_FALSE(IsOk::IsInitOk(nullptr));
  EXPECT_NE(log.Text().find("ERREUR : classe non instanciee"), std::string::npos);
}

namespace {
char* Bytes(const char* text) {
  std::size_t n = std::strlen(text);
  char* b = new char[n];
  std::memcpy(b, text, n);
  return b;
}
}  // namespace

TEST(SplitData, WriteToAcrossPackets) {
  SplitData d;
  ASSERT_TRUE(d.AddPacket(Bytes("abcd"), 4));
  ASSERT_TRUE(d.AddPacket(Bytes("efg"), 3));
  ASSERT_TRUE(d.AddPacket(Bytes("hijkl"), 5));
  EXPECT_FALSE(d.AddPacket(nullptr, 10));
  EXPECT_FALSE(d.AddPacket(static_cast<Packet*>(nullptr)));
  EXPECT_EQ(d.GetTotalSize(), 12u);
  EXPECT_EQ(d.GetPacketCount(), 3u);

  struct Case {
    unsigned offset, length;
    const char* expect;  // null: must fail
  } cases[] = {
      {0, 12, "abcdefghijkl"}, {3, 6, "defghi"},  // spans three packets
      {4, 3, "efg"},           {10, 2, "kl"},     // ends exactly at the total
      {10, 3, nullptr},        {12, 0, nullptr},  // one byte more; nothing at the end
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    char out[16] = {};
    LogCapture log;
    bool ok = d.WriteTo(out, c.offset, c.length);
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    if (c.expect) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(std::string(out, c.length), c.expect);
    } else {
      EXPECT_FALSE(ok);
    }
    if (c.offset == 10 && c.length == 3) {
      EXPECT_NE(log.Text().find("sortent des MetadData (taille totale=12)"), std::string::npos);
    }
  }
  LogCapture log;
  EXPECT_FALSE(d.WriteTo(nullptr, 0, 1));
  EXPECT_NE(log.Text().find("buffer_dest==NULL"), std::string::npos);
  d.Destroy();
  EXPECT_EQ(d.GetTotalSize(), 0u);
  EXPECT_EQ(d.GetPacketCount(), 0u);
}

}  // namespace nurak
