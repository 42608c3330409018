/*
 * Drives the log functions against an install set up by ScopedInstall and reads the written files
 * back. Standard output is captured in most tests, because messages, errors and events are echoed
 * there too. Tests that compare exact stamps in files fix the clock and the time zone first, while
 * the stamp builders are also tested without a file. The closing test writes from eight threads to
 * check that lines stay whole and in order.
 */
#include "foundation/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "foundation/test_support.h"
#include "foundation/text.h"
#include "foundation/threads.h"

namespace nurak {

namespace {

// 5 June 2026 10:07:03 UTC.
std::time_t FixedNow() { return 1780654023; }

class FixedClock {
 public:
  // Stamps and journal names use local time, so the zone is pinned along with the clock; otherwise
  // 10:07 would shift with the machine. The destructor takes back the clock only, and TZ stays UTC
  // afterwards.
  FixedClock() {
    setenv("TZ", "UTC", 1);
    tzset();
    SetWallClockForTesting(&FixedNow);
  }
  ~FixedClock() { SetWallClockForTesting(nullptr); }
};

}  // namespace

TEST(PrintProgress, PadsAndCutsToNinety) {
  testing::internal::CaptureStdout();
  PrintProgress("abc");
  std::string out = testing::internal::GetCapturedStdout();
  // Three characters and 87 blanks make 90; the carriage return is not counted.
  EXPECT_EQ(out, "\rabc" + std::string(87, ' '));
  testing::internal::CaptureStdout();
  PrintProgress("%s", std::string(120, 'x').c_str());
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r" + std::string(90, 'x'));
}

TEST(LogStamps, ExactFormats) {
  const std::tm tm = CalendarTime(2026, 6, 5, 10, 7, 3);
  EXPECT_EQ(FormatMessageStamp(tm, 0x4a2c), "05/06/2026 @ 10:07:03 (004a2c): ");
  EXPECT_EQ(FormatMessageStamp(tm, 0x1234567), "05/06/2026 @ 10:07:03 (1234567): ");
  EXPECT_EQ(FormatEventStamp(tm, "SYSTEM"), "05/06/2026 @ 10:07 : (SYSTEM) ");
}

TEST(LogFiles, LinesStampedWithInjectedClock) {
  FixedClock clock;
  ScopedInstall install;
  testing::internal::CaptureStdout();
  LogMessage("hello %i", 42);
  LogError("bad %s", "thing");
  LogEvent("SYSTEM", "Lancement du logiciel Client %s", "16.3.3.14");
  LogJournal("web", "SAVE", "saved %i files", 3);
  LogJournal("web", nullptr, "no source");
  std::string out = testing::internal::GetCapturedStdout();
  // Journal lines are not echoed, so only three of the five calls show up here.
  EXPECT_EQ(out, "MESSAGE: hello 42\nERROR: bad thing\nEVENT: Lancement du logiciel Client 16.3.3.14\n");
  // The clock is fixed but the thread id is not, so the expected stamp is built from the running
  // thread.
  char tid[32];
  std::snprintf(tid, sizeof tid, "%06lx", GetThreadId());
  EXPECT_EQ(ReadFile(install / "conf/logs/messages"), "05/06/2026 @ 10:07:03 (" + std::string(tid) + "): hello 42\n");
  EXPECT_EQ(ReadFile(install / "conf/logs/errors"), "05/06/2026 @ 10:07:03 (" + std::string(tid) + "): bad thing\n");
  EXPECT_EQ(ReadFile(install / "conf/logs/events.txt"),
            "05/06/2026 @ 10:07 : (SYSTEM) Lancement du logiciel Client 16.3.3.14\n");
  EXPECT_EQ(ReadFile(install / "conf/logs/web/5.6.2026"),
            "05/06/2026 @ 10:07 : (SAVE) saved 3 files\n05/06/2026 @ 10:07 : no source\n");
  struct stat st;
  ASSERT_EQ(stat((install / "conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the log tree is private
  // A journal name is one path component.
  LogJournal("../escape", nullptr, "x");
  // From conf/logs, ../escape would land at conf/escape; the slash makes LogJournal return before
  // it opens a file.
  EXPECT_FALSE(FileExists(install / "conf/escape"));
}

// The clock hook is given a plain function, so the time it reports sits in a global that the test
// moves between lines.
std::time_t g_journal_now = 0;
std::time_t JournalNow() { return g_journal_now; }

// Each set has its own folder and each day its own file, named by the
// local date at the moment of the line.
TEST(LogFiles, JournalsChangeFileWithTheDayAndKeepSetsApart) {
  setenv("TZ", "UTC", 1);
  tzset();
  SetWallClockForTesting(&JournalNow);
  ScopedInstall install;
  // The first two times are one second apart but on either side of midnight, so they must land in
  // 5.6.2026 and 6.6.2026. Two sets then share one instant, and the last pair crosses a year.
  struct Line {
    std::time_t when;
    const char* set;
    const char* text;
  } lines[] = {
      {1780703999, "web", "last second of 5 June"},  // 2026-06-05 23:59:59
      {1780704000, "web", "first of 6 June"},        // 2026-06-06 00:00:00
      {1780704000, "mail", "other set same day"},
      {1798761599, "web", "new year's eve"},         // 2026-12-31 23:59:59
      {1798761600, "web", "new year"},               // 2027-01-01 00:00:00
  };
  testing::internal::CaptureStdout();
  for (const Line& l : lines) {
    g_journal_now = l.when;
    LogJournal(l.set, nullptr, "%s", l.text);
  }
  testing::internal::GetCapturedStdout();
  SetWallClockForTesting(nullptr);
  const struct {
    const char* file;
    std::string content;
  } expected[] = {
      {"conf/logs/web/5.6.2026", "05/06/2026 @ 23:59 : last second of 5 June\n"},
      {"conf/logs/web/6.6.2026", "06/06/2026 @ 00:00 : first of 6 June\n"},
      {"conf/logs/mail/6.6.2026", "06/06/2026 @ 00:00 : other set same day\n"},
      {"conf/logs/web/31.12.2026", "31/12/2026 @ 23:59 : new year's eve\n"},
      {"conf/logs/web/1.1.2027", "01/01/2027 @ 00:00 : new year\n"},
  };
  for (const auto& e : expected) EXPECT_EQ(ReadFile(install / e.file), e.content) << e.file;
}

TEST(LogFiles, CommandLineRunsLogApartButJournalsStay) {
  FixedClock clock;
  // With -l the messages and the threads path move to conf/cli_logs, while the journals still go
  // to conf/logs.
  ScopedInstall install({"-l"});
  testing::internal::CaptureStdout();
  LogMessage("cli");
  LogJournal("web", nullptr, "j");
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(FileExists(install / "conf/cli_logs/messages"));
  EXPECT_FALSE(FileExists(install / "conf/logs/messages"));
  EXPECT_TRUE(FileExists(install / "conf/logs/web/5.6.2026"));
  EXPECT_EQ(g_resources->threads, install / "conf/cli_logs/threads");
}

// Events logged after the event log was rewritten reach the new file.
TEST(LogFiles, EventsAfterARewriteOfTheEventLogAreKept) {
  ScopedInstall install;
  // This first event leaves the log open. If the rewrite kept that handle, the later event would
  // go to the replaced file and be missing from the new one.
  LogEvent("SYSTEM", "before");
  RewriteEventLog("Journal des Evenements\n");
  LogEvent("SYSTEM", "after");
  std::string events = ReadFile(g_resources->events);
  EXPECT_EQ(events.rfind("Journal des Evenements\n", 0), 0u) << events;
  EXPECT_EQ(events.find("before"), std::string::npos);
  EXPECT_NE(events.find("after"), std::string::npos);
}

TEST(LogFiles, NothingBeforeTheMutexTable) {
  // The installed table is set aside and put back at the end. Only EXPECT checks stand in between,
  // so the restore is reached even when one fails.
  MutexTable* saved = g_mutexes;
  g_mutexes = nullptr;
  testing::internal::CaptureStdout();
  EXPECT_EQ(LogMessage("early"), 0);
  EXPECT_EQ(LogError("early"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  g_mutexes = saved;
}

TEST(RotateLogs, MovesMessagesAndErrorsAsideAndDropsDebug) {
  ScopedInstall install;
  ASSERT_TRUE(MakeDirs(install / "conf/logs"));
  ASSERT_TRUE(WriteFileAtomic(install / "conf/logs/messages", "old messages\n"));
  // An older messages.old is already there, so the rotation has to replace it.
  ASSERT_TRUE(WriteFileAtomic(install / "conf/logs/messages.old", "older\n"));
  ASSERT_TRUE(WriteFileAtomic(install / "conf/logs/errors", "old errors\n"));
  ASSERT_TRUE(WriteFileAtomic(install / "conf/logs/debug", "dbg\n"));
  ASSERT_TRUE(WriteFileAtomic(install / "conf/logs/events.txt", "events stay\n"));
  ASSERT_TRUE(WriteFileAtomic(install / "nurak_update.exe", "stale update"));
  testing::internal::CaptureStdout();
  // Appended to the file that holds the old messages, so both texts end up in messages.old.
  LogMessage("before rotation");  // the open handle is closed by the rotation
  RotateLogs();
  LogMessage("after rotation");
  testing::internal::GetCapturedStdout();
  EXPECT_NE(ReadFile(install / "conf/logs/messages.old").find("before rotation"), std::string::npos);
  EXPECT_NE(ReadFile(install / "conf/logs/messages").find("after rotation"), std::string::npos);
  EXPECT_EQ(ReadFile(install / "conf/logs/messages").find("old messages"), std::string::npos);
  EXPECT_EQ(ReadFile(install / "conf/logs/errors.old"), "old errors\n");
  EXPECT_FALSE(FileExists(install / "conf/logs/errors"));
  EXPECT_FALSE(FileExists(install / "conf/logs/debug"));
  EXPECT_EQ(ReadFile(install / "conf/logs/events.txt"), "events stay\n");
  EXPECT_FALSE(FileExists(install / "nurak_update.exe"));
  EXPECT_TRUE(IsDirectory(install / "data"));
}

TEST(LogFiles, EightThreadsThousandLinesNeverTorn) {
  ScopedInstall install;
  // Long lines give a write done in several pieces a better chance to show up as mixed text.
  const std::string pad(150, '=');
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < 1000; ++i) LogMessage("thread %i line %04i %s end", t, i, pad.c_str());
    });
  // The threads use pad by reference, so they must end before it does, and the file is read only
  // once they have.
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStdout();
  std::vector<std::string> lines;
  ASSERT_TRUE(ReadLines(install / "conf/logs/messages", &lines));
  ASSERT_EQ(lines.size(), 8000u);
  std::regex shape(R"(^\d\d/\d\d/\d{4} @ \d\d:\d\d:\d\d \([0-9a-f]{6,}\): thread (\d) line (\d{4}) =+ end$)");
  std::set<std::string> seen;
  // Threads may interleave in any order; only the numbering inside one thread is checked, with
  // next[t] holding the line expected from it.
  int next[8] = {0};
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_EQ(i, next[t]) << "lines of one thread keep their order";
    next[t] = i + 1;
    seen.insert(m[1].str() + ":" + m[2].str());
  }
  // 8000 lines with 8000 different thread and line pairs mean that none is missing or doubled.
  EXPECT_EQ(seen.size(), 8000u);
  // Standard output gets every line whole too.
  std::size_t stdout_lines = 0;
  for (const std::string& l : SplitString(out, '\n'))
    if (!l.empty()) {
      ++stdout_lines;
      ASSERT_TRUE(StartsWith(l, "MESSAGE: thread ") && EndsWith(l, " end")) << l;
    }
  EXPECT_EQ(stdout_lines, 8000u);
}

}  // namespace nurak
