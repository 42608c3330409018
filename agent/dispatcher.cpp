#include "agent/dispatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "agent/backup_words.h"
#include "agent/dispatcher_rules.h"
#include "agent/self_tests.h"
#include "agent/session.h"
#include "backup/file_scan.h"
#include "backup/list_files_to_save.h"
#include "foundation/client.h"
#include "foundation/commands.h"
#include "foundation/config.h"
#include "foundation/config_file.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/flags.h"
#include "foundation/include_node.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"
#include "foundation/version.h"
#include "net/aes_table_cipher.h"
#include "net/appliance_connection.h"
#include "net/fast_packet.h"
#include "net/key_file.h"
#include "net/line_file.h"
#include "net/rsa_key.h"
#include "net/service_settings.h"
#include "net/sock.h"
#include "net/socket_error.h"
#include "threadreg/thread_manager.h"

namespace nurak {

std::vector<std::string> Tokens(std::string_view text) { return SplitTokens(text, " "); }

std::string RestAfterTokens(std::string_view text, int n) {
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    while (pos < text.size() && text[pos] == ' ') pos++;
    while (pos < text.size() && text[pos] != ' ') pos++;
  }
  while (pos < text.size() && text[pos] == ' ') pos++;
  return std::string(text.substr(pos));
}

namespace {

const std::string& Root() {
  static const std::string empty;
  return g_resources ? g_resources->root : empty;
}

// ------------------------------------------------------------ commands

// Keeps the appliance's connection alive while a command of "execute" or
// "exec" runs: "RUNNING" every 300 s; a failure kills the command.
class SessionKeepAlive : public CommandKeepAlive {
 public:
  explicit SessionKeepAlive(Sock& sock) : sock_(sock) {}
  bool Send(int form, std::string* error) override {
    try {
      if (form == 0)
        sock_.Write("RUNNING", 0, 0, true);
      else {
        sock_.FastWrite(fast_packet::kKeepWaiting, nullptr, 0, 0);
        sock_.FastSend();
      }
      return true;
    } catch (const SocketError& e) {
      *error = e.text();
      SocketError(e).End();
      return false;
    }
  }

 private:
  Sock& sock_;
};

// Runs a command line of the appliance (running it is the word's job).
std::unique_ptr<Command> RunLine(Session& s, const std::string& line) {
  auto cmd = std::make_unique<Command>(1, "%s", line.c_str());
  cmd->keep_alive = std::make_unique<SessionKeepAlive>(s.sock());
  cmd->kill_on_connection_loss = true;
  SuperExecute(cmd.get());
  if (cmd->connection_lost) {
    // The session cannot answer any more: end it like a transport failure.
    s.sock().MarkExceptionPending();
    throw SocketError("Connection lost while a command ran");
  }
  return cmd;
}

// ------------------------------------------------------------ words

void Unknown(Session& s) { s.Answer("UNKNOWN_COMMAND"); }
void Nothing(Session&) {}

std::string FileMd5Answer(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return MD5::HashText("");  // no such file: MD5 of no data
  bool split = S_ISDIR(st.st_mode) && FileExists(path + "/000");
  if (!S_ISREG(st.st_mode) && !split) return "ERROR_NOT_REGULAR_FILE";
  std::string hex;
  return MD5::HashFile(path, &hex) ? hex : "ERROR_OPEN_FILE";
}

void WordMd5sum(Session& s) {
  std::string path = ToLocalPath(s.message().substr(7), true);
  s.Answer(FileMd5Answer(path));
}
void WordMd5Ides(Session& s) { s.Answer(FileMd5Answer(Root() + "exe/sophos_ides.zip")); }
void WordMd5Sophos(Session& s) {
  bool amd64 = s.message() == "md5_sophos_amd64";
  s.Answer(FileMd5Answer(Root() + (amd64 ? "exe/linux.amd64.glibc.2.3.tar.gz" : "exe/linux.intel.libc6.glibc.2.2.tar.gz")));
}

void WordMemtest(Session& s) {
  struct sysinfo info {};
  unsigned free_mb = 0;
  if (sysinfo(&info) == 0) free_mb = static_cast<unsigned>((static_cast<std::uint64_t>(info.freeram) * info.mem_unit) >> 20);
  s.AnswerFormat("%u Mo (%s)", free_mb, std::strerror(errno));
}

void WordClearLogs(Session& s) {
  s.Echo();
  RewriteEventLog("Journal des Evenements\n");
}

void WordClose(Session& s) { s.closing = true; }

void WordCheckFileList(Session& s) {
  LogMessage("Executing check_file_list");
  std::vector<std::string> lines = SplitString(s.message(), '\n');
  std::vector<std::string> out;
  const ListOptions options = DefaultListOptions();
  for (size_t i = 1; i < lines.size(); i++) {
    std::string& line = lines[i];
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // SHARE objects live under the data directory, as for every other word.
    std::string local = StartsWith(line, "SHARE") ? GetObjectLocalPath(line.c_str(), options) : std::string();
    if (local.empty()) local = ToLocalPath(line, true);
    struct stat st {};
    int value = -1;
    if (stat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) value = static_cast<int>(st.st_size & 0x7fffffff);
    out.push_back(StringPrintf("%10i\n", value));
  }
  if (out.empty()) {
    s.Answer("EMPTY_LIST");
  } else {
    s.sock().WriteVector(out, true);
  }
  LogMessage("Replying to check_file_list (%u)", static_cast<unsigned>(out.size()));
  LogMessage("Executed check_file_list");
}

void WordCwd(Session& s) {
  char buf[4096];
  s.Answer(getcwd(buf, sizeof buf) ? buf : "");
}

void WordEcho(Session& s) { s.Answer(s.message().substr(5)); }

void WordEraseClient(Session& s) {
  s.Echo();
  s.ReadMessage();
  std::string name = s.message();
  if (!IsPlainComponent(name))
    LogError("erase_client: refusing a name that is not one path component");
  else if (g_resources)
    RemoveTree(g_resources->data + "backup/" + name);
  s.Answer("success");
}

void WordErase(Session& s) {
  if (!CheckBackupCentre()) {
    s.Answer("ERROR_TARNEL_DOWN");
    return;
  }
  // The agent looks up no administered backup set by id (the appliance
  // holds them), so every id is unknown here.
  s.Answer("ERROR_UNKNOWN_ID");
}

void WordExecute(Session& s) {
  auto r = RunLine(s, Trim(s.message().substr(7)));
  LogMessage("CMD RESULT (%i) (%i) - OUTPUT (%s)", r->exit_code, r->error_number, r->output.c_str());
  s.AnswerFormat("%i %i %s", r->exit_code, r->error_number, r->output.c_str());
}

void WordExec(Session& s) {
  auto r = RunLine(s, Trim(s.message().substr(4)));
  LogMessage("CMD RESULT (%i) - OUTPUT (%s)", r->exit_code, r->output.c_str());
  if (r->exit_code < 0)
    s.AnswerFormat("%i %i %s\n%s", r->exit_code, r->error_number, r->error_text.c_str(), r->output.c_str());
  else if (r->exit_code > 0)
    s.AnswerFormat("%i\n%s", r->exit_code, r->output.c_str());
  else
    s.AnswerFormat("0\n%s", r->output.c_str());
}

void WordFilesErased(Session&) { set_erased(1); }
void WordFilesRestored(Session&) { set_restored(1); }

void WordFilesSaved(Session& s) {
  set_saved(1);
  auto t = Tokens(s.message());
  if (t.size() < 3) return;
  int jds = ToInt(t[1].c_str());
  std::uint32_t date = 0;
  if (!ScanUnsigned(t[2].c_str(), &date)) return;
  UpdateConfig([&](Config& c) {
    bool found = false;
    for (auto& set : c.clients) {
      if (set->jds != jds) continue;
      set->last_backup = date;
      found = true;
    }
    return found;  // no such set: nothing to store
  });
}

// Descriptor and process exhaustion tests, stopped well before the limits
// so that the daemon and the machine stay usable.
void WordFdtest(Session& s) {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  long bound = static_cast<long>(rl.rlim_cur) - 128;
  if (bound > 1024) bound = 1024;
  std::vector<UniqueFd> fds;
  int err = 0;
  while (static_cast<long>(fds.size()) < bound) {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) {
      err = errno;
      break;
    }
    fds.push_back(std::move(fd));
  }
  const unsigned opened = static_cast<unsigned>(fds.size());
  fds.clear();  // every one closed before the answer
  const char* why = err ? std::strerror(err) : "bound reached";
  LogMessage("fdtest : stopped @ %u (%s)", opened, why);
  s.AnswerFormat("fdtest : stopped @ %u (%s)", opened, why);
}

void WordForktest(Session& s) {
  constexpr int kBound = 32;
  std::vector<pid_t> children;
  int err = 0;
  while (static_cast<int>(children.size()) < kBound) {
    pid_t pid = fork();
    if (pid < 0) {
      err = errno;
      break;
    }
    if (pid == 0) {
      pause();
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children)
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  const char* why = err ? std::strerror(err) : "bound reached";
  LogMessage("forktest : stopped @ %i (%s)", static_cast<int>(children.size()), why);
  s.AnswerFormat("forktest : stopped @ %i (%s)", static_cast<int>(children.size()), why);
}

void WordFsMkdir(Session& s) {
  std::string path = ToLocalPath(s.message().substr(9), true);
  if (!path.empty() && path[0] != '/') path = Root() + path;
  LogMessage("Je vais creer le dossier (%s)", path.c_str());
  if (mkdir(path.c_str(), 0755) == 0) {
    s.Answer("OK");
  } else if (errno == EEXIST) {
    s.Answer("ERROR_EEXIST");
  } else if (errno == ENOENT) {
    s.Answer("ERROR_ENOENT");
  } else {
    s.AnswerFormat("ERROR_%s", std::strerror(errno));
  }
}

void WordFsUnlink(Session& s) {
  auto t = Tokens(s.message());
  if (t.size() < 2 || t[1] != "you") {
    s.Answer("CONFIG_UNKNOWN_CLIENT");
    return;
  }
  std::string path = ToLocalPath(RestAfterTokens(s.message(), 2), true);
  s.Answer(!path.empty() && Unlink(path) ? "CONFIG_OK" : "ERROR_UNLINK");
}

void GetWith(Session& s, size_t skip, const char* mode, bool relative) {
  std::string path = ToLocalPath(s.message().substr(skip), true);
  if (relative) {
    std::string rel = path;
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    if (rel.find("..") != std::string::npos) {
      LogError("get %s: (%i) unknown error", path.c_str(), -3);
      RefuseFileLine(s.sock(), "path outside the restore directory");
      return;
    }
    path = (g_resources ? g_resources->restaure : std::string()) + rel;
  }
  std::int64_t r = GetFileLine(s.sock(), path, mode);
  if (r < 0) LogError("get %s: (%i) unknown error", path.c_str(), static_cast<int>(r));
}
void WordGet(Session& s) { GetWith(s, 4, "wb", false); }
void WordGetAppend(Session& s) { GetWith(s, 11, "ab", false); }
void WordGetRelative(Session& s) { GetWith(s, 13, "wb", true); }

void WordGetKey(Session& s) {
  std::string name = Trim(s.message().substr(8));
  std::string path, text;
  if (!IsPlainComponent(name) || !GetKeyPathFromName(&path, name.c_str(), "priv") || !ReadFileText(path, &text, 65536)) {
    s.Answer("ERROR_OPEN_FILE");
    return;
  }
  LogMessage("Sending %s", name.c_str());
  s.Answer(text);
}

void WordIsSendFastDedup2Ok(Session& s) { s.Answer("OK"); }

void WordNoFooter(Session& s) {
  s.Answer("OK");
  s.sock().set_footer(0);
}

void WordOperatingSystem(Session& s) { s.Answer(g_resources ? g_resources->platform_text : "Linux-X86"); }

void WordObjects(Session& s) {
  auto n = [](const auto& counter) { return static_cast<unsigned>(counter.load()); };
  LogMessage("Objects: remote_print_objects");
  LogMessage("queue_count == %u", n(queue_count));
  ConfigSnapshot cfg = ConfigView();
  LogMessage("client_count == %u (%i)", n(client_count), cfg ? cfg->GetClientCount() : 0);
  LogMessage("config_count == %u", n(config_count));
  if (version_count.load() != 1) LogMessage("version_count == %u", n(version_count));
  if (thread_manager_count.load() != 1) LogMessage("thread_manager_count == %u", n(thread_manager_count));
  LogMessage("sock_count == %u", n(sock_count));
  LogMessage("md5_count == %u", n(md5_count));
  LogMessage("include_node_count == %u", n(include_node_count));
  // The agent builds no version nodes, file-name nodes, boxes or file
  // versions (appliance-side records): their counters are always 0.
  LogMessage("version_node_count == %u (%u / %u)", 0u, 0u, 0u);
  LogMessage("filename_node_count == %u", 0u);
  LogMessage("thread_node_count == %u", n(thread_node_count));
  LogMessage("thread_state_count == %u", n(thread_state_count));
  LogMessage("rsa_key_count == %u", n(rsa_key_count));
  LogMessage("route_count == %u", n(route_count));
  LogMessage("box_count == %u", 0u);
  LogMessage("file_version_count == %u", 0u);
  LogMessage("aes_state_count == %u", n(aes_state_count));
  LogMessage("aes_cipher_count == %u", n(aes_cipher_count));
  LogMessage("mot_count == %u", n(mot_count));
  s.Answer("OK");
}

void WordPwd(Session& s) { s.Answer(Root()); }
void WordQuery(Session& s) { s.Answer("0"); }

void WordReboot(Session& s) {
  s.Echo();
  RunProgram({GetServiceSetting("reboot")});
}

void WordRestart(Session& s) {
  LogMessage("MUST RESTART");
  s.pending_kill = 2;
}

// As "erase": every id is unknown to the agent.
void WordRestore(Session& s) { s.Answer("ERROR_UNKNOWN_ID"); }

void WordSend(Session& s) {
  std::string path = ToLocalPath(s.message().substr(5), true);
  SendFileLine(s.sock(), path);
}

// "save_config", "save_config_update": a configuration archive uploaded
// over the line file protocol.
void WordSaveConfig(Session& s) {
  bool update = s.message() == "save_config_update";
  std::string conf = g_resources ? g_resources->conf : std::string("conf/");
  unsigned long ticks = static_cast<unsigned long>(GetTicks());
  std::string tmp = conf + StringPrintf(update ? "conf_update.tar.gz.%lu.tmp" : "conf.tar.gz.%lu.tmp", ticks);
  std::time_t start = std::time(nullptr);
  std::int64_t got = -1;
  try {
    got = GetFileLine(s.sock(), tmp, "wb");
  } catch (const SocketError& e) {
    LogMessage("save_config: Exception Caught: %s, rethrowing...", e.text());
    LogEvent("SYSTEM", "%s Configuration: ... FAILED (%s)", update ? "Update" : "Save", e.text());
    Unlink(tmp);
    throw SocketError(e);
  }
  if (got < 0) {
    LogEvent("SYSTEM", update ? "Update Configuration: ... FAILED" : "Save Configuration: ... FAILED");
    Unlink(tmp);
    return;
  }
  std::string final_name;
  if (update) {
    std::tm tm{};
    LocalTimeCopy(std::time(nullptr), &tm);
    final_name = conf + StringPrintf("conf_update_%04i_%02i_%02i_%02i_%02i_%02i.tar.gz", tm.tm_year + 1900,
                                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  } else {
    final_name = conf + "conf.tar.gz";
  }
  if (!Move(tmp, final_name)) {
    LogEvent("SYSTEM", update ? "Update Configuration: ... FAILED" : "Save Configuration: ... FAILED");
    Unlink(tmp);
    return;
  }
  LogEvent("SYSTEM", "Save Configuration: (%s / %s) ... success", FormatDuration(std::time(nullptr) - start).c_str(),
           FormatSize(static_cast<std::uint64_t>(got)).c_str());
  if (update) {
    // Only the newest uploaded update is kept.
    std::vector<std::string> lines;
    std::string base = final_name.substr(conf.size());
    if (DIR* d = opendir(conf.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (StartsWith(n, "conf_update_") && EndsWith(n, ".tar.gz") && n != base) Unlink(conf + n);
      }
      closedir(d);
    }
  }
  std::string script = g_resources ? g_resources->storage_script : std::string("scripts/calcul_storage.pl");
  if (FileExists(script)) {
    LogMessage("launching calcul storage...");
    RunProgram({script, final_name}, false);
  }
}

void WordPatchConfig(Session& s) {
  std::string conf = g_resources ? g_resources->conf : std::string("conf/");
  unsigned long ticks = static_cast<unsigned long>(GetTicks());
  std::string diff_gz = conf + StringPrintf("conf.diff.%lu.gz", ticks);
  std::string diff = conf + StringPrintf("conf.diff.%lu", ticks);
  std::string out = conf + StringPrintf("conf.new.%lu", ticks);
  std::int64_t got = GetFileLine(s.sock(), diff_gz, "wb");
  // The patched text is a new configuration: it must pass the writer's own
  // check before it is kept, or the patch failed.
  std::vector<std::string> lines;
  bool ok = got >= 0 && RunProgram({"/bin/gzip", "-d", "-f", diff_gz}) == 0 &&
            RunProgram({"/usr/bin/patch", "-fs", conf + "config", diff, "-o", out}) == 0 &&
            ReadLines(out, &lines, kConfigLineMax) && HasConfigHead(lines) &&
            RunProgram({"/bin/gzip", "-f", out}) == 0 && GetFileSize(out + ".gz") > 0;
  Unlink(diff_gz);
  Unlink(diff);
  Unlink(out + ".rej");
  Unlink(out + ".orig");
  if (ok) {
    s.Answer("SUCCESS");
    LogEvent("SYSTEM", "Patch Configuration: (%s / %s / %s) ... success", diff.c_str(), (conf + "config").c_str(),
             (out + ".gz").c_str());
  } else {
    Unlink(out);
    Unlink(out + ".gz");
    s.Answer("PATCH_FAILED");
    LogEvent("SYSTEM", "Patch Configuration: ...FAILED");
  }
}

// Key password change of an administration user.
void WordSetPassword(Session& s) {
  auto t = Tokens(s.message());
  if (t.size() < 4 || !IsValidAesKey(t[2].c_str(), false) || !IsValidAesKey(t[3].c_str(), false)) {
    s.Answer("PASSWORD_BAD");
    return;
  }
  if (t[1] == "admin") {
    RSAKey key;
    if (!ReadPrivKey(&key, "pelmor_admin", t[2].c_str()) || !WritePrivKey(key, "pelmor_admin", t[3].c_str())) {
      s.Answer("PASSWORD_BAD");
      return;
    }
    s.Answer("PASSWORD_OK");
    return;
  }
  // Other users' keys live under their backup set's key directory; the
  // agent holds no such administered sets.
  s.Answer("CONFIG_UNKNOWN_CLIENT");
}

void SetKey(Session& s, size_t skip, bool priv) {
  std::string name = Trim(s.message().substr(skip));
  s.ReadMessage();
  std::string modulus = s.message();
  s.ReadMessage();
  std::string exponent = s.message();
  if (!IsPlainComponent(name)) {
    LogError("%s: the key name is not one path component", priv ? "set_priv_key" : "set_pub_key");
    return;
  }
  RSAKey key;
  // 1024-bit keys have 256 hex digits; anything far beyond is no key.
  constexpr size_t kMaxKeyDigits = 4096;
  if (modulus.size() > kMaxKeyDigits || exponent.size() > kMaxKeyDigits || !key.SetModulo(modulus.c_str()) ||
      !key.SetExponent(exponent.c_str())) {
    LogError("%s(%s): the key is not hexadecimal", priv ? "set_priv_key" : "set_pub_key", name.c_str());
    return;
  }
  if (priv)
    WritePrivKey(key, name.c_str(), nullptr);
  else
    WritePubKey(key, name.c_str());
}
void WordSetPrivKey(Session& s) { SetKey(s, 13, true); }
void WordSetPubKey(Session& s) { SetKey(s, 12, false); }

void WordShutdown(Session& s) {
  s.Echo();
  RunProgram({GetServiceSetting("halt")});
}

void WordSystemError(Session&) { set_system_error(1); }

void WordTerminate(Session& s) {
  LogMessage("Received terminate command");
  s.pending_kill = 1;
}

void WordTestConnection(Session& s) {
  s.Echo();
  std::unique_ptr<Sock> c = OpenVaskConnection(1);
  if (c) {
    LogMessage("TestConnection Succesful");
    c->CloseConnection();
    c.reset();
    s.Answer("TEST_OK");
  } else {
    LogEvent("ERROR", "Connection au Centre de Sauvegarde impossible (Verifier les connections)");
    s.Answer("TEST_OUT_FAILED");
  }
}

void WordThisVersion(Session& s) { s.Answer(g_version ? g_version->ToString() : Version(16, 3, 3, 14).ToString()); }

void WordUpdateSoftware(Session& s) {
  LogMessage("ReceiveMessages: update_software: %s unknown client", s.sock().peer_name_or_nobody());
  s.Answer("ERROR_OPEN_FILE");
}

void WordUptime(Session& s) {
  std::string up = GetUptime();
  LogMessage("Uptime: %s", up.c_str());
  s.Answer(up.empty() ? "Could not determine uptime" : up);
}

void WordUsername(Session& s) {
  passwd* pw = getpwuid(geteuid());
  s.Answer(pw && pw->pw_name ? pw->pw_name : "I am Unix you insensitive clod");
}

void WordVersion(Session& s) {
  LogMessage("An Unknown client is seeking version (%s)", Trim(s.message().substr(7)).c_str());
  s.Answer("ERROR_UNKNOWN_CLIENT");
}

void WordVirusFound(Session&) { set_virus_found(1); }

void WordVhd(Session& s) {
  LogMessage("VhdFunction: CONFIG_OK");
  s.Answer("CONFIG_OK");
}

void WordWinver(Session& s) {
  std::string platform = g_resources ? g_resources->platform_text : "Linux-X86";
  utsname u{};
  if (uname(&u) == 0)
    s.AnswerFormat("%s %s %s", platform.c_str(), u.release, u.machine);
  else
    s.Answer(platform);
}

using M = WordMatch;

}  // namespace

const std::vector<CommandWord>& CommandTable() {
  static const std::vector<CommandWord> table = {
      // b, m
      {"backupdate ", M::kPrefix, Nothing},
      {"bench_send_fast_dedup ", M::kPrefix, WordBenchSendFastDedup},
      {"boulegue", M::kEqual, WordBoulegue},
      {"bouleguefast", M::kEqual, WordBoulegueFast},
      {"bench_fast_dedup", M::kEqual, WordBenchFastDedup},
      {"md5sum ", M::kPrefix, WordMd5sum},
      {"md5_ides", M::kEqual, WordMd5Ides},
      {"md5_sophos", M::kPrefix, WordMd5Sophos},
      {"memtest", M::kPrefix, WordMemtest},
      // c
      {"clear_logs", M::kEqual, WordClearLogs},
      {"close", M::kEqual, WordClose},
      {"check_file_list", M::kPrefix, WordCheckFileList},
      {"config ", M::kPrefix, HandleConfig},
      {"cwd", M::kEqual, WordCwd},
      // d
      {"db_plugin ", M::kPrefix, WordDbPlugin},
      // e
      {"echo ", M::kPrefix, WordEcho},
      {"end_of_backup ", M::kPrefix, WordEndOfBackup},
      {"erase_client", M::kEqual, WordEraseClient},
      {"erase ", M::kPrefix, WordErase},
      {"execute", M::kPrefix, WordExecute},
      {"exec", M::kPrefix, WordExec},
      {"erase-remote ", M::kPrefix, Unknown},
      {"export-usb ", M::kPrefix, Unknown},
      {"end-export-usb", M::kPrefix, Unknown},
      // f
      {"files_erased", M::kEqual, WordFilesErased},
      {"files_restored", M::kEqual, WordFilesRestored},
      {"files_saved", M::kPrefix, WordFilesSaved},
      {"fdtest", M::kEqual, WordFdtest},
      {"forktest", M::kEqual, WordForktest},
      {"fs_mkdir ", M::kPrefix, WordFsMkdir},
      {"fs_unlink", M::kPrefix, WordFsUnlink},
      // g
      {"garbage_collect ", M::kPrefix, Unknown},
      {"get ", M::kPrefix, WordGet},
      {"get_append ", M::kPrefix, WordGetAppend},
      {"get_relative ", M::kPrefix, WordGetRelative},
      {"get_fast ", M::kPrefix, WordGetFast},
      {"get_fast_2 ", M::kPrefix, WordGetFast},
      {"get_fast_3 ", M::kPrefix, WordGetFast},
      {"get_key ", M::kPrefix, WordGetKey},
      // h, i
      {"hyperv ", M::kPrefix, Unknown},
      {"ides_md5", M::kEqual, WordMd5Ides},
      {"is_file_locked ", M::kPrefix, Unknown},
      {"is_send_fast_dedup_2_ok", M::kEqual, WordIsSendFastDedup2Ok},
      {"import-usb ", M::kPrefix, Unknown},
      // l
      {"list ", M::kPrefix, WordList},
      {"list_files_to_save ", M::kPrefix, WordListFilesToSave},
      // n, o
      {"no_footer", M::kEqual, WordNoFooter},
      {"operating_system", M::kEqual, WordOperatingSystem},
      {"objects", M::kEqual, WordObjects},
      // p, q
      {"patch_config", M::kEqual, WordPatchConfig},
      {"print_containers_info", M::kEqual, Unknown},
      {"pwd", M::kEqual, WordPwd},
      {"query ", M::kPrefix, WordQuery},
      // r
      {"reboot", M::kEqual, WordReboot},
      {"restart", M::kEqual, WordRestart},
      {"restore ", M::kPrefix, WordRestore},
      // s
      {"save_config", M::kEqual, WordSaveConfig},
      {"save_config_update", M::kEqual, WordSaveConfig},
      {"send_fast_dedup ", M::kPrefix, WordSendFastDedup},
      {"send ", M::kPrefix, WordSend},
      {"send_fast ", M::kPrefix, WordSendFast},
      {"set_password ", M::kPrefix, WordSetPassword},
      {"set_priv_key ", M::kPrefix, WordSetPrivKey},
      {"set_pub_key ", M::kPrefix, WordSetPubKey},
      {"shutdown", M::kEqual, WordShutdown},
      {"system_error", M::kEqual, WordSystemError},
      // t
      {"terminate", M::kEqual, WordTerminate},
      {"test_connection", M::kEqual, WordTestConnection},
      {"this_version", M::kEqual, WordThisVersion},
      // u
      {"update_software", M::kEqual, WordUpdateSoftware},
      {"uptime", M::kEqual, WordUptime},
      {"username", M::kEqual, WordUsername},
      // v, w
      {"version", M::kEqualOrPrefix, WordVersion},
      {"virus_found", M::kEqual, WordVirusFound},
      {"vhd ", M::kPrefix, WordVhd},
      {"vshadow", M::kPrefix, Unknown},
      {"winver", M::kEqual, WordWinver},
  };
  return table;
}

const CommandWord* FindCommandWord(std::string_view message) {
  if (message.empty()) return nullptr;
  char first = message[0];
  if (first < 'b' || first > 'w' || first == 'j' || first == 'k') return nullptr;
  for (const auto& w : CommandTable()) {
    std::string_view word = w.word;
    bool match = false;
    switch (w.match) {
      case WordMatch::kPrefix:
        match = message.substr(0, word.size()) == word;
        break;
      case WordMatch::kEqual:
        match = message == word;
        break;
      case WordMatch::kEqualOrPrefix:
        match = message == word || message.substr(0, word.size() + 1) == std::string(word) + " ";
        break;
    }
    if (match) return &w;
  }
  return nullptr;
}

void DispatchCommand(Session& session) {
  const CommandWord* w = FindCommandWord(session.message());
  if (!w) {
    session.Answer("UNKNOWN_COMMAND");
    return;
  }
  w->handler(session);
}

}  // namespace nurak
