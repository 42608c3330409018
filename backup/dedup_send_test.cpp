/*
 * Runs the dedup sender on one end of a loopback connection and decodes at the other end the blocs
 * and the closing code it puts on the wire. The fixture holds one connection, one temporary
 * directory and one ParamBuffersDedup per test, so successive sends within a test belong to one
 * session and share its known hashes. The sending side runs in a second thread while the test
 * thread reads, and the result is collected after the object has been read. Other tests check the
 * request parser by table and the bloc index limit by calling DedupBlocSender directly. Hooks and
 * settings changed by a test are global and have to be put back before it ends.
 */
#include "backup/dedup_send.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "backup/dedup_packet.h"
#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "foundation/test_support.h"
#include "net/sock.h"

namespace nurak {

using dedup_test::Bloc;
using dedup_test::LoopbackPair;
using dedup_test::ReadObject;
using dedup_test::Received;

namespace {

// The i / 7 term breaks the 256-byte period that i * 131 has alone. Bytes 65536 apart differ by
// 146 or 147 modulo 256, so successive full blocs are distinct and a first sending is not answered
// with known hashes.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

class DedupSend : public ::testing::Test {
 protected:
  LoopbackPair pair;
  TempDir dir;
  ParamBuffersDedup params{65536, CLIENT_OUTPUT_FLAG(0), nullptr};

  // Sends one object on the agent side while this thread reads it.
  Received Send(const std::string& path, int* result) {
    // std::launch::async is required: a deferred task would start only at get(), after ReadObject
    // had already begun waiting for data that nobody sends.
    auto agent = std::async(std::launch::async, [&] {
      int r = ToWire(MultiSendFileDedup(pair.client.get(), path.c_str(), &params));
      pair.client->FastSend();
      return r;
    });
    Received got = ReadObject(pair.server.get());
    *result = agent.get();
    return got;
  }
};

}  // namespace

// With 32 bytes of records and 100 of content the total, 132, is below the bloc size. The records
// therefore stay in the buffer, the content is read in behind them at offset 32, and both leave as
// one bloc.
TEST_F(DedupSend, SmallFileIsOneBlocWithItsRecords) {
  std::string path = dir / "small";
  std::string content = Pattern(100);
  WriteFile(path, content);
  int result = 1;
  Received r = Send(path, &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(r.blocs.size(), 1u);
  EXPECT_EQ(r.blocs[0].code, 0);
  EXPECT_EQ(r.blocs[0].brut, 132u);
  EXPECT_EQ(r.blocs[0].file_size, 132);
  EXPECT_EQ(r.blocs[0].data.substr(0, 6), "M_UNIX");
  EXPECT_EQ(r.blocs[0].data.substr(32), content);
  EXPECT_EQ(r.final_code, -3);
}

// The total of 200032 exceeds one bloc, so the records go alone as bloc 0 and the content starts
// on a bloc boundary: 200000 = 3 * 65536 + 3392. The short read of 3392 bytes ends the loop.
TEST_F(DedupSend, MultiBlocFileAndTheSameFileAgain) {
  std::string path = dir / "multi";
  std::string content = Pattern(200000);
  WriteFile(path, content);
  int result = 1;
  Received r = Send(path, &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(r.blocs.size(), 5u);
  const std::uint32_t sizes[] = {32, 65536, 65536, 65536, 3392};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(r.blocs[i].code, i);
    EXPECT_EQ(r.blocs[i].brut, sizes[i]);
    EXPECT_EQ(r.blocs[i].file_size, 200032);
  }
  EXPECT_EQ(r.Data().substr(32), content);
  EXPECT_EQ(r.final_code, -3);

  // Sent again in the same session: every bloc is known.
  Received again = Send(path, &result);
  ASSERT_EQ(again.blocs.size(), 5u);
  for (const Bloc& b : again.blocs) {
    EXPECT_EQ(b.code, Packet_Fast_Read_Write::kKnownHash);
    EXPECT_TRUE(b.data.empty());
  }
  // A known bloc carries no data but still announces its uncompressed length.
  EXPECT_EQ(again.blocs[4].brut, 3392u);
  EXPECT_EQ(again.final_code, -3);
}

// The two objects take different paths. The empty file is opened, its first read gives 0 bytes and
// the 32 bytes of records go out inside the read loop; the link is not opened, so its records go
// out after the loop.
TEST_F(DedupSend, EmptyFileAndLinkAreRecordsOnly) {
  std::string empty = dir / "empty";
  WriteFile(empty, "");
  int result = 1;
  Received r = Send(empty, &result);
  ASSERT_EQ(r.blocs.size(), 1u);
  EXPECT_EQ(r.blocs[0].brut, 32u);
  EXPECT_EQ(r.final_code, -3);

  std::string link = dir / "link";
  ASSERT_EQ(symlink("empty", link.c_str()), 0);
  r = Send(link, &result);
  EXPECT_EQ(result, 0);
  ASSERT_EQ(r.blocs.size(), 1u);
  EXPECT_EQ(r.blocs[0].data.substr(32), "M_LINK00000005empty");
  // The link adds 19 bytes to the 32 of the first record: 6 for M_LINK, 8 for the length digits
  // and 5 for the target, hence 51.
  EXPECT_EQ(r.blocs[0].file_size, 51);
  EXPECT_EQ(r.final_code, -3);
}

TEST_F(DedupSend, PerFileCodesAndTheSessionGoesOn) {
  // Missing, unreadable (a socket cannot be opened, even by root), a read
  // error (this process's own memory file gives EIO at offset 0), a
  // directory (EISDIR ends the read normally).
  std::string sock_path = dir / "sock";
  dedup_test::BoundUnixSocket unreadable(sock_path);
  std::string mem = "/proc/" + std::to_string(getpid()) + "/mem";
  mkdir((dir / "subdir").c_str(), 0755);
  // code is what the receiver reads after the blocs, result is what the sending function returns;
  // the two use different numbers for the same failure. The memory file yields no bloc because its
  // records are still waiting in the buffer when the first read fails, whereas the directory
  // breaks out of the loop normally and its records are sent afterwards.
  struct Case {
    std::string path;
    int code;
    int result;
    std::size_t blocs;
  } cases[] = {
      {dir / "nothing", -2, -7, 0},
      {sock_path, -1, -5, 0},
      {mem, -4, -8, 0},
      {dir / "subdir", -3, 0, 1},
  };
  for (const Case& c : cases) {
    int result = 1;
    LogCapture log;
    Received r = Send(c.path, &result);
    SCOPED_TRACE(c.path + "\n" + log.Text());
    EXPECT_EQ(r.final_code, c.code);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(r.blocs.size(), c.blocs);
  }
  // The connection still works for the next file.
  std::string path = dir / "after";
  WriteFile(path, "still here");
  int result = 1;
  Received r = Send(path, &result);
  EXPECT_EQ(r.final_code, -3);
  EXPECT_EQ(r.Data().substr(32), "still here");
}

namespace {
// Replaces the file between its description and its opening.
void ReplaceByLink(const char* path) {
  // symlink does not overwrite an existing name, so the file has to go first. The open then fails
  // because of O_NOFOLLOW.
  unlink(path);
  if (symlink("/etc/hostname", path) != 0) std::perror("symlink");
}
// The new file is written while the old one still exists, so the two cannot share an inode number.
// The open succeeds here, and it is the device and inode comparison that rejects the file.
void ReplaceByOtherFile(const char* path) {
  std::string tmp = std::string(path) + ".new";
  WriteFile(tmp, "another file with the same name");
  rename(tmp.c_str(), path);
}
}  // namespace

TEST_F(DedupSend, FileReplacedAfterItsRecordsIsNotFollowed) {
  for (void (*replace)(const char*) : {ReplaceByLink, ReplaceByOtherFile}) {
    std::string path = dir / "swapped";
    // The previous round may have left a link at this path, and WriteFile would write through it.
    unlink(path.c_str());
    WriteFile(path, "the listed file");
    SetDedupSendHookForTesting(replace);
    int result = 1;
    LogCapture log;
    Received r = Send(path, &result);
    // The hook is a global, so it is cleared before the checks; Send has already waited for the
    // sending thread.
    SetDedupSendHookForTesting(nullptr);
    SCOPED_TRACE(log.Text());
    EXPECT_EQ(r.final_code, -1);
    EXPECT_EQ(result, -5);
    // The records are queued only after the file is opened and checked, so a refused file leaves
    // no bloc behind.
    EXPECT_TRUE(r.blocs.empty());
  }
}

// The device lists a size of 0, so reading stops at 64 MiB. The first bloc takes 65504 bytes of
// content behind the records, 1023 full blocs follow, and 32 bytes remain under the bound: 1025
// blocs. Reaching the bound still ends the object with -3, and the growth is only logged.
TEST_F(DedupSend, EndlessSourceStopsAtTheGrowthBound) {
  int result = 1;
  LogCapture log;
  Received r = Send("/dev/zero", &result);
  std::string text = log.Text();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.final_code, -3);
  std::uint64_t bytes = 0;
  for (const Bloc& b : r.blocs) bytes += b.brut;
  EXPECT_EQ(bytes, 32u + kDedupGrowthBound);
  // All-zero blocs after the first new one are known; the last is the
  // 32-byte rest (the first bloc held the records).
  ASSERT_EQ(r.blocs.size(), 1025u);
  EXPECT_EQ(r.blocs[1023].code, Packet_Fast_Read_Write::kKnownHash);
  EXPECT_EQ(r.blocs[1024].brut, 32u);
  EXPECT_NE(text.find("File has grown by"), std::string::npos) << text;
}

// Flag 0x20 asks for encryption and there is no key, so the parameters do not initialise. With a
// connection the code is both sent and returned; without one it can only be returned.
TEST_F(DedupSend, BadParametersAnswer51) {
  ParamBuffersDedup bad(65536, CLIENT_OUTPUT_FLAG(0x20), nullptr);
  ASSERT_FALSE(bad.IsInitOk());
  auto agent = std::async(std::launch::async, [&] {
    int r = ToWire(MultiSendFileDedup(pair.client.get(), "/etc/hostname", &bad));
    pair.client->FastSend();
    return r;
  });
  Received got = ReadObject(pair.server.get());
  EXPECT_EQ(agent.get(), -51);
  EXPECT_EQ(got.final_code, -51);
  EXPECT_EQ(ToWire(MultiSendFileDedup(nullptr, "/etc/hostname", &params)), -51);
}

TEST_F(DedupSend, StringsAreCutIntoBlocsAndNeverModified) {
  ParamBuffersDedup crypt(65536, CLIENT_OUTPUT_FLAG(0x20), "000102030405060708090A0B0C0D0E0F");
  std::string text = Pattern(150000);
  const std::string copy = text;
  auto agent = std::async(std::launch::async, [&] {
    int r = ToWire(MultiSendStringDedup(pair.client.get(), text.data(), static_cast<int>(text.size()),
                                        "dump", &crypt));
    // The cutting loop runs its body at least once, so an empty text still produces one bloc, of
    // length 0, before its -3.
    int e = ToWire(MultiSendStringDedup(pair.client.get(), text.data(), 0, "empty", &crypt));
    // A negative length is sent as the closing code and returned unchanged, with no bloc before
    // it.
    int n = ToWire(MultiSendStringDedup(pair.client.get(), text.data(), -12, "failed", &crypt));
    pair.client->FastSend();
    return r == 0 && e == 0 && n == -12;
  });
  Received r = ReadObject(pair.server.get());
  Received empty = ReadObject(pair.server.get());
  Received failed = ReadObject(pair.server.get());
  // Waiting for the thread here also guarantees that the sender has finished with text before it
  // is compared with the copy.
  EXPECT_TRUE(agent.get());
  EXPECT_EQ(text, copy);
  ASSERT_EQ(r.blocs.size(), 3u);
  EXPECT_EQ(r.blocs[2].code, 2);
  EXPECT_EQ(r.blocs[2].brut, 150000u - 2 * 65536u);
  EXPECT_EQ(r.blocs[0].file_size, 150000);
  EXPECT_EQ(r.final_code, -3);
  ASSERT_EQ(empty.blocs.size(), 1u);
  EXPECT_EQ(empty.blocs[0].brut, 0u);
  EXPECT_EQ(failed.final_code, -12);
  EXPECT_TRUE(failed.blocs.empty());
}

// The 20-digit row is 2^64 + 1, which would wrap to 1 and pass as 1 KB if the parser did not limit
// the number of digits. The largest accepted size is 4096 KB, and 0 selects the default of 64 KiB.
TEST(SendFastDedupRequest, ParsingTable) {
  struct Case {
    const char* message;
    bool ok;
    unsigned bloc;
    std::uint32_t flags;
  } cases[] = {
      {"send_fast_dedup box 7 0 64", true, 65536, 0},
      {"send_fast_dedup box 7 16 128", true, 131072, 16},
      {"send_fast_dedup box 7 0 0", true, 65536, 0},
      {"send_fast_dedup box 7 0 1", true, 1024, 0},
      {"send_fast_dedup box 7 0 4096", true, 4194304, 0},
      {"send_fast_dedup box 7 0 4097", false, 0, 0},
      {"send_fast_dedup box 7 0 4294967295", false, 0, 0},   // would overflow x 1024
      {"send_fast_dedup box 7 0 18446744073709551617", false, 0, 0},
      {"send_fast_dedup box 7 0 -1", false, 0, 0},
      {"send_fast_dedup box 7 0x10 64", false, 0, 0},
      {"send_fast_dedup box 7 0", false, 0, 0},
      {"send_fast_dedup box x 0 64", false, 0, 0},
      {"send_fast_dedup  box   7  36   64  ", true, 65536, 36},  // vetoed encryption: no key
      {"send_fast_dedup box 7 32 64", false, 0, 0},              // encryption without key
      {"send_fast_dedup box 7 32 64 abcdef", true, 65536, 32},
      {"send_fast box 7 0 64", false, 0, 0},
  };
  for (const Case& c : cases) {
    SendFastDedupRequest r;
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ParseSendFastDedupRequest(c.message, &r), c.ok);
    // A refusal can come after some fields were stored, since the key is checked last, so the
    // fields are meaningful only on success.
    if (!c.ok) continue;
    EXPECT_EQ(r.bloc_size, c.bloc);
    EXPECT_EQ(r.flags.GetValue(), c.flags);
    EXPECT_EQ(r.mid, "box");
    EXPECT_EQ(r.jds, 7u);
  }
  SendFastDedupRequest r;
  ASSERT_TRUE(ParseSendFastDedupRequest("send_fast_dedup box 7 32 64 abcdef", &r));
  EXPECT_EQ(r.enciphered_key, "abcdef");
  // 2556 characters is one above the limit; removing one gives the longest key text accepted.
  std::string long_key = "send_fast_dedup box 7 32 64 " + std::string(2556, 'a');
  EXPECT_FALSE(ParseSendFastDedupRequest(long_key.c_str(), &r));
  long_key.pop_back();
  EXPECT_TRUE(ParseSendFastDedupRequest(long_key.c_str(), &r));
  // A forced bloc size above 4 MiB in the configuration refuses the session.
  DedupSettings s;
  s.forced_dedup_size = 4194305;
  SetDedupSettingsForTesting(&s);
  EXPECT_FALSE(ParseSendFastDedupRequest("send_fast_dedup box 7 0 64", &r));
  s.forced_dedup_size = 4194304;
  SetDedupSettingsForTesting(&s);
  EXPECT_TRUE(ParseSendFastDedupRequest("send_fast_dedup box 7 0 64", &r));
  // The parser consults the current settings on each request, so leaving the forced size in place
  // would affect later tests in the same process.
  SetDedupSettingsForTesting(nullptr);
}

TEST(SendFastDedupWords, IsSendFastDedup2OkAnswersOk) {
  LoopbackPair pair;
  auto agent = std::async(std::launch::async, [&] { HandleIsSendFastDedup2Ok(pair.client.get()); });
  int n = pair.server->Read();
  agent.get();
  EXPECT_EQ(std::string(pair.server->receive_buffer(), n), "OK");
}

// Bloc indexes stay below the codes that mean "all zeros", "known hash" and
// the per-file codes: a sender about to reach them refuses the bloc.
TEST_F(DedupSend, BlocIndexesStayBelowTheReservedCodes) {
  struct Case {
    int first_index;
    int accepted;  // blocs queued out of three
  } cases[] = {
      {0, 3},
      {Packet_Fast_Read_Write::kZeroBloc - 2, 2},
      {Packet_Fast_Read_Write::kZeroBloc - 1, 1},
      {Packet_Fast_Read_Write::kZeroBloc, 0},
      {Packet_Fast_Read_Write::kKnownHash, 0},
      {2147483647, 0},
      {-1, 0},
  };
  // Distinct blocs: a bloc seen before in the session goes as a known hash.
  auto Content = [](int first, int i) {
    std::string s = std::to_string(first) + "/" + std::to_string(i) + ":";
    return s + std::string(100 - s.size(), 'x');
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_index);
    auto agent = std::async(std::launch::async, [&] {
      DedupBlocSender blocs(pair.client.get(), &params, 300, c.first_index);
      int accepted = 0;
      for (int i = 0; i < 3; ++i) {
        // 100 bytes of content plus 16 spare, the room that padding for encryption in place may
        // need.
        char bloc[116];
        std::memcpy(bloc, Content(c.first_index, i).data(), 100);
        if (blocs.Send(bloc, 100, sizeof bloc, true)) ++accepted;
      }
      // A refused bloc does not advance the index, so the sender keeps refusing, and a start at
      // 2147483647 does not overflow.
      EXPECT_EQ(blocs.index(), c.first_index + accepted);
      // The closing code gives ReadObject an end to find even when no bloc was accepted.
      pair.client->FastWrite(-4, nullptr, 0, 300);
      pair.client->FastSend();
      return accepted;
    });
    Received got = ReadObject(pair.server.get());
    EXPECT_EQ(agent.get(), c.accepted);
    ASSERT_EQ(got.blocs.size(), static_cast<std::size_t>(c.accepted));
    for (int i = 0; i < c.accepted; ++i) {
      EXPECT_EQ(got.blocs[i].code, c.first_index + i);
      EXPECT_EQ(got.blocs[i].data, Content(c.first_index, i));
    }
    EXPECT_EQ(got.final_code, -4);
  }
}

}  // namespace nurak
