#include "backup/plugins/database_plugin.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "backup/list_files_to_save.h"
#include "backup/plugins/pipe.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/commands.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

std::string g_lib32 = "/lib32";
std::atomic<int> g_is64{-1};

// Probe exit codes of "HasEngines".
constexpr int kExitAlreadyRunning = 11;
constexpr int kExitNoEngines = 10;

bool IsSystem64() { return g_is64 >= 0 ? g_is64 == 1 : g_system_64_bits; }

bool IsError(const std::string& answer) { return StartsWith(answer, "-1") || StartsWith(answer, "ERROR"); }

// A directive word taken from outside (engine, instance): refused when it
// could split the directive or run into the next one.
bool IsPlainWord(const std::string& w) {
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (c <= ' ' || c == '"' || c == 0x7f) return false;
  return true;
}

// A login goes between double quotes, a password runs to the end of the
// directive: neither may hold a quote (login) or a control character.
bool IsCarriableSecret(const std::string& s, bool quoted) {
  for (unsigned char c : s)
    if (c < ' ' || c == 0x7f || (quoted && c == '"')) return false;
  return true;
}

// The first word of a directive, for log lines (the rest may hold a login).
std::string FirstWord(const char* directive) {
  std::string d = directive != nullptr ? directive : "";
  return d.substr(0, d.find(' '));
}

// Names of a browse listing: for each line after the count, the text
// between its first double quote and its last character (see
// RemoveLocalDumps); drop further trailing characters.
std::vector<std::string> ListingNames(const std::string& listing, std::size_t drop) {
  std::vector<std::string> names;
  std::vector<std::string> lines = SplitString(listing, '\n');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string line = lines[i];
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t q = line.find('"');
    if (q == std::string::npos) {
      names.push_back(std::string());  // the caller logs it
      continue;
    }
    std::string name = line.substr(q + 1);
    name = name.size() >= drop ? name.substr(0, name.size() - drop) : std::string();
    names.push_back(name);
  }
  return names;
}

}  // namespace

void SetDatabasePluginSystemForTesting(const char* lib32, int is64) {
  g_lib32 = lib32 != nullptr ? lib32 : "/lib32";
  g_is64 = is64;
}

void UnloadDatabasePlugin() {
  if (g_resources != nullptr) SetDatabasePlugin(nullptr);
}

bool ReloadDatabasePlugin() {
  if (g_resources == nullptr) return false;
  auto plugin = std::make_unique<DatabasePlugin>();
  if (!plugin->Check()) return false;
  SetDatabasePlugin(std::move(plugin));
  return true;
}

// ---- Object names.

std::string DatabaseObject::Uid() const { return identity.substr(0, 32); }
std::string DatabaseObject::SecondPart() const { return identity.size() > 33 ? identity.substr(33, 6) : ""; }
std::string DatabaseObject::ThirdPart() const { return identity.size() > 40 ? identity.substr(40) : ""; }
std::string DatabaseObject::Display() const {
  return "DB|" + engine + "|" + instance + "|" + identity + "|" + database + "|" + auth_word;
}

bool ParseDatabaseAuth(const std::string& field, DatabaseObject* out) {
  out->login.reset();
  out->password.reset();
  std::string word = field.substr(0, field.find(' '));
  // Shown in logs: never more than a short word.
  out->auth_word = word.substr(0, 16);
  if (field.size() < 4) {
    out->auth_word = field.empty() ? "AUTO" : out->auth_word;
    return true;
  }
  if (word == "AUTO") return true;
  if (word != "STANDARD") return false;
  // STANDARD "<login>" <password>
  std::size_t open = field.find('"');
  std::size_t close = open == std::string::npos ? open : field.find('"', open + 1);
  if (close == std::string::npos) return true;
  out->login = field.substr(open + 1, close - open - 1);
  std::string rest = close + 1 < field.size() ? field.substr(close + 1) : "";
  if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  out->password = rest;
  return true;
}

bool ParseDatabaseObject(const std::string& name, DatabaseObject* out) {
  std::vector<std::string> f = SplitString(name, '|');
  if (f.size() < 6) return false;
  out->engine = f[1];
  out->instance = f[2];
  out->identity = f[3];
  out->database = f[4];
  // The authentication field is the rest (a password may hold "|").
  std::size_t at = 0;
  for (int i = 0; i < 5; ++i) at = name.find('|', at) + 1;
  out->auth_word.clear();
  ParseDatabaseAuth(name.substr(at), out);
  return true;
}

// ---- Life of the program.

DatabasePlugin::DatabasePlugin() : Plugin("DB") {
  LogMessage("DatabasePlugin : Checking for the existence of a database");
  directory_ = (g_resources != nullptr ? g_resources->plugins : std::string("plugins/")) + "database/";
  pipe_name_ = directory_ + PIPE_NURAK_DB;
  program_x64_ = StringPrintf("%sdatabase/db_plugin%s",
                              g_resources != nullptr ? g_resources->plugins.c_str() : "plugins/", "-x64");
  program_x86_ = StringPrintf("%sdatabase/db_plugin-x86",
                              g_resources != nullptr ? g_resources->plugins.c_str() : "plugins/");
  program_ = IsSystem64() ? program_x64_ : program_x86_;
  if (!FileExists(program_)) {
    LogError("DatabasePlugin : Plugin not Found (%s)", program_.c_str());
    LogMessage("DatabasePlugin : Not enabled");
    return;
  }
  // The command socket and the FIFOs live here: nobody else may reach them.
  if (!MakePrivatePipeDirectory(directory_.substr(0, directory_.size() - 1))) {
    LogMessage("DatabasePlugin : Not enabled");
    return;
  }
  if (!EnginesPresent(IsDatabaseHosting())) {
    LogMessage("DatabasePlugin : No database engines detected");
    return;
  }
  check_ = true;
  Start_Plugin();
  Pipe pipe(pipe_name_.c_str(), 0);
  if (pipe.Connect(10, &Program()) != 0) {
    LogMessage("DatabasePlugin : Next generation cannot connect to pipe");
    Stop_Plugin();
    return;
  }
  std::optional<std::string> v = PipeWriteRead(&pipe, "GetVersion", 0, nullptr, false);
  pipe.Close();
  if (!v) {
    LogMessage("DatabasePlugin : GetVersion returns NULL");
    Stop_Plugin();
  } else if (StartsWith(*v, "ERROR")) {
    LogMessage("DatabasePlugin : Next generation plugin returns error (%s)", v->c_str());
    Stop_Plugin();
  } else {
    version_ = *v;
    RemoveLocalDumps(0);
  }
}

DatabasePlugin::~DatabasePlugin() { Stop_Plugin(); }

bool DatabasePlugin::ProgramRunning() const {
  // Only the process that this plugin started counts: a process list would
  // also show any other user's process that names the program's path.
  return PluginProgramOf(program_x64_)->Running() || PluginProgramOf(program_x86_)->Running();
}

std::optional<std::string> DatabasePlugin::Ask(const std::string& directive, bool launch, bool* connected,
                                               Sock* session, bool fast) {
  Pipe pipe(pipe_name_.c_str(), 0);
  bool ok = pipe.Connect(10, launch ? &Program() : nullptr) == 0;
  if (connected != nullptr) *connected = ok;
  if (!ok) return std::nullopt;
  return PipeWriteRead(&pipe, directive.c_str(), directive.size(), session, fast);
}

std::optional<EngineProbe> DatabasePlugin::ProbeWithExitCode(const char* tag) {
  Command cmd(std::vector<std::string>{program_, "HasEngines"});
  cmd.exact_arguments = true;
  // SuperExecute waits for the probe: it leaves no process behind.
  SuperExecute(&cmd);
  int code = cmd.exit_code;
  if (code == kExitAlreadyRunning) {
    LogMessage("DatabasePlugin::IsDatabaseHosting%s : DB Plugin is already executed", tag);
    return EngineProbe::kAlreadyRunning;
  }
  if (code >= 1 && code <= 4) {
    LogMessage("DatabasePlugin::IsDatabaseHosting%s : DB Plugin detected %d engines", tag, code);
    return EngineProbe::kEnginesFound;
  }
  if (code != kExitNoEngines) {
    LogMessage("DatabasePlugin::IsDatabaseHosting%s : DB Plugin returns incorrect exit code (%d)", tag, code);
    return EngineProbe::kProbeFailed;
  }
  return std::nullopt;
}

EngineProbe DatabasePlugin::IsDatabaseHosting() {
  if (ProgramRunning()) {
    bool connected = false;
    std::optional<std::string> a = Ask("ListEngines", false, &connected);
    if (!connected) {
      LogMessage("DatabasePlugin::IsDatabaseHosting() : Pipe connection failed");
      Stop_Plugin();
      return EngineProbe::kProbeFailed;
    }
    if (!a || *a == "0") {
      LogMessage(!a ? "DatabasePlugin::IsDatabaseHosting() : DB Plugin returns NULL"
                    : "DatabasePlugin::IsDatabaseHosting() : DB Plugin reports no engines");
      Stop_Plugin();
      return EngineProbe::kNoEnginesListed;
    }
    if (IsError(*a)) {
      LogMessage("DatabasePlugin::IsDatabaseHosting() : DB Plugin returns an error = %s", a->c_str());
      Stop_Plugin();
      return EngineProbe::kErrorAnswer;
    }
    LogMessage("DatabasePlugin::IsDatabaseHosting() : DB Plugin detected %s engines", a->substr(0, a->find('\n')).c_str());
    return EngineProbe::kEnginesFound;
  }
  std::optional<EngineProbe> r = ProbeWithExitCode("()");
  if (r) return *r;
  LogMessage("DatabasePlugin::IsDatabaseHosting(x64) : DB Plugin reports no engines");
  if (IsSystem64() && program_ == program_x64_) {
    if (FileExists(g_lib32) && FileExists(program_x86_)) {
      program_ = program_x86_;
      r = ProbeWithExitCode("(x86)");
      if (r) return *r;
      LogMessage("DatabasePlugin::IsDatabaseHosting(x86) : DB Plugin reports no engines");
      return EngineProbe::kNoEngines;
    }
    if (!FileExists(g_lib32))
      LogMessage("DatabasePlugin::IsDatabaseHosting(x86) : This Linux do not have 32 bits libraries installed. "
                 "I can't execute DB Plugin x86");
  }
  LogMessage("DatabasePlugin::IsDatabaseHosting() : DB Plugin reports no engines");
  return EngineProbe::kNoEngines;
}

PluginStart DatabasePlugin::Start_Plugin() {
  if (!FileExists(program_)) {
    LogError("DatabasePlugin::Start_Plugin() : Plugin not found (%s)", program_.c_str());
    return PluginStart::kProgramMissing;
  }
  if (!check_) {
    LogMessage("DatabasePlugin::Start_Plugin() : Plugin is not good");
    return PluginStart::kNotGood;
  }
  if (ProgramRunning()) {
    LogMessage("DatabasePlugin::Start_Plugin() : plugin is already launched");
    return PluginStart::kStarted;
  }
  Program().Launch();
  return PluginStart::kStarted;
}

int DatabasePlugin::Stop_Plugin() {
  LogMessage("DatabasePlugin::Stop_Plugin()");
  if (!ProgramRunning()) {
    LogMessage("DatabasePlugin::Stop_Plugin : plugin is not running");
    return 0;
  }
  bool stopped = false;
  Pipe pipe(pipe_name_.c_str(), 0);
  if (pipe.Connect(10, nullptr) != 0) {
    LogMessage("DatabasePlugin::Stop_Plugin : could not connect to pipe");
  } else {
    LogMessage("DatabasePlugin::Stop_Plugin : KillProcessServer");
    bool written = false;
    try {
      pipe.Write("KillProcessServer");
      written = true;
    } catch (SocketError& e) {
      e.End();
      LogMessage("DatabasePlugin::Stop_Plugin : Next generation plugin does not answer");
    }
    pipe.Close();
    if (written) {
      LogMessage("DatabasePlugin::Stop_Plugin : Next generation plugin is stopping");
      stopped = PluginProgramOf(program_x64_)->WaitEnded(10.1) && PluginProgramOf(program_x86_)->WaitEnded(0.1);
      LogMessage(stopped ? "DatabasePlugin::Stop_Plugin : Next generation plugin is stopped"
                         : "DatabasePlugin::Stop_Plugin : Next generation plugin is taking too long to stop");
    }
  }
  if (stopped) return 0;
  // SIGKILL only to the process this plugin started, checked again just
  // before the signal (ChildProcess).
  LogMessage("DatabasePlugin::Stop_Plugin : kill");
  for (const std::string* path : {&program_x64_, &program_x86_}) {
    std::shared_ptr<PluginProgram> p = PluginProgramOf(*path);
    if (!p->Running()) continue;
    if (!p->Signal(SIGKILL))
      LogError("DatabasePlugin::Stop_Plugin : Failed to execute the kill command (pid %d)", p->pid());
    p->WaitEnded(2);
  }
  LogMessage(ProgramRunning() ? "DatabasePlugin::Stop_Plugin : Failed to kill the DB Plugin process"
                              : "DatabasePlugin::Stop_Plugin : Next generation plugin has been killed");
  return 0;
}

// ---- Commands and listing.

std::optional<std::string> DatabasePlugin::ExecuteCommand(const char* directive) {
  if (directive == nullptr) return std::nullopt;
  if (std::strcmp(directive, "help") == 0) {
    static const char* const kLines[] = {
        "GetVersion : returns the actual version of the database plugin",
        "KillProcessServer : Ask the DB_Plugin to kill himself properly",
        "ExecuteQuery [MSSQL/MYSQL/PGSQL/ORSQL] [instance_name] \"[query_string]\" : Send directly a query to the "
        "instance",
        "GetBackupDirectories [MSSQL/ORSQL] [instance_name] : Returns the list of possibles dumps locations",
        "ListEngines",
        "ListInstances [MSSQL/MYSQL/PGSQL/ORSQL]",
        "ListDatabases [MSSQL/MYSQL/PGSQL/ORSQL] [instance_name]",
        "DumpDatabase [MSSQL/MYSQL/PGSQL/ORSQL] [instance_name] [database_uid] [#JDS] [FULL/DIFF/INCR] "
        "[TRUE/FALSE] \"[file_name]\" \"[login]\" [password]",
        "RestoreDump [MSSQL/MYSQL/PGSQL/ORSQL] [instance_name] [database_uid] [#JDS] [FULL/DIFF/LOG/DIFF+LOG] "
        "[TRUE/FALSE] \"[local_dump_location]\" \"[login]\" [password]",
    };
    std::string text = "Usage: db_plugin [DIRECTIVE] [PARAMETERS]\n";
    for (const char* line : kLines) text += std::string("  ") + line + "\n";
    return text;
  }
  if (std::strcmp(directive, "GetVersion") == 0) return version_ ? *version_ : std::string("Plugin version not found");
  bool connected = false;
  std::optional<std::string> a = Ask(directive, true, &connected);
  if (!connected)
    LogError("DatabasePlugin::ExecuteCommand(%s) : Pipe connection failed", FirstWord(directive).c_str());
  return a;
}

std::optional<std::string> DatabasePlugin::List(const char* path, const char* login, const char* password) {
  if (!check_ || path == nullptr) return std::nullopt;
  LogMessage("DatabasePlugin::List(%s)", path);
  std::string p = path;
  if (!p.empty() && p.back() == '|') p.pop_back();
  std::vector<std::string> fields = SplitString(p, '|');
  if (fields.size() > 3) fields.resize(3);
  if (fields[0] != "DB") {
    LogError("DatabasePlugin::List(%s) : Invalid argument %s", path, fields[0].c_str());
    return std::nullopt;
  }
  std::string directive;
  if (fields.size() == 1) {
    directive = "ListEngines";
  } else if (!IsPlainWord(fields[1]) || (fields.size() == 3 && !IsPlainWord(fields[2]))) {
    LogError("DatabasePlugin::List(%s) : Invalid arguments", path);
    return std::nullopt;
  } else if (fields.size() == 2) {
    directive = "ListInstances " + fields[1];
  } else if (login != nullptr && password != nullptr && *login != '\0') {
    if (!IsCarriableSecret(login, true) || !IsCarriableSecret(password, false)) {
      LogError("DatabasePlugin::List(%s) : the login cannot be carried in a directive", path);
      return std::nullopt;
    }
    directive = StringPrintf("ListDatabases %s %s \"%s\" %s", fields[1].c_str(), fields[2].c_str(), login, password);
  } else {
    directive = StringPrintf("ListDatabases %s %s", fields[1].c_str(), fields[2].c_str());
  }
  bool connected = false;
  std::optional<std::string> a = Ask(directive, true, &connected);
  if (!connected) {
    LogError("DatabasePlugin::List(%s) : Could not connect pipe %s = %s", path, pipe_name_.c_str(), "no answer");
    return std::nullopt;
  }
  if (!a) {
    LogError("DatabasePlugin::List(%s) : returns NULL", path);
    return std::nullopt;
  }
  if (IsError(*a)) {
    LogError("DatabasePlugin::List(%s) : returns %s", path, a->c_str());
    return std::nullopt;
  }
  LogMessage("DatabasePlugin : List(%s) answer is : %s", path, a->c_str());
  return a;
}

BackupDirectories DatabasePlugin::GetBackupDirectories(const char* engine, const char* instance,
                                                       std::vector<std::string>* list) {
  if (engine == nullptr || instance == nullptr || list == nullptr) return BackupDirectories::kNoConnection;
  LogMessage("DatabasePlugin::GetBackupDirectories(%s|%s)", engine, instance);
  if (std::strcmp(engine, "MYSQL") == 0 || std::strcmp(engine, "PGSQL") == 0) {
    LogMessage("DatabasePlugin::GetBackupDirectories(%s|%s) : This engine do not use local dumps", engine, instance);
    return BackupDirectories::kListed;
  }
  if (!IsPlainWord(engine) || !IsPlainWord(instance)) {
    LogError("DatabasePlugin::GetBackupDirectories(%s|%s) : Invalid arguments", engine, instance);
    return BackupDirectories::kNoConnection;
  }
  bool connected = false;
  std::optional<std::string> a = Ask(StringPrintf("GetBackupDirectories %s %s", engine, instance), true, &connected);
  if (!connected) {
    LogError("DatabasePlugin::GetBackupDirectories(%s|%s) : Could not connect to pipe %s", engine, instance,
             pipe_name_.c_str());
    return BackupDirectories::kNoConnection;
  }
  if (!a) {
    LogError("DatabasePlugin::GetBackupDirectories(%s|%s) : returns NULL", engine, instance);
    return BackupDirectories::kNoAnswer;
  }
  if (StartsWith(*a, "ERROR")) {
    LogError("DatabasePlugin::GetBackupDirectories(%s|%s) : returns %s", engine, instance, a->c_str());
    return BackupDirectories::kErrorAnswer;
  }
  for (const std::string& d : SplitString(*a, '|')) {
    // Only absolute directories: files are looked for and removed there.
    if (!d.empty() && d[0] == '/') list->push_back(d);
    else if (!d.empty()) LogError("DatabasePlugin::GetBackupDirectories(%s|%s) : %s is not absolute, ignored", engine, instance, d.c_str());
  }
  return BackupDirectories::kListed;
}

int DatabasePlugin::ListFilesToSave(Sock*, const char* jds, const char* include, IncludeView& rules,
                                    ListLines& lines, const char* type) {
  if (include == nullptr) return 0;
  DatabaseObject shown;
  std::string inc = include;
  LogMessage("DatabasePlugin::ListFilesToSave(%s, %s, %s)", jds != nullptr ? jds : "",
             ParseDatabaseObject(inc, &shown) ? shown.Display().c_str() : include, type != nullptr ? type : "");
  // The login of the listing: the first "dbauth" include rule.
  DatabaseObject auth;
  std::string auth_field = "AUTO";
  for (const IncludeNode* r : rules) {
    if (!r->dbauth || !r->include || r->Name() == nullptr) continue;
    std::vector<std::string> w = SplitTokens(r->Name(), " ");
    if (w.size() >= 3 && w[0] == "STANDARD") {
      std::string name = r->Name();
      std::size_t at = name.find(w[1], std::strlen("STANDARD")) + w[1].size() + 1;
      std::string password = at < name.size() ? name.substr(at) : "";
      // The login may come between double quotes.
      std::string login = w[1];
      if (login.size() >= 2 && login.front() == '"' && login.back() == '"') login = login.substr(1, login.size() - 2);
      if (!IsCarriableSecret(login, true) || !IsCarriableSecret(password, false) ||
          password.find('|') != std::string::npos || login.find('|') != std::string::npos) {
        LogError("DatabasePlugin::ListFilesToSave : the dbauth login cannot be carried in an object name");
      } else {
        auth.login = login;
        auth.password = password;
        auth_field = "STANDARD \"" + login + "\" " + password;
      }
    }
    break;
  }
  if (!inc.empty() && inc.back() == '|') inc.pop_back();
  std::vector<std::string> f = SplitString(inc, '|');
  if (f[0] != "DB") return 1;
  auto excluded = [&](const std::string& object) {
    for (const IncludeNode* r : rules) {
      if (r->include || r->Name() == nullptr || r->dbauth) continue;
      if (r->object && StartsWith(object, r->Name())) return true;
      if (r->wildcard && MatchPathPattern(object, r->Name())) return true;
    }
    return false;
  };
  // A listing that fails is said in the stream ("-3" and the path that
  // could not be listed), so that a database missed is never silent.
  int failures = 0;
  auto failed = [&](const std::string& path) {
    lines.push_back("-3" + path + "\n");
    ++failures;
  };
  std::vector<std::string> engines;
  if (f.size() >= 2) {
    engines.push_back(f[1]);
  } else if (std::optional<std::string> l = List("DB|", nullptr, nullptr)) {
    for (std::string& e : ListingNames(*l, 1)) {
      if (!e.empty() && e.back() == '|') e.pop_back();
      if (!e.empty()) engines.push_back(e);
    }
  } else {
    failed("DB|");
  }
  const auto now = static_cast<std::uint32_t>(std::time(nullptr));
  int found = 0;
  for (const std::string& engine : engines) {
    std::vector<std::string> instances;
    if (f.size() >= 3) {
      instances.push_back(f[2]);
    } else if (std::optional<std::string> l = List(("DB|" + engine + "|").c_str(), nullptr, nullptr)) {
      for (const std::string& i : ListingNames(*l, 2))
        if (!i.empty()) instances.push_back(i);
    } else {
      failed("DB|" + engine + "|");
    }
    for (const std::string& instance : instances) {
      std::string base = "DB|" + engine + "|" + instance + "|";
      std::optional<std::string> l =
          List(base.c_str(), auth.login ? auth.login->c_str() : nullptr, auth.password ? auth.password->c_str() : nullptr);
      if (!l) {
        failed(base);
        continue;
      }
      // Each database line names "<identity>|<database>|".
      for (const std::string& entry : ListingNames(*l, 1)) {
        std::vector<std::string> parts = SplitString(entry, '|');
        if (parts.size() < 3 || parts[0].empty() || parts[1].empty()) continue;
        std::string object = base + parts[0] + "|" + parts[1] + "|";
        if (!StartsWith(object, inc + "|") || excluded(object)) continue;
        std::string full = object + auth_field;
        int depth = 1;
        for (char c : full) depth += c == '|';
        lines.push_back(FileEntryLine(1, full, 3, depth, parts[1], full, now, 0));
        ++found;
      }
    }
  }
  if (found == 0 && failures == 0) lines.push_back("-3" + (f.size() >= 6 ? shown.Display() : inc) + "\n");
  LogMessage("DatabasePlugin::ListFilesToSave : %d databases listed", found);
  return 0;
}

// ---- Local dumps.

int DatabasePlugin::RemoveLocalDumps(int backup_number) {
  LogMessage("DatabasePlugin::RemoveLocalDumps(%d)", backup_number);
  std::string prefix = backup_number > 0 ? StringPrintf("NURAKBACKUP_%d", backup_number) : "NURAKBACKUP_";
  std::optional<std::string> engines = List("DB|", nullptr, nullptr);
  if (!engines) return 0;
  for (const std::string& engine : ListingNames(*engines, 1)) {
    if (engine.empty()) {
      LogError("DatabasePlugin::RemoveLocalDumps(%d) : Invalid engine listing", backup_number);
      continue;
    }
    if (engine == "MYSQL|" || engine == "PGSQL|") continue;
    std::optional<std::string> instances = List(("DB|" + engine).c_str(), nullptr, nullptr);
    if (!instances) continue;
    std::string e = engine.substr(0, engine.size() - 1);
    for (const std::string& instance : ListingNames(*instances, 2)) {
      if (instance.empty()) {
        LogError("DatabasePlugin::RemoveLocalDumps(%d) : Invalid instance listing", backup_number);
        continue;
      }
      std::vector<std::string> dirs;
      GetBackupDirectories(e.c_str(), instance.c_str(), &dirs);
      for (const std::string& d : dirs) RemoveBackupFiles(d.c_str(), prefix.c_str());
    }
  }
  return 0;
}

int DatabasePlugin::RemoveBackupFiles(const char* directory, const char* prefix) {
  if (directory == nullptr || prefix == nullptr) return 0;
  LogMessage("DatabasePlugin::RemoveBackupFiles(%s, %s)", directory, prefix);
  DIR* dir = opendir(directory);
  if (dir == nullptr) return 0;
  std::size_t n = std::strlen(prefix);
  while (dirent* e = readdir(dir)) {
    if (std::strncmp(e->d_name, prefix, n) != 0) continue;
    std::string path = StringPrintf("%s%c%s", directory, '/', e->d_name);
    struct stat st;
    // Never through a link: only the dump files themselves.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) Unlink(path);
  }
  closedir(dir);
  return 0;
}

std::string DatabasePlugin::GetEngineError(const char* engine, const char* code) {
  LogMessage("DatabasePlugin::GetEngineError(%s, %s)", engine != nullptr ? engine : "", code != nullptr ? code : "");
  if (engine != nullptr && std::strcmp(engine, "MYSQL") == 0)
    return code != nullptr && std::strcmp(code, "1045") == 0 ? "ERROR_DB_MYSQL_ACCESS_DENIED"
                                                             : "ERROR_DB_MYSQL_UNKNOWN_ERROR";
  return "ERROR_DB_THIRD_PARTY_SOFTWARE_UNKNOWN_ERROR";
}

int DatabasePlugin::PostBackup(const char* jds, Sock*) {
  LogMessage("DatabasePlugin::PostBackup");
  RemoveLocalDumps(jds != nullptr ? ToInt(jds) : 0);
  return 0;
}

}  // namespace nurak
