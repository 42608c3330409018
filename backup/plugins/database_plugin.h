// DatabasePlugin: the plugin named "DB" that stands for the databases of the
// engines MSSQL, MYSQL, PGSQL and ORSQL (docs/database_plugin.md).
//
// It does no database work itself: it starts, probes and stops the outside
// program db_plugin (plugins/database/db_plugin-x64 or -x86) and sends it
// one directive per connection over the command socket
// plugins/database/<kPipeNurakDb> (backup/plugins/pipe.h).  Dumps and
// restores travel through FIFOs that the agent makes in the same private
// directory (backup/plugins/db_stream.cpp).
//
// Database object names: "DB|<engine>|<instance>|<identity>|<database>|<auth>"
// where auth is "AUTO" or STANDARD "<login>" <password>.  Logins and
// passwords are never logged: log lines show the authentication word only.
//
// Threads: the plugin object is shared by every session thread and holds
// no lock; every operation opens its own Pipe.  The fields are written only
// by the constructor (and the engine probe it runs).  Its users hold it
// through the shared pointer of GetDatabasePlugin (plugin_loader.h), so it
// is deleted only once the last of them is done.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backup/plugins/pipe.h"
#include "backup/plugins/plugin.h"

namespace nurak {

// What the engine probe (DatabasePlugin::IsDatabaseHosting) found.
enum class EngineProbe : int {
  kEnginesFound = 0,
  kAlreadyRunning = 1,    // engines present; the program was already running
  kNoEngines = -5,        // no program (x64 or x86) reports engines
  kProbeFailed = -7,      // no connection to the running program, or an incorrect exit code
  kNoEnginesListed = -8,  // the running program answered nothing or "0"
  kErrorAnswer = -9,      // the running program answered an error
};
constexpr int ToWire(EngineProbe probe) { return static_cast<int>(probe); }
constexpr bool EnginesPresent(EngineProbe probe) {
  return probe == EngineProbe::kEnginesFound || probe == EngineProbe::kAlreadyRunning;
}

// What DatabasePlugin::Start_Plugin did.
enum class PluginStart : int {
  kStarted = 0,          // launched, or already running
  kProgramMissing = -1,  // no program file
  kNotGood = -2,         // the check flag is false
};
constexpr int ToWire(PluginStart start) { return static_cast<int>(start); }

// What DatabasePlugin::GetBackupDirectories got.
enum class BackupDirectories : int {
  kListed = 0,        // appended (none for MYSQL and PGSQL)
  kNoConnection = 1,  // no connection, or arguments that cannot be sent
  kNoAnswer = 2,
  kErrorAnswer = 3,   // an "ERROR" answer
};
constexpr int ToWire(BackupDirectories result) { return static_cast<int>(result); }

class Command;
class Pipe;

// File name of the command socket inside plugins/database/.
#define PIPE_NURAK_DB "pipe_nurak_db"

// The parts of one database object name.
struct DatabaseObject {
  std::string engine, instance, identity, database;
  std::string auth_word;  // "AUTO", "STANDARD" or what was there
  std::optional<std::string> login, password;
  // First 32 characters of the identity field, the 6 after its 33rd, and
  // the rest from its 41st on (each empty when the field is shorter).
  std::string Uid() const;
  std::string SecondPart() const;
  std::string ThirdPart() const;
  // "DB|engine|instance|identity|database|auth-word" (no secret).
  std::string Display() const;
};

// Splits name (at least five "|").  False when it has fewer.
bool ParseDatabaseObject(const std::string& name, DatabaseObject* out);
// Reads an authentication field into out (word, login, password).  False
// when its first word is neither "STANDARD" nor "AUTO" (no login then).
bool ParseDatabaseAuth(const std::string& field, DatabaseObject* out);

class DatabasePlugin : public Plugin {
 public:
  // Finds the program, probes the engines, starts it and asks its version
  // (see docs/database_plugin.md); Check() is true once engines were found.
  DatabasePlugin();
  // Stops the program.
  ~DatabasePlugin() override;

  // ---- Plugin slots.
  std::optional<std::string> List(const char* path, const char* login, const char* password) override;
  int ListFilesToSave(Sock* session, const char* jds, const char* include, IncludeView& rules,
                      ListLines& lines, const char* type) override;
  int MultiSF(Sock* session, const char* jds, const char* object, ParamBuffersDedup* dedup,
              int reserved) override;
  // place: the restore destination (a directory, or "DB|engine|instance|"),
  // or null; time: the object's time text (unused).
  std::optional<std::string> MultiGF(Sock* session, const char* object, const char* place,
                                     const char* time) override;
  int PostBackup(const char* jds, Sock* session) override;

  // ---- Life of the outside program.
  // Engines present (EnginesPresent) or why not.
  EngineProbe IsDatabaseHosting();
  PluginStart Start_Plugin();
  int Stop_Plugin();

  // The "db_plugin" command: "help" and "GetVersion" are answered here,
  // anything else is sent to the program as it stands.  None when the
  // program could not be reached or gave no answer.
  std::optional<std::string> ExecuteCommand(const char* directive);

  // The possible local dump directories of an MSSQL or ORSQL instance,
  // appended to list (for MYSQL and PGSQL: kListed, list unchanged).
  BackupDirectories GetBackupDirectories(const char* engine, const char* instance, std::vector<std::string>* list);

  // ---- Local dumps.
  int RemoveLocalDumps(int backup_number);
  int RemoveBackupFiles(const char* directory, const char* prefix);
  static std::string GetEngineError(const char* engine, const char* code);

  // ---- Directive exchanges of a dump and a restore (none: success).
  // For MSSQL and ORSQL a successful dump puts the dump file's path in
  // *dump_path; for the streamed engines *sent gets the bytes streamed.
  std::optional<std::string> DumpDatabase(Sock* session, int backup_number, const DatabaseObject& object,
                                          ParamBuffersDedup* dedup, std::string* dump_path,
                                          std::int64_t* sent = nullptr);
  // type: "FULL" for a file restore; file: the local dump for MSSQL and
  // ORSQL (empty for the streamed engines).
  std::optional<std::string> RestoreDump(Sock* session, const DatabaseObject& object, const std::string& engine,
                                         const std::string& instance, const char* type, const std::string& file);

  // Stream threads (pthread bodies; context types in db_stream.h).
  static void* thread_dump_pipe(void* context);
  static void* thread_restore_pipe(void* context);

  const std::string& program() const { return program_; }
  const std::optional<std::string>& version() const { return version_; }
  // plugins/database/ (ends with '/').
  const std::string& directory() const { return directory_; }

 private:
  // One directive on a fresh socket Pipe: connects (10 s, with the program
  // for auto-launch when launch is set) and returns the answer.  *connected
  // tells a connection failure from an empty answer.
  std::optional<std::string> Ask(const std::string& directive, bool launch, bool* connected = nullptr,
                                 Sock* session = nullptr, bool fast = true);
  // True when the process this plugin started runs.
  bool ProgramRunning() const;
  // The probe by exit code of "HasEngines"; none when the program reports
  // no engines.
  std::optional<EngineProbe> ProbeWithExitCode(const char* tag);

  std::string directory_;
  std::string pipe_name_;
  std::string program_;
  std::string program_x64_;
  std::string program_x86_;
  std::optional<std::string> version_;
  // The program's process as this agent started it (shared by every
  // plugin object of the same program).
  PluginProgram& Program() const { return *PluginProgramOf(program_); }
};

// For the identification's plugin download (agent/identification.h
// PluginReplacement): UnloadDatabasePlugin deletes the loaded plugin (its
// program stops) once the sessions that use it are done with it;
// ReloadDatabasePlugin makes a new one and, when it works, makes it the
// agent's plugin in place of the loaded one, deleted as by Unload (true),
// else deletes it (false).
// REQUIRES: g_resources exists; the calling thread holds no plugin.
void UnloadDatabasePlugin();
bool ReloadDatabasePlugin();

// Tests: the directory whose presence tells that 32-bit libraries are
// installed ("/lib32"), and whether the system counts as 64-bit (-1: ask
// the start-up flag).
void SetDatabasePluginSystemForTesting(const char* lib32, int is64);

}  // namespace nurak
