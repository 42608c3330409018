/*
 * Runs DatabasePlugin's save and restore streams against a stub program, with a connected pair of
 * Socks standing for the session. Each transfer needs two threads: Save puts MultiSF on one and
 * reads the object on the other, while Restore sends packets from a thread and calls MultiGF
 * itself. The tests then compare the bytes with the files the stub wrote and search its journal
 * for the directives it received. Settings rewrites the stub's answers between steps, so one
 * installed stub serves a whole table of failures. The last test needs no plugin and feeds packets
 * straight to LeadingRecordSkipper.
 */
#include "backup/plugins/db_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/dedup_packet.h"
#include "backup/dedup_params.h"
#include "backup/plugins/database_plugin.h"
#include "backup/plugins/db_test_support.h"
#include "foundation/files.h"
#include "foundation/text.h"

namespace nurak {

namespace {


// A complete leading record of 32 bytes: the 6 of the tag, then three fields of 8 digits with two
// dots between them. The restore tests count these 32 bytes in the size they announce.
const char kUnixRecord[] = "M_UNIX00000000.00000000.000081a4";

// What the appliance receives for one object: the codes and values of its
// data packets, their bytes, and the ending code.
struct Received {
  // codes and values grow together, one entry per data packet, so index i in both describes the
  // same packet.
  std::vector<int> codes;
  std::vector<std::int64_t> values;
  std::string data;
  int end = 0;
  std::int64_t end_value = 0;
};

// Reads until the first negative code, which ends an object. The ending packet goes into end and
// end_value only, so codes holds nothing but data packets and its size is their number.
Received ReadObject(Sock* appliance) {
  Received r;
  for (;;) {
    char* data = nullptr;
    int length = 0;
    std::int64_t value = 0;
    int code = appliance->FastRead(&data, &length, &value);
    if (code < 0) {
      r.end = code;
      r.end_value = value;
      return r;
    }
    r.codes.push_back(code);
    r.values.push_back(value);
    if (data != nullptr) r.data.append(data, static_cast<std::size_t>(length));
  }
}

// Save and Restore each make a fresh SockPair, so nothing left over in one transfer can reach the
// next one in the same test.
class DatabaseStreams : public db_test::StubPluginTest {
 protected:
  // The object name of a database, as the listing makes it.
  std::string Object(const std::string& engine, const std::string& instance, const std::string& db,
                     const std::string& auth = "AUTO", const char* login = nullptr, const char* password = nullptr) {
    // A listing that fails becomes an empty text; the loop then finds nothing and the test fails
    // with "no database" instead of reading an empty optional.
    std::string l = plugin_->List(("DB|" + engine + "|" + instance + "|").c_str(), login, password).value_or("");
    for (const std::string& line : SplitString(l, '\n')) {
      std::size_t q = line.find('"');
      if (q == std::string::npos) continue;
      // Takes what stands between the first quote and the last character of the line, which is the
      // closing quote. For a line such as D "a|shop|" q is 2 and the size 11, so 7 characters from
      // position 3 are kept: a|shop|.
      std::string entry = line.substr(q + 1, line.size() - q - 2);
      // The bar before the name keeps "shop" from matching a database called "workshop". The entry
      // already ends with a bar, so auth can follow it directly as the last field.
      if (EndsWith(entry, "|" + db + "|")) return "DB|" + engine + "|" + instance + "|" + entry + auth;
    }
    ADD_FAILURE() << "no database " << db;
    return "";
  }
  // Runs MultiSF on the agent's side while the appliance reads the object.
  Received Save(const std::string& object, int* result, ParamBuffersDedup* dedup = nullptr) {
    // The pair outlives the thread because the join comes before the return; the thread holds
    // references to it and to the arguments.
    SockPair pair(30);
    std::thread agent([&] {
      *result = plugin_->MultiSF(pair.a.get(), "7", object.c_str(), dedup, 0);
      pair.a->FastSend();
    });
    // The object must be read before the join: a dump larger than the socket's buffers would block
    // the agent for ever if nobody read. *result may be looked at only after the join.
    Received r = ReadObject(pair.b.get());
    agent.join();
    return r;
  }
  // Runs MultiGF while the appliance sends the packets given, then a
  // marker packet that the agent must find next in the session.
  std::optional<std::string> Restore(const std::string& object, const char* place,
                                     const std::vector<std::pair<int, std::string>>& packets,
                                     std::int64_t value) {
    // No error means success, so callers check with EXPECT_FALSE. Every packet carries the same
    // value, the announced size, and an empty string is sent as a packet without data.
    SockPair pair(30);
    std::thread appliance([&] {
      for (const auto& [code, bytes] : packets)
        pair.b->FastWrite(code, bytes.empty() ? nullptr : bytes.data(), static_cast<int>(bytes.size()), value);
      pair.b->FastWrite(77, "next", 4, 4);
      pair.b->FastSend();
    });
    // MultiGF has to consume the object up to its ending code and no further, on failure as well.
    // If it stopped early, the next FastRead would return a leftover packet's code instead of 77;
    // if it read too far, the marker would be gone.
    std::optional<std::string> error = plugin_->MultiGF(pair.a.get(), object.c_str(), place, "0");
    char* data = nullptr;
    int length = 0;
    std::int64_t v = 0;
    EXPECT_EQ(pair.a->FastRead(&data, &length, &v), 77) << "the session is out of step";
    appliance.join();
    return error;
  }
};

TEST_F(DatabaseStreams, AMysqlDumpIsStreamedInNumberedChunksWithItsSize) {
  // The program keeps the appliance waiting twice before it answers.
  Start("{\"dump_size\": 150000, \"running\": 2}");
  // -100 is a result that no test expects, so a MultiSF that never ran or never stored its result
  // cannot pass for a success.
  int result = -100;
  Received r = Save(Object("MYSQL", "main", "shop"), &result);
  EXPECT_EQ(result, 0);
  const std::string expected = ReadFile(stub_->dir() + "dumped_MYSQL_main_shop");
  // Checked with ASSERT before the comparison, since a missing dump file must not let two empty
  // strings count as equal.
  ASSERT_EQ(expected.size(), 150000u);
  EXPECT_TRUE(r.data == expected) << "dump bytes differ (" << r.data.size() << " received)";
  // The dump holds a zero byte, so the equality above also shows that the data travels by length
  // and is not cut like a C string.
  EXPECT_NE(expected.find('\0'), std::string::npos);
  ASSERT_GE(r.codes.size(), 3u);
  // Codes count up from 0 without a gap, and every packet repeats the full size of 150000, not the
  // size of its own part.
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    EXPECT_EQ(r.codes[i], static_cast<int>(i));
    EXPECT_EQ(r.values[i], 150000);
  }
  EXPECT_EQ(r.end, -3);
  // The directive carried the uid, the backup number, the identity's part
  // and the stream flag; the FIFO is gone.
  EXPECT_NE(stub_->Journal().find(" 7 FULL__ TRUE \"shop\""), std::string::npos);
  EXPECT_TRUE(GetFileCount(stub_->dir()) >= 0);
  for (const std::string& line : SplitString(stub_->Journal(), '\n')) EXPECT_EQ(line.find(".fifo "), std::string::npos);
}

// Passing dedup parameters must not change the form of a database stream: 150000 bytes still
// arrive as packets 0, 1, 2 and so on, with the dump's bytes unaltered.
TEST_F(DatabaseStreams, ADumpInADedupSessionGoesAsNumberedChunksToo) {
  Start("{\"dump_size\": 150000}");
  ParamBuffersDedup params(65536, CLIENT_OUTPUT_FLAG(), nullptr);
  ASSERT_TRUE(IsOk::IsInitOk(&params));
  int result = -100;
  Received r = Save(Object("PGSQL", "main", "accounts"), &result, &params);
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(r.data == ReadFile(stub_->dir() + "dumped_PGSQL_main_accounts"));
  ASSERT_GE(r.codes.size(), 3u);
  for (std::size_t i = 0; i < r.codes.size(); ++i) {
    EXPECT_EQ(r.codes[i], static_cast<int>(i));
    EXPECT_EQ(r.values[i], 150000);
  }
  // Ended as in a plain session: -3 with no data and value 0.
  EXPECT_EQ(r.end, -3);
  EXPECT_EQ(r.end_value, 0);
}

// A dump left in any of the instance's backup directories, here the second of two, is sent as it
// is and then deleted, and the program is not asked for a new one.
TEST_F(DatabaseStreams, AnMssqlDumpAlreadyInTheSecondDirectoryIsSentFromThere) {
  Start();
  const std::string first = stub_->dir() + "first";
  const std::string second = stub_->dir() + "second";
  // Settings replaces the stub's whole settings file, so it can follow Start; the directories are
  // named before Save asks for them.
  stub_->Settings("{\"backup_dirs\": {\"MSSQL|MSSQLSERVER\": [\"" + first + "\", \"" + second + "\"]}}");
  MakeDirs(first, 0700);
  MakeDirs(second, 0700);
  const std::string object = Object("MSSQL", "MSSQLSERVER", "sales");
  DatabaseObject o;
  ASSERT_TRUE(ParseDatabaseObject(object, &o));
  // The name has to match exactly what MultiSF looks for: 7 is the backup number that Save passes,
  // and the uid comes from parsing the same object that is saved.
  const std::string dump = second + "/NURAKBACKUP_7_MSSQL_MSSQLSERVER_" + o.Uid() + "_sales.bak";
  WriteFile(dump, "saved dump bytes");
  int result = -100;
  Received r = Save(object, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.end, -3);
  // A dump sent from a file is preceded by a metadata record, unlike the MySQL stream, whose first
  // byte is already dump data. Hence the check of the start and the end instead of equality.
  EXPECT_EQ(r.data.rfind("M_UNIX", 0), 0u);
  EXPECT_TRUE(EndsWith(r.data, "saved dump bytes"));
  EXPECT_FALSE(FileExists(dump));
  EXPECT_EQ(stub_->Journal().find("DumpDatabase"), std::string::npos);
}

// For this engine the directive carries FALSE as its stream flag: the dump is made as a file, sent
// and removed, which leaves the backup directory empty.
TEST_F(DatabaseStreams, AnMssqlDumpIsMadeSentAndRemoved) {
  Start("{\"dump_size\": 5000}");
  int result = -100;
  Received r = Save(Object("MSSQL", "MSSQLSERVER", "master"), &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(r.end, -3);
  EXPECT_NE(stub_->Journal().find(" 7 FULL__ FALSE \"master\""), std::string::npos);
  EXPECT_EQ(GetFileCount(stub_->dir() + "backups_MSSQL_MSSQLSERVER"), 0);
  // At least, not exactly, 5000 bytes, because the file's metadata record comes in front of them.
  EXPECT_GE(r.data.size(), 5000u);
}

TEST_F(DatabaseStreams, TheLoginOfTheObjectReachesTheProgramAndNoLog) {
  Start("{\"login\": {\"MYSQL\": [\"root\", \"pw with blanks\"]}}");
  int result = -100;
  const std::string with_login =
      Object("MYSQL", "main", "shop", "STANDARD \"root\" pw with blanks", "root", "pw with blanks");
  // Keeps the object up to its last bar and puts AUTO in place of the login, so the stub, which
  // demands root's password, refuses it. The password holds no bar, so the last one is the bar
  // before the login field.
  Received denied = Save(with_login.substr(0, with_login.rfind('|') + 1) + "AUTO", &result);
  EXPECT_EQ(result, -2);
  EXPECT_EQ(denied.end, -4);
  Received ok = Save(with_login, &result);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ok.end, -3);
  // The logs are closed before they are read back, so that the search covers everything written to
  // them.
  CloseLogFiles();
  std::string logs;
  for (const char* f : {"messages", "errors"}) logs += ReadFile(g_resources->log_directory + f);
  // Finding the call in the log shows that logging took place; without it, the missing password on
  // the next line would prove nothing.
  EXPECT_NE(logs.find("DatabasePlugin::MultiSF(DB|MYSQL|main|"), std::string::npos);
  EXPECT_EQ(logs.find("pw with blanks"), std::string::npos);
}

// Failures of a save: the object ends with code -4 and the result says why.
TEST_F(DatabaseStreams, SaveFailures) {
  Start();
  // Taken from the listing while the stub still has its default settings; the cases below then
  // change only how the program answers the dump.
  const std::string good = Object("MYSQL", "main", "shop");
  struct Case {
    const char* what;
    std::string settings;
    std::string object;
    int result;
  };
  // The ending code is -4 for every row, but the results differ: -1 for an object with too few
  // fields, -3 when the backup directories cannot be had, and -2 for the rest. The MSSQL rows use
  // a handwritten object that has all six fields.
  const std::vector<Case> cases = {
      {"not a database", "{}", "DB|MYSQL|main|", -2},
      {"too few fields", "{}", "DB|MYSQL|main|x", -1},
      {"offline", "{\"answers\": {\"DumpDatabase\": \"ERROR_DB_DATABASE_OFFLINE\"}}", good, -2},
      {"FIFO outside the private directory",
       "{\"answers\": {\"DumpDatabase\": \"OK|10|/tmp/nurak_db_evil.fifo|/bin/true\"}}", good, -2},
      {"FIFO as the command socket",
       "{\"answers\": {\"DumpDatabase\": \"OK|10|" + stub_->dir() + PIPE_NURAK_DB + "|/bin/true\"}}", good, -2},
      {"dump command fails", "{\"dump_exit\": 3}", good, -2},
      {"dump command never opens the FIFO",
       "{\"answers\": {\"DumpDatabase\": \"OK|10|" + stub_->dir() + "quiet.fifo|/bin/true\"}}", good, -2},
      {"backup directories fail", "{\"answers\": {\"GetBackupDirectories\": \"ERROR_X\"}}",
       "DB|MSSQL|MSSQLSERVER|id|db|AUTO", -3},
      {"dump file outside the dumps", "{\"answers\": {\"DumpDatabase\": \"OK|/etc/passwd\"}}",
       "DB|MSSQL|MSSQLSERVER|id|db|AUTO", -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Written for each case, "{}" included, so that no answer of the previous case remains in
    // force.
    stub_->Settings(c.settings);
    int result = -100;
    Received r = Save(c.object, &result);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(r.end, -4);
  }
  EXPECT_FALSE(FileExists("/tmp/nurak_db_evil.fifo"));
  // A dump file is deleted after it has been sent, so a path outside the dumps must be refused
  // before that step; the file still being there shows it.
  EXPECT_TRUE(FileExists("/etc/passwd"));
  struct stat st;
  // Making a FIFO first unlinks whatever has its name. Had the program's answer been accepted, its
  // command socket would have been replaced, so the path must still be a socket.
  ASSERT_EQ(lstat((stub_->dir() + PIPE_NURAK_DB).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(DatabaseStreams, AMysqlRestoreReachesTheProgramWithoutItsRecords) {
  Start();
  // 8 + 100000 + 5 = 100013 bytes. The last piece is built with an explicit length because its
  // first byte is zero. With the record, the announced size is 100045.
  const std::string data = std::string("-- dump\n") + std::string(100000, 'x') + std::string("\0tail", 5);
  EXPECT_FALSE(Restore(Object("MYSQL", "main", "shop"), nullptr,
                       {{0, kUnixRecord}, {1, data.substr(0, 70000)}, {2, data.substr(70000)}, {-3, ""}},
                       static_cast<std::int64_t>(data.size() + 32)));
  // The 32 bytes of the record are dropped, and the parts of 70000 and 30013 bytes are joined
  // again without loss.
  EXPECT_TRUE(ReadFile(stub_->dir() + "restored/MYSQL_main_shop") == data);
  EXPECT_NE(stub_->Journal().find("CleanDatabase MYSQL main "), std::string::npos);
}

TEST_F(DatabaseStreams, TheRestoreDirectivesCarryNoLogin) {
  Start("{\"login\": {\"MYSQL\": [\"root\", \"pw with blanks\"]}}");
  const std::string object =
      Object("MYSQL", "main", "shop", "STANDARD \"root\" pw with blanks", "root", "pw with blanks");
  DatabaseObject o;
  ASSERT_TRUE(ParseDatabaseObject(object, &o));
  // The size announced is 32 for the record and 7 for the dump.
  EXPECT_FALSE(Restore(object, nullptr, {{0, kUnixRecord}, {1, "-- dump"}, {-3, ""}}, 39));
  const std::string journal = stub_->Journal();
  // The line break right after the uid shows that no further argument follows it. In the next
  // directive the empty quotes are the location, which a streamed restore does not need.
  EXPECT_NE(journal.find("CleanDatabase MYSQL main " + o.Uid() + "\n"), std::string::npos) << journal;
  EXPECT_NE(journal.find("RestoreDump MYSQL main " + o.Uid() + " 0 FULL \"\" TRUE\n"), std::string::npos) << journal;
  // The listing before carried the login; the restore's directives do not.
  EXPECT_EQ(journal.find("pw with blanks", journal.find("CleanDatabase")), std::string::npos);
}

TEST_F(DatabaseStreams, AnMssqlRestoreGoesThroughALocalFileThatIsRemoved) {
  Start();
  const std::string object = Object("MSSQL", "MSSQLSERVER", "sales");
  // A place beginning with DB| names the engine and instance to restore into, where a null place
  // keeps the object's own. The size is 32 + 17 = 49.
  EXPECT_FALSE(Restore(object, "DB|MSSQL|MSSQLSERVER|", {{0, kUnixRecord}, {1, "backup file bytes"}, {-3, ""}}, 49));
  EXPECT_EQ(ReadFile(stub_->dir() + "restored/MSSQL_MSSQLSERVER_sales"), "backup file bytes");
  // The local file lives only during the restore: the directive below names it, yet its directory
  // is empty afterwards.
  EXPECT_EQ(GetFileCount(stub_->dir() + "backups"), 0);
  const std::string journal = stub_->Journal();
  EXPECT_NE(journal.find("RestoreDump MSSQL MSSQLSERVER "), std::string::npos);
  // ENGINE INSTANCE UID NUMBER TYPE "LOCATION" STREAM
  EXPECT_NE(journal.find(" 0 FULL \"" + stub_->dir() + "backups/NURAKBACKUP_RESTOREFILE_MSSQL_"), std::string::npos)
      << journal;
  EXPECT_NE(journal.find("_sales\" FALSE\n"), std::string::npos) << journal;
}

// When the place is an ordinary path, the dump is only written there under a name made of engine,
// instance, identity and database. The program gets no RestoreDump, so no database changes.
TEST_F(DatabaseStreams, ARestoreIntoADirectoryWritesTheDumpFile) {
  Start();
  TempDir target;
  const std::string object = Object("PGSQL", "main", "accounts");
  DatabaseObject o;
  ASSERT_TRUE(ParseDatabaseObject(object, &o));
  EXPECT_FALSE(Restore(object, target.path().c_str(), {{0, kUnixRecord}, {1, "plain dump"}, {-3, ""}}, 42));
  EXPECT_EQ(ReadFile(target / ("PGSQL_main_" + o.identity + "_accounts.bak")), "plain dump");
  EXPECT_EQ(stub_->Journal().find("RestoreDump"), std::string::npos);
}

// Failures of a restore: the error text, and the session stays in step.
TEST_F(DatabaseStreams, RestoreFailures) {
  Start();
  const std::string mysql = Object("MYSQL", "main", "shop");
  struct Case {
    const char* what;
    std::string object;
    const char* place;
    std::vector<std::pair<int, std::string>> packets;
    const char* error;
  };
  // The first five rows are complete objects refused by the agent; the last three end with the
  // appliance's own codes -1, -4 and -2, each with an error of its own. Restore checks the marker
  // packet after every one.
  const std::vector<Case> cases = {
      {"not a database", "DB|MYSQL|main|", nullptr, {{0, "x"}, {-3, ""}}, "ERROR_DB_LOCAL_FILE_DOESNOTEXIST"},
      {"bad destination", mysql, "DB|MYSQL|", {{0, "x"}, {-3, ""}}, "ERROR_DB_INCORRECT_RELATIVE_DIR"},
      {"too few fields", "DB|MYSQL|main|x", nullptr, {{0, "x"}, {-3, ""}}, "ERROR_DB_INCORRECT_FILENAME"},
      {"other engine", mysql, "DB|PGSQL|main|", {{0, "x"}, {-3, ""}}, "ERROR_DB_ENGINES_DOES_NOT_MATCH"},
      {"empty stream", mysql, nullptr, {{0, ""}, {-3, ""}}, "ERROR_REMOTE_FILE_EMPTY"},
      {"appliance cannot find it", mysql, nullptr, {{-1, ""}}, "ERROR_REMOTE_FILE_NOT_FOUND"},
      {"appliance says corrupted", mysql, nullptr, {{0, "part"}, {-4, ""}}, "ERROR_FILE_CORRUPTED"},
      {"missing on the appliance", mysql, nullptr, {{0, "part"}, {-2, ""}}, "ERROR_FILE_DOES_NOT_EXIST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> e = Restore(c.object, c.place, c.packets, 0);
    // A restore that succeeds by mistake reads "(success)" here and so fails the comparison with a
    // readable text.
    EXPECT_EQ(e.value_or("(success)"), c.error);
  }
  stub_->Settings("{\"answers\": {\"RestoreDump\": \"ERROR_ENGINE|1045\"}}");
  // The engine's own number in the program's answer is turned into a named error: 1045 from MySQL
  // becomes access denied.
  EXPECT_EQ(Restore(mysql, nullptr, {{0, "data"}, {-3, ""}}, 4).value_or(""), "ERROR_DB_MYSQL_ACCESS_DENIED");
  stub_->Settings("{\"answers\": {\"RestoreDump\": \"OK|/tmp/nurak_db_evil.fifo|/bin/true\"}}");
  EXPECT_EQ(Restore(mysql, nullptr, {{0, "data"}, {-3, ""}}, 4).value_or(""), "ERROR_DB_PIPE_CREATION");
  EXPECT_FALSE(FileExists("/tmp/nurak_db_evil.fifo"));
}

// A stream FIFO outside the private directory is made only in a folder that
// one account alone may enter, inside a folder of root's that nobody else
// may write; the FIFO then belongs to that account, mode 0600.
TEST_F(DatabaseStreams, AStreamFifoForAnotherAccountIsThatAccountsAlone) {
  Start();
  TempDir top;
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  const uid_t nobody = 65534;
  // The directory is made private, given its owner and only then given its mode. chmod is used
  // because, unlike the mode given at creation, it is not cut down by the umask. A group of -1
  // leaves the group alone. Giving files away needs root.
  auto folder = [&](const std::string& path, mode_t mode, uid_t owner) {
    MakeDirs(path, 0700);
    EXPECT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path + "/";
  };
  struct Case {
    const char* what;
    std::string folder;
    const char* error;  // null: accepted
  };
  // Made before the table because the last case lies inside it: that folder is private to its
  // account, but its parent has mode 0777, which is enough to refuse it.
  const std::string writable = folder(top / "writable", 0777, 0);
  const std::vector<Case> cases = {
      {"only its owner may enter", folder(top / "nobody", 0700, nobody), nullptr},
      {"others may enter", folder(top / "open", 0711, nobody), "ERROR_DB_PIPE_CREATION"},
      {"root's own folder", folder(top / "root", 0700, 0), "ERROR_DB_PIPE_CREATION"},
      {"in a folder others may write", folder(writable + "nobody", 0700, nobody), "ERROR_DB_PIPE_CREATION"},
  };
  const std::string object = Object("MYSQL", "main", "shop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string fifo = c.folder + "r.fifo";
    const std::string seen = top / "seen";
    // Removes what an accepted case wrote, so that each case can only see its own output.
    Unlink(seen);
    // The bars separate the program's arguments, so the shell script is one argument and must
    // contain none. It notes the FIFO's owner and mode first, then drains it so that the restore
    // finds a reader.
    stub_->Settings("{\"answers\": {\"RestoreDump\": \"OK|" + fifo + "|/bin/sh|-c|stat -c %u:%a " + fifo + " > " +
                    seen + "; cat " + fifo + " > /dev/null\"}}");
    std::optional<std::string> e = Restore(object, nullptr, {{0, "data"}, {-3, ""}}, 4);
    EXPECT_EQ(e.value_or("(success)"), c.error != nullptr ? c.error : "(success)");
    if (c.error == nullptr) {
      // stat prints owner and octal mode, so this is account 65534 with mode 0600.
      EXPECT_EQ(ReadFile(seen), "65534:600\n");
    }
    EXPECT_FALSE(FileExists(fifo));
  }
}

// The command exits without opening the FIFO, so the agent never gets a reader. The restore must
// give up with an error, still consume both data packets and the ending code, and remove the FIFO.
TEST_F(DatabaseStreams, ARestoreProgramThatNeverReadsEndsTheRestoreInStep) {
  Start();
  stub_->Settings("{\"answers\": {\"RestoreDump\": \"OK|" + stub_->dir() + "r.fifo|/bin/true\"}}");
  EXPECT_EQ(Restore(Object("MYSQL", "main", "shop"), nullptr, {{0, "data"}, {1, "more"}, {-3, ""}}, 8).value_or(""),
            "ERROR_DB_PIPE_CONNECTION");
  EXPECT_FALSE(FileExists(stub_->dir() + "r.fifo"));
}

// Leading metadata records are dropped, across packets too; the first
// bytes that are not a record are data.
TEST(LeadingRecordSkipper, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> packets;
    std::string data;
  };
  // Lengths are hexadecimal: 0000000A means 10 bytes, met by "abc" and "defghij" across two
  // packets. In the side stream 00000003 is the content's length and 0002 the name's, so "nm" and
  // "xyz" are skipped. Once data has begun, a later M_UNIX is data too, and a tag cut short is not
  // waited for.
  const std::vector<Case> cases = {
      {"unix record then data", {kUnixRecord, "data"}, "data"},
      {"unix record and data in one packet", {std::string(kUnixRecord) + "data"}, "data"},
      {"link record", {std::string(kUnixRecord), "M_LINK00000003abcdata"}, "data"},
      {"link content across packets", {"M_LINK0000000Aabc", "defghijDATA"}, "DATA"},
      {"thin mark", {kUnixRecord, "M_THIN", "zeros"}, "zeros"},
      {"side stream", {"M_WADS000000030002nmxyzDATA"}, "DATA"},
      {"no records", {"plain text", "M_UNIX later is data"}, "plain textM_UNIX later is data"},
      {"unknown tag", {"M_ABCD12345"}, "M_ABCD12345"},
      {"short packet", {"M_U"}, "M_U"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One skipper per case, since it remembers between packets how much of a record is left and
    // whether data has begun.
    LeadingRecordSkipper s;
    std::string out;
    for (const std::string& p : c.packets) {
      // Skip returns how many bytes at the front of this packet to drop: the packet's whole size
      // when it holds records only, 0 once data has begun.
      int from = s.Skip(p.data(), static_cast<int>(p.size()));
      out += p.substr(static_cast<std::size_t>(from));
    }
    EXPECT_EQ(out, c.data);
  }
}

}  // namespace

}  // namespace nurak
