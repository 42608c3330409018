#include "foundation/config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/probes.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace nurak {

namespace {

bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// One line of the file as the reader sees it.
struct RawLine {
  std::string text;
  bool overlong = false;
};

// Reads one line (without its newline) from f; false at the end of the
// file.  A line past the limit is consumed to its end but only its first
// kConfigLineMax + 1 characters are kept.
bool ReadRawLine(FILE* f, RawLine* line) {
  line->text.clear();
  line->overlong = false;
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
    if (line->text.size() <= kConfigLineMax)
      line->text.push_back(static_cast<char>(c));
    else
      line->overlong = true;
  }
  if (line->text.size() > kConfigLineMax) line->overlong = true;
  return any;
}

// Copies value into field when it fits its width; logs the refusal.
void SetText(std::string* field, const char* key, const std::string& value, std::size_t width) {
  if (value.size() < width) {
    *field = value;
    return;
  }
  LogError("Config::ReadConfig(): %s is longer than %u characters, ignored", key, static_cast<unsigned>(width - 1));
}

// The quoted NAME of a client line: blanks skipped, a '"', then everything
// up to the next '"'.
bool QuotedToken(std::string_view* rest, std::string* out) {
  std::size_t start = rest->find_first_not_of(' ');
  if (start == std::string_view::npos || (*rest)[start] != '"') return false;
  std::size_t end = rest->find('"', start + 1);
  if (end == std::string_view::npos) return false;
  *out = std::string(rest->substr(start + 1, end - start - 1));
  *rest = rest->substr(end + 1);
  return true;
}

// The twelve fields of a client line; null when one is missing.
std::unique_ptr<Client> ParseClientLine(const std::string& value) {
  std::string_view rest = value;
  std::string_view id, ip, os;
  std::string name;
  if (!NextToken(&rest, " ", &id) || !NextToken(&rest, " ", &ip)) return nullptr;
  if (!QuotedToken(&rest, &name) || !NextToken(&rest, " ", &os)) return nullptr;
  std::int64_t n[8];
  for (std::int64_t& v : n) {
    std::string_view token;
    if (!NextToken(&rest, " ", &token)) return nullptr;
    v = ToInt64(std::string(token).c_str());
  }
  auto c = std::make_unique<Client>();
  c->id = std::string(id);
  c->ip = std::string(ip);
  c->name = name;
  c->os = std::string(os);
  c->next_backup = static_cast<int>(n[0]);
  c->jds = static_cast<int>(n[1]);
  c->flags = static_cast<std::uint32_t>(n[2]);
  c->created = static_cast<std::uint32_t>(n[3]);
  c->modified = static_cast<std::uint32_t>(n[4]);
  c->last_backup = static_cast<std::uint32_t>(n[5]);
  c->state = static_cast<int>(n[6]);
  c->options = static_cast<int>(n[7]);
  return c;
}

}  // namespace

void Config::HandleLine(const char* path, const std::string& key, const std::string& value) {
  const char* v = value.c_str();
  // The keys whose value is a plain number, taken as it is.
  static constexpr struct {
    const char* key;
    std::int32_t Config::*field;
  } kNumberKeys[] = {{"server_port", &Config::server_port}, {"local_port", &Config::local_port},
                     {"client_port", &Config::client_port}, {"storage_port", &Config::storage_port},
                     {"crypt", &Config::crypt},             {"silent", &Config::silent},
                     {"no_patch", &Config::no_patch},       {"no_backups", &Config::no_backups}};
  for (const auto& k : kNumberKeys) {
    if (key == k.key) {
      this->*k.field = ToInt(v);
      return;
    }
  }
  // Every other key has its own bounds and messages.
  if (key == "type") {
    SetText(&type, "type", value, kConfigTypeWidth);
  } else if (key == "name") {
    SetText(&name, "name", value, kConfigNameWidth);
  } else if (key == "appname") {
    SetAppName(value);
  } else if (key == "server") {
    std::string_view rest = value, host;
    if (!NextToken(&rest, " ", &host)) return;
    std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return;  // no licence: ignored
    std::string lic(rest.substr(start));
    if (host.size() >= kConfigNameWidth || lic.size() >= kConfigNameWidth) {
      LogError("Config::ReadConfig(): server is longer than %u characters, ignored",
               static_cast<unsigned>(kConfigNameWidth - 1));
      return;
    }
    server = std::string(host);
    licence = lic;
  } else if (key == "user") {
    SetText(&user, "user", value, kConfigNetWidth);
  } else if (key == "time") {
    std::vector<std::string> t = SplitTokens(value, " ");
    if (!t.empty()) time[0] = ToInt(t[0].c_str());
    if (t.size() > 1) time[1] = ToInt(t[1].c_str());
  } else if (key == "backup") {
    backup = static_cast<std::uint32_t>(ToInt64(v));
  } else if (key == "storage_failure") {
    storage_failure = static_cast<std::uint32_t>(ToInt64(v));
  } else if (key == "email") {
    SetEmail(v);
  } else if (key == "rate") {
    SetText(&rate, "rate", value, kConfigRateWidth);
  } else if (key == "no_network") {
    no_network = 1;
  } else if (key == "url") {
    url = value.substr(0, kConfigNameWidth - 1);
  } else if (key == "root_dir") {
    root_dir = value;
  } else if (key == "timeout") {
    int n = ToInt(v);
    if (n > 0) timeout = n;
  } else if (key == "max_send_size") {
    int n = ToInt(v);
    if (n >= 0) max_send_size = n;
  } else if (key == "max_nonverbose") {
    int n = ToInt(v);
    if (n >= 0) max_nonverbose = n;
  } else if (key == "zip") {
    std::vector<std::string> t = SplitTokens(value, " ");
    if (!t.empty() && t[0] == "lz4") {
      lz4 = true;
      lz4_acceleration = 1;
      if (t.size() > 1) {
        int acc = 0;
        if (ScanInt(t[1].c_str(), &acc) && acc > 0)
          lz4_acceleration = acc;
        else
          LogError("[%s] La valeur du parametre d'acceleration de 'lz4' n'est pas valide (zip=%s). parsing=%s",
                   "bool Config::ReadConfig(char*)", v, t[1].c_str());
      }
    } else {
      LogError("[%s] La valeur du parametre 'zip' est inconnu (zip=%s)", "bool Config::ReadConfig(char*)", v);
    }
  } else if (key == "size_of_dump_mssql_bloc") {
    ScanUnsigned(v, &size_of_dump_mssql_bloc);
  } else if (key == "dedup_size") {
    ScanUnsigned(v, &dedup_size);
  } else if (key == "forced_dedup_size") {
    ScanUnsigned(v, &forced_dedup_size);
  } else if (key == "dedup_workers") {
    std::uint32_t n = 0;
    if (ScanUnsigned(v, &n) && n <= 16) dedup_workers = n;
  } else if (key == "max_packet_size") {
    std::uint32_t n = 0;
    if (ScanUnsigned(v, &n) && n >= 1 && n <= 4194303) max_packet_size = n;
  } else if (key == "ntpserver") {
    if (value.size() > 49)
      LogError("Config::ReadConfig(): ntpserver is longer than 50 characters");
    else
      ntpserver = value;
  } else if (key == "smtpserver") {
    if (value.size() > 49)
      LogError("Config::ReadConfig(): smtpserver is longer than 50 characters");
    else
      smtpserver = value;
  } else if (key == "ip") {
    std::vector<std::string> t = SplitTokens(value, " ");
    t.resize(4);
    SetIp(t[0].empty() ? nullptr : t[0].c_str(), t[1].empty() ? nullptr : t[1].c_str(),
          t[2].empty() ? nullptr : t[2].c_str(), t[3].empty() ? nullptr : t[3].c_str());
  } else if (key == "route") {
    std::vector<std::string> t = SplitTokens(value, " ");
    if (t.size() < 3) return;
    auto route = std::make_unique<Route>(t[0], t[1], t[2]);
    if (!route->IsOK()) {
      LogError("Config::ReadConfig(%s) : incorrect route (%s), ignored", path, v);
      return;
    }
    routes.push_back(std::move(route));
  } else if (key == "storage") {
    std::size_t spaces = 0;
    for (char c : value) spaces += c == ' ';
    if (spaces != 3) return;
    std::vector<std::string> t = SplitString(value, ' ');
    if (t[0].size() >= kConfigNameWidth || t[1].size() >= kConfigStorageWidth ||
        t[2].size() >= kConfigStorageWidth) {
      LogError("Config::ReadConfig(): storage is longer than its fields, ignored");
      return;
    }
    storage_host = t[0];
    storage_address = t[1];
    storage_local = t[2];
    storage_remote = t[2] != t[3];
  } else if (key == "client") {
    if (auto c = ParseClientLine(value)) clients.push_back(std::move(c));
  }
  // Any other key is ignored without a message.
}

bool Config::ReadConfig(const char* path_arg) {
  std::string path = path_arg != nullptr ? path_arg : ConfigPath();
  clients.clear();
  FILE* f = path.empty() ? nullptr : GetFILE(path, "r");
  if (f == nullptr) {
    SetUserGroup(user);
    return ReadConfigFromBackup(path.c_str());
  }
  // A configuration is a few kilobytes; a huge file is damage, not settings.
  struct stat before;
  if (fstat(fileno(f), &before) == 0 && before.st_size > static_cast<off_t>(kConfigFileMax)) {
    LogError("Config::ReadConfig(%s) : config file is too large (%lld bytes)", path.c_str(),
             static_cast<long long>(before.st_size));
    std::fclose(f);
    return ReadConfigFromBackup(path.c_str());
  }
  RawLine line;
  bool content = false;
  unsigned number = 0;
  while (ReadRawLine(f, &line)) {
    ++number;
    if (!line.text.empty() && line.text[0] == '#') continue;
    if (!line.text.empty() && line.text.back() == '\r' && !line.overlong) line.text.pop_back();
    if (!content && !StartsWith(line.text, "type=")) {
      LogError("Config::ReadConfig(%s) : config file is corrupted", path.c_str());
      std::fclose(f);
      return ReadConfigFromBackup(path.c_str());
    }
    content = true;
    if (line.overlong) {
      LogError("Config::ReadConfig(%s) : line %u is longer than %u characters, ignored", path.c_str(), number,
               static_cast<unsigned>(kConfigLineMax));
      continue;
    }
    if (HasControl(line.text)) {
      LogError("Config::ReadConfig(%s) : line %u holds a control character, ignored", path.c_str(), number);
      continue;
    }
    std::size_t eq = line.text.find('=');
    std::string key = line.text.substr(0, eq);
    std::string value = eq == std::string::npos ? std::string() : line.text.substr(eq + 1);
    if (value.empty() && key != "no_network") {
      std::printf("Config::ReadConfig(%s) : no value given\n", key.c_str());
      continue;
    }
    HandleLine(path.c_str(), key, value);
  }
  bool read_error = std::ferror(f) != 0;
  struct stat st;
  bool have_stat = fstat(fileno(f), &st) == 0;
  std::fclose(f);
  if (!content || read_error) {
    if (read_error) LogError("Config::ReadConfig(%s) : config file is corrupted", path.c_str());
    return ReadConfigFromBackup(path.c_str());
  }
  if (have_stat) config_mtime = static_cast<std::uint32_t>(st.st_mtime);
  SetUserGroup(user);
  return true;
}

bool Config::ReadConfigFromBackup(const char* path) {
  if (path == nullptr || ConfigPath().empty() || ConfigPath() != path) return false;
  for (const char* suffix : {".0", ".1"}) {
    std::string older = std::string(path) + suffix;
    if (!FileExists(older)) continue;
    if (ReadConfig(older.c_str())) {
      LogMessage("Config::ReadConfigFromBackup(%s) : backup config is correct, rewriting main config",
                 older.c_str());
      WriteConfig();
      return true;
    }
  }
  return false;
}

bool BuildConfigText(Config& c, std::string* text, std::string* refused) {
  // Every text that goes into the file: none may hold a control character.
  std::vector<std::pair<const char*, const std::string*>> texts = {
      {"type", &c.type}, {"name", &c.name}, {"server", &c.server}, {"licence", &c.licence},
      {"user", &c.user}, {"url", &c.url}};
  std::string appname = GetAppName();
  texts.push_back({"appname", &appname});
  if (c.email) texts.push_back({"email", &*c.email});
  if (c.root_dir) texts.push_back({"root_dir", &*c.root_dir});
  for (const auto& cl : c.clients) {
    texts.push_back({"client id", &cl->id});
    texts.push_back({"client ip", &cl->ip});
    texts.push_back({"client NAME", &cl->name});
    texts.push_back({"client OS", &cl->os});
  }
  for (const auto& [what, value] : texts) {
    if (HasControl(*value)) {
      *refused = what;
      return false;
    }
  }
  if (c.server.empty() || c.server.find(' ') != std::string::npos) {
    *refused = "server";
    return false;
  }
  for (const auto& cl : c.clients) {
    for (const std::string* token : {&cl->id, &cl->ip, &cl->os}) {
      if (token->empty() || token->find(' ') != std::string::npos) {
        *refused = "client " + cl->name;
        return false;
      }
    }
    if (cl->name.find('"') != std::string::npos) {
      *refused = "client NAME " + cl->name;
      return false;
    }
  }

  std::string& t = *text;
  t.clear();
  t += StringPrintf("type=%s\n", c.type.c_str());
  t += StringPrintf("name=%s\n", c.name.c_str());
  t += StringPrintf("appname=%s\n", appname.c_str());
  t += StringPrintf("server=%s %s\n", c.server.c_str(), c.licence.c_str());
  t += StringPrintf("user=%s\n", c.user.c_str());
  t += StringPrintf("time=%i %i\n", c.time[0], c.time[1]);
  t += StringPrintf("backup=%u\n", c.backup);
  t += StringPrintf("server_port=%i\n", c.server_port);
  t += StringPrintf("local_port=%i\n", c.local_port);
  t += StringPrintf("client_port=%i\n", c.client_port);
  t += StringPrintf("crypt=%i\n", c.crypt);
  if (c.email) t += StringPrintf("email=%s\n", c.email->c_str());
  // The storage settings, so that a rewrite (the storage connection's
  // among them) keeps them; the fourth token equals the third when the
  // local address is the one in use.
  auto one_token = [](const std::string& v) { return v.find_first_of(" \n") == std::string::npos; };
  if (!c.storage_host.empty() && one_token(c.storage_host) && one_token(c.storage_address) &&
      one_token(c.storage_local)) {
    std::string in_use = c.storage_local;
    if (c.storage_remote) in_use = c.storage_address != c.storage_local ? c.storage_address : "remote";
    t += StringPrintf("storage=%s %s %s %s\n", c.storage_host.c_str(), c.storage_address.c_str(),
                      c.storage_local.c_str(), in_use.c_str());
  }
  if (!c.storage_host.empty() || c.storage_port != 6666) t += StringPrintf("storage_port=%i\n", c.storage_port);
  if (c.storage_failure != 0) t += StringPrintf("storage_failure=%u\n", c.storage_failure);
  for (const auto& cl : c.clients) {
    if (cl->options & 1) {
      if (cl->next_backup == 0 || static_cast<std::int64_t>(cl->next_backup) < cl->last_backup)
        cl->next_backup = static_cast<int>(GetNextBackupDate(cl->schedule));
    } else {
      cl->next_backup = 0;
    }
    t += StringPrintf("client=%s %s \"%s\" %s %i %i %i %u %u %u %i %i\n", cl->id.c_str(), cl->ip.c_str(),
                      cl->name.c_str(), cl->os.c_str(), cl->next_backup, cl->jds, static_cast<int>(cl->flags),
                      cl->created, cl->modified, cl->last_backup, cl->state, cl->options);
  }
  t += StringPrintf("silent=%i\n", c.silent);
  if (!c.url.empty()) t += StringPrintf("url=%s\n", c.url.c_str());
  if (c.root_dir) t += StringPrintf("root_dir=%s\n", c.root_dir->c_str());
  if (c.timeout != 0) t += StringPrintf("timeout=%u\n", static_cast<unsigned>(c.timeout));
  if (c.max_send_size > 0) t += StringPrintf("max_send_size=%i\n", c.max_send_size);
  if (c.max_nonverbose >= 0 && c.max_nonverbose != 10000)
    t += StringPrintf("max_nonverbose=%i\n", c.max_nonverbose);
  if (c.no_patch > 0) t += StringPrintf("no_patch=%i\n", c.no_patch);
  if (c.no_backups > 0) t += StringPrintf("no_backups=%i\n", c.no_backups);
  if (c.no_network == 1) t += "no_network\n";
  if (c.lz4 && c.lz4_acceleration != 1) t += StringPrintf("zip=lz4 %i\n", c.lz4_acceleration);
  if (c.max_packet_size != 0) t += StringPrintf("max_packet_size=%u\n", c.max_packet_size);
  if (c.size_of_dump_mssql_bloc != 0) t += StringPrintf("size_of_dump_mssql_bloc=%u\n", c.size_of_dump_mssql_bloc);
  t += StringPrintf("dedup_size=%u\n", c.dedup_size);
  if (c.forced_dedup_size != 0) t += StringPrintf("forced_dedup_size=%u\n", c.forced_dedup_size);
  if (c.dedup_workers != 0) t += StringPrintf("dedup_workers=%u\n", c.dedup_workers);
  // The reader refuses longer lines, so such a file would not read back.
  for (const std::string& line : SplitString(t, '\n')) {
    if (line.size() > kConfigLineMax) {
      *refused = line.substr(0, line.find('=')) + " (line longer than 1023 characters)";
      t.clear();
      return false;
    }
  }
  return true;
}

bool HasConfigHead(const std::vector<std::string>& lines) {
  return lines.size() >= 4 && StartsWith(lines[0], "type=") && StartsWith(lines[1], "name=") &&
         StartsWith(lines[2], "appname=") && StartsWith(lines[3], "server=");
}

namespace {

bool NonEmptyFile(const std::string& path) { return GetFileSize(path) > 0; }

// Makes `copy` a hard link to current (a copy where links are not
// possible), never touching current.  errno tells why when it fails.
bool LinkOrCopy(const std::string& current, const std::string& copy) {
  if (unlink(copy.c_str()) != 0 && errno != ENOENT) return false;
  if (link(current.c_str(), copy.c_str()) == 0) return true;
  return Copy(current, copy);
}

// Moves the generations on and puts tmp in place of the main file.  The
// main file is first linked under a temporary name beside ".0"; only when
// that succeeded do ".0" and ".1" move, so a failure to keep the previous
// generation leaves the main file and both generations as they were.
bool ReplaceMainFile(const std::string& path, const std::string& tmp) {
  const std::string gen0 = path + ".0", gen1 = path + ".1", kept = gen0 + ".lnk";
  const bool keep = NonEmptyFile(path);
  if (keep && !LinkOrCopy(path, kept)) {
    int err = errno;
    LogError("Config::WriteConfig() : could not keep %s as %s, config is unmodified (%i / %s)", path.c_str(),
             gen0.c_str(), err, std::strerror(err));
    unlink(kept.c_str());
    return false;
  }
  if (NonEmptyFile(gen0) && std::rename(gen0.c_str(), gen1.c_str()) != 0) {
    int err = errno;
    LogError("Config::WriteConfig() : could not move %s to %s (%i / %s)", gen0.c_str(), gen1.c_str(), err,
             std::strerror(err));
  }
  if (keep && std::rename(kept.c_str(), gen0.c_str()) != 0) {
    int err = errno;
    LogError("Config::WriteConfig() : could not keep %s as %s, config is unmodified (%i / %s)", path.c_str(),
             gen0.c_str(), err, std::strerror(err));
    unlink(kept.c_str());
    return false;
  }
  // One rename: a concurrent reader always finds a whole main file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    LogError("Config::WriteConfig() : Move failed, config is unmodified (%i / %s)", err, std::strerror(err));
    return false;
  }
  LogMessage("Config::WriteConfig() : success");
  return true;
}

}  // namespace

bool Config::WriteConfig() {
  TableLock lock(&MutexTable::mutex_config);
  std::string path = ConfigPath();
  if (path.empty()) return false;
  std::string text, refused;
  if (!BuildConfigText(*this, &text, &refused)) {
    LogError("Config::WriteConfig() : value of %s cannot be written, config is unmodified", refused.c_str());
    return false;
  }
  std::string tmp = path + ".tmp";
  MakeParentDirs(tmp, kPrivateDirMode);
  unlink(tmp.c_str());
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  FILE* f = fd ? fdopen(fd.get(), "w") : nullptr;
  if (f == nullptr) {
    fd.reset();
    LogError("Could not open %s for writing", tmp.c_str());
    return false;
  }
  fd.release();  // the FILE owns it now
  bool result = false;
  std::fwrite(text.data(), 1, text.size(), f);
  bool write_ok = std::fflush(f) == 0 && !std::ferror(f) && fsync(fileno(f)) == 0;
  int e = errno;
  if (std::fclose(f) != 0 || !write_ok) {
    if (write_ok) e = errno;
    LogError("Config::WriteConfig() : CloseFile failed with %s", std::strerror(e));
  } else {
    std::vector<std::string> lines;
    bool read = ReadLines(tmp, &lines, kConfigLineMax);
    if (!read || !HasConfigHead(lines)) {
      LogError("Config::WriteConfig() : config file is incorrect (%u)", static_cast<unsigned>(lines.size()));
    } else {
      result = ReplaceMainFile(path, tmp);
    }
  }
  if (FileExists(tmp)) unlink(tmp.c_str());
  return result;
}

}  // namespace nurak
