#include "foundation/config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/probes.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"

namespace nurak {

std::atomic<int> config_count{0};
std::function<bool(const Config&)> Config::network_answer_test;

namespace {

std::mutex g_appname_mutex;
std::string& AppNameStorage() {
  static std::string name = kDefaultAppName;
  return name;
}

// The stored format of one file entry, printed with 1 and "%L".
std::string BuildFileEntryTemplate() {
  return StringPrintf(
      "%%iMD5('%%s'), %%i, %%i, '%%s', '%%s', 'null', 'null', '%%010u', 0, 0, %i, '%si', 0\n", 1, "%L");
}

// True when text fits a field of width (terminator included); logs when not.
bool Fits(const char* what, const char* text, std::size_t width) {
  if (std::strlen(text) < width) return true;
  LogError("Config : %s value is longer than %u characters, ignored", what, static_cast<unsigned>(width - 1));
  return false;
}

template <typename T>
void DeepCopy(const std::vector<std::unique_ptr<T>>& from, std::vector<std::unique_ptr<T>>* to) {
  to->clear();
  for (const auto& item : from) to->push_back(std::make_unique<T>(*item));
}

// The i-th record of a list; null (logged "Out of range") outside it.
template <typename T>
const T* RecordAt(const std::vector<std::unique_ptr<T>>& items, int i) {
  if (i < 0 || static_cast<std::size_t>(i) >= items.size()) {
    LogError("Out of range");
    return nullptr;
  }
  return items[static_cast<std::size_t>(i)].get();
}

}  // namespace

std::string GetAppName() {
  std::lock_guard<std::mutex> lock(g_appname_mutex);
  return AppNameStorage();
}

void SetAppName(std::string_view name) {
  std::lock_guard<std::mutex> lock(g_appname_mutex);
  AppNameStorage() = std::string(name);
}

Config::Config() : Config(KeepAppName{}) { SetAppName(kDefaultAppName); }

Config::Config(KeepAppName) {
  ++config_count;
  backup = static_cast<std::uint32_t>(GetWallTime());
  file_entry_template = BuildFileEntryTemplate();
}

Config::Config(const Config& o) : Config() { CopyFields(o); }

Config::Config(const Config& o, KeepAppName) : Config(KeepAppName{}) { CopyFields(o); }

void Config::CopyFields(const Config& o) {
  type = o.type;
  name = o.name;
  licence = o.licence;
  server = o.server;
  storage_host = o.storage_host;
  storage_address = o.storage_address;
  storage_local = o.storage_local;
  ip = o.ip;
  mask = o.mask;
  gateway = o.gateway;
  dns = o.dns;
  ntpserver = o.ntpserver;
  smtpserver = o.smtpserver;
  user = o.user;
  rate = o.rate;
  email = o.email;
  time[0] = o.time[0];
  time[1] = o.time[1];
  crypt = o.crypt;
  local_port = o.local_port;
  server_port = o.server_port;
  client_port = o.client_port;
  storage_port = o.storage_port;
  backup = o.backup;
  storage_remote = o.storage_remote;
  storage_failure = o.storage_failure;
  DeepCopy(o.clients, &clients);
  DeepCopy(o.routes, &routes);
  DeepCopy(o.emails, &emails);
  DeepCopy(o.quotas, &quotas);
  file_entry_template = o.file_entry_template;
  no_network = o.no_network;
  silent = o.silent;
  url = o.url;
  root_dir = o.root_dir;
  max_send_size = o.max_send_size;
  no_patch = o.no_patch;
  no_backups = o.no_backups;
  timeout = o.timeout;
  config_mtime = o.config_mtime;
  max_nonverbose = o.max_nonverbose;
  lz4 = o.lz4;
  lz4_acceleration = o.lz4_acceleration;
  max_packet_size = o.max_packet_size;
  dedup_size = o.dedup_size;
  size_of_dump_mssql_bloc = o.size_of_dump_mssql_bloc;
  forced_dedup_size = o.forced_dedup_size;
  dedup_workers = o.dedup_workers;
}

Config::~Config() { --config_count; }

std::string Config::ConfigPath() { return g_resources != nullptr ? g_resources->config : std::string(); }

void Config::SetIp(const char* ip_, const char* mask_, const char* gateway_, const char* dns_) {
  if (ip_ != nullptr && Fits("ip", ip_, kConfigNetWidth)) ip = ip_;
  if (mask_ != nullptr && Fits("mask", mask_, kConfigNetWidth)) mask = mask_;
  if (gateway_ != nullptr && Fits("gateway", gateway_, kConfigNetWidth)) gateway = gateway_;
  if (dns_ != nullptr && Fits("dns", dns_, kConfigNetWidth)) dns = dns_;
}

void Config::SetEmail(const char* text) {
  if (text == nullptr)
    email.reset();
  else
    email = std::string(text);
}

int Config::AddRoute(const char* ip_, const char* mask_, const char* gateway_) {
  auto route = std::make_unique<Route>(ip_ ? ip_ : "", mask_ ? mask_ : "", gateway_ ? gateway_ : "");
  if (!route->IsOK()) {
    LogError("Config::AddRoute(%s,%s,%s) : incorrect route", ip_ ? ip_ : "(null)", mask_ ? mask_ : "(null)",
             gateway_ ? gateway_ : "(null)");
    return -1;
  }
  routes.push_back(std::move(route));
  WriteConfig();
  return 0;
}

void Config::ClearRoutes() { routes.clear(); }
int Config::GetRouteCount() const { return static_cast<int>(routes.size()); }

const Route* Config::GetRouteAt(int i) const { return RecordAt(routes, i); }

void Config::ClearEmails() { emails.clear(); }
int Config::GetEmailCount() const { return static_cast<int>(emails.size()); }

const Email* Config::GetEmailAt(int i) const { return RecordAt(emails, i); }

int Config::AddEmail(Email* record) {
  if (record == nullptr) return -1;
  emails.emplace_back(record);
  return 0;
}

void Config::CopyNetworkSettings(const Config& other) {
  ip = other.ip;
  mask = other.mask;
  gateway = other.gateway;
  dns = other.dns;
  rate = other.rate;
  email = other.email;
  // Copies first: other may be this very object.  The routes are taken
  // over without a rewrite each (as AddRoute would): the caller writes the
  // file once, so that its older generations keep what was there before.
  std::vector<Route> copies;
  for (const auto& r : other.routes) copies.push_back(*r);
  ClearRoutes();
  for (const Route& r : copies)
    if (r.IsOK()) routes.push_back(std::make_unique<Route>(r.ip, r.mask, r.gateway));
}

int Config::GetClientCount() const { return static_cast<int>(clients.size()); }

std::unique_ptr<Client> Config::GetClientAt(int i) const {
  if (i < 0 || i >= GetClientCount()) return nullptr;
  return std::make_unique<Client>(*clients[static_cast<std::size_t>(i)]);
}

Client* Config::FindClient(const char*) { return nullptr; }

int Config::ModifyClient(const char* id, const char* ip_, const char* name_, const char* schedule, int options,
                         int n1, int n2, int n3, int n4) {
  Client* c = FindClient(id);
  if (c == nullptr) return -1;
  if (ip_ != nullptr) c->ip = ip_;
  c->owner = name;
  if (name_ != nullptr) c->name = name_;
  bool changed = (schedule != nullptr && c->schedule != schedule) || c->options != options;
  if (schedule != nullptr) c->schedule = schedule;
  c->options = options;
  c->jds = n1;
  c->flags = static_cast<std::uint32_t>(n2);
  c->state = n3;
  c->size = n4;
  if (changed)
    c->next_backup = (options & 1) ? static_cast<int>(GetNextBackupDate(c->schedule)) : 0;
  c->modified = static_cast<std::uint32_t>(GetWallTime());
  WriteConfig();
  return 0;
}

Client* Config::AddClient(const char* id, const char* ip_, const char* name_, int a, int b, int c, int d) {
  LogMessage("Config::AddClient(%s, %s, %s, %i, %i, %i, %i)", id ? id : "(null)", ip_ ? ip_ : "(null)",
             name_ ? name_ : "(null)", a, b, c, d);
  if (name_ != nullptr && std::strlen(name_) > 255)
    LogError("Config::AddClient(%s) : name is longer than 255 caracters (%u), returning NULL", name_,
             static_cast<unsigned>(std::strlen(name_)));
  return nullptr;
}

int Config::TestNetwork() {
  in_addr address;
  if (!GetHostByName(server, &address)) return -2;
  if (network_answer_test) return network_answer_test(*this) ? 0 : -3;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -3;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(server_port));
  sa.sin_addr = address;
  int rc = connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  bool ok = rc == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd.get(), POLLOUT, 0};
    if (poll(&p, 1, 5000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  return ok ? 0 : -3;
}

}  // namespace nurak
