/*
 * Pins the text forms of thread states and nodes, the shortening and escaping of stored texts, the
 * live object counts and the node lookups. The expected strings are written out in full, so a
 * change of wording, spacing or rounding fails here. Most states come from Job and File or a
 * constructor with an explicit time, and StatusLine takes its "now" as an argument, which keeps
 * the expected ages and speeds independent of the clock. Apart from the object counters, which the
 * count test compares with values it takes at its start, the tests share only constants.
 */
#include "threadreg/thread_state.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace nurak {

namespace {

// An arbitrary fixed start; the tests depend on the distance to kLater, which is 93784 seconds,
// and not on the date.
constexpr std::time_t kStart = 1700000000;
// 1 day, 2 hours, 3 minutes and 4 seconds later.
constexpr std::time_t kLater = kStart + 86400 + 2 * 3600 + 3 * 60 + 4;

// A state for activities that report a name, a file count and a byte count. 93784 * 1024 is
// 96034816 bytes, which prints as 91.59 MB, and divided by the 93784 seconds up to kLater it gives
// exactly 1.00 K/s. Changing the size or either time constant changes the expected lines of
// several tests.
ThreadState Job(std::int32_t status) {
  ThreadState s(status, kStart);
  s.SetName("docs");
  s.filecount_done = 3;
  s.filecount_total = 10;
  s.size_done = 93784 * 1024;  // 1 KiB/s over the 93784 s below
  s.size_total = 200 * 1048576;
  return s;
}

// The counterpart of Job for activities that report a single file, so it fills the filesize pair
// and leaves name and size unset. 93784 * 3072 is 288104448 bytes, printed as 274.76 MB, and 1 <<
// 30 is exactly 1.00 GB. The blank in the path shows that file names are printed without quoting.
ThreadState File(std::int32_t status) {
  ThreadState s(status, kStart);
  s.SetFileName("/home/a b/report.txt");
  s.filesize_done = 93784LL * 3072;  // 3 KiB/s
  s.filesize_total = 1LL << 30;
  return s;
}

// One row for each named activity, then the cases where the choice of wording is less obvious: no
// bits, an unknown bit, and two known bits at once. With two bits the line follows the order of
// the wording table, not the size of the bit: THREAD_STOPPING with THREAD_MAIN prints as Main, and
// a save that is also pausing still prints as the save.
TEST(ThreadStateText, StatusLinesByteForByte) {
  ThreadState connected(THREAD_CONNECTED, kStart);
  connected.SetClientName("mursk-1");
  connected.SetClientIp("127.0.0.1");
  ThreadState deleting(THREAD_DELETE_CLIENT, kStart);
  deleting.SetName("old");
  const std::string age = "01:02:03:04";
  struct Case {
    ThreadState state;
    std::string line;
  } cases[] = {
      {ThreadState(THREAD_MAIN, kStart), age + ": Main\n"},
      {ThreadState(THREAD_LISTEN, kStart), age + ": Waiting for Connection\n"},
      {ThreadState(THREAD_BROADCAST, kStart), age + ": Listening to Broadcasts\n"},
      {connected, age + ": Connected to mursk-1 @ 127.0.0.1\n"},
      {ThreadState(THREAD_SCHEDULER_CLIENT, kStart), age + ": Scheduler Client\n"},
      {ThreadState(THREAD_SCHEDULER_BOX, kStart), age + ": Scheduler Mursk\n"},
      {ThreadState(THREAD_SCHEDULER_WAREHOUSE, kStart), age + ": Scheduler Warehouse\n"},
      {ThreadState(THREAD_CONSOLE, kStart), age + ": Command Interpreter\n"},
      {ThreadState(THREAD_MESSAGE_QUEUE, kStart), age + ": Windows Message Queue\n"},
      {ThreadState(THREAD_CHECK_FILES, kStart), age + ": Check For Files To Save\n"},
      {Job(THREAD_SAVE_BOX), age + ": Save Files To Mursk for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {Job(THREAD_RESTORE_BOX), age + ": Restore Files From Mursk for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {Job(THREAD_ERASE_BOX), age + ": Erase Files From Mursk for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {Job(THREAD_SAVE_WAREHOUSE), age + ": Save Files To Warehouse for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {Job(THREAD_RESTORE_WAREHOUSE),
       age + ": Restore Files From Warehouse for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {Job(THREAD_ERASE_WAREHOUSE),
       age + ": Erase Files From Warehouse for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {Job(THREAD_TREAT_FILES), age + ": Treat files for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
      {File(THREAD_SEND_FILE), age + ": Send (/home/a b/report.txt) (274.76 MB / 1.00 GB) @ 3.00 K/s\n"},
      {File(THREAD_RECEIVE_FILE), age + ": Receive (/home/a b/report.txt) (274.76 MB / 1.00 GB) @ 3.00 K/s\n"},
      {File(THREAD_TREAT_FILE), age + ": Treat File (/home/a b/report.txt) (274.76 MB / 1.00 GB) @ 3.00 K/s\n"},
      {deleting, age + ": Delete Client old\n"},
      {ThreadState(THREAD_PAUSING, kStart), age + ": THREAD IS PAUSING\n"},
      {ThreadState(THREAD_PAUSED, kStart), age + ": THREAD IS PAUSED\n"},
      {ThreadState(THREAD_STOPPING, kStart), age + ": THREAD IS STOPPING\n"},
      {Job(THREAD_GARBAGE_COLLECT), age + ": Garbage collect (3 / 10) (91.59 MB / 200.00 MB)\n"},
      {ThreadState(0, kStart), age + ": idle\n"},
      // An unknown bit alone prints as idle; the first row of the table wins.
      {ThreadState(0x100000, kStart), age + ": idle\n"},
      {ThreadState(THREAD_STOPPING | THREAD_MAIN, kStart), age + ": Main\n"},
      {Job(THREAD_SAVE_BOX | THREAD_PAUSING),
       age + ": Save Files To Mursk for docs (3 / 10) (91.59 MB / 200.00 MB) @ 1.00 K/s\n"},
  };
  // The status is streamed in hex so that a failing row can be matched with the activity codes,
  // which are written in hex too.
  for (const Case& c : cases) EXPECT_EQ(c.state.StatusLine(kLater), c.line) << std::hex << c.state.status;
}

// Garbage collection has three wordings, chosen by the texts of the state. The name "SCAN" selects
// the hash table scan, a file name adds the container part, and with another name such as "docs"
// and no file name only the counters appear. None of the three prints a speed.
TEST(ThreadStateText, GarbageCollectVariantsAndUnsetTexts) {
  ThreadState scan = Job(THREAD_GARBAGE_COLLECT);
  scan.SetName("SCAN");
  EXPECT_EQ(scan.StatusLine(kStart),
            "00:00:00:00: Garbage collect scan hash table for SCAN (3 / 10) (91.59 MB / 200.00 MB)\n");
  // The name is still "docs" from Job and does not show up in the line; the file name alone brings
  // in the container part.
  ThreadState clean = Job(THREAD_GARBAGE_COLLECT);
  clean.SetFileName("c12");
  // In this wording the filesize pair is not progress: the first number is printed as the size of
  // the container and the second as its free size.
  clean.filesize_done = 2048;
  clean.filesize_total = 4096;
  EXPECT_EQ(clean.StatusLine(kStart),
            "00:00:00:00: Garbage collect (3 / 10) (91.59 MB / 200.00 MB) : Clean container (c12) (2.00 KB) "
            "(free size:4.00 KB)\n");
  // Texts never set, no second elapsed (speed 0, not a division by zero),
  // and a state from the future (age 0).
  EXPECT_EQ(ThreadState(THREAD_CONNECTED, kStart).StatusLine(kStart), "00:00:00:00: Connected to (null) @ (null)\n");
  EXPECT_EQ(ThreadState(THREAD_SEND_FILE, kLater).StatusLine(kStart), "00:00:00:00: Send ((null)) (0 B / 0 B) @ 0.00 K/s\n");
  // Long ages keep counting days; times from a damaged file saturate.
  EXPECT_EQ(ThreadState(THREAD_MAIN, 0).StatusLine(400 * 86400 + 59), "400:00:00:59: Main\n");
  // INT64_MIN and INT64_MAX are values of time_t only where it has 64 bits, so narrower platforms
  // skip these cases.
  if (sizeof(std::time_t) == 8) {
    // Subtracting INT64_MIN from kStart overflows, so the age stays at INT64_MAX seconds, which is
    // 106751991167300 days and 15:30:07. INT64_MAX bytes over as many seconds is one byte per
    // second, shown as 0.00 K/s.
    ThreadState oldest(THREAD_SAVE_BOX, static_cast<std::time_t>(INT64_MIN));
    oldest.size_done = INT64_MAX;
    EXPECT_EQ(oldest.StatusLine(kStart),
              "106751991167300:15:30:07: Save Files To Mursk for (null) (0 / 0) (8.00 EB / 0 B) @ 0.00 K/s\n");
    // The opposite extreme: -5 minus INT64_MAX lies below INT64_MIN, and the result must count as
    // a negative age, printed as zero, rather than wrap to a huge positive one.
    EXPECT_EQ(ThreadState(THREAD_MAIN, static_cast<std::time_t>(INT64_MAX)).StatusLine(-5), "00:00:00:00: Main\n");
  }
}

// The short form has no age and no speed. Job activities lose their counters as well, while file
// transfers keep the filesize pair. An idle state still gives a line, whereas main, a warehouse
// save and the file check give none.
TEST(ThreadStateText, ShortLines) {
  ThreadState connected(THREAD_CONNECTED, kStart);
  connected.SetClientName("mursk-1");
  connected.SetClientIp("10.0.0.1");
  struct Case {
    ThreadState state;
    // Left as nullopt for activities without a short form, which the comparison keeps apart from
    // an empty line.
    std::optional<std::string> line;
  } cases[] = {
      {connected, "> Connected to mursk-1 @ 10.0.0.1\n"},
      {Job(THREAD_SAVE_BOX), "> Save Files To Mursk for docs\n"},
      {Job(THREAD_RESTORE_BOX), "> Restore Files From Mursk for docs\n"},
      {Job(THREAD_ERASE_BOX), "> Erase Files From Mursk for docs\n"},
      {Job(THREAD_ERASE_WAREHOUSE), "> Erase Files From Mursk for docs\n"},
      {File(THREAD_SEND_FILE), "> Send (/home/a b/report.txt) (274.76 MB / 1.00 GB)\n"},
      {File(THREAD_RECEIVE_FILE), "> Receive (/home/a b/report.txt) (274.76 MB / 1.00 GB)\n"},
      {File(THREAD_TREAT_FILE), "> Treat File (/home/a b/report.txt) (274.76 MB / 1.00 GB)\n"},
      {Job(THREAD_GARBAGE_COLLECT), "> Garbage Collect\n"},
      {ThreadState(0, kStart), "> idle\n"},
      {ThreadState(THREAD_MAIN, kStart), std::nullopt},
      {Job(THREAD_SAVE_WAREHOUSE), std::nullopt},
      {ThreadState(THREAD_CHECK_FILES, kStart), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.state.ShortLine("> "), c.line) << std::hex << c.state.status;
}

// The status is padded to six hex digits and the time to twelve. Optional parts appear only when
// they hold something: the bare state has no texts and only zero counters, so its element ends
// after the time.
TEST(ThreadStateText, ExportElementByteForByte) {
  ThreadState bare(THREAD_MAIN, 0x65a1b2c3);
  EXPECT_EQ(bare.ExportText(),
            "  <state>\n"
            "   <status>000001</status>\n"
            "   <time>000065a1b2c3</time>\n"
            "  </state>\n");
  // Two activity bits are written as one number: 0x200 | 0x4 gives 000204.
  ThreadState full(THREAD_SAVE_BOX | THREAD_CONNECTED, 0x65a1b2c3);
  full.SetClientIp("127.0.0.1");
  full.SetClientName("m<1>");
  full.SetName("A & B");
  full.SetFileName("line\nbreak");
  // One nonzero half is enough for a pair to be written, so this gives 0/7 although nothing is
  // done yet.
  full.filecount_total = 7;
  // Negative sizes are written with their sign, and the reader of the threads file accepts them in
  // the size pairs.
  full.filesize_done = -1;
  full.size_done = 5000000000LL;
  full.size_total = 6000000000LL;
  EXPECT_EQ(full.ExportText(),
            "  <state>\n"
            "   <status>000204</status>\n"
            "   <time>000065a1b2c3</time>\n"
            "   <client_ip>127.0.0.1</client_ip>\n"
            "   <client_name>m&lt;1&gt;</client_name>\n"
            "   <name>A &amp; B</name>\n"
            "   <filename>line&#10;break</filename>\n"
            "   <filecount>0/7</filecount>\n"
            "   <filesize>-1/0</filesize>\n"
            "   <size>5000000000/6000000000</size>\n"
            "  </state>\n");
  // An empty text that was set is written; one never set is not.
  ThreadState empty_name(0, 0);
  // The difference matters when the file is read back: an element without content sets an empty
  // text, a missing element leaves the text unset.
  empty_name.SetName("");
  EXPECT_NE(empty_name.ExportText().find("   <name></name>\n"), std::string::npos);
}

// The id is hex, padded to six digits, and a node without states is still a complete element. The
// times 16 and 17 appear as ...10 and ...11, which shows both the hex form and that the oldest
// state comes first.
TEST(ThreadStateText, NodeElementByteForByte) {
  ThreadNode node(0x1a2b);
  EXPECT_EQ(node.ExportText(), " <thread>\n  <id>001a2b</id>\n </thread>\n");
  node.states.push_back(std::make_unique<ThreadState>(THREAD_MAIN, 16));
  node.states.push_back(std::make_unique<ThreadState>(THREAD_SCHEDULER_CLIENT, 17));
  EXPECT_EQ(node.ExportText(),
            " <thread>\n  <id>001a2b</id>\n"
            "  <state>\n   <status>000001</status>\n   <time>000000000010</time>\n  </state>\n"
            "  <state>\n   <status>008000</status>\n   <time>000000000011</time>\n  </state>\n"
            " </thread>\n");
}

TEST(ThreadStateText, LongTextsAreShortened) {
  const std::string a1500(1500, 'a');
  EXPECT_EQ(ShortenStateText(a1500), a1500);  // not longer than the limit: whole
  // One character over the limit costs more than one character: 1501 become 1496 plus the three
  // dots, 1499 in all.
  EXPECT_EQ(ShortenStateText(a1500 + "b"), std::string(1496, 'a') + "...");
  // A name of 2000 characters with a short tail after its last '|'.
  const std::string tail = "|report.txt";
  // 1989 characters plus the 11 of the tail make 2000. The head is then cut to 1496 - 11 = 1485,
  // so head, dots and tail again come to 1499.
  std::string name = std::string(1989, 'd') + tail;
  ASSERT_EQ(name.size(), 2000u);
  std::string stored = ShortenStateText(name);
  EXPECT_EQ(stored, std::string(1496 - tail.size(), 'd') + "..." + tail);
  EXPECT_EQ(stored.size(), 1499u);
  // A tail of 100 characters or more is not kept; neither is a bar that
  // only an earlier component holds when the last tail is long.
  std::string long_tail = std::string(1900, 'e') + "|" + std::string(99, 'f');
  EXPECT_EQ(ShortenStateText(long_tail), std::string(1496, 'e') + "...");
  // The bar counts as part of the tail. With 98 characters after it the tail is 99 long and is
  // kept; with the 99 above it reaches 100 and is dropped.
  std::string short_enough = std::string(1900, 'e') + "|" + std::string(98, 'f');
  EXPECT_EQ(ShortenStateText(short_enough), std::string(1496 - 99, 'e') + "...|" + std::string(98, 'f'));
  // Every setter applies the bound.
  ThreadState s(0, 0);
  s.SetFileName(name);
  s.SetName(name);
  s.SetClientName(name);
  s.SetClientIp(name);
  EXPECT_EQ(*s.filename, stored);
  EXPECT_EQ(*s.name, stored);
  EXPECT_EQ(*s.client_name, stored);
  EXPECT_EQ(*s.client_ip, stored);
}

// The inputs include texts that already look escaped. "&#10;&" is stored as "&amp;#10;&amp;" and
// must come back unchanged, which works only if unescaping does not scan its own output again.
TEST(ThreadStateText, EscapesRoundTrip) {
  const std::string texts[] = {"", "plain", "a b\tc", "<tag>", "&amp; literal", "x\r\ny", "&#10;&", "&&lt;"};
  for (const std::string& t : texts) {
    std::string escaped = EscapeStateText(t);
    // These four characters must not survive escaping, because the reader splits the file at LF
    // and refuses a value that contains an angle bracket.
    EXPECT_EQ(escaped.find_first_of("<>\r\n"), std::string::npos) << t;
    EXPECT_EQ(UnescapeStateText(escaped), t);
  }
  // Any other '&' reads as it stands.
  EXPECT_EQ(UnescapeStateText("R&D &quot; &"), "R&D &quot; &");
}

TEST(ThreadStateCounts, LiveObjectsAreCounted) {
  // Other objects may be alive already, so the test compares with these starting values and not
  // with zero.
  unsigned states = thread_state_count.load(), nodes = thread_node_count.load();
  {
    ThreadNode node(1);
    node.states.push_back(std::make_unique<ThreadState>(1));
    // Copies must be counted like any other state, since the destructor takes each one off again.
    // Here that makes two states: the one the node owns and this copy.
    ThreadState copy(*node.states[0]);
    EXPECT_EQ(thread_state_count.load(), states + 2);
    EXPECT_EQ(thread_node_count.load(), nodes + 1);
  }
  // The inner block has ended, so the node has also destroyed the state it owned.
  EXPECT_EQ(thread_state_count.load(), states);
  EXPECT_EQ(thread_node_count.load(), nodes);
}

// The times 1 to 4 serve as labels that tell which state was found, and the vector order alone
// decides which is newest. Two states share THREAD_SAVE_BOX so that a search from the wrong end
// would show.
TEST(ThreadNodeLookup, NewestByMaskAndByCode) {
  ThreadNode node(1);
  node.states.push_back(std::make_unique<ThreadState>(THREAD_CONNECTED, 1));
  node.states.push_back(std::make_unique<ThreadState>(THREAD_SAVE_BOX, 2));
  node.states.push_back(std::make_unique<ThreadState>(THREAD_SEND_FILE, 3));
  node.states.push_back(std::make_unique<ThreadState>(THREAD_SAVE_BOX, 4));
  EXPECT_EQ(node.NewestWithBits(kThreadFileMask)->time, 3);
  // The send state at time 3 has no bit of the name mask, but the save at time 4 does, and it must
  // win over the older save at time 2.
  EXPECT_EQ(node.NewestWithBits(kThreadNameMask)->time, 4);
  EXPECT_EQ(node.NewestWithBits(kThreadClientMask)->time, 1);
  EXPECT_EQ(node.NewestWithBits(THREAD_MAIN), nullptr);
  EXPECT_EQ(node.NewestEqual(THREAD_SAVE_BOX)->time, 4);
  // The comparison is with the whole status. Each of the two bits occurs in some state, but no
  // state has exactly this combination.
  EXPECT_EQ(node.NewestEqual(THREAD_SAVE_BOX | THREAD_CONNECTED), nullptr);
  node.states[1]->SetName("docs");
  EXPECT_TRUE(node.HoldsName("docs"));
  // Names are compared whole, so a prefix does not match.
  EXPECT_FALSE(node.HoldsName("doc"));
}

}  // namespace

}  // namespace nurak
