/*
 * Checks the text form of the registry from both sides: the exact bytes written, the values read
 * back, and the texts that are refused. Several tests format the registry built by SampleNodes and
 * hand the text to the parser, then compare texts or single fields. Hand-written texts cover
 * damage, unknown elements and the count limits, and a temporary directory serves the reads from
 * disk. Because the parser appends to the list it is given, a list reused across calls also shows
 * whether a refused parse left anything in it. The last test sums bytes over nodes built in
 * memory, with no file text.
 */
#include "threadreg/threads_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "foundation/files.h"
#include "foundation/test_support.h"

namespace nurak {

namespace {

// Two threads: the daemon's main thread under the scheduler, and a session
// saving a set, with every field of a state in use.
ThreadNodeList SampleNodes() {
  ThreadNodeList nodes;
  auto main = std::make_unique<ThreadNode>(0x3039);
  main->states.push_back(std::make_unique<ThreadState>(THREAD_MAIN, 1700000000));
  main->states.push_back(std::make_unique<ThreadState>(THREAD_SCHEDULER_CLIENT, 1700000001));
  auto session = std::make_unique<ThreadNode>(0xabcdef12);
  auto connected = std::make_unique<ThreadState>(THREAD_CONNECTED, 1700000100);
  connected->SetClientIp("127.0.0.1");
  // The markup characters must be escaped on writing, since the reader refuses a raw '<' inside a
  // value.
  connected->SetClientName("mursk <one> & two");
  auto save = std::make_unique<ThreadState>(THREAD_SAVE_WAREHOUSE, 1700000200);
  save->SetName("My Documents");
  save->filecount_done = 4;
  // Above 2147483647, so it would turn negative in a signed 32-bit count; the size total below
  // does not fit in 32 bits at all.
  save->filecount_total = 4000000000u;
  save->size_done = 1000;
  save->size_total = 9000000000LL;
  auto send = std::make_unique<ThreadState>(THREAD_SEND_FILE, 1700000300);
  // 13 + 1600 + 9 = 1622 characters, more than the 1499 that are kept. The newline has to be
  // escaped as well, because the file is read line by line.
  send->SetFileName("/srv/a b|c\nd/" + std::string(1600, 'x') + "|file.txt");
  send->filesize_done = 300;
  // Sizes may be negative and must keep their sign, unlike file counts, where "-1/2" is refused.
  send->filesize_total = -5;
  session->states.push_back(std::move(connected));
  session->states.push_back(std::move(save));
  session->states.push_back(std::move(send));
  // A thread without states is still a node of its own and must not vanish on the way through the
  // file.
  auto empty = std::make_unique<ThreadNode>(7);
  nodes.push_back(std::move(main));
  nodes.push_back(std::move(session));
  nodes.push_back(std::move(empty));
  return nodes;
}

TEST(ThreadsFile, WriterByteForByte) {
  ThreadNodeList nodes;
  // An empty registry still writes its root element, which sets it apart from an empty file, which
  // is refused.
  EXPECT_EQ(FormatThreadsFile(nodes), "<thread_manager>\n</thread_manager>\n");
  auto node = std::make_unique<ThreadNode>(0x3039);
  // 0x6553f100 is 1700000000; in hex it can be compared by eye with the time line, padded there to
  // twelve digits.
  node->states.push_back(std::make_unique<ThreadState>(THREAD_MAIN, 0x6553f100));
  auto listen = std::make_unique<ThreadState>(THREAD_LISTEN, 0x6553f101);
  // A total alone is enough to get a size line, "0/1"; the first state has neither part set and
  // gets none.
  listen->size_total = 1;
  node->states.push_back(std::move(listen));
  nodes.push_back(std::move(node));
  // Seven hex digits: the six of the id field are a minimum width, and longer ids are not cut.
  nodes.push_back(std::make_unique<ThreadNode>(0x1234567));
  EXPECT_EQ(FormatThreadsFile(nodes),
            "<thread_manager>\n"
            " <thread>\n"
            "  <id>003039</id>\n"
            "  <state>\n"
            "   <status>000001</status>\n"
            "   <time>00006553f100</time>\n"
            "  </state>\n"
            "  <state>\n"
            "   <status>000002</status>\n"
            "   <time>00006553f101</time>\n"
            "   <size>0/1</size>\n"
            "  </state>\n"
            " </thread>\n"
            " <thread>\n"
            "  <id>1234567</id>\n"
            " </thread>\n"
            "</thread_manager>\n");
}

TEST(ThreadsFile, RoundTripKeepsEveryField) {
  ThreadNodeList nodes = SampleNodes();
  const std::string text = FormatThreadsFile(nodes);
  ThreadNodeList read;
  std::string error;
  ASSERT_TRUE(ParseThreadsFile(text, &read, &error)) << error;
  // Equal texts alone would not reveal a field the writer leaves out, as it would be missing from
  // both; hence the checks of single values below.
  EXPECT_EQ(FormatThreadsFile(read), text);
  // Must stop the test on failure, since the lines below index into the list.
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[1]->id, 0xabcdef12ul);
  const ThreadState& send = *read[1]->states[2];
  EXPECT_EQ(*send.filename, *nodes[1]->states[2]->filename);  // blanks, '|', newline and the shortening survive
  EXPECT_EQ(send.filename->size(), 1499u);
  EXPECT_EQ(*read[1]->states[0]->client_name, "mursk <one> & two");
  EXPECT_EQ(*read[1]->states[1]->name, "My Documents");
  EXPECT_EQ(read[1]->states[1]->filecount_total, 4000000000u);
  EXPECT_EQ(send.filesize_total, -5);
  // A text that was never set comes back as absent, not as an empty string.
  EXPECT_FALSE(read[0]->states[0]->name.has_value());
  EXPECT_TRUE(read[2]->states.empty());
}

TEST(ThreadsFile, ParseAppendsToWhatIsThere) {
  ThreadNodeList nodes = SampleNodes();
  const std::string text = FormatThreadsFile(nodes);
  std::string error;
  // The list already holds the three sample nodes, so three more make six.
  ASSERT_TRUE(ParseThreadsFile(text, &nodes, &error)) << error;
  EXPECT_EQ(nodes.size(), 6u);
}

// Every cut of a good file is refused, and a refused file changes nothing.
TEST(ThreadsFile, EveryTruncationIsRefused) {
  const std::string text = FormatThreadsFile(SampleNodes());
  ThreadNodeList nodes;
  // A node that was there before, so that both a leftover from a refused parse and a wrongly
  // cleared list would change the count.
  nodes.push_back(std::make_unique<ThreadNode>(99));
  // The last cut removes just the final newline, so even a file complete but for that byte is
  // refused.
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    std::string error;
    ASSERT_FALSE(ParseThreadsFile(std::string_view(text).substr(0, cut), &nodes, &error)) << cut;
    ASSERT_FALSE(error.empty());
    ASSERT_EQ(nodes.size(), 1u);
  }
}

TEST(ThreadsFile, DamagedFilesAreRefused) {
  // Head leaves a state open and tail closes everything, so one bad line placed between them is
  // the sole fault in most cases below.
  const std::string head = "<thread_manager>\n <thread>\n  <id>1</id>\n  <state>\n";
  const std::string tail = "  </state>\n </thread>\n</thread_manager>\n";
  // The text is a std::string so that it can hold a NUL; that case passes the length 12
  // explicitly, because a plain literal would end at the NUL.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"other file", "hello\n"},
      {"wrong root", "<threads>\n</threads>\n"},
      {"status not hex", head + "   <status>00zz01</status>\n" + tail},
      {"status too wide", head + "   <status>123456789</status>\n" + tail},
      {"empty status", head + "   <status></status>\n" + tail},
      {"time too wide", head + "   <time>12345678901234567</time>\n" + tail},
      {"negative file count", head + "   <filecount>-1/2</filecount>\n" + tail},
      {"file count over 32 bits", head + "   <filecount>1/4294967296</filecount>\n" + tail},
      {"size without slash", head + "   <size>12</size>\n" + tail},
      {"size over 64 bits", head + "   <size>0/9223372036854775808</size>\n" + tail},
      {"size with blank", head + "   <size>1 /2</size>\n" + tail},
      {"mismatched end tag", head + "   <name>x</nome>\n" + tail},
      {"value with '<'", head + "   <name>a<b</name>\n" + tail},
      {"unclosed tag", head + "   <name\n" + tail},
      {"text line", head + "   just text\n" + tail},
      {"state outside thread", "<thread_manager>\n  <state>\n  </state>\n</thread_manager>\n"},
      {"nested thread", "<thread_manager>\n <thread>\n <thread>\n </thread>\n</thread_manager>\n"},
      {"state not closed", head + " </thread>\n</thread_manager>\n"},
      {"bad thread id", "<thread_manager>\n <thread>\n  <id>-1</id>\n </thread>\n</thread_manager>\n"},
      {"line too long", head + "   <name>" + std::string(kThreadsFileMaxLine, 'n') + "</name>\n" + tail},
      {"no final newline", head + tail.substr(0, tail.size() - 1)},
      {"NUL inside", head + std::string("   <name>a\0b", 12) + "</name>\n" + tail},
  };
  for (const Case& c : cases) {
    ThreadNodeList nodes;
    std::string error;
    EXPECT_FALSE(ParseThreadsFile(c.text, &nodes, &error)) << c.what;
    EXPECT_TRUE(nodes.empty()) << c.what;
  }
}

TEST(ThreadsFile, ToleratedVariations) {
  // Elements this reader does not know are skipped; what follows the end is
  // not read; a long text within the line bound is shortened as a setter would.
  std::string text =
      "<thread_manager>\n <thread>\n  <id>2a</id>\n  <owner>x</owner>\n  <state>\n   <status>000010</status>\n"
      "   <priority>high</priority>\n   <filename>" +
      std::string(3000, 'f') + "</filename>\n  </state>\n </thread>\n</thread_manager>\ntrailing junk";
  ThreadNodeList nodes;
  std::string error;
  ASSERT_TRUE(ParseThreadsFile(text, &nodes, &error)) << error;
  ASSERT_EQ(nodes.size(), 1u);
  // Ids are hex: "2a" is 42. The status "000010" is likewise 0x10, not ten.
  EXPECT_EQ(nodes[0]->id, 0x2aul);
  EXPECT_EQ(nodes[0]->states[0]->status, THREAD_SEND_FILE);
  EXPECT_EQ(nodes[0]->states[0]->filename->size(), 1499u);
}

TEST(ThreadsFile, CountsAreBounded) {
  std::string many = "<thread_manager>\n";
  // The <= gives one thread more than the limit, 10001; the states below go one over in the same
  // way, all within a single thread.
  for (std::size_t i = 0; i <= kThreadsFileMaxNodes; ++i) many += " <thread>\n </thread>\n";
  many += "</thread_manager>\n";
  ThreadNodeList nodes;
  std::string error;
  EXPECT_FALSE(ParseThreadsFile(many, &nodes, &error));
  EXPECT_NE(error.find("too many threads"), std::string::npos);

  std::string states = "<thread_manager>\n <thread>\n";
  for (std::size_t i = 0; i <= kThreadsFileMaxStates; ++i) states += "  <state>\n  </state>\n";
  states += " </thread>\n</thread_manager>\n";
  EXPECT_FALSE(ParseThreadsFile(states, &nodes, &error));
  EXPECT_NE(error.find("too many states"), std::string::npos);
  EXPECT_TRUE(nodes.empty());
}

TEST(ThreadsFile, ReadFromDisk) {
  TempDir dir;
  ThreadNodeList nodes;
  std::string error;
  EXPECT_EQ(ReadThreadsFile(dir / "none", &nodes, &error), ThreadsFileRead::kCannotOpen);
  EXPECT_EQ(ReadThreadsFile(dir.path(), &nodes, &error), ThreadsFileRead::kDamaged);  // a directory
  // One byte over the limit. Blanks are no valid threads file either, so the error text checked
  // below is what shows that the size was the reason.
  ASSERT_TRUE(WriteFileAtomic(dir / "big", std::string(kThreadsFileMaxBytes + 1, ' ')));
  EXPECT_EQ(ReadThreadsFile(dir / "big", &nodes, &error), ThreadsFileRead::kDamaged);
  EXPECT_EQ(error, "file too large");
  const std::string text = FormatThreadsFile(SampleNodes());
  ASSERT_TRUE(WriteFileAtomic(dir / "threads", text));
  ASSERT_EQ(ReadThreadsFile(dir / "threads", &nodes, &error), ThreadsFileRead::kOk) << error;
  // The list went through the three failed reads above, so equal text also proves that they added
  // nothing.
  EXPECT_EQ(FormatThreadsFile(nodes), text);
}

TEST(ThreadsFile, BytesToDo) {
  auto state = [](std::int32_t status, std::int64_t size_done, std::int64_t size_total, std::int64_t file_done) {
    auto s = std::make_unique<ThreadState>(status, 0);
    s->size_done = size_done;
    s->size_total = size_total;
    s->filesize_done = file_done;
    return s;
  };
  ThreadNodeList nodes;
  EXPECT_EQ(BytesToDo(nodes), 0);
  // A warehouse save with 3 MiB left, 1 MiB of its current file already sent.
  auto a = std::make_unique<ThreadNode>(1);
  a->states.push_back(state(THREAD_SAVE_WAREHOUSE, 1 << 20, 5 << 20, 0));
  // The save has 5 - 1 = 4 MiB to go, and the 1 MiB sent here brings the node to 3 MiB.
  a->states.push_back(state(THREAD_SEND_FILE, 0, 0, 1 << 20));
  nodes.push_back(std::move(a));
  EXPECT_EQ(BytesToDo(nodes), 3 << 20);
  // A node whose sum is below 1 counts nothing; other bits count nothing.
  auto b = std::make_unique<ThreadNode>(2);
  // This state alone gives -500. If the box save below counted, the node would reach 500 and raise
  // the total.
  b->states.push_back(state(THREAD_SEND_FILE, 0, 0, 500));
  b->states.push_back(state(THREAD_SAVE_BOX, 0, 1000, 0));
  nodes.push_back(std::move(b));
  EXPECT_EQ(BytesToDo(nodes), 3 << 20);
  // Sizes from a damaged daemon or file saturate instead of overflowing.
  auto c = std::make_unique<ThreadNode>(3);
  // INT64_MAX less INT64_MIN already overflows within one state; the next state overflows the
  // node's sum, and the 3 MiB from before the sum over all nodes.
  c->states.push_back(state(THREAD_SAVE_WAREHOUSE, INT64_MIN, INT64_MAX, 0));
  c->states.push_back(state(THREAD_SAVE_WAREHOUSE, 0, INT64_MAX, 0));
  nodes.push_back(std::move(c));
  EXPECT_EQ(BytesToDo(nodes), INT64_MAX);

  EXPECT_EQ(FormatBytesToDo(0), "0 0 0");
  EXPECT_EQ(FormatBytesToDo(3 << 20), "3145728 3072 3");
  // Shifts round down, so anything short of a full KiB shows as 0.
  EXPECT_EQ(FormatBytesToDo(1023), "1023 0 0");
}

}  // namespace

}  // namespace nurak
