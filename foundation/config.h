// The agent's configuration: its own name, the appliance's address and
// licence, ports, storage, network and mail settings, compression and dedup
// settings, and the backup sets, routes, mail recipients and quotas.
//
// One process-wide instance is created at start-up and filled from
// conf/config (config_file.cpp: ReadConfig, ReadConfigFromBackup,
// WriteConfig).  It lives behind the guard of config_guard.h: readers take
// an immutable snapshot (ConfigView), writers change a copy and publish it
// (UpdateConfig, ChangeConfig).  A Config object itself is not
// thread-safe: only its owner changes it.  Text fields hold at most the
// width given below minus one characters (the file format's limits): the
// reader refuses longer values with a log line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/client.h"

namespace nurak {

// Live Config objects.
extern std::atomic<int> config_count;

// Widths of the text fields, terminator included (so a value holds at most
// width - 1 characters).
constexpr std::size_t kConfigTypeWidth = 20;
constexpr std::size_t kConfigNameWidth = 50;      // name, licence, server, storage_host, url
constexpr std::size_t kConfigStorageWidth = 16;   // storage_address, storage_local
constexpr std::size_t kConfigNetWidth = 20;       // ip, mask, gateway, dns, user
constexpr std::size_t kConfigServerWidth = 50;    // ntpserver, smtpserver
constexpr std::size_t kConfigRateWidth = 25;

// Defaults of the two settings whose values are ours to choose.
constexpr const char* kDefaultNtpServer = "pool.ntp.org";
constexpr const char* kDefaultUrl = "http://www.tolvenar.com";
constexpr const char* kDefaultAppName = "Tolvenar";

// The process-wide application name (key appname, default "Tolvenar").
// Every construction of a Config, a copy included, sets it back to the
// default.  Thread-safe.
std::string GetAppName();
void SetAppName(std::string_view name);

class Config {
 public:
  Config();
  // The defaults, then a copy of every field; like every construction it
  // sets the process-wide application name back to the default.
  Config(const Config& other);
  // The same copy, leaving the application name alone (the configuration
  // guard's transactions copy the current configuration on every change).
  struct KeepAppName {};
  Config(const Config& other, KeepAppName);
  Config& operator=(const Config&) = delete;
  ~Config();

  // --- configuration file (config_file.cpp) ---------------------------
  // Fills this object from path (null: the configuration path of
  // Resources).  Empties the backup sets first; routes are appended to the
  // ones held.  True when the file was read to its end; a missing,
  // unreadable, empty or corrupted main file falls back to ".0" then ".1"
  // and writes the one that reads back as the main file.
  bool ReadConfig(const char* path = nullptr);
  bool ReadConfigFromBackup(const char* path);
  // Rewrites the configuration file from this object, under mutex_config,
  // through "<config>.tmp", keeping two older generations ".0" and ".1".
  // False (and the main file untouched) when a value cannot be written
  // (a newline or another control character, a '"' in a NAME, a blank in a
  // one-token field) or the new file could not be made.
  bool WriteConfig();

  // --- network and mail -----------------------------------------------
  // Copies each text that is not null (a text longer than its field is
  // refused with a log line).
  void SetIp(const char* ip, const char* mask, const char* gateway, const char* dns);
  // Replaces the e-mail text with a copy; null clears it.
  void SetEmail(const char* text);
  // Appends a route and rewrites the file: 0, or -1 (logged, nothing
  // changed) when the route is not three dotted quads.
  int AddRoute(const char* ip, const char* mask, const char* gateway);
  void ClearRoutes();
  int GetRouteCount() const;
  // Null (and "Out of range" logged) when i is out of range.
  const Route* GetRouteAt(int i) const;
  void ClearEmails();
  int GetEmailCount() const;
  const Email* GetEmailAt(int i) const;
  // Takes ownership; -1 for null.
  int AddEmail(Email* record);
  // ip, mask, gateway, dns, rate and the e-mail text, then the routes
  // (replaced by copies of other's through AddRoute).
  void CopyNetworkSettings(const Config& other);

  // --- backup sets -----------------------------------------------------
  int GetClientCount() const;
  // A new copy of the i-th backup set, null when out of range.
  std::unique_ptr<Client> GetClientAt(int i) const;
  // Appliance-side operations: the agent holds no administered sets, so
  // FindClient finds nothing (null) and ModifyClient gives -1.
  Client* FindClient(const char* id);
  int ModifyClient(const char* id, const char* ip, const char* name, const char* schedule, int options,
                   int n1, int n2, int n3, int n4);
  // Logs and returns null (see docs/configuration.md).
  Client* AddClient(const char* id, const char* ip, const char* name, int a, int b, int c, int d);

  // --- appliance-side operations that do nothing in the agent ----------
  int ApplyEmail() const { return 0; }
  int ApplyQuota() const { return 0; }
  int ApplyNetwork() const { return 0; }
  int TestEmail() const { return 0; }
  int TestQuota() const { return 0; }
  int SendAlert(const char* /*subject*/, const char* /*text*/) const { return -1; }

  // Network test of the configuration commands: -2 when the appliance's
  // host does not resolve, 0 when the appliance answers, else -3.  The
  // answer test is the hook below when set (the connection layer installs
  // a handshake test), else a plain TCP connection to server:server_port.
  int TestNetwork();
  static std::function<bool(const Config&)> network_answer_test;

  // Path of the configuration file: that of Resources.
  static std::string ConfigPath();

  // --- fields, in the file's terms --------------------------------------
  std::string type = "client";
  std::string name = "anonymous";  // "anonymous": not configured yet
  std::string licence = "null";    // "null": no appliance
  std::string server = "null";     // appliance host
  std::string storage_host;
  std::string storage_address;
  std::string storage_local;
  std::string ip = "0.0.0.0";
  std::string mask = "0.0.0.0";
  std::string gateway = "127.0.0.1";
  std::string dns = "127.0.0.1";
  std::string ntpserver = kDefaultNtpServer;
  std::string smtpserver = "127.0.0.1";
  std::string user = "null";  // user the process runs as; "null": no change
  std::string rate = "100Mbit";
  std::optional<std::string> email;
  std::int32_t time[2] = {0, 0};
  std::int32_t crypt = 1;
  std::int32_t local_port = 6666;
  std::int32_t server_port = 6666;
  std::int32_t client_port = 6666;
  std::int32_t storage_port = 6666;
  std::uint32_t backup = 0;  // last backup time; the constructor sets now
  bool storage_remote = true;
  // When the storage node first failed to answer (seconds since the epoch);
  // 0 while it answers.  Key storage_failure.
  std::uint32_t storage_failure = 0;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::unique_ptr<Route>> routes;
  std::vector<std::unique_ptr<Email>> emails;
  std::vector<std::unique_ptr<Quota>> quotas;
  // printf format of one file entry of the list of files to save.
  std::string file_entry_template;
  std::int32_t no_network = 0;
  std::int32_t silent = 0;
  std::string url = kDefaultUrl;
  std::optional<std::string> root_dir;
  std::int32_t max_send_size = 0;
  std::int32_t no_patch = 0;
  std::int32_t no_backups = 0;
  std::int32_t timeout = 3600;
  std::uint32_t config_mtime = 0;  // file mtime at the last complete reading
  std::int32_t max_nonverbose = 10000;
  bool lz4 = true;
  std::int32_t lz4_acceleration = 1;
  std::uint32_t max_packet_size = 0;  // 0: the connection's own limit
  std::uint32_t dedup_size = 64;      // KB
  std::uint32_t size_of_dump_mssql_bloc = 0;
  std::uint32_t forced_dedup_size = 0;
  std::uint32_t dedup_workers = 0;  // threads of a dedup send; 0: the machine's default

 private:
  explicit Config(KeepAppName);
  void CopyFields(const Config& other);
  void HandleLine(const char* path, const std::string& key, const std::string& value);
};

}  // namespace nurak
