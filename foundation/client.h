// Records held by the configuration: backup sets (Client), routes, mail
// recipients, quotas, and the job record (Queue) a session leaves behind;
// plus the backup schedule computation.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/live_count.h"

namespace nurak {

// Live Client, Route and Queue records (printed by the "objects" command).
extern std::atomic<int> client_count;
extern std::atomic<int> route_count;
extern std::atomic<int> queue_count;

// Columns of one backup-set line of the appliance, as the identification
// splits it (see docs/configuration.md).  Missing columns read as empty.
enum ClientColumn {
  kClientColOwner = 0,      // the appliance's name
  kClientColId = 1,         // identifier text
  kClientColName = 2,       // NAME (the quoted title)
  kClientColJds = 3,        // backup set number
  kClientColOs = 4,         // operating system text
  kClientColHour = 5,       // second field of the schedule
  kClientColMinute = 6,     // first field of the schedule
  kClientColNextBackup = 7,
  kClientColFlags = 8,      // CLIENT_OUTPUT_FLAG word of the set
  kClientColState = 9,
  kClientColOptions = 10,
  kClientColCreated = 11,
  kClientColModified = 12,
  kClientColLastBackup = 13,
  kClientColIp = 14,
  kClientColKey = 15,
  kClientColType = 16,
  kClientColSize = 17,
  kClientColSchedule = 18,  // "min hour mday mon wday"
  kClientColumnCount = 19
};

// One backup set of this machine.  Texts are held as std::string; the
// configuration writer refuses values that its line format cannot carry.
class Client {
 public:
  Client();
  // From the columns of an appliance backup-set line (ClientColumn).
  explicit Client(const std::vector<std::string>& columns);
  Client(const Client& other);
  Client& operator=(const Client& other) = default;
  ~Client();

  std::string owner;     // appliance (or owning agent) name
  std::string id;        // identifier text (one token, no blank)
  std::string ip;        // address text (one token, no blank)
  std::string name;      // NAME: any character but '"' and control characters
  std::string os;        // operating system text (one token)
  std::string key;       // encryption key text of the set, when any
  std::string type;
  std::string schedule;  // "min hour mday mon wday", may be empty
  int jds = 0;           // backup set number
  int next_backup = 0;   // next backup date (Unix seconds), 0 when none
  std::uint32_t flags = 0;  // CLIENT_OUTPUT_FLAG word
  std::uint32_t created = 0;
  std::uint32_t modified = 0;
  std::uint32_t last_backup = 0;
  std::int64_t size = 0;
  int state = 0;    // state bits
  int options = 0;  // options bits; bit 0: scheduled backups on
};

// One static route: three dotted quads.
class Route {
 public:
  Route(std::string ip, std::string mask, std::string gateway);
  // True when the three texts are dotted quads (each part 0..255).
  bool IsOK() const;
  std::string ip, mask, gateway;

 private:
  LiveCount<&route_count> live_;
};

// One mail recipient.
class Email {
 public:
  Email() = default;
  explicit Email(std::string address) : address(std::move(address)) {}
  std::string owner = "you";  // the machine whose alerts the recipient gets
  std::string address;
  std::string name;
  int a = 0, b = 0;           // the two numbers the appliance gives with it
  std::string language = "fr";
};

// One storage quota (appliance side; held and copied only).
class Quota {
 public:
  Quota(std::string name, std::uint64_t limit) : name(std::move(name)), limit(limit) {}
  std::string name;
  std::uint64_t limit = 0;
};

// A save, restore or erase of one backup set that a session leaves to run
// after it ends.
struct Queue {
  enum Kind { kSave = 1, kRestore = 2, kErase = 3 };
  Kind kind = kSave;
  int jds = 0;
  std::string name;  // backup set name
  std::string data;  // kind-specific argument text (restore list, ...)
  LiveCount<&queue_count> live;
};

// Appliance-side refresh of one administered backup set: nothing to do in
// the agent, returns 0.
int UpdateClient(Client* client);

// True when text is a dotted quad a.b.c.d with each part 0..255.
bool IsDottedQuad(const std::string& text);

// Next time after `after` (Unix seconds) that the five-field schedule
// "min hour mday mon wday" names, in local time.  Each field is "*", a
// number, a range "a-b", a step "*/n" or "a-b/n", or a comma list of those;
// as in cron, when both mday and wday are restricted either may match.
// Returns 0 for an empty or invalid schedule or when nothing matches
// within four years.
std::time_t GetNextBackupDate(const std::string& schedule, std::time_t after);
// Same, after the current time.
std::time_t GetNextBackupDate(const std::string& schedule);

}  // namespace nurak
