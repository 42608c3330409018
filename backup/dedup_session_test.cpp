// One "send_fast_dedup" session against the independent test appliance
// (tests/peer/dedup.py): the appliance connects, sends the command, the file
// list and its known hashes, rebuilds every file from the dedup packets with
// its own MurmurHash3, LZ4, zlib and AES, and compares it with the file on
// disk.  The agent's side is HandleSendFastDedup on the accepted connection.
#include "backup/dedup_send.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "foundation/test_support.h"
#include "net/key_file.h"
#include "net/rsa_key.h"
#include "net/sock.h"

namespace nurak {

namespace {

using dedup_test::Repetitive;

const char kMid[] = "peer-box";

// One line of the appliance's report for a file, or "" when absent.
std::string FileLine(const std::string& report, const std::string& name) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("FILE " + name + " ", 0) == 0) return line;
  }
  return "";
}

class DedupSessionWithPeer : public ::testing::Test {
 protected:
  ScopedInstall install;
  TempDir fixture;
  std::vector<std::string> files;

  void SetUp() override {
    WriteFile(fixture / "empty", "");
    WriteFile(fixture / "small", "a small file\n");
    WriteFile(fixture / "bloc", RandomBytes(65536, 1));
    WriteFile(fixture / "multi", RandomBytes(65536 * 3 + 777, 2));
    WriteFile(fixture / "random", RandomBytes(200000, 3));
    WriteFile(fixture / "text", Repetitive(300000));
    ASSERT_EQ(symlink("small", (fixture / "link").c_str()), 0);
    files = {"empty", "small", "bloc", "multi", "random", "text", "link"};
  }

  std::string List(const std::vector<std::string>& names) const {
    std::string list;
    for (const std::string& n : names) list += fixture / n + "\n";
    return list;
  }

  // Runs one session; returns the appliance's report.
  std::string Run(const std::string& list, const std::string& args) {
    std::string list_file = fixture / "list.msg";
    WriteFile(list_file, list);
    Sock listener;
    EXPECT_TRUE(listener.Bind("127.0.0.1", 0));
    EXPECT_TRUE(listener.Listen());
    std::string cmd = "cd " NURAK_SOURCE_DIR "/tests && PYTHONPATH=. /usr/bin/python3 -m peer.dedup session --port " +
                      std::to_string(listener.LocalPort()) + " --list " + list_file + " --mid " +
                      kMid + " " + args + " 2>&1";
    FILE* peer = popen(cmd.c_str(), "r");
    EXPECT_NE(peer, nullptr);
    if (listener.IsReadable(30)) {
      std::unique_ptr<Sock> conn = listener.Accept(false);
      if (conn) {
        try {
          int n = conn->Read();
          std::string message(conn->receive_buffer(), n > 0 ? n : 0);
          HandleSendFastDedup(conn.get(), message.c_str());
        } catch (const SocketError& e) {
          ADD_FAILURE() << "agent side: " << e.text();
        }
      }
    } else {
      ADD_FAILURE() << "the appliance did not connect";
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while (peer && (n = std::fread(buf, 1, sizeof buf, peer)) > 0) out.append(buf, n);
    if (peer) pclose(peer);
    return out;
  }

  void ExpectAllRebuilt(const std::string& report, const char* zip) {
    EXPECT_NE(report.find("ANSWER SEND_OK"), std::string::npos) << report;
    EXPECT_NE(report.find("RESULT ok"), std::string::npos) << report;
    for (const std::string& f : files) {
      std::string line = FileLine(report, f);
      EXPECT_NE(line.find("code=-3 "), std::string::npos) << line;
      EXPECT_NE(line.find("problems=none"), std::string::npos) << line;
    }
    if (zip) {
      EXPECT_NE(FileLine(report, "text").find(std::string("zip=") + zip), std::string::npos);
    }
  }

  std::string PublicKeyFile() {
    RSAKey pub, priv;
    EXPECT_TRUE(GenerateKeyPair(&pub, &priv));
    EXPECT_TRUE(WritePrivKey(priv, kMid, nullptr));
    EXPECT_TRUE(WritePubKey(pub, kMid));
    std::string path;
    EXPECT_TRUE(GetKeyPathFromName(&path, kMid, "pub"));
    return path;
  }
};

}  // namespace

TEST_F(DedupSessionWithPeer, PlainLz4ZlibCryptAndBothRebuildByteForByte) {
  std::string key = PublicKeyFile();
  struct Case {
    int flags;
    bool lz4;
    const char* zip;
    const char* types;  // type_data seen in the text file
  } cases[] = {
      {0x00, true, nullptr, "types=0 "},
      {0x10, true, "lz4", "types=1 "},
      {0x10, false, "zlib", "types=1 "},
      {0x20, true, nullptr, "types=2 "},
      {0x30, true, "lz4", "types=3 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flags " << c.flags << (c.lz4 ? " lz4" : " zlib"));
    DedupSettings s;
    s.lz4 = c.lz4;
    SetDedupSettingsForTesting(&s);
    std::string args = "--flags " + std::to_string(c.flags) + " --bloc-kb 64";
    if (c.flags & 0x20) args += " --pub-key " + key;
    std::string report = Run(List(files), args);
    SetDedupSettingsForTesting(nullptr);
    ExpectAllRebuilt(report, c.zip);
    EXPECT_NE(FileLine(report, "text").find(c.types), std::string::npos) << report;
    // Random data never shrinks: raw, or enciphered alone.
    EXPECT_NE(FileLine(report, "random").find(c.flags & 0x20 ? "types=2 " : "types=0 "),
              std::string::npos)
        << report;
  }
}

TEST_F(DedupSessionWithPeer, ResendWithEveryHashKnownIsHeadersOnly) {
  std::string store = fixture / "store.json";
  std::string first = Run(List(files), "--flags 16 --bloc-kb 64 --store " + store);
  ExpectAllRebuilt(first, "lz4");
  std::string again = Run(List(files), "--flags 16 --bloc-kb 64 --known store --store " + store);
  ExpectAllRebuilt(again, nullptr);
  for (const std::string& f : files) {
    std::string line = FileLine(again, f);
    EXPECT_NE(line.find(" new=0 "), std::string::npos) << line;
    EXPECT_EQ(line.find(" known=0 "), std::string::npos) << line;
  }
  // A bad known-hash packet empties the set: everything is sent as the
  // first time (blocs repeated within the session are still known).
  std::string bad = Run(List(files), "--flags 16 --bloc-kb 64 --bad-list --known store --store " + store);
  ExpectAllRebuilt(bad, "lz4");
  for (const std::string& f : files) EXPECT_EQ(FileLine(bad, f), FileLine(first, f));
}

TEST_F(DedupSessionWithPeer, VanishedUnreadableAndShrinkingFilesGetTheirCodes) {
  dedup_test::BoundUnixSocket unreadable(fixture / "socket");
  WriteFile(fixture / "shrinking", RandomBytes(12 << 20, 4));
  std::string list = List({"small", "vanished", "socket", "shrinking", "text"});
  std::string report = Run(list, "--flags 48 --bloc-kb 64 --pub-key " + PublicKeyFile() +
                                     " --expect vanished=-2 socket=-1 --shrink " +
                                     (fixture / "shrinking") + "=" + std::to_string(5 << 20));
  EXPECT_NE(report.find("RESULT ok"), std::string::npos) << report;
  EXPECT_NE(FileLine(report, "vanished").find("code=-2 "), std::string::npos) << report;
  EXPECT_NE(FileLine(report, "socket").find("code=-1 "), std::string::npos) << report;
  std::string shrunk = FileLine(report, "shrinking");
  EXPECT_NE(shrunk.find("code=-3 "), std::string::npos) << report;
  EXPECT_NE(shrunk.find("size=" + std::to_string((5 << 20) + 32) + " "), std::string::npos) << shrunk;
  EXPECT_NE(FileLine(report, "text").find("problems=none"), std::string::npos) << report;
}

TEST_F(DedupSessionWithPeer, BadArgumentsAndKeysAreRefused) {
  struct Case {
    std::string word;
  } cases[] = {
      {"send_fast_dedup peer-box 7 0 8192"},      // bloc above 4 MiB
      {"send_fast_dedup peer-box 7 0"},           // missing bloc size
      {"send_fast_dedup peer-box 7 32 64"},       // encryption without key
      {"send_fast_dedup peer-box 7 32 64 1234"},  // no private key for the box
  };
  for (const Case& c : cases) {
    std::string report = Run(List({"small"}), "--raw-word '" + c.word + "'");
    EXPECT_NE(report.find("ANSWER ERROR_INVALID_PARAMETERS"), std::string::npos)
        << c.word << "\n" << report;
  }
}

}  // namespace nurak
