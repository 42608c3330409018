/*
 * Runs both registry forms on their own, whichever form the build selects; where a result depends
 * on the build, the checks branch on kThreadRegistryReporting. Time comes from g_now through a
 * wall-clock hook, so the ages and speeds in the expected lines are exact. Registry calls act on
 * the node of the calling thread, so a second node is made by running the calls in another thread.
 * The file tests pass a registry through Export and a file, then compare the result as text or as
 * a parsed node list. The live-object counters are process-wide, so they are compared with values
 * taken earlier in the same test.
 */
#include "threadreg/thread_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/mutex_table.h"
#include "foundation/test_support.h"
#include "foundation/threads.h"

namespace nurak {

namespace {

constexpr std::time_t kStart = 1700000000;
// Atomic because states are also stamped from threads other than the one that sets the time.
std::atomic<std::time_t> g_now{kStart};
std::time_t FakeNow() { return g_now.load(); }

// Runs body in a thread of its own and waits for it (a second "calling
// thread" for the registry).
template <typename F>
void InOtherThread(F body) {
  // The join lets body capture the test's locals by reference, and what it wrote can be read after
  // the call without further locking. The node that body made stays in the registry unless body
  // removes it.
  std::thread t(body);
  t.join();
}

class ThreadManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made once and kept for the tests that follow, so the registries here use the shared mutex
    // table.
    if (g_mutexes == nullptr) g_mutexes = new MutexTable();
    // Earlier tests move the clock forward, so each one starts again from kStart.
    g_now = kStart;
    SetWallClockForTesting(FakeNow);
  }
  void TearDown() override { SetWallClockForTesting(nullptr); }

  TempDir dir;
  // Must stay declared after dir, because members are initialised in declaration order and this
  // one is built from dir.
  std::string path = dir / "threads";
};

TEST_F(ThreadManagerTest, PushPopAndSettersFollowTheirMasks) {
  ReportingThreadManager m(path);
  // PushState returns the registry, so the setter can be chained and finds the state just pushed.
  m.PushState(THREAD_CONNECTED)->SetClient("127.0.0.1", "mursk");
  m.PushState(THREAD_SAVE_BOX);
  m.SetName("docs");
  m.SetFileCountTotal(10);
  m.SetFileCountDone(2);
  m.SetSizeTotal(2048);
  m.PushState(THREAD_SEND_FILE);
  m.SetFileName("a b.txt");
  m.SetFileSizeTotal(4096);
  m.SetFileSizeDone(1024);
  // Send is outside the counter and name masks: these reach the save below it.
  m.SetSizeDone(1024);
  m.SetClient("10.0.0.9", "other");  // only a connection state takes it
  // One second after the pushes, 1024 bytes done give 1024 / 1 / 1024 = 1.00 K/s, for the save and
  // for the file alike.
  g_now = kStart + 1;
  EXPECT_EQ(m.PrintAll(),
            "00:00:00:01: Connected to other @ 10.0.0.9\n"
            "00:00:00:01: Save Files To Mursk for docs (2 / 10) (1.00 KB / 2.00 KB) @ 1.00 K/s\n"
            "00:00:00:01: Send (a b.txt) (1.00 KB / 4.00 KB) @ 1.00 K/s\n");
  m.PopState(THREAD_SEND_FILE);
  m.PopState(THREAD_MAIN);  // none: nothing happens
  // No state has exactly this combined status, so both the connection and the save stay. A test
  // for shared bits would have removed one of them.
  m.PopState(THREAD_SAVE_BOX | THREAD_CONNECTED);  // equality, not a bit test
  EXPECT_EQ(m.PrintAll(),
            "00:00:00:01: Connected to other @ 10.0.0.9\n"
            "00:00:00:01: Save Files To Mursk for docs (2 / 10) (1.00 KB / 2.00 KB) @ 1.00 K/s\n");
  // Pop removes the newest of equal states; Touch renews the newest's time.
  g_now = kStart + 5;
  // Two equal save states now exist, aged 5 and 0 seconds. The pop takes the younger, so the line
  // left shows age 5 and 1024 / 5 / 1024 = 0.20 K/s, while the touched connection is back at 0.
  m.PushState(THREAD_SAVE_BOX);
  m.TouchState(THREAD_CONNECTED);
  m.PopState(THREAD_SAVE_BOX);
  EXPECT_EQ(m.PrintAll(),
            "00:00:00:00: Connected to other @ 10.0.0.9\n"
            "00:00:00:05: Save Files To Mursk for docs (2 / 10) (1.00 KB / 2.00 KB) @ 0.20 K/s\n");
  EXPECT_EQ(m.NodeCount(), 1u);
}

TEST_F(ThreadManagerTest, SettersWithoutAStateChangeNothing) {
  ReportingThreadManager m(path);
  // Setters look for an existing state and must not make a node on the way, which the node count
  // of 0 below confirms.
  m.SetName("x");
  m.SetFileName("y");
  m.SetClient("1", "2");
  m.TouchState(THREAD_MAIN);
  m.PopState(THREAD_MAIN);
  m.RemoveCurrentThread();
  EXPECT_EQ(m.NodeCount(), 0u);
  // Calls that found nothing to change must not raise the modified flag, or an empty registry
  // would be written.
  EXPECT_FALSE(m.Export());
  m.PushState(THREAD_MAIN);
  // Clears the pending change, so the refusal after SetName shows that a setter without a matching
  // state leaves the flag down.
  ASSERT_TRUE(m.Export());
  m.SetName("x");  // main is outside the name mask
  EXPECT_FALSE(m.Export());
}

TEST_F(ThreadManagerTest, EndedThreadLeavesNoNodeOnceRemoved) {
  ReportingThreadManager m(path);
  const unsigned states = thread_state_count.load();
  // The thread ends without removing its node, so the node and its two states remain.
  InOtherThread([&] { m.PushState(THREAD_CONNECTED)->PushState(THREAD_SEND_FILE); });
  EXPECT_EQ(m.NodeCount(), 1u);
  InOtherThread([&] {
    m.PushState(THREAD_CONNECTED);
    m.RemoveCurrentThread();
  });
  EXPECT_EQ(m.NodeCount(), 1u);  // only the first thread's node is left
  m.AddCurrentThread();
  // The second call finds the node already there: the count goes from 1 to 2, not 3.
  m.AddCurrentThread();
  ThreadNode* mine = m.FindNode();
  EXPECT_EQ(m.NodeCount(), 2u);
  EXPECT_EQ(mine->id, GetThreadId());
  EXPECT_TRUE(mine->states.empty());
  m.RemoveCurrentThread();
  EXPECT_EQ(m.NodeCount(), 1u);
  // The two states of the first thread are left. The connection state of the second thread was
  // freed with its node.
  EXPECT_EQ(thread_state_count.load(), states + 2);
}

TEST_F(ThreadManagerTest, ExportWritesOnlyAfterAChange) {
  ReportingThreadManager m(path);
  // A new registry has no change pending, so no file appears.
  EXPECT_FALSE(m.Export());
  EXPECT_FALSE(FileExists(path));
  m.PushState(THREAD_MAIN);
  ASSERT_TRUE(m.Export());
  EXPECT_EQ(ReadFile(path), m.FileText());
  // The text is written under the temporary name first; after a successful export that name is
  // gone.
  EXPECT_FALSE(FileExists(path + ".tmp"));
  // No change since: nothing is written (a removed file stays removed).
  ASSERT_TRUE(Unlink(path));
  EXPECT_FALSE(m.Export());
  EXPECT_FALSE(FileExists(path));
  m.PushState(THREAD_SCHEDULER_CLIENT);
  EXPECT_TRUE(m.Export());
  EXPECT_EQ(ReadFile(path), m.FileText());
  EXPECT_FALSE(m.Export());
  // A removal counts as a change too, and the file read back holds one state instead of two.
  m.PopState(THREAD_SCHEDULER_CLIENT);
  EXPECT_TRUE(m.Export());
  ThreadNodeList read;
  std::string error;
  ASSERT_EQ(ReadThreadsFile(path, &read, &error), ThreadsFileRead::kOk) << error;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]->states.size(), 1u);
}

TEST_F(ThreadManagerTest, ExportUsesTheThreadsFileOfResources) {
  ScopedInstall install;
  // Without a path of its own the registry takes the file from g_resources when Export runs, so
  // the install must exist by then.
  ReportingThreadManager m;
  m.PushState(THREAD_MAIN);
  ASSERT_TRUE(m.Export());
  EXPECT_EQ(ReadFile(g_resources->threads), m.FileText());
}

TEST_F(ThreadManagerTest, FailedExportStaysPendingAndIsLoggedOnce) {
  ScopedInstall install;
  // A file where a directory should be: the path cannot be made.
  ASSERT_TRUE(WriteFileAtomic(install / "blocked", ""));
  // "blocked" is a regular file, so nothing below it can be opened and each export fails at its
  // temporary file.
  const std::string missing = install / "blocked/threads";
  ReportingThreadManager m(missing);
  m.PushState(THREAD_MAIN);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(m.Export());
  std::string errors = ReadFile(g_resources->errors);
  const std::string line = "ThreadManager::Export: Could not open " + missing + ".tmp for writing";
  std::size_t first = errors.find(line);
  ASSERT_NE(first, std::string::npos) << errors;
  // Searching again from just past the first hit proves that five failures logged the line once.
  EXPECT_EQ(errors.find(line, first + 1), std::string::npos);
  // Once the directory is there the pending change is written.
  ASSERT_TRUE(Unlink(install / "blocked"));
  ASSERT_TRUE(MakeDirs(install / "blocked"));
  // Nothing changed the registry since the failures, so a true result can only come from the
  // change that stayed pending.
  EXPECT_TRUE(m.Export());
  EXPECT_EQ(ReadFile(missing), m.FileText());
}

TEST_F(ThreadManagerTest, ExportNeverWritesThroughAPlantedLink) {
  ReportingThreadManager m(path);
  const std::string victim = dir / "victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "keep"));
  // The link sits at the name Export writes first, path plus ".tmp". If that suffix changes in
  // Export it must change here, or the test would pass without testing anything.
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  m.PushState(THREAD_MAIN);
  ASSERT_TRUE(m.Export());
  // The link's target keeps its content, and path ends up as a regular file of its own rather than
  // as the link.
  EXPECT_EQ(ReadFile(victim), "keep");
  EXPECT_TRUE(IsRegularFile(path));
  EXPECT_EQ(ReadFile(path), m.FileText());
}

// Eight threads change the registry while the scheduler's exporter writes
// it and a reader in the role of "--stats" reads every file written.
TEST_F(ThreadManagerTest, ConcurrentThreadsAndExports) {
  // Taken before the inner block, whose end destroys both registries. The same counts afterwards
  // show that no state or node leaked.
  const unsigned states = thread_state_count.load(), nodes = thread_node_count.load();
  {
    ReportingThreadManager m(path);
    constexpr int kThreads = 8, kRounds = 300;
    std::atomic<bool> done{false};
    std::atomic<int> written{0}, bad{0};
    // This thread is the only writer of the file while the workers run, so each read comes after a
    // finished write and must parse. Problems are counted in bad and checked after the join.
    std::thread exporter([&] {
      while (!done.load()) {
        if (m.Export()) {
          ++written;
          ThreadNodeList read;
          std::string error;
          if (ReadThreadsFile(path, &read, &error) != ThreadsFileRead::kOk) ++bad;
        }
      }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the workers are already running.
      workers.emplace_back([&m, t] {
        const std::string name = "set" + std::to_string(t);
        for (int i = 1; i <= kRounds; ++i) {
          m.PushState(THREAD_SAVE_BOX);
          m.SetName(name);
          m.SetFileCountTotal(kRounds);
          m.PushState(THREAD_SEND_FILE);
          m.SetFileName(name + "/file" + std::to_string(i));
          m.SetFileSizeDone(i);
          m.PopState(THREAD_SEND_FILE);
          m.SetFileCountDone(static_cast<std::uint32_t>(i));
          m.SetSizeDone(i);
          // The last round leaves its save state in place, so each worker ends with one node
          // holding one state: 8 nodes and 8 states in all.
          if (i != kRounds) m.PopState(THREAD_SAVE_BOX);
        }
      });
    }
    for (auto& w : workers) w.join();
    // Set only after the workers are joined, so the exporter keeps running against them for their
    // whole life.
    done = true;
    exporter.join();
    EXPECT_GT(written.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    ASSERT_EQ(m.NodeCount(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(thread_state_count.load(), states + kThreads);
    for (int t = 0; t < kThreads; ++t) {
      // The exact value also shows that no send state was left behind by any worker.
      EXPECT_EQ(m.GetClientStatus("set" + std::to_string(t)), THREAD_SAVE_BOX);
      EXPECT_EQ(*m.GetClientSummary("set" + std::to_string(t)), "Save Files To Mursk for set" + std::to_string(t) + "\n");
    }
    // The last write holds the last state of every thread.
    m.Export();
    ReportingThreadManager reader(dir / "unused");
    ASSERT_TRUE(reader.Import(path));
    EXPECT_EQ(reader.FileText(), m.FileText());
    EXPECT_NE(reader.PrintAll().find("(300 / 300)"), std::string::npos);
  }
  EXPECT_EQ(thread_state_count.load(), states);
  EXPECT_EQ(thread_node_count.load(), nodes);
}

TEST_F(ThreadManagerTest, ReaderRoundTrip) {
  ReportingThreadManager m(path);
  m.PushState(THREAD_MAIN);
  m.PushState(THREAD_SCHEDULER_CLIENT);
  InOtherThread([&] {
    m.PushState(THREAD_CONNECTED)->SetClient("127.0.0.1", "mursk one");
    m.PushState(THREAD_SAVE_WAREHOUSE);
    // The markup characters here and the line break in the file name below must survive escaping
    // on export and unescaping on import.
    m.SetName("set <a> & b");
    m.SetSizeTotal(5 << 20);
    m.SetSizeDone(1 << 20);
    m.PushState(THREAD_SEND_FILE);
    m.SetFileName("/data/x y\nz.bin");
    m.SetFileSizeDone(1 << 20);
  });
  // The file stores start times, not ages, so the importing registry works out the same age of 4
  // seconds and prints the same lines.
  g_now = kStart + 4;
  ASSERT_TRUE(m.Export());
  ReportingThreadManager reader(dir / "unused");
  ASSERT_TRUE(reader.Import(path));
  EXPECT_EQ(reader.FileText(), m.FileText());
  EXPECT_EQ(reader.PrintAll(), m.PrintAll());
  // The figure fits 5 MiB in total, less 1 MiB done, less the 1 MiB already sent of the current
  // file.
  EXPECT_EQ(reader.GetBytesToDo(), 3 << 20);
  // The warehouse save gives no short line but still counts as a level, so the send line below it
  // is indented by two blanks.
  EXPECT_EQ(*reader.GetClientSummary("set <a> & b"),
            "Connected to mursk one @ 127.0.0.1\n  Send (/data/x y\nz.bin) (1.00 MB / 0 B)\n");
  // The options of this build.
  if (kThreadRegistryReporting) {
    EXPECT_EQ(StatsText(path), m.PrintAll());
    // The same 3 MiB as bytes, KiB and MiB: 3145728 / 1024 = 3072, and 3072 / 1024 = 3.
    EXPECT_EQ(StatsTodoText(path), "3145728 3072 3");
  } else {
    EXPECT_EQ(StatsText(path), "");
    EXPECT_EQ(StatsTodoText(path), "0 0 0");
  }
}

TEST_F(ThreadManagerTest, DamagedOrMissingFilesAreRefused) {
  ScopedInstall install;
  ReportingThreadManager m(path);
  m.PushState(THREAD_MAIN);
  InOtherThread([&] { m.PushState(THREAD_SEND_FILE)->SetFileName("f"); });
  ASSERT_TRUE(m.Export());
  // Kept in memory because the loop below overwrites the file with damaged variants.
  const std::string good = ReadFile(path);
  ReportingThreadManager reader(dir / "unused");
  // Gives the reader one node of its own, so the count of 1 in the loop shows that its content
  // survives a refused import.
  reader.PushState(THREAD_CONSOLE);
  EXPECT_FALSE(reader.Import(dir / "absent"));
  // The variants are half the file, the file without its last byte, a status whose first digit is
  // not hexadecimal, and a long line of bytes that are no text. "<status>" has 8 characters, so
  // find + 8 is that first digit.
  const std::string damaged[] = {good.substr(0, good.size() / 2), good.substr(0, good.size() - 1),
                                 std::string(good).replace(good.find("<status>") + 8, 1, "Z"),
                                 std::string(5000, '\xff') + "\n"};
  for (const std::string& text : damaged) {
    ASSERT_TRUE(WriteFileAtomic(path, text));
    EXPECT_FALSE(reader.Import(path));
    EXPECT_EQ(reader.NodeCount(), 1u);  // nothing of a damaged file is kept
    EXPECT_EQ(StatsText(path), "");
    EXPECT_EQ(StatsTodoText(path), "0 0 0");
  }
  if (kThreadRegistryReporting) {
    EXPECT_NE(ReadFile(g_resources->errors).find("ThreadManager::Import: " + path + " is damaged"), std::string::npos);
  }
}

TEST_F(ThreadManagerTest, StartActionRefusesARunningDuplicate) {
  ReportingThreadManager m(path);
  ASSERT_TRUE(m.StartSaveWarehouse("L-1", "job7"));
  // Each starts as the opposite of the expected result, so a call that never ran would fail the
  // checks below.
  bool other = true, other_job = false, erase = false;
  InOtherThread([&] {
    // The duplicate is looked for across all nodes, since the running job belongs to the test's
    // own thread. A different job or a different code is no duplicate.
    other = m.StartSaveWarehouse("L-1", "job7");
    other_job = m.StartSaveWarehouse("L-1", "job8");
    erase = m.StartEraseBox("L-1", "job7");
    // Drops the two states accepted here, so only the first job is still running for the checks
    // that follow.
    m.RemoveCurrentThread();
  });
  EXPECT_FALSE(other);
  EXPECT_TRUE(other_job);
  EXPECT_TRUE(erase);
  // The thread that runs the job is refused a second time as well; only the pop frees the pair of
  // licence and job.
  EXPECT_FALSE(m.StartSaveWarehouse("L-1", "job7"));
  m.PopState(THREAD_SAVE_WAREHOUSE);
  EXPECT_TRUE(m.StartSaveWarehouse("L-1", "job7"));
}

TEST_F(ThreadManagerTest, ClientStatusSummaryAndMarks) {
  ReportingThreadManager m(path);
  InOtherThread([&] {
    m.PushState(THREAD_CONNECTED)->SetClient("10.1.1.1", "mursk");
    m.PushState(THREAD_SAVE_BOX);
    m.SetName("docs");
    m.PushState(THREAD_SEND_FILE);
    m.SetFileName("a");
  });
  InOtherThread([&] {
    m.PushState(THREAD_SAVE_WAREHOUSE);
    m.SetName("wh");
  });
  // Only the save state is named "docs", yet the bits of the whole node are combined, connection
  // and file included.
  EXPECT_EQ(m.GetClientStatus("docs"), THREAD_CONNECTED | THREAD_SAVE_BOX | THREAD_SEND_FILE);
  EXPECT_EQ(m.GetClientStatus("none"), 0);
  // Indentation grows by one blank for each state above the oldest.
  EXPECT_EQ(m.GetClientSummary("docs"),
            "Connected to mursk @ 10.1.1.1\n Save Files To Mursk for docs\n  Send (a) (0 B / 0 B)\n");
  EXPECT_EQ(m.GetClientSummary("wh"), std::nullopt);  // a warehouse save has no short form
  EXPECT_EQ(m.GetClientSummary("none"), std::nullopt);

  // Clears the pending change, so the successful export after the marks shows that marking counts
  // as a change.
  ASSERT_TRUE(m.Export());
  EXPECT_TRUE(m.MarkClientActivity("docs", THREAD_PAUSING));
  // The repeat still returns true because a node holds the name; it just adds no second mark.
  EXPECT_TRUE(m.MarkClientActivity("docs", THREAD_PAUSING));  // marked once
  EXPECT_TRUE(m.Export());
  EXPECT_EQ(m.GetClientStatus("docs"), THREAD_CONNECTED | THREAD_SAVE_BOX | THREAD_SEND_FILE | THREAD_PAUSING);
  // The first and the last occurrence are at the same place, so the mark is there once.
  EXPECT_EQ(m.PrintAll().find("THREAD IS PAUSING"), m.PrintAll().rfind("THREAD IS PAUSING"));
  EXPECT_TRUE(m.MarkClientActivity("docs", THREAD_STOPPING));
  // Code 0 takes away the pausing and the stopping mark together, leaving the original activity.
  EXPECT_TRUE(m.MarkClientActivity("docs", 0));
  EXPECT_EQ(m.GetClientStatus("docs"), THREAD_CONNECTED | THREAD_SAVE_BOX | THREAD_SEND_FILE);
  EXPECT_FALSE(m.MarkClientActivity("none", THREAD_PAUSING));
}

TEST_F(ThreadManagerTest, PrintIntoABufferAppendsWholeLines) {
  ReportingThreadManager m(path);
  m.PushState(THREAD_MAIN);
  m.PushState(THREAD_SCHEDULER_CLIENT);
  const std::string lines = "00:00:00:00: Main\n00:00:00:00: Scheduler Client\n";
  // The existing text must be kept, since printing starts at the terminator.
  char buffer[128] = "> ";
  m.PrintAll(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer), "> " + lines);
  // Room for the first line only ("> " + 18 characters + terminator).
  char small[2 + 18 + 1] = "> ";
  m.PrintStatus(small, sizeof small);
  EXPECT_EQ(std::string(small), "> 00:00:00:00: Main\n");
  // One byte short: the line would fit but not its terminator, so no part of it is written.
  char tight[2 + 18] = "> ";
  m.PrintAll(tight, sizeof tight);
  EXPECT_EQ(std::string(tight), "> ");
  // A buffer without a terminator is full: left as it is.
  char full[4] = {'a', 'b', 'c', 'd'};
  m.PrintAll(full, sizeof full);
  // Compared as raw bytes because this array holds no terminator and must not be read as a string.
  EXPECT_EQ(std::memcmp(full, "abcd", 4), 0);
  // A null buffer and a size of 0 must both return without touching memory.
  m.PrintAll(nullptr, 10);
  m.PrintAll(buffer, 0);
}

// The stub of builds without the reporting option: every call gives its
// fixed result and nothing is recorded or written.
TEST_F(ThreadManagerTest, SilentFormGivesFixedResults) {
  // Leaves a readable file at path, so the refusal by the silent form's Import below is not due to
  // a missing or damaged file.
  ReportingThreadManager writer(path);
  writer.PushState(THREAD_SEND_FILE);
  ASSERT_TRUE(writer.Export());

  const unsigned managers = thread_manager_count.load();
  SilentThreadManager s(dir / "silent");
  // Both forms are counted as live registry objects.
  EXPECT_EQ(thread_manager_count.load(), managers + 1);
  EXPECT_EQ(s.PushState(THREAD_MAIN), &s);
  s.PushState(THREAD_SAVE_WAREHOUSE);
  s.SetName("docs");
  s.SetClient("1", "2");
  s.SetFileName("f");
  s.SetFileSizeTotal(1);
  s.SetFileSizeDone(1);
  s.SetSizeTotal(10);
  s.SetSizeDone(1);
  s.SetFileCountTotal(1);
  s.SetFileCountDone(1);
  s.TouchState(THREAD_MAIN);
  s.AddCurrentThread();
  s.PopState(THREAD_MAIN);
  s.RemoveCurrentThread();
  EXPECT_EQ(s.FindNode(), nullptr);
  EXPECT_EQ(s.GetClientStatus("docs"), 0);
  EXPECT_EQ(s.GetClientSummary("docs"), std::nullopt);
  EXPECT_FALSE(s.MarkClientActivity("docs", THREAD_PAUSING));
  char buffer[16] = "keep";
  s.PrintAll(buffer, sizeof buffer);
  s.PrintStatus(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(s.PrintAll(), "");
  EXPECT_FALSE(s.Export());
  EXPECT_FALSE(FileExists(dir / "silent"));
  EXPECT_FALSE(s.Import(path));  // even a good file
  EXPECT_TRUE(s.StartSaveWarehouse("L", "J"));
  // The real form refuses this repeat. The stub keeps no record of the first call, so it accepts.
  EXPECT_TRUE(s.StartSaveWarehouse("L", "J"));
  EXPECT_TRUE(s.StartEraseBox("L", "J"));
  EXPECT_EQ(s.CheckPause(), 0);
  EXPECT_EQ(s.NodeCount(), 0u);
  // What "--stats" and "--stats-todo" print in such a build.
  EXPECT_EQ(s.PrintAll(), "");
  EXPECT_EQ(FormatBytesToDo(s.GetBytesToDo()), "0 0 0");
}

TEST_F(ThreadManagerTest, BuildFormAndGlobalHooks) {
  static_assert(std::is_base_of_v<ThreadManagerForm, ThreadManager>);
  // Ties the constant to the type actually chosen, and the preprocessor checks below tie it to the
  // build option.
  static_assert(std::is_same_v<ThreadManagerForm, ReportingThreadManager> == kThreadRegistryReporting);
#if defined(NURAK_REPORTING) && NURAK_REPORTING
  static_assert(kThreadRegistryReporting);
#else
  static_assert(!kThreadRegistryReporting);
#endif
  EXPECT_EQ(ReportingThreadManager(path).CheckPause(), 0);

  ScopedInstall install;
  ASSERT_EQ(g_thread_manager, nullptr);
  ExportThreads();  // no registry yet: nothing happens
  // Made before the registry exists, so this state is lost: the text checked below has the
  // scheduler line but no line for main.
  PushThreadState(THREAD_MAIN);
  const unsigned managers = thread_manager_count.load();
  CreateThreadManager();
  ASSERT_NE(g_thread_manager, nullptr);
  EXPECT_EQ(thread_manager_count.load(), managers + 1);
  PushThreadState(THREAD_SCHEDULER_CLIENT);
  ExportThreads();
  if (kThreadRegistryReporting) {
    EXPECT_EQ(StatsText(), "00:00:00:00: Scheduler Client\n");
  } else {
    EXPECT_FALSE(FileExists(g_resources->threads));
    EXPECT_EQ(StatsText(), "");
  }
  PopThreadState(THREAD_SCHEDULER_CLIENT);
  ExportThreads();
  // The node is still there but holds no state, so the text is empty.
  EXPECT_EQ(StatsText(), "");
  // The session and transfer hooks.
  InOtherThread([] {
    // The null name becomes an empty text, which is why two blanks stand before the "@" in the
    // expected line.
    BeginSessionThread("127.0.0.1", nullptr);
    PushThreadState(THREAD_SEND_FILE);
    SetThreadFile("a.bin", 4096);
    SetThreadFileDone(1024);
    ThreadPausePoint();
    ExportThreads();
    if (kThreadRegistryReporting) {
      // The clock has not moved since the state was pushed, so the speed is 0.00 although 1024
      // bytes are done.
      EXPECT_EQ(StatsText(),
                "00:00:00:00: Connected to  @ 127.0.0.1\n00:00:00:00: Send (a.bin) (1.00 KB / 4.00 KB) @ 0.00 K/s\n");
    }
    EndSessionThread();
  });
  // The session's end changed the registry, so this export rewrites the file without its node.
  ExportThreads();
  EXPECT_EQ(StatsText(), "");
  EXPECT_EQ(StatsTodoText(), "0 0 0");
  DeleteThreadManager();
  EXPECT_EQ(g_thread_manager, nullptr);
  EXPECT_EQ(thread_manager_count.load(), managers);
}

}  // namespace

}  // namespace nurak
