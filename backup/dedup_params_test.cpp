/*
 * Checks the known-hash set, the parser of hash lists and the session object that uses both. The
 * set tests grow tables from seeded random or patterned hashes and look up what was inserted after
 * growth, at the size limit and after Clear. The session tests go through the allowed combinations
 * of bloc size, flags and key, then replace the free memory probe to close the set early. The list
 * tests let a thread play the appliance on one end of a socket pair while ReadHashListFromServer
 * reads the other end.
 */
#include "backup/dedup_params.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "backup/known_hash_set.h"
#include "net/sock.h"

namespace nurak {

using dedup_test::LoopbackPair;

namespace {

HASH_ARRAY_UINT32 Words(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return HASH_ARRAY_UINT32{{a, b, c, d}};
}

}  // namespace

TEST(KnownHashSet, InsertLookupGrowAndClear) {
  KnownHashSet set;
  std::mt19937 rng(42);
  std::vector<HASH_ARRAY_UINT32> added;
  for (int i = 0; i < 50000; ++i) {
    HASH_ARRAY_UINT32 h = Words(rng(), rng(), rng(), rng());
    // Only hashes reported as new are recorded, so the sizes still agree if the generator repeats
    // one.
    if (set.Insert(h)) added.push_back(h);
  }
  EXPECT_EQ(set.Size(), added.size());
  for (const HASH_ARRAY_UINT32& h : added) ASSERT_TRUE(set.Contains(h));
  EXPECT_FALSE(set.Insert(added[123]));  // already there
  // Words that differ in one bit only are different hashes.
  HASH_ARRAY_UINT32 near = added[0];
  near.words[3] ^= 1;
  // The changed hash could by chance be in the set, so a linear search of the recorded hashes
  // gives the expected answer.
  EXPECT_EQ(set.Contains(near), std::find(added.begin(), added.end(), near) != added.end());
  // The all-zero hash is a hash like any other.
  EXPECT_FALSE(set.Contains(Words(0, 0, 0, 0)));
  EXPECT_TRUE(set.Insert(Words(0, 0, 0, 0)));
  EXPECT_FALSE(set.Insert(Words(0, 0, 0, 0)));
  EXPECT_TRUE(set.Contains(Words(0, 0, 0, 0)));
  // Allows 64 bytes per hash, four slots of 16 bytes, plus 16 KiB for small tables.
  EXPECT_LE(set.MemoryBytes(), 4 * 16 * set.Size() + 16 * 1024);
  set.Clear();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_FALSE(set.Contains(added[0]));
  EXPECT_FALSE(set.Contains(Words(0, 0, 0, 0)));
  // Clear has to give the table's memory back, not just mark the slots empty.
  EXPECT_EQ(set.MemoryBytes(), 0u);
}

TEST(KnownHashSet, SevenEighthsFullBeforeDoubling) {
  // The table fills to seven eighths before it doubles; full that far, a
  // lookup of a hash that is there and of one that is not both end.
  KnownHashSet set;
  std::mt19937 rng(7);
  std::vector<HASH_ARRAY_UINT32> added;
  // 896 is seven eighths of 1024, so the next new hash must double the table. Setting the low bit
  // makes the last word of each stored hash odd.
  while (added.size() < 896) {
    HASH_ARRAY_UINT32 h = Words(rng(), rng(), rng(), rng() | 1);
    if (set.Insert(h)) added.push_back(h);
  }
  EXPECT_EQ(set.MemoryBytes(), 1024u * 16);
  for (const HASH_ARRAY_UINT32& h : added) ASSERT_TRUE(set.Contains(h));
  int misses = 0;
  // Clearing the low bit makes the last word even, so none of these can match a stored hash and
  // exactly 5000 misses are certain.
  for (int i = 0; i < 5000; ++i) misses += set.Contains(Words(rng(), rng(), rng(), rng() & ~1u)) ? 0 : 1;
  EXPECT_EQ(misses, 5000);
  // The last word is even, so this hash is new. As the 897th it takes the table from 1024 to 2048
  // slots.
  EXPECT_TRUE(set.Insert(Words(1, 2, 3, 4)));
  EXPECT_EQ(set.MemoryBytes(), 2048u * 16);
  for (const HASH_ARRAY_UINT32& h : added) ASSERT_TRUE(set.Contains(h));
}

TEST(KnownHashSet, DoublingInPlaceKeepsEveryHash) {
  // Each doubling moves the hashes inside one table, runs that wrap round
  // its end included: after every one, every hash is still found.
  for (unsigned seed : {1u, 2u, 3u}) {
    KnownHashSet set;
    std::mt19937 rng(seed);
    std::vector<HASH_ARRAY_UINT32> added;
    std::size_t bytes = 0;
    int doublings = 0;
    while (added.size() < 120000) {
      HASH_ARRAY_UINT32 h = Words(rng(), rng(), rng(), rng());
      if (!set.Insert(h)) continue;
      added.push_back(h);
      // A change in memory size marks a growth step, and the full check runs just after it.
      // Checking everything after each insert would cost quadratic time.
      if (set.MemoryBytes() == bytes) continue;
      bytes = set.MemoryBytes();
      ++doublings;
      for (const HASH_ARRAY_UINT32& a : added) ASSERT_TRUE(set.Contains(a)) << "seed " << seed << ", " << added.size();
    }
    // 120000 is above seven eighths of 131072 (114688), so the table ends at 262144 slots.
    // Starting from 1024 that makes nine size changes, the first allocation included.
    EXPECT_GE(doublings, 8);
    for (const HASH_ARRAY_UINT32& a : added) ASSERT_TRUE(set.Contains(a));
  }
}

TEST(KnownHashSet, CollidingLowWordsStillWork) {
  // Hashes that agree on everything but one word: the slot mix uses all four.
  KnownHashSet set;
  // Multiples of 4096 leave the low 12 bits of the last word at zero, so a slot taken from those
  // bits alone would be the same for all hashes. The largest product is below 2^32, so no value
  // repeats.
  for (std::uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(set.Insert(Words(7, 7, 7, i * 4096)));
  for (std::uint32_t i = 0; i < 20000; ++i) ASSERT_TRUE(set.Contains(Words(7, 7, 7, i * 4096)));
  // 1 is not a multiple of 4096, so this hash was not inserted.
  EXPECT_FALSE(set.Contains(Words(7, 7, 7, 1)));
}

TEST(KnownHashSet, TableAtItsBoundStopsGrowingAndKeepsAnswering) {
  // A 32-bit build runs out of address space long before the free-memory
  // probe says so: the table has a largest size, and a set at it refuses
  // new hashes instead of failing the session.
  KnownHashSet set(2048);
  std::vector<HASH_ARRAY_UINT32> added;
  // The 1500 hashes are all different, so a refused insert comes from the size limit and not from
  // a duplicate.
  for (std::uint32_t i = 1; i <= 1500; ++i) {
    if (set.Insert(Words(i, 0, 0, i))) added.push_back(Words(i, 0, 0, i));
  }
  EXPECT_EQ(added.size(), 1024u);
  EXPECT_TRUE(set.Full());
  EXPECT_LE(set.MemoryBytes(), 2048u * 16);
  for (const HASH_ARRAY_UINT32& h : added) ASSERT_TRUE(set.Contains(h));
  // This hash was offered last, after the set had closed; the same one is accepted once Clear has
  // reopened the set.
  EXPECT_FALSE(set.Contains(Words(1500, 0, 0, 1500)));
  set.Clear();
  EXPECT_FALSE(set.Full());
  EXPECT_TRUE(set.Insert(Words(1500, 0, 0, 1500)));
}

TEST(KnownHashUnits, StrictUnitsInOnePass) {
  std::vector<HASH_ARRAY_UINT32> got;
  auto add = [&](const HASH_ARRAY_UINT32& h) { got.push_back(h); };
  std::string two = "0000000100ABCDEF00000000FFFFFFFF" "ffffffff00000000fedcba9876543210";
  EXPECT_EQ(ForEachKnownHashUnit(two.data(), two.size(), add), KnownHashUnits::kOk);
  ASSERT_EQ(got.size(), 2u);
  // Each group of eight digits becomes one word, most significant digit first, and both letter
  // cases are accepted: 00ABCDEF gives 0xABCDEF.
  EXPECT_EQ(got[0], Words(1, 0xABCDEF, 0, 0xFFFFFFFF));
  EXPECT_EQ(got[1], Words(0xFFFFFFFF, 0, 0xFEDCBA98, 0x76543210));
  got.clear();
  // The length is checked before any unit is parsed, so the callback does not run even though the
  // first 32 digits are valid.
  EXPECT_EQ(ForEachKnownHashUnit(two.data(), 33, add), KnownHashUnits::kBadLength);
  EXPECT_TRUE(got.empty());
  std::string bad = two;
  // Offset 40 lies in the second unit. The first has already been passed on by then, so a caller
  // has to undo it after kBadUnit.
  bad[40] = ' ';
  EXPECT_EQ(ForEachKnownHashUnit(bad.data(), bad.size(), add), KnownHashUnits::kBadUnit);
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(ForEachKnownHashUnit("", 0, add), KnownHashUnits::kOk);
}

TEST(ParamBuffersDedup, ConstructionRules) {
  const char key[] = "00112233445566778899AABBCCDDEEFF";
  // Flag 0x10 asks for compression, 0x20 for encryption, and 0x4 cancels encryption. A work buffer
  // is expected when either of the first two is in force, and a key is needed for encryption
  // alone.
  struct Case {
    unsigned bloc;
    std::uint32_t flags;
    const char* key;
    bool ok;
    bool work;
  } cases[] = {
      {0, 0, nullptr, true, false},       {65536, 0x10, nullptr, true, true},
      {65536, 0x20, nullptr, false, false}, {65536, 0x20, "", false, false},
      {65536, 0x20, "abc", false, false},  {65536, 0x30, key, true, true},
      {65536, 0x24, nullptr, true, false},  // encryption vetoed: no key needed
      {4194304, 0, nullptr, true, false},  {4194305, 0, nullptr, false, false},
  };
  for (const Case& c : cases) {
    ParamBuffersDedup p(c.bloc, CLIENT_OUTPUT_FLAG(c.flags), c.key);
    SCOPED_TRACE(testing::Message() << c.bloc << " " << c.flags << " " << (c.key ? c.key : "null"));
    EXPECT_EQ(p.IsInitOk(), c.ok);
    // The getters are not checked on an object that failed to initialise.
    if (!c.ok) continue;
    EXPECT_EQ(p.GetBlocSize(), c.bloc == 0 ? 65536u : c.bloc);
    EXPECT_EQ(p.GetReadBufferSize(), 4194304u);
    EXPECT_EQ(p.GetWorkBuffer() != nullptr, c.work);
    if (c.work) {
      EXPECT_EQ(p.GetWorkBufferSize() % 16, 0u);
    }
    EXPECT_EQ(p.GetCipher() != nullptr, (c.flags & 0x20) != 0 && (c.flags & 0x4) == 0);
  }
  DedupSettings zlib;
  zlib.lz4 = false;
  SetDedupSettingsForTesting(&zlib);
  ParamBuffersDedup z(0, CLIENT_OUTPUT_FLAG(0x10), nullptr);
  // The constructor reads the settings once, so restoring them here does not change z. The next
  // object is built with the defaults and uses LZ4.
  SetDedupSettingsForTesting(nullptr);
  EXPECT_TRUE(z.IsInitOk());
  EXPECT_FALSE(z.UsesLz4());
  ParamBuffersDedup l(0, CLIENT_OUTPUT_FLAG(0x10), nullptr);
  EXPECT_TRUE(l.UsesLz4());
}

namespace {
// Below the limit of 50 MB, so the first probe closes the set.
unsigned LowMemory() { return 40; }
}  // namespace

TEST(ParamBuffersDedup, KnownSetStopsGrowingNearMemoryExhaustion) {
  ParamBuffersDedup p(0, CLIENT_OUTPUT_FLAG(0), nullptr);
  ParamBuffersDedup::SetFreeMemoryProbeForTesting(LowMemory);
  LogCapture log;
  std::uint32_t i = 1;
  // The probe runs when the size reaches 100000, on the last turn of this loop. That insert still
  // succeeds, and the set refuses from the next one on.
  for (; i <= ParamBuffersDedup::kMemoryCheckEvery; ++i) {
    HASH_ARRAY_UINT32 h = Words(i, 1, 2, 3);
    ASSERT_TRUE(p.InsertKnownHashBinary(&h));
  }
  // The probe is shared by all sessions of the process, so it is put back for the tests that
  // follow.
  ParamBuffersDedup::SetFreeMemoryProbeForTesting(nullptr);
  EXPECT_TRUE(p.IsKnownSetFull());
  EXPECT_NE(log.Text().find("La memoire libre (40 Mo) a atteint la limite (50 Mo)"), std::string::npos);
  // The loop left i at 100001, so this hash is new and its refusal comes from the closed set.
  HASH_ARRAY_UINT32 more = Words(i, 1, 2, 3);
  EXPECT_FALSE(p.InsertKnownHashBinary(&more));
  HASH_ARRAY_UINT32 first = Words(1, 1, 2, 3);
  EXPECT_TRUE(p.IsKnownHashBinary(&first));  // lookups go on
  EXPECT_FALSE(p.InsertKnownHashBinary(nullptr));
}

class KnownHashList : public ::testing::Test {
 protected:
  LoopbackPair pair;
  ParamBuffersDedup params{0, CLIENT_OUTPUT_FLAG(0), nullptr};

  // The appliance side writes the packets (footers on, as in a session).
  bool Run(const std::vector<std::string>& packets) {
    // Writing in a second thread lets the list be larger than the socket buffers. The join comes
    // before the return because the thread uses packets by reference.
    std::thread appliance([&] {
      for (const std::string& p : packets) pair.client->Write(p.data(), static_cast<int>(p.size()));
    });
    bool ok = ReadHashListFromServer(pair.server.get(), &params);
    appliance.join();
    return ok;
  }

  // Different numbers give different hashes and the same number gives the same one, so overlapping
  // ranges produce known duplicates.
  static std::string Hashes(std::uint32_t from, std::uint32_t count) {
    std::string out;
    for (std::uint32_t i = from; i < from + count; ++i) out += dedup_test::HashText(Words(i, ~i, i * 3, 0x5A5A5A5A));
    return out;
  }
};

TEST_F(KnownHashList, ReadsEveryPacketUpToDone) {
  LogCapture log;
  // The third packet repeats ten hashes of the first: 1510 are read and 1500 kept, the two numbers
  // in the log line.
  EXPECT_TRUE(Run({Hashes(0, 1000), Hashes(1000, 500), Hashes(0, 10), "DONE"}));
  EXPECT_EQ(params.KnownHashCount(), 1500u);
  HASH_ARRAY_UINT32 h = Words(1499, ~1499u, 1499 * 3, 0x5A5A5A5A);
  EXPECT_TRUE(params.IsKnownHashBinary(&h));
  EXPECT_NE(log.Text().find("Fin de la reception des hash connus (1500 / 1510)"), std::string::npos);
}

TEST_F(KnownHashList, DoneAloneGivesAnEmptySet) {
  EXPECT_TRUE(Run({"DONE"}));
  EXPECT_EQ(params.KnownHashCount(), 0u);
}

// The sound packets around the bad one must leave nothing behind: those before it are removed and
// those after it are read without being parsed.
TEST_F(KnownHashList, BadLengthOrUnitEmptiesTheSetAtDone) {
  struct Case {
    std::vector<std::string> packets;
    const char* line;
  } cases[] = {
      {{Hashes(0, 5), Hashes(0, 1) + "A", Hashes(9, 5), "DONE"}, "size_packet=33 (size_packet MODULO 32)==1 (!=0)"},
      {{Hashes(0, 5), Hashes(5, 1).replace(3, 1, "+"), "DONE"}, "n'est pas valide"},
      {{"0x" + Hashes(0, 1).substr(2), "DONE"}, "n'est pas valide"},
  };
  for (const Case& c : cases) {
    LoopbackPair fresh;
    // The test's own sockets move into fresh and close at the end of the turn, so bytes left from
    // one case cannot reach the next.
    std::swap(pair.client, fresh.client);
    std::swap(pair.server, fresh.server);
    // params is shared by the cases, so each one starts from an empty set.
    params.ClearKnownHashes();
    LogCapture log;
    EXPECT_FALSE(Run(c.packets));
    EXPECT_EQ(params.KnownHashCount(), 0u);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    EXPECT_NE(log.Text().find("Suppression des hash inseres suite a erreur"), std::string::npos);
  }
}

TEST_F(KnownHashList, EmptyPacketEndsTheList) {
  EXPECT_TRUE(Run({Hashes(0, 3), std::string()}));
  EXPECT_EQ(params.KnownHashCount(), 3u);
  // A null socket or null params is refused before anything is read.
  EXPECT_FALSE(ReadHashListFromServer(nullptr, &params));
  EXPECT_FALSE(ReadHashListFromServer(pair.server.get(), nullptr));
}

}  // namespace nurak
