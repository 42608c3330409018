/*
 * Runs a DatabasePlugin against a stubbed install and checks both what it returns and which
 * directives reached the program. The stub's JSON settings choose exit codes and answers, and its
 * journal holds the directives as the program received them. The life tests follow construction,
 * probing and destruction, so the order in which stub and plugin are declared matters. The later
 * tests cover the browse listing, the parsing of object names, the listing of databases to save
 * and the removal of local dumps.
 */
#include "backup/plugins/database_plugin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "backup/plugins/db_test_support.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/files.h"
#include "foundation/include_node.h"

namespace nurak {

namespace {

using db_test::StubInstall;

TEST(DatabasePluginLife, StartsAsksTheVersionAndStopsTheProgram) {
  StubInstall stub;
  auto plugin = std::make_unique<DatabasePlugin>();
  ASSERT_TRUE(plugin->Check());
  EXPECT_STREQ(plugin->Name(), "DB");
  EXPECT_EQ(plugin->version().value_or(""), "3.1.4.1");
  EXPECT_TRUE(stub.Running());
  struct stat st;
  ASSERT_EQ(stat(stub.dir().c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. The directory holds the command socket and the
  // FIFOs, so group and others must have no access at all.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The probe ran first, with the program not yet running.
  EXPECT_EQ(stub.Journal().find("HasEngines db_plugin-x64\n"), 0u);
  EXPECT_NE(stub.Journal().find("GetVersion\n"), std::string::npos);
  // The destructor runs inside reset(), so the program has to be gone by the next line, without a
  // wait.
  plugin.reset();
  EXPECT_FALSE(stub.Running());
  EXPECT_NE(stub.Journal().find("KillProcessServer\n"), std::string::npos);
}

TEST(DatabasePluginLife, AProgramThatWillNotStopIsKilled) {
  // With this setting the stub still journals KillProcessServer but does not obey it, so the
  // destructor must end the process by other means than the directive.
  StubInstall stub("{\"ignore_kill\": true}");
  auto plugin = std::make_unique<DatabasePlugin>();
  ASSERT_TRUE(plugin->Check());
  plugin.reset();
  EXPECT_FALSE(stub.Running());
  EXPECT_NE(stub.Journal().find("KillProcessServer\n"), std::string::npos);
}

TEST(DatabasePluginLife, NoProgramFileMeansNoPluginAndNoProcess) {
  ScopedInstall install;
  DatabasePlugin plugin;
  EXPECT_FALSE(plugin.Check());
  EXPECT_EQ(ToWire(plugin.Start_Plugin()), -1);
  // Loading returns 0 even though no plugin results, so a caller has to test GetDatabasePlugin()
  // for null instead of trusting this return value.
  ASSERT_EQ(LoadDatabasePlugin(), 0);
  EXPECT_EQ(GetDatabasePlugin(), nullptr);
  std::vector<std::shared_ptr<Plugin>> list;
  EXPECT_EQ(GetPlugins(&list), 0);
}

TEST(DatabasePluginLife, TheLoaderKeepsAWorkingPlugin) {
  StubInstall stub;
  ASSERT_EQ(LoadDatabasePlugin(), 0);
  // The shared pointer returned here is a temporary; p stays valid because the loader holds its
  // own reference. No extra reference is kept, so that the reset below drops the last one and runs
  // the destructor, which stops the program.
  DatabasePlugin* p = GetDatabasePlugin().get();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(GetPlugin("DB|MYSQL|main|").get(), p);
  SetDatabasePlugin(nullptr);
  EXPECT_FALSE(stub.Running());
}

// The engine probe's exit codes and what the plugin makes of them.
TEST(DatabasePluginLife, ProbeExitCodes) {
  struct Case {
    int code;
    bool usable;
  };
  // Exit code 0 does not count as success: the probe needs one of the codes that report engines,
  // and 10 or an unexpected 5 leaves the plugin unusable.
  for (Case c : {Case{1, true}, Case{4, true}, Case{10, false}, Case{11, true}, Case{0, false}, Case{5, false}}) {
    SCOPED_TRACE(c.code);
    StubInstall stub("{\"probe_exit\": " + std::to_string(c.code) + "}");
    // Declared after the stub and therefore destroyed before it, so the destructor can still reach
    // the program in the stub's directory.
    DatabasePlugin plugin;
    EXPECT_EQ(plugin.Check(), c.usable);
    // An unusable probe must also leave no process behind, hence the same expected value as for
    // Check().
    EXPECT_EQ(stub.Running(), c.usable);
  }
}

TEST(DatabasePluginLife, WithoutEnginesOnX64TheX86ProgramIsProbedWhenLib32Exists) {
  {
    StubInstall stub("{\"probe_exit_db_plugin-x64\": 10, \"probe_exit_db_plugin-x86\": 2}", true);
    // This has to come before the plugin is constructed, because the constructor does the probing.
    stub.MakeLib32();
    DatabasePlugin plugin;
    ASSERT_TRUE(plugin.Check());
    // Later launches use program(), so it must name the x86 file once that probe has won, not the
    // x64 file that was tried first.
    EXPECT_EQ(plugin.program(), stub.dir() + "db_plugin-x86");
    EXPECT_TRUE(stub.Running("db_plugin-x86"));
    EXPECT_FALSE(stub.Running("db_plugin-x64"));
  }
  {
    // No 32-bit libraries: the x86 program is never tried.
    StubInstall stub("{\"probe_exit_db_plugin-x64\": 10, \"probe_exit_db_plugin-x86\": 2}", true);
    DatabasePlugin plugin;
    EXPECT_FALSE(plugin.Check());
    EXPECT_EQ(stub.Journal().find("db_plugin-x86"), std::string::npos);
  }
}

TEST(DatabasePluginLife, AProgramAlreadyRunningIsAskedForItsEngines) {
  StubInstall stub;
  {
    DatabasePlugin first;
    ASSERT_TRUE(first.Check());
    // A second plugin finds the program running and asks it.
    DatabasePlugin second;
    // The second plugin gets its engines from a ListEngines answer instead of an exit code, and
    // that outcome (kAlreadyRunning) counts as usable too.
    EXPECT_TRUE(second.Check());
    EXPECT_NE(stub.Journal().find("ListEngines\n"), std::string::npos);
  }
  // Checked outside the block, when both plugins are destroyed, the second before the first.
  EXPECT_FALSE(stub.Running());
}

TEST(DatabasePluginLife, AFailedVersionStopsTheProgramButKeepsThePlugin) {
  StubInstall stub("{\"answers\": {\"GetVersion\": \"ERROR_BROKEN\"}}");
  DatabasePlugin plugin;
  // Check() depends on the engine probe alone. A failed version question leaves version() empty
  // and the program stopped, but the plugin stays usable.
  EXPECT_TRUE(plugin.Check());
  EXPECT_FALSE(plugin.version());
  EXPECT_FALSE(stub.Running());
  // The next operation starts it again.
  EXPECT_EQ(plugin.ExecuteCommand("ListEngines").value_or("").substr(0, 2), "4\n");
}

TEST(DatabasePluginCommands, HelpAndVersionAreAnsweredWithoutTheProgram) {
  StubInstall stub;
  DatabasePlugin plugin;
  ASSERT_TRUE(plugin.Check());
  std::string help = plugin.ExecuteCommand("help").value_or("");
  // rfind with position 0 tests for a prefix: it can match only at the start of the text.
  EXPECT_EQ(help.rfind("Usage: db_plugin [DIRECTIVE] [PARAMETERS]\n  GetVersion : returns", 0), 0u);
  EXPECT_NE(help.find("\n  ListEngines\n  ListInstances [MSSQL/MYSQL/PGSQL/ORSQL]\n"), std::string::npos);
  EXPECT_EQ(help.back(), '\n');
  EXPECT_EQ(plugin.ExecuteCommand("GetVersion").value_or(""), "3.1.4.1");
  EXPECT_EQ(plugin.ExecuteCommand("ExecuteQuery MYSQL main \"select 1\"").value_or(""), "OK");
  // An error text from the program is still an answer and is handed back as it came. None is kept
  // for a program that was not reached or said nothing.
  EXPECT_EQ(plugin.ExecuteCommand("NoSuchThing").value_or(""), "ERROR_UNKNOWN_DIRECTIVE");
}

TEST(DatabasePluginList, DirectivesOfTheBrowseListing) {
  StubInstall stub;
  DatabasePlugin plugin;
  ASSERT_TRUE(plugin.Check());
  EXPECT_EQ(plugin.List("DB|", nullptr, nullptr).value_or(""),
            "4\nobject 0 0 \"MSSQL|\"\nobject 0 0 \"MYSQL|\"\nobject 0 0 \"PGSQL|\"\nobject 0 0 \"ORSQL|\"");
  EXPECT_EQ(plugin.List("DB|MSSQL|", nullptr, nullptr).value_or(""), "1\nobject 0 0 \"MSSQLSERVER|\"");
  std::string dbs = plugin.List("DB|MSSQL|MSSQLSERVER|", "sa", "my secret").value_or("");
  EXPECT_EQ(dbs.substr(0, 2), "2\n");
  EXPECT_NE(dbs.find("|master|\""), std::string::npos);
  // The login is quoted, while the password goes last and bare, so its space needs no escaping.
  EXPECT_NE(stub.Journal().find("ListDatabases MSSQL MSSQLSERVER \"sa\" my secret\n"), std::string::npos);
  plugin.List("DB|MSSQL|MSSQLSERVER|", nullptr, nullptr);
  // The line break right after the instance proves that nothing was appended for the missing
  // login.
  EXPECT_NE(stub.Journal().find("ListDatabases MSSQL MSSQLSERVER\n"), std::string::npos);
  // Refused or failed listings give none.
  for (const char* path : {"XX|", "DB||MSSQLSERVER|", "DB|NOPE|", "DB|MS SQL|", "DB|MYSQL|bad\"name|"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(plugin.List(path, nullptr, nullptr));
  }
  // A quote inside the login would end the quoted word early in the directive, so the listing is
  // refused.
  EXPECT_FALSE(plugin.List("DB|MSSQL|MSSQLSERVER|", "sa\"", "x"));
  // The name with the space was refused before sending: it never shows up in the journal.
  EXPECT_EQ(stub.Journal().find("MS SQL"), std::string::npos);
}

TEST(DatabasePluginList, SessionsMayAskAtTheSameTime) {
  StubInstall stub;
  DatabasePlugin plugin;
  ASSERT_TRUE(plugin.Check());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop goes on changing it. The other captures are
    // references, which stay valid since the threads are joined below.
    threads.emplace_back([&, i] {
      const char* path = i % 2 ? "DB|MSSQL|" : "DB|ORSQL|";
      const char* want = i % 2 ? "1\nobject 0 0 \"MSSQLSERVER|\"" : "1\nobject 0 0 \"ORCL|\"";
      for (int k = 0; k < 5; ++k)
        if (plugin.List(path, nullptr, nullptr).value_or("") == want) ++good;
    });
  }
  for (std::thread& t : threads) t.join();
  // 8 threads with 5 questions each make 40. Odd and even threads expect different texts, so an
  // answer delivered to the wrong thread would lower the count.
  EXPECT_EQ(good.load(), 40);
}

TEST(DatabasePluginList, NothingWhenThePluginIsNotUsable) {
  ScopedInstall install;
  DatabasePlugin plugin;
  EXPECT_FALSE(plugin.List("DB|", nullptr, nullptr));
}

TEST(DatabasePluginList, BackupDirectories) {
  StubInstall stub("{\"backup_dirs\": {\"MSSQL|MSSQLSERVER\": [\"/var/a\", \"relative\", \"/var/b\"]},"
                   " \"answers\": {}}");
  DatabasePlugin plugin;
  ASSERT_TRUE(plugin.Check());
  std::vector<std::string> dirs = {"kept"};
  EXPECT_EQ(ToWire(plugin.GetBackupDirectories("MYSQL", "main", &dirs)), 0);
  // For a streamed engine the call succeeds without touching the list, so the earlier entry
  // survives.
  EXPECT_EQ(dirs, std::vector<std::string>{"kept"});
  dirs.clear();
  EXPECT_EQ(ToWire(plugin.GetBackupDirectories("MSSQL", "MSSQLSERVER", &dirs)), 0);
  // The entry "relative" is dropped: a directory is taken only when its path is absolute.
  EXPECT_EQ(dirs, (std::vector<std::string>{"/var/a", "/var/b"}));
  // The settings change while the program runs, so the same plugin object now gets an error
  // answer, reported as 3 (kErrorAnswer).
  stub.Settings("{\"answers\": {\"GetBackupDirectories\": \"ERROR_NO_INSTANCE\"}}");
  EXPECT_EQ(ToWire(plugin.GetBackupDirectories("MSSQL", "MSSQLSERVER", &dirs)), 3);
}

TEST(DatabasePluginList, EngineErrorTexts) {
  EXPECT_EQ(DatabasePlugin::GetEngineError("MYSQL", "1045"), "ERROR_DB_MYSQL_ACCESS_DENIED");
  EXPECT_EQ(DatabasePlugin::GetEngineError("MYSQL", "2002"), "ERROR_DB_MYSQL_UNKNOWN_ERROR");
  // Codes are looked up per engine: 1045 is known for MYSQL and means nothing for PGSQL.
  EXPECT_EQ(DatabasePlugin::GetEngineError("PGSQL", "1045"), "ERROR_DB_THIRD_PARTY_SOFTWARE_UNKNOWN_ERROR");
}

TEST(DatabaseObjectName, FieldsAndAuthentication) {
  DatabaseObject o;
  // The field has 44 characters: 32 for Uid(), a separator at index 32, "FULL__" at 33 to 38,
  // another separator at 39, and "rest" from index 40.
  const std::string identity = std::string(32, 'a') + "_FULL___rest";
  // The password holds a bar and a space. Whatever follows the fifth bar belongs to the
  // authentication field, so neither of them cuts it short.
  ASSERT_TRUE(ParseDatabaseObject("DB|MYSQL|main|" + identity + "|shop|STANDARD \"root\" pa|ss word", &o));
  EXPECT_EQ(o.engine, "MYSQL");
  EXPECT_EQ(o.Uid(), std::string(32, 'a'));
  EXPECT_EQ(o.SecondPart(), "FULL__");
  EXPECT_EQ(o.ThirdPart(), "rest");
  EXPECT_EQ(o.auth_word, "STANDARD");
  EXPECT_EQ(o.login.value_or(""), "root");
  EXPECT_EQ(o.password.value_or(""), "pa|ss word");
  // The text shown in logs holds no secret.
  EXPECT_EQ(o.Display(), "DB|MYSQL|main|" + identity + "|shop|STANDARD");
  // The same object is used again on purpose: parsing has to clear the login left by the previous
  // name.
  ASSERT_TRUE(ParseDatabaseObject("DB|MSSQL|I|id|db|AUTO", &o));
  EXPECT_FALSE(o.login);
  // An empty authentication field is accepted and simply gives no login; with four bars, as in the
  // last case, the field is missing and parsing fails.
  ASSERT_TRUE(ParseDatabaseObject("DB|MSSQL|I|id|db|", &o));
  EXPECT_FALSE(o.login);
  EXPECT_FALSE(ParseDatabaseObject("DB|MSSQL|I|id|db", &o));
}

// The listing of files to save for database includes.
class DatabaseListing : public db_test::StubPluginTest {
 protected:
  void SetUp() override { Start(); }
  // Turns the rule lines into include nodes and returns the entries listed for backup number 3.
  // The call must return 0 even when an entry reports a failure.
  ListLines Listing(const char* include, const std::vector<std::string>& rule_lines) {
    IncludeList owned;
    // Each line is taken by value because the node is built from a writable buffer, which the
    // const input cannot give.
    for (std::string line : rule_lines) owned.push_back(std::make_unique<IncludeNode>(line.data()));
    IncludeView rules = ViewOf(owned);
    ListLines lines;
    EXPECT_EQ(plugin_->ListFilesToSave(nullptr, "3", include, rules, lines, "FULL"), 0);
    return lines;
  }
};

TEST_F(DatabaseListing, OneEntryPerDatabaseWithTheLoginOfTheSet) {
  // The rule gives the login without quotes; the entry and the directive both carry it quoted.
  ListLines lines = Listing("DB|MSSQL|MSSQLSERVER", {"include dbauth STANDARD sa s3cret word"});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("|master|STANDARD \"sa\" s3cret word"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("|sales|STANDARD"), std::string::npos);
  EXPECT_NE(stub_->Journal().find("ListDatabases MSSQL MSSQLSERVER \"sa\" s3cret word\n"), std::string::npos);
}

TEST_F(DatabaseListing, AQuotedLoginAndAnUncarriableOne) {
  ListLines quoted = Listing("DB|MYSQL|main", {"include dbauth STANDARD \"root\" pw"});
  ASSERT_EQ(quoted.size(), 1u);
  EXPECT_NE(quoted[0].find("|shop|STANDARD \"root\" pw"), std::string::npos) << quoted[0];
  // A password with a bar is not carried in the entry. The database is still listed, with AUTO in
  // place of the login.
  ListLines refused = Listing("DB|MYSQL|main", {"include dbauth STANDARD root p|w"});
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("|shop|AUTO"), std::string::npos) << refused[0];
}

TEST_F(DatabaseListing, WhatCouldNotBeListedIsSaid) {
  // The stub now asks for a login that the empty rule set does not supply, so listing the
  // databases fails. The failure comes back as an entry starting with -3, not as an error of the
  // call.
  stub_->Settings("{\"login\": {\"MYSQL\": [\"root\", \"pw\"]}}");
  EXPECT_EQ(Listing("DB|MYSQL|main", {}), ListLines{"-3DB|MYSQL|main|\n"});
  EXPECT_EQ(Listing("DB|PGSQL|nowhere", {}), ListLines{"-3DB|PGSQL|nowhere|\n"});
  EXPECT_EQ(Listing("DB|PGSQL|main|nothing", {}), ListLines{"-3DB|PGSQL|main|nothing\n"});
}

TEST_F(DatabaseListing, EveryEngineForDbAloneAndExcludesRespected) {
  ListLines all = Listing("DB", {});
  // MSSQL has two databases and the other three engines one each, which makes 5. Excluding MSSQL
  // and PGSQL below leaves 2.
  EXPECT_EQ(all.size(), 5u);
  for (const std::string& l : all) EXPECT_NE(l.find("|AUTO"), std::string::npos) << l;
  ListLines some = Listing("DB|", {"exclude object \"DB|MSSQL|\"", "exclude wfile \"DB|PGSQL|...\""});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_NE(some[0].find("DB|MYSQL|main|"), std::string::npos);
  EXPECT_NE(some[1].find("DB|ORSQL|ORCL|"), std::string::npos);
}

TEST_F(DatabaseListing, RemoveLocalDumpsTakesOnlyDumpFilesOfMssqlAndOrsql) {
  const std::string mssql = stub_->dir() + "backups_MSSQL_MSSQLSERVER";
  const std::string orsql = stub_->dir() + "backups_ORSQL_ORCL";
  const std::string mysql = stub_->dir() + "backups_MYSQL_main";
  for (const std::string& d : {mssql, orsql, mysql}) MakeDirs(d, 0700);
  WriteFile(mssql + "/NURAKBACKUP_3_MSSQL_x.bak", "dump");
  WriteFile(mssql + "/NURAKBACKUP_4_MSSQL_x.bak", "dump");
  WriteFile(orsql + "/NURAKBACKUP_3_ORSQL_y.bak", "dump");
  WriteFile(mssql + "/other.bak", "keep");
  WriteFile(mysql + "/NURAKBACKUP_3_MYSQL.bak", "keep");
  WriteFile(stub_->root() + "target", "keep");
  // A link with a matching name must not lead the removal to its target, which is checked further
  // down.
  ASSERT_EQ(symlink((stub_->root() + "target").c_str(), (mssql + "/NURAKBACKUP_3_link").c_str()), 0);
  plugin_->PostBackup("3", nullptr);
  EXPECT_FALSE(FileExists(mssql + "/NURAKBACKUP_3_MSSQL_x.bak"));
  EXPECT_FALSE(FileExists(orsql + "/NURAKBACKUP_3_ORSQL_y.bak"));
  EXPECT_TRUE(FileExists(mssql + "/NURAKBACKUP_4_MSSQL_x.bak"));
  EXPECT_TRUE(FileExists(mssql + "/other.bak"));
  EXPECT_TRUE(FileExists(mysql + "/NURAKBACKUP_3_MYSQL.bak"));
  EXPECT_EQ(ReadFile(stub_->root() + "target"), "keep");
  // Number 0 matches the dumps of every backup, so the file of backup 4 goes now, while other.bak
  // lacks the dump prefix and stays.
  plugin_->RemoveLocalDumps(0);
  EXPECT_FALSE(FileExists(mssql + "/NURAKBACKUP_4_MSSQL_x.bak"));
  EXPECT_TRUE(FileExists(mssql + "/other.bak"));
}

}  // namespace

}  // namespace nurak
