/*
 * Tests how a listing drives plugins, how names find their plugin, and what the base and
 * demonstration plugins answer. The listing tests feed rule texts to LocalListFilesToSave with two
 * recording plugins behind a test lookup, then compare the recorded calls and the output lines.
 * The remaining tests call the loader, the plugins and PluginListAnswer directly. The loader test
 * works on process-wide plugins and takes its demonstration plugin out again before it ends.
 */
#include "backup/plugins/plugin.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "backup/list_files_to_save.h"
#include "backup/list_test_support.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/resources.h"
#include "foundation/test_support.h"

namespace nurak {

using namespace list_test;

namespace {

// A plugin of the test's own, handed out as the lookups hand out plugins.
std::shared_ptr<Plugin> Unowned(Plugin* p) { return std::shared_ptr<Plugin>(std::shared_ptr<Plugin>(), p); }

// Joins the rule names with commas in the order the plugin receives them, so an expected call such
// as [AAA|one|skip,...|*.bak] pins the order too.
std::string Names(const IncludeView& rules) {
  std::string s;
  for (const IncludeNode* r : rules) s += std::string(s.empty() ? "" : ",") + r->Name();
  return s;
}

// A plugin that records every call, answers a line per include and fails
// the includes it is told to fail.
class RecordingPlugin : public Plugin {
 public:
  explicit RecordingPlugin(const char* name) : Plugin(name) { check_ = true; }
  int ListFilesToSave(Sock*, const char* jds, const char* include, IncludeView& rules,
                      ListLines& lines, const char* type) override {
    // The leading digit tells the slot: 3 for ListFilesToSave, 4 for the post-VSS pass, 5 for the
    // closing call. The rules are recorded before add_rule_text appends one, so the call shows
    // only what the caller passed.
    calls.push_back(std::string("3 ") + include + " [" + Names(rules) + "] " + jds + " " + type);
    lines.push_back(std::string(Name()) + " lists " + include + "\n");
    if (add_rule_text) {
      // IncludeNode is given a writable buffer, so it gets a copy and add_rule_text stays intact
      // for the next include.
      std::string text = *add_rule_text;
      rules.push_back(new IncludeNode(text.data()));
    }
    auto it = fail.find(include);
    return it == fail.end() ? 0 : it->second;
  }
  int ListFilesToSavePostVss(Sock*, const char*, const char* include, IncludeView& rules,
                             ListLines&) override {
    calls.push_back(std::string("4 ") + include + " [" + Names(rules) + "]");
    return 0;
  }
  int PostListFilesToSave(Sock*, const char* jds, ListLines& lines) override {
    calls.push_back(std::string("5 ") + jds);
    lines.push_back(std::string(Name()) + " done\n");
    return 0;
  }
  std::vector<std::string> calls;
  std::map<std::string, int> fail;
  std::optional<std::string> add_rule_text;
};

// googletest builds a new fixture for each test, so the call records and planned failures start
// empty. The recording plugins live as long as the fixture, which lets the lookup hand them out
// without ownership.
class Plugins : public testing::Test {
 protected:
  RecordingPlugin a{"AAA"};
  RecordingPlugin b{"BBB"};
  ListOptions options;
  TempDir tmp;
  std::string base = NeutralDir(tmp.path());
  unsigned live_before = 0;

  void SetUp() override {
    options.get_plugin = [this](const char* name) -> std::shared_ptr<Plugin> {
      std::string n = name;
      if (n.rfind("AAA", 0) == 0) return Unowned(&a);
      if (n.rfind("BBB", 0) == 0) return Unowned(&b);
      return nullptr;
    };
    live_before = include_node_count;
  }

  // Runs one full listing and returns the lines the sink got. The node count must be back at its
  // value from SetUp, which covers both the rules built from texts and those a plugin appended; a
  // test may therefore call this twice.
  std::vector<std::string> Run(const std::vector<std::string>& texts, std::string* log = nullptr) {
    MemorySink sink;
    IncludeList rules = Rules(texts);
    LogCapture capture;
    EXPECT_EQ(LocalListFilesToSave(sink, nullptr, rules, "12", "FULL", options), 0);
    if (log != nullptr) *log = capture.Text();
    EXPECT_TRUE(rules.empty());
    EXPECT_EQ(include_node_count, live_before);  // every rule deleted
    return sink.AllLines();
  }
};

// The rules stand out of name order, so the sorted calls expected below come from the listing and
// not from this list.
const std::vector<std::string> kObjectRules = {
    "include object \"BBB|y\"",
    "include object \"aaa|zzz\"",  // sorts between AAA|... and BBB|..., no plugin
    "include object \"AAA|two\"",
    "exclude object \"AAA|one|skip\"",
    "include object \"AAA|one\"",
    "exclude object \"BBB|x\"",
    "include object \"VSS|snap\"",
    "exclude wfile \"...|*.bak\"",
    "include dbauth STANDARD sa pw",
    "exclude file \"|plain\"",
};

TEST_F(Plugins, ThreePassesInNameOrder) {
  std::vector<std::string> lines = Run(kObjectRules);
  // AAA|one|skip reaches only AAA|one, the object it lies below. The wfile exclude and the dbauth
  // login go to both includes in pass 3 but are not passed on in pass 4. The plain file exclude
  // reaches neither plugin.
  EXPECT_EQ(a.calls, (std::vector<std::string>{
                         "3 AAA|one [AAA|one|skip,...|*.bak,STANDARD sa pw] 12 FULL",
                         "3 AAA|two [...|*.bak,STANDARD sa pw] 12 FULL",
                         "4 AAA|one [AAA|one|skip]",
                         "4 AAA|two []",
                         "5 12",  // once for both includes
                     }));
  EXPECT_EQ(b.calls, (std::vector<std::string>{
                         "3 BBB|y [...|*.bak,STANDARD sa pw] 12 FULL",
                         "4 BBB|y []",
                         "5 12",
                     }));
  // VSS rules are dropped without a word; a missing plugin gets its line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "AAA lists AAA|one\n",
                       "AAA lists AAA|two\n",
                       "-9ERROR_NO_PLUGIN_FOUND|aaa|zzz\n",
                       "BBB lists BBB|y\n",
                       "AAA done\n",
                       "BBB done\n",
                   }));
}

TEST_F(Plugins, AFailedIncludeIsSkippedByTheLaterSlots) {
  a.fail["AAA|one"] = 3;
  std::string log;
  Run(kObjectRules, &log);
  // AAA|one has its pass 3 call, which is where it fails, but none in pass 4. AAA|two goes on, so
  // the closing call still comes.
  EXPECT_EQ(a.calls, (std::vector<std::string>{
                         "3 AAA|one [AAA|one|skip,...|*.bak,STANDARD sa pw] 12 FULL",
                         "3 AAA|two [...|*.bak,STANDARD sa pw] 12 FULL",
                         "4 AAA|two []",
                         "5 12",
                     }));
  EXPECT_NE(log.find("ERROR: AAA::ListFilesToSave(AAA|one) : returns 3, include is now excluded"),
            std::string::npos)
      << log;
  // Every include of the plugin failed: no slot 4 or 5 at all.
  a.calls.clear();
  // fail still holds AAA|one, so both includes now fail; a negative answer counts as a failure
  // just as the 3 did.
  a.fail["AAA|two"] = -1;
  Run(kObjectRules);
  EXPECT_EQ(a.calls.size(), 2u);
}

TEST_F(Plugins, RulesAPluginAddsAreListedAndFreed) {
  MakeFile(tmp.path() + "made.txt", 3, 1000000000);
  a.add_rule_text = "include file \"" + base + "|made.txt\"";
  std::vector<std::string> lines = Run({"include object \"AAA|one\""});
  // The plugin's line, its closing line, then the file from the appended rule: plain files are
  // listed after the plugins are done.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "AAA lists AAA|one\n");
  EXPECT_EQ(lines[1], "AAA done\n");
  EXPECT_EQ(lines[2], "0" + EntryTail(base + "|made.txt", Depth(base) + 1, "made.txt",
                                      "1000000000", 35));
}

TEST_F(Plugins, ObjectIncludeWithoutAnyPlugin) {
  // An empty get_plugin ends like a lookup that answers none: each object include gets an error
  // line, the ifobject one too.
  options.get_plugin = nullptr;
  std::string log;
  std::vector<std::string> lines =
      Run({"include object \"DB|MYSQL|localhost|db1\"", "include ifobject \"EXCHANGE|FULL\""}, &log);
  EXPECT_EQ(lines, (std::vector<std::string>{"-9ERROR_NO_PLUGIN_FOUND|DB|MYSQL|localhost|db1\n",
                                             "-9ERROR_NO_PLUGIN_FOUND|EXCHANGE|FULL\n"}));
  EXPECT_NE(log.find("LocalListFilesToSave() : No plugin found for DB|MYSQL|localhost|db1"),
            std::string::npos);
}

TEST(PluginLoader, PrefixChain) {
  ScopedInstall install;
  LogCapture log;
  EXPECT_EQ(LoadDatabasePlugin(), 0);
  // No usable database plugin in this build's tests, and no SimplePlugin.
  const char* none[] = {"DB", "DBX|a", "DB|MYSQL|x", "SIMPLE|ELEMENT1", "EXCHANGE|FULL",
                        "SYSTEM_STATE", "VSS|x", "ESX|vm", "|home|a", ""};
  for (const char* n : none) {
    // Where a usable database plugin did load, the DB names find it, DBX|a included, so they are
    // left out.
    if (GetDatabasePlugin() != nullptr && std::string(n).rfind("DB", 0) == 0) continue;
    EXPECT_EQ(GetPlugin(n), nullptr) << n;
  }
  auto owned = std::make_unique<SimplePlugin>();
  SimplePlugin& simple = *owned;
  SetSimplePlugin(std::move(owned));
  // The shared_ptr from GetPlugin dies at the end of the statement. Kept in a variable, it would
  // make the SetSimplePlugin(nullptr) below wait forever, as this same thread would be the holder.
  EXPECT_EQ(GetPlugin("SIMPLE|ELEMENT1").get(), &simple);
  EXPECT_EQ(GetPlugin("SIMPLEX").get(), &simple);  // a plain prefix test
  EXPECT_EQ(GetPlugin("xSIMPLE"), nullptr);
  // The owner is process-wide, so a plugin left in it would still be found by later tests in the
  // same process.
  SetSimplePlugin(nullptr);
  std::vector<std::shared_ptr<Plugin>> list;
  EXPECT_EQ(GetPlugins(&list), GetDatabasePlugin() != nullptr ? 1 : 0);
  EXPECT_EQ(PostBackupAllPlugins("3", nullptr), static_cast<int>(list.size()));
  EXPECT_TRUE(log.Has("GetPlugin devrait renvoyer Sytem State Plugin, mais il n'existe pas"));
  EXPECT_TRUE(log.Has("GetPlugin devrait renvoyer VssPlugin, mais il n'est pas au bon format"));
  EXPECT_TRUE(log.Has("MESSAGE: GetPlugins"));
}

TEST(SimplePluginTest, ListsItsFourElements) {
  LogCapture log;
  SimplePlugin p;
  EXPECT_TRUE(p.Check());
  EXPECT_STREQ(p.Name(), "SIMPLE");
  ListLines lines;
  IncludeView rules;
  // ELEMENT1 gives an entry, ELEMENT2 a line starting with -3 and ELEMENT5 nothing, yet each call
  // answers 0.
  for (const char* inc : {"SIMPLE|ELEMENT1", "SIMPLE|ELEMENT2", "SIMPLE|ELEMENT5"})
    EXPECT_EQ(p.ListFilesToSave(nullptr, "1", inc, rules, lines, "FULL"), 0);
  ASSERT_EQ(lines.size(), 2u);
  // Code 1, type 3, depth 2, the short name, size 0.
  EXPECT_EQ(lines[0].substr(0, 64),
            "1MD5('SIMPLE|ELEMENT1'), 3, 2, 'ELEMENT1', 'SIMPLE|ELEMENT1', 'n");
  // Only the first 64 and the last 19 characters of the line are compared; the text between them
  // is left unchecked.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 19), "', 0, 0, 1, '0', 0\n");
  EXPECT_EQ(lines[1], "-3SIMPLE|ELEMENT2\n");
  std::optional<std::string> listed = p.List("SIMPLE|", nullptr, nullptr);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->rfind("4\nobject 0 0 \"ELEMENT1\"\n", 0), 0u);
  EXPECT_TRUE(log.Has("MESSAGE: Plugin::Plugin(SIMPLE)"));
  EXPECT_TRUE(log.Has("MESSAGE: SimplePlugin::SimplePlugin()"));
  EXPECT_TRUE(log.Has("MESSAGE: SimplePlugin::ListFilesToSave"));
}

TEST(PluginBase, DefaultsOnlyLog) {
  LogCapture log;
  {
    // The inner block ends p's life before the log is read; otherwise the destructor's line would
    // not be there yet.
    Plugin p("X");
    EXPECT_FALSE(p.Check());
    ListLines lines;
    IncludeView rules;
    EXPECT_EQ(p.ListFilesToSave(nullptr, "1", "X|a", rules, lines, "FULL"), 0);
    EXPECT_EQ(p.PostListFilesToSave(nullptr, "1", lines), 0);
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(p.Execute("go %i", 5), 0);
    EXPECT_FALSE(p.List("X|a", nullptr, nullptr).has_value());
    EXPECT_FALSE(p.MultiGF(nullptr, "X|a", "1", nullptr).has_value());
    EXPECT_EQ(p.PostBackup("1", nullptr), 0);
    // With a target the restore is logged as relative, without one as absolute; the names may be
    // empty in both cases.
    EXPECT_EQ(p.PresRestore({}, "/r"), 0);
    EXPECT_EQ(p.PresRestore({}, nullptr), 0);
    EXPECT_FALSE(p.PostRestore({}, {}, nullptr).has_value());
    Plugin copy(p);
    EXPECT_STREQ(copy.Name(), "X");
  }
  for (const char* text :
       {"MESSAGE: Plugin::Plugin(X)", "MESSAGE: Plugin::ListFilesToSave",
        "MESSAGE: Plugin::PostListFilesToSave", "MESSAGE: Plugin::Execute(go 5)",
        "MESSAGE: Plugin::List(X|a)", "MESSAGE: Plugin::MultiGF", "MESSAGE: Plugin::PostBackup",
        "MESSAGE: Plugin::PresRestore relative (/r)", "MESSAGE: Plugin::PresRestore absolute",
        "MESSAGE: Plugin::PostRestore absolute", "MESSAGE: Plugin::~Plugin()"})
    EXPECT_TRUE(log.Has(text)) << text;
}

TEST(PluginList, AnswersForOwnedPathsOnly) {
  RecordingPlugin owner("AAA");
  SimplePlugin simple;
  auto lookup = [&](const char* name) -> std::shared_ptr<Plugin> {
    std::string n = name;
    if (n.rfind("SIMPLE", 0) == 0) return Unowned(&simple);
    if (n.rfind("AAA", 0) == 0) return Unowned(&owner);
    return nullptr;
  };
  std::string answer;
  EXPECT_FALSE(PluginListAnswer("\"|home|user\"", &answer, lookup));
  EXPECT_FALSE(PluginListAnswer("|home|user", &answer, lookup));
  ASSERT_TRUE(PluginListAnswer("\"SIMPLE|\" \"login\" \"pass\"", &answer, lookup));
  EXPECT_EQ(answer.rfind("4\nobject", 0), 0u);
  ASSERT_TRUE(PluginListAnswer("AAA|x", &answer, lookup));
  EXPECT_EQ(answer, "0");  // the plugin gave no text
}

// The login and the password keep their places: an empty login never makes
// the password pass for the login, and a password of blanks stays one.
TEST(PluginList, LoginAndPasswordKeepTheirPlaces) {
  // Records what List receives, writing a null login or password as (none) so that it can be told
  // from an empty string.
  struct Credentials : Plugin {
    Credentials() : Plugin("DB") {}
    std::optional<std::string> List(const char* path, const char* login, const char* password) override {
      seen = {path, login != nullptr ? login : "(none)", password != nullptr ? password : "(none)"};
      return std::string("1");
    }
    std::vector<std::string> seen;
  } db;
  auto lookup = [&](const char*) { return Unowned(&db); };
  // An empty quoted login arrives as null, and so do arguments left out; the last case shows that
  // the path needs no quotes.
  struct Case {
    const char* argument;
    std::vector<std::string> seen;
  } cases[] = {
      {"\"DB|MSSQL|\" \"sa\" \"pw\"", {"DB|MSSQL|", "sa", "pw"}},
      {"\"DB|MSSQL|\" \"\" \"secret\"", {"DB|MSSQL|", "(none)", "secret"}},
      {"\"DB|MSSQL|\" \"sa\" \" \"", {"DB|MSSQL|", "sa", " "}},
      {"\"DB|MSSQL|\"", {"DB|MSSQL|", "(none)", "(none)"}},
      {"DB|MSSQL|", {"DB|MSSQL|", "(none)", "(none)"}},
  };
  for (const auto& c : cases) {
    std::string answer;
    // Cleared so that a case in which List is not called cannot pass on the values of the one
    // before; the last two cases expect the same ones.
    db.seen.clear();
    ASSERT_TRUE(PluginListAnswer(c.argument, &answer, lookup)) << c.argument;
    EXPECT_EQ(db.seen, c.seen) << c.argument;
  }
}

}  // namespace

}  // namespace nurak
