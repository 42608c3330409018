/*
 * Checks how rule text becomes IncludeNode objects and how lists of them judge a path. Single
 * lines go through Parse, which returns the node with whatever its constructor printed, so flags,
 * name and log text can be compared together; whole messages go through ParseIncludeLines. The
 * matching tests build an owning IncludeList, take a ViewOf it and ask both IsIncluded and
 * MatchInclude. A mutex table must be in place before a rule is built, or the expected messages
 * would not be printed.
 */
#include "foundation/include_node.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/mutex_table.h"

namespace nurak {

namespace {

// Logging needs the mutex table; messages then echo to standard output,
// which the tests capture.
class IncludeRules : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_mutexes;
    // When a table is already installed it is used as it is, and own_ stays null so that TearDown
    // deletes nothing.
    if (g_mutexes == nullptr) g_mutexes = own_ = new MutexTable();
  }
  void TearDown() override {
    // The global is put back before the delete, so g_mutexes does not point at a destroyed table
    // in between.
    g_mutexes = saved_;
    delete own_;
  }
  MutexTable* saved_ = nullptr;
  MutexTable* own_ = nullptr;
};

struct Parsed {
  std::unique_ptr<IncludeNode> node;
  std::string log;
};

Parsed Parse(const std::string& text) {
  // The constructor takes a writable buffer, so it gets a private copy. That copy dies when Parse
  // returns, while the tests read Name() afterwards, so the node has to hold its name itself.
  std::string copy = text;
  testing::internal::CaptureStdout();
  auto node = std::make_unique<IncludeNode>(copy.data());
  return {std::move(node), testing::internal::GetCapturedStdout()};
}

struct RuleCase {
  const char* text;
  // These are compared one by one with the node's fields. dir_kind is more than a yes or no: 0 is
  // no directory, 1 a dir, 2 a drive and 3 a net_drive.
  int include, file, dir_kind, object, wildcard, version, single, is_template, conditional, dbauth;
  const char* name;
};

// Type words combine prefixes with a kind: ifsfile gives file, single and conditional. Directory
// kinds lose a trailing separator, so |home|user| is stored as |home|user, but file and object
// names keep theirs. A dbauth rule takes the rest of the line as its name, quotes included, while
// a quoted name drops what follows its closing quote.
TEST_F(IncludeRules, EveryTypeWordAndNameForm) {
  const RuleCase cases[] = {
      // text                                  inc file dir obj wild ver sgl tmpl cond dba name
      {"include file \"|home|a|b.txt\"",          1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "|home|a|b.txt"},
      {"include file \"|home|a|\"",               1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "|home|a|"},
      {"exclude iffile \"|etc|x\"",               0, 1, 0, 0, 0, 0, 0, 0, 1, 0, "|etc|x"},
      {"exclude wfile \"...|*.tmp\"",             0, 1, 0, 0, 1, 0, 0, 0, 0, 0, "...|*.tmp"},
      {"include sfile \"|var|log|app-????.log\"", 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, "|var|log|app-????.log"},
      {"include ifsfile \"|a|b?\"",               1, 1, 0, 0, 0, 0, 1, 0, 1, 0, "|a|b?"},
      {"include dir \"|home|user|\"",             1, 0, 1, 0, 0, 0, 0, 0, 0, 0, "|home|user"},
      {"include ifdir \"|opt|\"",                 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, "|opt"},
      {"exclude wdir \"...|cache|\"",             0, 0, 1, 0, 1, 0, 0, 0, 0, 0, "...|cache"},
      {"include drive \"C:|\"",                   1, 0, 2, 0, 0, 0, 0, 0, 0, 0, "C:"},
      {"include net_drive \"|mnt|nas|\"",         1, 0, 3, 0, 0, 0, 0, 0, 0, 0, "|mnt|nas"},
      {"include object \"DB|MYSQL|\"",            1, 0, 0, 1, 0, 0, 0, 0, 0, 0, "DB|MYSQL|"},
      {"exclude ifobject \"DB|PGSQL|x\"",         0, 0, 0, 1, 0, 0, 0, 0, 1, 0, "DB|PGSQL|x"},
      {"include version \"|a\"",                  1, 0, 0, 0, 0, 1, 0, 0, 0, 0, "|a"},
      {"include template \"t1\"",                 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, "t1"},
      {"include dbauth STANDARD sa my \"pass\"",  1, 0, 0, 0, 0, 0, 0, 0, 0, 1, "STANDARD sa my \"pass\""},
      // Runs of blanks between directive and type count as one.
      {"include    dir \"|srv\"",                 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, "|srv"},
      // Quotes inside a name end it; an unclosed quote runs to the end.
      {"include file \"|a b|c'd\"",               1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "|a b|c'd"},
      {"include file \"|unclosed",                1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "|unclosed"},
      {"include dir \"|x\" trailing",             1, 0, 1, 0, 0, 0, 0, 0, 0, 0, "|x"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = Parse(c.text);
    const IncludeNode& n = *p.node;
    EXPECT_EQ(n.invalid, 0);
    EXPECT_EQ(p.log, "");
    EXPECT_EQ(n.include, c.include);
    EXPECT_EQ(n.file, c.file);
    EXPECT_EQ(n.dir_kind, c.dir_kind);
    EXPECT_EQ(n.object, c.object);
    EXPECT_EQ(n.wildcard, c.wildcard);
    EXPECT_EQ(n.version, c.version);
    EXPECT_EQ(n.single, c.single);
    EXPECT_EQ(n.is_template, c.is_template);
    EXPECT_EQ(n.conditional, c.conditional);
    EXPECT_EQ(n.dbauth, c.dbauth);
    EXPECT_EQ(n.job_value, 0);
    ASSERT_NE(n.Name(), nullptr);
    EXPECT_STREQ(n.Name(), c.name);
  }
}

// Words are matched whole and with their case, so included, Include and Dir are refused. An empty
// quoted name counts as no name.
TEST_F(IncludeRules, InvalidRulesAreMarkedAndLoggedOnce) {
  // kIncludeNameMax + 1 characters between the quotes take the name just past the limit, so
  // SetFullName fails. The expected message shows 200 of them.
  const std::string long_name = "include file \"" + std::string(kIncludeNameMax + 1, 'x') + "\"";
  const struct {
    std::string text;
    std::string log;
  } cases[] = {
      {"", "MESSAGE: IncludeNode() : No directive or no type or no name\n"},
      {"include", "MESSAGE: IncludeNode() : No directive or no type or no name\n"},
      {"include dir", "MESSAGE: IncludeNode() : No directive or no type or no name\n"},
      {"include dir ", "MESSAGE: IncludeNode() : No directive or no type or no name\n"},
      {"include dir \"\"", "MESSAGE: IncludeNode() : No directive or no type or no name\n"},
      {"include dbauth ", "MESSAGE: IncludeNode() : No directive or no type or no name\n"},
      {"included dir \"|a\"", "MESSAGE: IncludeNode() : incorrect directive (included)\n"},
      {"Include dir \"|a\"", "MESSAGE: IncludeNode() : incorrect directive (Include)\n"},
      {"include Dir \"|a\"", "MESSAGE: IncludeNode() : SetType failed (Dir)\n"},
      {"exclude folder \"|a\"", "MESSAGE: IncludeNode() : SetType failed (folder)\n"},
      {long_name, "MESSAGE: IncludeNode() : SetFullName failed (" + std::string(200, 'x') + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    Parsed p = Parse(c.text);
    EXPECT_EQ(p.node->invalid, 1);
    // The whole captured text is compared, so a second message for the same rule would fail here.
    EXPECT_EQ(p.log, c.log);
  }
  // A null pointer also gives an invalid rule, but silently, unlike the empty string, which logs a
  // message.
  testing::internal::CaptureStdout();
  IncludeNode null_rule(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(null_rule.invalid, 1);
  EXPECT_EQ(null_rule.Name(), nullptr);
}

// SetFullName cuts the separator only when a directory kind is already set, and SetType leaves a
// stored name alone. Code that wants |home rather than |home| must therefore set the type first.
TEST_F(IncludeRules, TypeThenNameCutsTheTrailingSeparatorNameThenTypeKeepsIt) {
  IncludeNode a;
  ASSERT_TRUE(a.SetType("dir"));
  ASSERT_TRUE(a.SetFullName("|home|"));
  EXPECT_STREQ(a.Name(), "|home");
  IncludeNode b;
  ASSERT_TRUE(b.SetFullName("|home|"));
  ASSERT_TRUE(b.SetType("dir"));
  EXPECT_STREQ(b.Name(), "|home|");
  // An unknown word clears the kinds but keeps the raised forms.
  IncludeNode c;
  // The failed second call resets file to 0 but leaves wildcard at 1, so a node given a new type
  // can still carry flags from the previous one.
  ASSERT_TRUE(c.SetType("wfile"));
  EXPECT_FALSE(c.SetType("nothing"));
  EXPECT_EQ(c.file, 0);
  EXPECT_EQ(c.wildcard, 1);
  EXPECT_FALSE(c.SetFullName(nullptr));
  EXPECT_EQ(c.Name(), nullptr);
}

TEST_F(IncludeRules, CounterFollowsLiveRules) {
  unsigned before = include_node_count;
  {
    // One default and one parsed rule show that both constructors count. Leaving the inner block
    // destroys the list and its nodes, which must undo both steps.
    IncludeList list;
    list.push_back(std::make_unique<IncludeNode>());
    std::string text = "include dir \"|a\"";
    list.push_back(std::make_unique<IncludeNode>(text.data()));
    EXPECT_EQ(include_node_count, before + 2);
  }
  EXPECT_EQ(include_node_count, before);
}

TEST_F(IncludeRules, SortsByNameIgnoringCase) {
  // Plain byte order would give DB|b, Db|c, db|A, because capitals sort before small letters.
  // Ignoring case, only the last letters decide.
  IncludeList list;
  for (const char* n : {"DB|b", "db|A", "Db|c"}) {
    auto r = std::make_unique<IncludeNode>();
    r->SetFullName(n);
    list.push_back(std::move(r));
  }
  // The view holds pointers to nodes that the list owns, so sorting it leaves the list's order
  // alone, and the list has to outlive it.
  IncludeView view = ViewOf(list);
  std::sort(view.begin(), view.end(), IncludeNodeLess());
  EXPECT_STREQ(view[0]->Name(), "db|A");
  EXPECT_STREQ(view[1]->Name(), "DB|b");
  EXPECT_STREQ(view[2]->Name(), "Db|c");
  IncludeNode unnamed;
  EXPECT_FALSE(IncludeNodeLess()(&unnamed, view[0]));
  EXPECT_FALSE(IncludeNodeLess()(view[0], &unnamed));
}

TEST_F(IncludeRules, MatchTable) {
  // In the wildcard rows * stays within one path component, while ... can cross separators or
  // cover nothing. So |x|*.tmp misses |x|y|z.tmp, but |x|...|*.o takes both |x|a.o and |x|a|b|c.o.
  // A ? stands for exactly one character, so |x|?.log misses |x|ab.log.
  const struct {
    std::vector<const char*> rules;
    const char* path;
    bool is_directory;
    bool default_value;
    // This is the verdict, while matched only says that some rule applied. An exclude that hits
    // gives false and true; a path that no rule covers gives the default and false.
    bool included;  // IsIncluded
    bool matched;   // MatchInclude
  } cases[] = {
      // Exclude wins in either order.
      {{"include dir \"|a|b\"", "exclude dir \"|a|b\""}, "|a|b", true, true, false, true},
      {{"exclude dir \"|a|b\"", "include dir \"|a|b\""}, "|a|b", true, true, false, true},
      {{"include file \"|a|f\"", "exclude wfile \"|a|*\""}, "|a|f", false, true, false, true},
      // No rule applies: the default.
      {{"include dir \"|a|b\""}, "|a|c", true, true, true, false},
      {{"include dir \"|a|b\""}, "|a|c", true, false, false, false},
      {{}, "|x", false, false, false, false},
      // An include rule that matches overrides a false default.
      {{"include file \"|a|f\""}, "|a|f", false, false, true, true},
      // File rules never match directories; directory kinds never match files.
      {{"exclude file \"|a|b\""}, "|a|b", true, true, true, false},
      {{"exclude wfile \"...\""}, "|a|b", true, true, true, false},
      {{"exclude dir \"|a|b\""}, "|a|b", false, true, true, false},
      {{"exclude drive \"|a|b\""}, "|a|b", false, true, true, false},
      {{"exclude net_drive \"|a|b\""}, "|a|b", false, true, true, false},
      {{"exclude drive \"|a|b\""}, "|a|b", true, true, false, true},
      // Object-like kinds are tried for both.
      {{"exclude object \"|a|b\""}, "|a|b", false, true, false, true},
      {{"exclude object \"|a|b\""}, "|a|b", true, true, false, true},
      // Non-wildcard rules need the exact text (case kept); patterns stay text.
      {{"exclude file \"|a|B\""}, "|a|b", false, true, true, false},
      {{"exclude file \"|a|*\""}, "|a|b", false, true, true, false},
      {{"exclude dir \"|a\""}, "|a|b", true, true, true, false},
      // Wildcard forms.
      {{"exclude wfile \"...|*.tmp\""}, "|x|y|z.tmp", false, true, false, true},
      {{"exclude wfile \"...|*.tmp\""}, "|z.tmp", false, true, false, true},
      {{"exclude wfile \"...|*.tmp\""}, "|x|z.tmpx", false, true, true, false},
      {{"exclude wfile \"|x|*.tmp\""}, "|x|y|z.tmp", false, true, true, false},
      {{"exclude wfile \"|x|...|*.o\""}, "|x|a.o", false, true, false, true},
      {{"exclude wfile \"|x|...|*.o\""}, "|x|a|b|c.o", false, true, false, true},
      {{"exclude wfile \"|x|?.log\""}, "|x|a.log", false, true, false, true},
      {{"exclude wfile \"|x|?.log\""}, "|x|ab.log", false, true, true, false},
      {{"exclude wdir \"|home|*|cache|\""}, "|home|u|cache", true, true, false, true},
      {{"exclude wdir \"|home|*|cache\""}, "|home|u|v|cache", true, true, true, false},
      {{"include wfile \"|d|*.txt\""}, "|d|a.txt", false, false, true, true},
      {{"include wfile \"|d|*.txt\""}, "|d|a.doc", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.path << (c.is_directory ? " (dir)" : " (file)") << " after "
                                    << (c.rules.empty() ? "none" : c.rules[0]));
    IncludeList list;
    for (const char* l : c.rules) {
      std::string text = l;
      list.push_back(std::make_unique<IncludeNode>(text.data()));
      // A mistyped rule would come out invalid and could make a no-match row pass for the wrong
      // reason, so the test stops here instead.
      ASSERT_EQ(list.back()->invalid, 0);
    }
    IncludeView view = ViewOf(list);
    EXPECT_EQ(IsIncluded(c.path, view, c.default_value, c.is_directory), c.included);
    EXPECT_EQ(MatchInclude(c.path, view, c.is_directory), c.matched);
  }
}

TEST_F(IncludeRules, ParseLinesDropsBadOnesAndNeverLogsALogin) {
  // Six lines go in and four rules come out: the bogus line and the blank one are dropped, the
  // rest keep their order, and the last needs no newline at its end.
  IncludeList out;
  testing::internal::CaptureStdout();
  std::size_t n = ParseIncludeLines(
      "include dir \"|home|\"\n"
      "bogus line\n"
      "\n"
      "include dbauth STANDARD sa s3cret\n"
      "exclude dbauth STANDARD root t0psecret\n"
      "exclude wfile \"...|*.tmp\"",
      &out);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(n, 4u);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_STREQ(out[0]->Name(), "|home");
  EXPECT_STREQ(out[1]->Name(), "STANDARD sa s3cret");
  EXPECT_EQ(out[2]->include, 0);
  EXPECT_STREQ(out[3]->Name(), "...|*.tmp");
  // A line is echoed whether or not it then parses, which is why the bogus one appears too.
  EXPECT_NE(log.find("MESSAGE: Include (include dir \"|home|\")\n"), std::string::npos);
  EXPECT_NE(log.find("MESSAGE: Include (bogus line)\n"), std::string::npos);
  EXPECT_NE(log.find("MESSAGE: IncludeNode() : No directive or no type or no name\n"), std::string::npos);
  EXPECT_NE(log.find("MESSAGE: Include (exclude wfile \"...|*.tmp\")\n"), std::string::npos);
  // Neither the include nor the exclude form of a dbauth line may leave its password anywhere in
  // the output.
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("t0psecret"), std::string::npos);
}

}  // namespace

}  // namespace nurak
