#include "backup/list_files_to_save.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>

#include "backup/file_scan.h"
#include "backup/list_test_support.h"
#include "foundation/config.h"
#include "foundation/test_support.h"

namespace nurak {

using namespace list_test;

namespace {

// Runs body in a child process (so it may change its user, limits or mount
// namespace); returns its exit code and what it put in *out.
std::pair<int, std::string> InChild(const std::function<int(std::string*)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, ""};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    int code = body(&out);
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    std::fflush(stdout);
    _exit(code);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

// Lines of one walk of dir with the given rules (and default for files).
std::vector<std::string> Walk(const std::string& neutral, const IncludeList& rules = {},
                              bool default_files = true, bool optional = false,
                              int* result = nullptr) {
  MemorySink sink;
  ListLines lines;
  ListOptions options;
  int r = LocalListFilesToSaveFromDir(sink, neutral.c_str(), lines, ViewOf(rules), default_files,
                                      optional, options);
  if (result != nullptr) *result = r;
  if (!lines.empty()) sink.SendLines(lines);
  return sink.AllLines();
}

class ListFiles : public testing::Test {
 protected:
  TempDir tmp;
  std::string base = NeutralDir(tmp.path());
  std::string local = tmp.path().substr(0, tmp.path().size() - 1);
};

TEST_F(ListFiles, FileEntryColumnsAndEscapes) {
  EXPECT_EQ(FileEntryLine(1, "|a|it's", 2, 3, "it's", "|a|it's", 0xFFFFFFFFu, 1234),
            "1MD5('|a|it\\'s'), 2, 3, 'it\\'s', '|a|it\\'s', 'null', 'null', '2147483647', 0, 0, "
            "1, '1234', 0\n");
  EXPECT_EQ(FileEntryFor(0, "|x|b\\c\rd", 7, 5000000000LL),
            "0MD5('|x|b\\\\c\\rd'), 2, 3, 'b\\\\c\\rd', '|x|b\\\\c\\rd', 'null', 'null', "
            "'0000000007', 0, 0, 1, '5000000000', 0\n");
  // A newline can never reach a line unescaped.
  std::string line = FileEntryFor(0, "|a\nb", 1, 1);
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(FileEntryFor(0, "name", 1, 1, "pat?"),
            "0MD5('pat?'), 2, 1, 'name', 'name', 'null', 'null', '0000000001', 0, 0, 1, '1', 0\n");
}

// The configuration carries the same line as a printf template; the
// listing prints it with a fixed format of its own, which must agree.
TEST_F(ListFiles, EntryAgreesWithTheConfigurationTemplate) {
  Config config;
  const std::string& t = config.file_entry_template;
  EXPECT_EQ(t, "%iMD5('%s'), %i, %i, '%s', '%s', 'null', 'null', '%010u', 0, 0, 1, '%Li', 0\n");
  char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(buf, sizeof buf, t.c_str(), 1, "|a|b", 2, 3, "b", "|a|b", 77u, 12345678901LL);
#pragma GCC diagnostic pop
  EXPECT_EQ(FileEntryLine(1, "|a|b", 2, 3, "b", "|a|b", 77, 12345678901LL), buf);
}

TEST_F(ListFiles, FixtureTreeGivesTheExactEntries) {
  const std::string& d = tmp.path();
  MakeFile(d + "plain.txt", 5, 1000000000);
  MakeFile(d + "empty", 0, 1000000001);
  MakeFile(d + "with blank.txt", 1, 1000000002);
  MakeFile(d + "quote'name", 2, 1000000003);
  MakeFile(d + "back\\slash", 3, 1000000004);
  MakeFile(d + "pipe|name", 4, 1000000005);
  MakeFile(d + "cr\rname", 5, 1000000006);
  MakeFile(d + "pct%name", 6, 1000000007);
  MakeFile(d + "new\nline", 7, 1000000008);
  {
    int fd = open((d + "sparse").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 10 << 20), 0);
    close(fd);
    timespec t[2] = {{1000000009, 0}, {1000000009, 0}};
    utimensat(AT_FDCWD, (d + "sparse").c_str(), t, 0);
  }
  ASSERT_TRUE(MakeDirs(d + "sub/deeper"));
  MakeFile(d + "sub/inner.txt", 7, 1000000010);
  MakeFile(d + "sub/deeper/x", 1, 1000000011);
  MakeLink("plain.txt", d + "link_file", 1000000012);
  MakeLink("sub", d + "link_dir", 1000000013);
  MakeLink("loop_b", d + "loop_a", 1000000014);
  MakeLink("loop_a", d + "loop_b", 1000000015);
  const bool wide_time = sizeof(time_t) == 8;
  if (wide_time) MakeFile(d + "future", 1, static_cast<time_t>((1LL << 31) + 5));

  LogCapture log;
  std::vector<std::string> lines = Walk(base);
  const std::string B = base;
  std::map<std::string, std::string> want = {
      {"plain.txt", EntryTail(B + "|plain.txt", Depth(B) + 1, "plain.txt", "1000000000", 37)},
      {"empty", EntryTail(B + "|empty", Depth(B) + 1, "empty", "1000000001", 32)},
      {"with blank.txt",
       EntryTail(B + "|with blank.txt", Depth(B) + 1, "with blank.txt", "1000000002", 33)},
      {"quote'name", EntryTail(B + "|quote\\'name", Depth(B) + 1, "quote\\'name", "1000000003", 34)},
      {"back\\slash",
       EntryTail(B + "|back\\\\slash", Depth(B) + 1, "back\\\\slash", "1000000004", 35)},
      {"pipe|name", EntryTail(B + "|pipe%7Cname", Depth(B) + 1, "pipe%7Cname", "1000000005", 36)},
      {"cr\rname", EntryTail(B + "|cr\\rname", Depth(B) + 1, "cr\\rname", "1000000006", 37)},
      {"pct%name", EntryTail(B + "|pct%25name", Depth(B) + 1, "pct%25name", "1000000007", 38)},
      {"sparse", EntryTail(B + "|sparse", Depth(B) + 1, "sparse", "1000000009", (10 << 20) + 32)},
      {"sub/inner.txt",
       EntryTail(B + "|sub|inner.txt", Depth(B) + 2, "inner.txt", "1000000010", 39)},
      {"sub/deeper/x", EntryTail(B + "|sub|deeper|x", Depth(B) + 3, "x", "1000000011", 33)},
      // Links: their own size (the target text) + 14 + 32, never followed.
      {"link_file", EntryTail(B + "|link_file", Depth(B) + 1, "link_file", "1000000012", 9 + 46)},
      {"link_dir", EntryTail(B + "|link_dir", Depth(B) + 1, "link_dir", "1000000013", 3 + 46)},
      {"loop_a", EntryTail(B + "|loop_a", Depth(B) + 1, "loop_a", "1000000014", 6 + 46)},
      {"loop_b", EntryTail(B + "|loop_b", Depth(B) + 1, "loop_b", "1000000015", 6 + 46)},
  };
  if (wide_time) want["future"] = EntryTail(B + "|future", Depth(B) + 1, "future", "0000000005", 33);

  std::multiset<std::string> got_tails;
  for (const std::string& l : lines) {
    ASSERT_FALSE(l.empty());
    ASSERT_EQ(l.back(), '\n');
    ASSERT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;
    ASSERT_TRUE(l[0] == '0' || l[0] == '1') << l;
    got_tails.insert(l.substr(1));
  }
  std::multiset<std::string> want_tails;
  for (const auto& [k, v] : want) want_tails.insert(v);
  EXPECT_EQ(got_tails, want_tails);
  // One directory-first entry in each of the three directories.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l[0] == '0'; }),
            3);
  EXPECT_TRUE(log.Has("ERROR: LocalListFilesToSaveFromDir(" + local +
                      ") : fs entry 'new...' contains '\\n', ignoring it"))
      << log.Text();
}

TEST_F(ListFiles, UnreadableDirectoryGivesMinusFourUnlessOptional) {
  const std::string& d = tmp.path();
  ASSERT_TRUE(MakeDirs(d + "open"));
  ASSERT_TRUE(MakeDirs(d + "locked"));
  MakeFile(d + "locked/secret", 1, 1000000000);
  MakeFile(d + "open/f", 1, 1000000000);
  chmod(d.c_str(), 0755);
  chmod((d + "open").c_str(), 0755);
  chmod((d + "open/f").c_str(), 0644);
  auto run = [&](const std::string& neutral, bool optional) {
    return InChild([&](std::string* out) {
      if (geteuid() == 0) {
        // As root every directory opens: look at the tree as "nobody".
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 3;
      } else {
        chmod((d + "locked").c_str(), 0);
      }
      *out = Joined(Walk(neutral, {}, true, optional));
      return 0;
    });
  };
  chmod((d + "locked").c_str(), 0700);
  auto [code, text] = run(base, false);
  ASSERT_EQ(code, 0);
  EXPECT_NE(text.find("-4" + local + "/locked\n"), std::string::npos) << text;
  EXPECT_NE(text.find("MD5('" + base + "|open|f')"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The walk's own subdirectories are never optional; an optional root is.
  auto [code2, text2] = run(base + "|locked", true);
  ASSERT_EQ(code2, 0);
  EXPECT_EQ(text2, "");
  auto [code3, text3] = run(base + "|locked", false);
  ASSERT_EQ(code3, 0);
  EXPECT_EQ(text3, "-4" + local + "/locked\n");
  chmod((d + "locked").c_str(), 0700);
}

TEST_F(ListFiles, DeepTreeNeedsFewDescriptors) {
  // 400 levels of distinct names with room for only 16 descriptors.
  std::string path = tmp.path();
  std::string neutral_leaf = base;
  for (int i = 0; i < 400; ++i) {
    std::string name = "d" + std::to_string(i);
    path += name + "/";
    neutral_leaf += "|" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  MakeFile(path + "leaf", 3, 1000000000);
  auto [code, text] = InChild([&](std::string* out) {
    rlimit lim{16, 16};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 3;
    *out = Joined(Walk(base));
    return 0;
  });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(text, "0" + EntryTail(neutral_leaf + "|leaf", Depth(neutral_leaf) + 1, "leaf",
                                  "1000000000", 35));
}

TEST_F(ListFiles, RepeatingPathStopsTooDeep) {
  // The same name 60 times: its path repeats itself.
  std::string path = tmp.path();
  std::string neutral = base;
  for (int i = 0; i < 60; ++i) {
    path += "d/";
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  }
  MakeFile(path + "leaf", 1, 1000000000);
  LogCapture log;
  std::vector<std::string> lines = Walk(base);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("-9ERROR_TOO_DEEP|" + base + "|d", 0), 0u) << lines[0];
  EXPECT_TRUE(log.Has("ERROR: LocalListFilesToSaveFromDir(" + base)) << log.Text();
  EXPECT_TRUE(log.Has(") : Too deep, stopping"));
  EXPECT_TRUE(log.Has("IsReentrantDirectory("));
}

TEST_F(ListFiles, BindMountLoopEndsTooDeep) {
  const std::string& d = tmp.path();
  ASSERT_TRUE(MakeDirs(d + "a/b/loop"));
  MakeFile(d + "a/b/f", 1, 1000000000);
  auto [code, text] = InChild([&](std::string* out) {
    if (unshare(CLONE_NEWNS) != 0) return 77;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
    if (mount((d + "a").c_str(), (d + "a/b/loop").c_str(), nullptr, MS_BIND, nullptr) != 0)
      return 77;
    *out = Joined(Walk(base + "|a"));
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace here (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(code, 0);
  // The order of f and loop is the directory's own.
  const std::string entry = "0" + EntryTail(base + "|a|b|f", Depth(base) + 3, "f", "1000000000", 33);
  const std::string loop = "-9ERROR_TOO_DEEP|" + base + "|a|b|loop\n";
  EXPECT_TRUE(text == entry + loop || text == loop + entry) << text;
}

TEST_F(ListFiles, BatchesOfTwoThousand) {
  ASSERT_TRUE(MakeDirs(tmp.path() + "many"));
  for (int i = 0; i < 4500; ++i) MakeFile(tmp.path() + "many/f" + std::to_string(i), 0, 1000000000);
  MemorySink sink;
  IncludeList rules = Rules({"include dir \"" + base + "|many|\""});
  ASSERT_EQ(LocalListFilesToSave(sink, nullptr, rules, "7", "FULL", ListOptions()), 0);
  ASSERT_EQ(sink.batches.size(), 3u);
  EXPECT_EQ(sink.batches[0].size(), 2000u);
  EXPECT_EQ(sink.batches[1].size(), 2000u);
  EXPECT_EQ(sink.batches[2].size(), 500u);
  std::set<std::string> unique;
  for (const auto& l : sink.AllLines()) unique.insert(l.substr(1));
  EXPECT_EQ(unique.size(), 4500u);
}

TEST_F(ListFiles, ProcIsRefused) {
  int result = 0;
  std::vector<std::string> lines = Walk("|proc", {}, true, false, &result);
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(lines.empty());
}

TEST_F(ListFiles, ReentrantTable) {
  auto repeat = [](const std::string& piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
  };
  std::string distinct;
  for (int i = 0; i < 120; ++i) distinct += "|c" + std::to_string(i);
  const struct {
    std::string path;
    bool loops;
  } cases[] = {
      {repeat("|a", 49), false},           // 49 separators: never
      {"|x" + repeat("|a", 50), false},    // the window occurs only 4 times
      {"|x" + repeat("|a", 60), true},     // five times
      {repeat("|a|b|c|d|e", 12), false},   // a period of five: 4 windows
      {repeat("|a|b|c|d|e", 15), true},    // 5 windows
      {distinct, false},
      {"", false},
  };
  LogCapture log;
  for (const auto& c : cases) {
    EXPECT_EQ(IsReentrantDirectory(c.path.c_str(), 10, 5), c.loops) << c.path;
  }
  EXPECT_TRUE(log.Has("IsReentrantDirectory(|x|a|a"));
  EXPECT_TRUE(log.Has(") : window (a|a|a|a|a|a|a|a|a|a|a) is present (5) times"));
}

class SchizoFiles : public ListFiles {
 protected:
  // The names of dir in readdir order.
  std::vector<std::string> Order(const std::string& dir) {
    std::vector<std::string> names;
    DIR* dp = opendir(dir.c_str());
    while (dirent* e = readdir(dp)) names.push_back(e->d_name);
    closedir(dp);
    return names;
  }
};

TEST_F(SchizoFiles, NewestMatchingFileTable) {
  const std::string& d = tmp.path();
  ASSERT_TRUE(MakeDirs(d + "logs"));
  MakeFile(d + "logs/app-2024.log", 10, 1000000100);
  MakeFile(d + "logs/app-2025.log", 20, 1000000200);
  MakeFile(d + "logs/app-20251.log", 30, 1000000300);  // one character longer
  MakeFile(d + "logs/app-9999.txt", 40, 1000000400);   // other suffix
  ASSERT_TRUE(MakeDirs(d + "logs/app-3000.log"));      // a directory, newer
  MakeFile(d + "logs/same-a.log", 1, 1000000500);
  MakeFile(d + "logs/same-b.log", 2, 1000000500);
  const std::string L = base + "|logs";
  struct Case {
    std::string pattern;
    bool optional;
    std::string want;
  };
  // Of two equal times the first one read stays.
  std::string first_same;
  for (const auto& n : Order(d + "logs"))
    if (n == "same-a.log" || n == "same-b.log") {
      first_same = n;
      break;
    }
  const Case cases[] = {
      {"app-????.log", false,
       "0MD5('" + L + "|app-????.log'), 2, " + std::to_string(Depth(L) + 1) + ", 'app-2025.log', '" +
           L + "|app-2025.log', 'null', 'null', '1000000200', 0, 0, 1, '20', 0\n"},
      {"same-?.log", false,
       "0MD5('" + L + "|same-?.log'), 2, " + std::to_string(Depth(L) + 1) + ", '" + first_same +
           "', '" + L + "|" + first_same + "', 'null', 'null', '1000000500', 0, 0, 1, '" +
           (first_same == "same-a.log" ? "1" : "2") + "', 0\n"},
      {"nothing-??", false, "-5" + local + "/logs/nothing-??\n"},
      {"nothing-??", true, ""},
  };
  for (const Case& c : cases) {
    ListLines lines;
    LocalListSchizoFile((L + "|" + c.pattern).c_str(), lines, c.optional);
    EXPECT_EQ(Joined(lines), c.want) << c.pattern;
  }
  ListLines lines;
  LogCapture log;
  LocalListSchizoFile("loose?", lines, false);
  EXPECT_EQ(Joined(lines), "-5loose?\n");
  EXPECT_TRUE(log.Has("ERROR: LocalListSchizoFile : this file is not in a directory, exiting (loose?)"));
}

TEST_F(SchizoFiles, StarDotStarGivesNothing) {
  MemorySink sink;
  IncludeList rules = Rules({"include sfile \"*.*\""});
  EXPECT_EQ(LocalListFilesToSave(sink, nullptr, rules, "1", "FULL", ListOptions()), 0);
  EXPECT_TRUE(sink.batches.empty());
}

TEST_F(ListFiles, RulesOfTheFileSystemPass) {
  const std::string& d = tmp.path();
  ASSERT_TRUE(MakeDirs(d + "t/skip"));
  ASSERT_TRUE(MakeDirs(d + "t/keep"));
  MakeFile(d + "t/a.txt", 1, 1000000000);
  MakeFile(d + "t/b.tmp", 1, 1000000000);
  MakeFile(d + "t/skip/c.txt", 1, 1000000000);
  MakeFile(d + "t/keep/d.txt", 1, 1000000000);
  MakeFile(d + "t/keep/e.doc", 1, 1000000000);
  MakeFile(d + "lone", 4, 1000000000);
  MakeLink("lone", d + "lone_link", 1000000001);
  const std::string T = base + "|t";
  struct Case {
    std::vector<std::string> rules;
    std::set<std::string> want;  // lines without their continuation digit
  };
  auto e = [&](const std::string& rel, int size = 33) {
    std::string full = base + "|" + rel;
    std::replace(full.begin(), full.end(), '/', '|');
    std::string entry = full.substr(full.rfind('|') + 1);
    return EntryTail(full, Depth(full), entry, "1000000000", size);
  };
  const Case cases[] = {
      // Excludes of a directory and of a pattern, in either order.
      {{"exclude dir \"" + T + "|skip\"", "include dir \"" + T + "|\"",
        "exclude wfile \"...|*.tmp\""},
       {e("t/a.txt"), e("t/keep/d.txt"), e("t/keep/e.doc")}},
      // An include pattern makes the others' default "no".
      {{"include dir \"" + T + "\"", "include wfile \"" + T + "|...|*.txt\""},
       {e("t/a.txt"), e("t/skip/c.txt"), e("t/keep/d.txt")}},
      // Excluded and included by the same pattern: excluded.
      {{"include dir \"" + T + "\"", "include wfile \"" + T + "|keep|*\"",
        "exclude wfile \"" + T + "|keep|*.doc\""},
       {e("t/keep/d.txt")}},
      // Single files: a file, a link, a missing one, an optional missing one,
      // a directory named as a file.
      {{"include file \"" + base + "|lone\"", "include file \"" + base + "|lone_link\"",
        "include file \"" + base + "|gone\"", "include iffile \"" + base + "|gone2\"",
        "include file \"" + T + "\""},
       {e("lone", 36), "-5" + base + "|gone\n",
        "-5" + T + "\n",
        EntryTail(base + "|lone_link", Depth(base) + 1, "lone_link", "1000000001", 4 + 46)}},
      // Missing directories: "-4" unless optional.
      {{"include dir \"" + base + "|nodir\"", "include ifdir \"" + base + "|nodir2\""},
       {"-4" + local + "/nodir\n"}},
      // A rule name's "%0A" is a newline once local: it must not split the line.
      {{"include dir \"" + base + "|no%0Adir\"", "include sfile \"" + base + "|x%0Ay|f?\""},
       {"-4" + local + "/no%0Adir\n", "-5" + local + "/x%0Ay/f?\n"}},
      // Wildcard include rules alone list nothing.
      {{"include wfile \"" + T + "|*.txt\"", "include wdir \"" + T + "|*\""}, {}},
  };
  for (const Case& c : cases) {
    MemorySink sink;
    IncludeList rules = Rules(c.rules);
    ASSERT_EQ(LocalListFilesToSave(sink, nullptr, rules, "1", "FULL", ListOptions()), 0);
    EXPECT_TRUE(rules.empty());
    std::set<std::string> got;
    for (const auto& l : sink.AllLines()) got.insert(l.substr(1));
    std::set<std::string> want;
    for (const auto& w : c.want) want.insert(w[0] == '-' ? w.substr(1) : w);
    EXPECT_EQ(got, want) << c.rules[0];
  }
}

TEST_F(ListFiles, PrefixAndShareDirectories) {
  const std::string& d = tmp.path();
  MakeFile(d + "prefixed/inner/f", 2, 1000000000);
  MakeFile(d + "data/share/docs/g", 3, 1000000000);
  ListOptions options;
  options.path_prefix = local;  // names stay as the rules give them
  options.data_dir = d + "data/";
  MemorySink sink;
  IncludeList rules = Rules({"include dir \"|prefixed|inner\"", "include dir \"SHARE|docs\""});
  LogCapture log;
  ASSERT_EQ(LocalListFilesToSave(sink, nullptr, rules, "1", "FULL", options), 0);
  EXPECT_EQ(Joined(sink.AllLines()),
            "0" + EntryTail("|prefixed|inner|f", 4, "f", "1000000000", 34) + "0" +
                EntryTail("SHARE|docs|g", 3, "g", "1000000000", 35));
  EXPECT_TRUE(log.Has("Scanning " + local + "/prefixed/inner"));
}

TEST_F(ListFiles, EmptyRuleListSendsNothing) {
  MemorySink sink;
  IncludeList rules;
  EXPECT_EQ(LocalListFilesToSave(sink, nullptr, rules, "1", "FULL", ListOptions()), -1);
  EXPECT_TRUE(sink.batches.empty());
}

}  // namespace

}  // namespace nurak
