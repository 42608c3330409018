#include "backup/dedup_pipeline.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "backup/dedup_send.h"
#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "backup/file_transfer.h"
#include "backup/murmur_hash3.h"
#include "foundation/test_support.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

using dedup_test::HashText;
using dedup_test::LoopbackPair;
using dedup_test::Repetitive;

namespace {

const char kKey[] = "00112233445566778899AABBCCDDEEFF";

// A tree with small, large, sparse, empty and repeated files, a link, and
// a list that also names a missing file and one file twice.
struct Tree {
  TempDir dir;
  std::string list;
  std::vector<std::string> known;  // hash texts the appliance holds
  Tree() {
    const std::string big = RandomBytes(3 * 1048576 + 12345, 7);
    const std::string text = Repetitive(2 * 1048576 + 999);
    std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"tiny", "x"},
        {"small", Repetitive(5000)},
        {"small copy", Repetitive(5000)},
        {"big", big},
        {"text", text},
        {"text again", text},
        {"one bloc", RandomBytes(65536 - 32, 3)},
        {"bloc and a byte", RandomBytes(65537, 4)},
    };
    for (int i = 0; i < 300; ++i) files.push_back({"many/" + std::to_string(i), "file " + std::to_string(i % 40)});
    mkdir((dir / "many").c_str(), 0755);
    for (const auto& f : files) {
      WriteFile(dir / f.first, f.second);
      list += dir / f.first + "\n";
    }
    int fd = open((dir / "sparse").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_EQ(pwrite(fd, "island", 6, 9 << 20), 6);
    EXPECT_EQ(ftruncate(fd, 20 << 20), 0);
    close(fd);
    EXPECT_EQ(symlink("big", (dir / "link").c_str()), 0);
    list += dir / "sparse" + "\n" + dir / "link" + "\n\n" + dir / "missing" + "\n" + dir / "big" + "\n";
    // The appliance holds some content blocs of "big" and the zeros.
    for (std::size_t at = 65536; at < 8 * 65536; at += 2 * 65536)
      known.push_back(HashText(MurmurHashBloc(big.data() + at, 65536)));
    known.push_back(HashText(MurmurHashBloc(std::string(65536, '\0').data(), 65536)));
  }
};

// Runs one dedup session over the tree and answers every framed packet the
// agent sent, in order.
std::vector<std::string> Session(const std::string& list, const std::vector<std::string>& known,
                                 unsigned workers, unsigned flags, bool lz4) {
  DedupSettings settings;
  settings.lz4 = lz4;
  settings.workers = workers;
  SetDedupSettingsForTesting(&settings);
  LoopbackPair pair;
  auto agent = std::async(std::launch::async, [&] {
    MultiSendFiles(pair.client.get(), list, 1, true, 65536, flags, (flags & 0x20) ? kKey : nullptr);
    pair.client.reset();
  });
  std::string hashes;
  for (const std::string& h : known) hashes += h;
  pair.server->Write(hashes.data(), static_cast<int>(hashes.size()));
  pair.server->Write("DONE", 4);
  std::vector<std::string> frames;
  try {
    for (;;) {
      int n = pair.server->Read();
      if (n <= 0) break;
      frames.emplace_back(pair.server->receive_buffer(), static_cast<std::size_t>(n));
    }
  } catch (const SocketError&) {
    // the agent closed the connection after its last packet
  }
  agent.get();
  SetDedupSettingsForTesting(nullptr);
  return frames;
}

std::vector<std::string> Session(const Tree& tree, unsigned workers, unsigned flags, bool lz4) {
  return Session(tree.list, tree.known, workers, flags, lz4);
}

std::size_t Count(const std::vector<std::string>& frames, const std::string& what) {
  std::size_t n = 0;
  for (const std::string& f : frames)
    for (std::size_t at = f.find(what); at != std::string::npos; at = f.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(DedupPipeline, WorkersFollowTheMachineAndTheSetting) {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  unsigned expected = cores < 2 ? 1u : static_cast<unsigned>(std::min<long>(4, cores / 2));
  EXPECT_EQ(DefaultDedupWorkers(), expected);
  EXPECT_EQ(DedupWorkersFor(0), expected);
  EXPECT_EQ(DedupWorkersFor(1), 1u);
  EXPECT_EQ(DedupWorkersFor(3), 3u);
  EXPECT_EQ(DedupWorkersFor(1000), 16u);
}

// Whatever the number of workers, the agent sends the same bytes in the
// same framed packets as one thread does.
TEST(DedupPipeline, SeveralWorkersSendTheStreamOfOne) {
  EnsureLogging();
  Tree tree;
  const std::string known_header("D\x01\x94\x35\x77", 5);  // code 2000000001
  struct Case {
    const char* name;
    unsigned flags;
    bool lz4;
  } cases[] = {
      {"raw", 0, true},
      {"lz4", 0x10, true},
      {"zlib", 0x10, false},
      {"lz4 and aes", 0x30, true},
      {"aes", 0x20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> one = Session(tree, 1, c.flags, c.lz4);
    ASSERT_FALSE(one.empty());
    // Blocs the appliance held, and blocs met earlier in the session.
    EXPECT_GE(Count(one, known_header), 300u);
    for (unsigned workers : {2u, 4u, 7u}) {
      SCOPED_TRACE(workers);
      std::vector<std::string> many = Session(tree, workers, c.flags, c.lz4);
      ASSERT_EQ(many.size(), one.size());
      for (std::size_t i = 0; i < one.size(); ++i) ASSERT_TRUE(many[i] == one[i]) << "framed packet " << i;
    }
  }
}

// The workers read the content of large files in the rounds that one
// thread makes; a file that grows or shrinks once it is open must still
// give the stream of one thread (its end found where one thread finds it,
// the growth read on, the next file's blocs numbered from 0).
namespace {
long long g_change = 0;  // bytes to append (> 0) or the size to cut to (<= 0)
void ChangeFile(const char* path) {
  const std::string name(path);
  if (name.size() < 9 || name.compare(name.size() - 9, 9, "/changing") != 0) return;
  if (g_change > 0) {
    int fd = open(path, O_WRONLY | O_APPEND);
    std::string more = RandomBytes(static_cast<std::size_t>(g_change), 11);
    EXPECT_EQ(write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    close(fd);
  } else {
    EXPECT_EQ(truncate(path, -g_change), 0);
  }
}
}  // namespace

TEST(DedupPipeline, FileChangedAfterItsOpeningGivesTheStreamOfOne) {
  EnsureLogging();
  TempDir dir;
  const std::string first = RandomBytes(3 * 65536 + 100, 5);
  WriteFile(dir / "next", RandomBytes(200000, 6));
  const std::string list = dir / "changing" + "\n" + dir / "next" + "\n";
  const std::string zeros = HashText(MurmurHashBloc(std::string(65536, '\0').data(), 65536));
  struct Case {
    const char* name;
    long long change;
  } cases[] = {
      {"grows by a few blocs", 200000},
      {"grows to a whole number of blocs", 65536 - 32 + 4 * 65536 - (3 * 65536 + 100)},
      {"shrinks to one bloc and a bit", -70000},
      {"shrinks to nothing", 0},
  };
  SetDedupOpenHookForTesting(ChangeFile);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_change = c.change;
    std::vector<std::string> frames[2];
    unsigned workers[2] = {1, 4};
    for (int i = 0; i < 2; ++i) {
      // Only "changing" changes, and is written anew for each session.
      WriteFile(dir / "changing", first);
      frames[i] = Session(list, {zeros}, workers[i], 0x10, true);
    }
    ASSERT_FALSE(frames[0].empty());
    ASSERT_EQ(frames[1].size(), frames[0].size());
    for (std::size_t i = 0; i < frames[0].size(); ++i)
      ASSERT_TRUE(frames[1][i] == frames[0][i]) << "framed packet " << i;
  }
  SetDedupOpenHookForTesting(nullptr);
}

}  // namespace nurak
