#include "foundation/client.h"

#include <cstdlib>
#include <cstring>

#include "foundation/text.h"
#include "foundation/threads.h"

namespace nurak {

std::atomic<int> client_count{0};
std::atomic<int> route_count{0};
std::atomic<int> queue_count{0};

Client::Client() { ++client_count; }

Client::Client(const std::vector<std::string>& columns) {
  ++client_count;
  auto col = [&](int i) -> std::string { return i < static_cast<int>(columns.size()) ? columns[i] : std::string(); };
  auto num = [&](int i) { return ToInt64(col(i).c_str()); };
  owner = col(kClientColOwner);
  id = col(kClientColId);
  name = col(kClientColName);
  jds = static_cast<int>(num(kClientColJds));
  os = col(kClientColOs);
  next_backup = static_cast<int>(num(kClientColNextBackup));
  flags = static_cast<std::uint32_t>(num(kClientColFlags));
  state = static_cast<int>(num(kClientColState));
  options = static_cast<int>(num(kClientColOptions));
  created = static_cast<std::uint32_t>(num(kClientColCreated));
  modified = static_cast<std::uint32_t>(num(kClientColModified));
  last_backup = static_cast<std::uint32_t>(num(kClientColLastBackup));
  ip = col(kClientColIp);
  key = col(kClientColKey);
  type = col(kClientColType);
  size = num(kClientColSize);
  schedule = col(kClientColSchedule);
  if (schedule.empty() && !col(kClientColMinute).empty())
    schedule = col(kClientColMinute) + " " + col(kClientColHour) + " * * *";
}

Client::Client(const Client& other)
    : owner(other.owner), id(other.id), ip(other.ip), name(other.name), os(other.os),
      key(other.key), type(other.type), schedule(other.schedule), jds(other.jds),
      next_backup(other.next_backup), flags(other.flags), created(other.created),
      modified(other.modified), last_backup(other.last_backup), size(other.size),
      state(other.state), options(other.options) {
  ++client_count;
}

Client::~Client() { --client_count; }

Route::Route(std::string ip_, std::string mask_, std::string gateway_)
    : ip(std::move(ip_)), mask(std::move(mask_)), gateway(std::move(gateway_)) {}

bool Route::IsOK() const { return IsDottedQuad(ip) && IsDottedQuad(mask) && IsDottedQuad(gateway); }

int UpdateClient(Client*) { return 0; }

bool IsDottedQuad(const std::string& text) {
  std::vector<std::string> parts = SplitString(text, '.');
  if (parts.size() != 4) return false;
  for (const std::string& p : parts) {
    if (p.empty() || p.size() > 3 || !IsNumeric(p)) return false;
    if (std::atoi(p.c_str()) > 255) return false;
  }
  return true;
}

namespace {

// Allowed values of one schedule field as a bit set over [lo, hi].
bool ParseField(const std::string& field, int lo, int hi, std::vector<bool>* allowed) {
  allowed->assign(static_cast<std::size_t>(hi + 1), false);
  for (const std::string& item : SplitString(field, ',')) {
    std::string range = item;
    int step = 1;
    std::size_t slash = item.find('/');
    if (slash != std::string::npos) {
      range = item.substr(0, slash);
      std::string s = item.substr(slash + 1);
      if (!IsNumeric(s) || s.size() > 4) return false;
      step = std::atoi(s.c_str());
      if (step <= 0) return false;
    }
    int a, b;
    if (range == "*") {
      a = lo;
      b = hi;
    } else {
      std::size_t dash = range.find('-');
      std::string first = dash == std::string::npos ? range : range.substr(0, dash);
      std::string last = dash == std::string::npos ? range : range.substr(dash + 1);
      if (!IsNumeric(first) || !IsNumeric(last) || first.size() > 4 || last.size() > 4) return false;
      a = std::atoi(first.c_str());
      b = std::atoi(last.c_str());
      if (slash != std::string::npos && dash == std::string::npos) b = hi;
    }
    if (a < lo || b > hi || a > b) return false;
    for (int v = a; v <= b; v += step) (*allowed)[static_cast<std::size_t>(v)] = true;
  }
  return true;
}

}  // namespace

std::time_t GetNextBackupDate(const std::string& schedule, std::time_t after) {
  std::vector<std::string> f = SplitTokens(schedule, " \t");
  if (f.size() != 5) return 0;
  std::vector<bool> minute, hour, mday, mon, wday;
  if (!ParseField(f[0], 0, 59, &minute) || !ParseField(f[1], 0, 23, &hour) ||
      !ParseField(f[2], 1, 31, &mday) || !ParseField(f[3], 1, 12, &mon) || !ParseField(f[4], 0, 7, &wday))
    return 0;
  const bool rmday = f[2] != "*", rwday = f[4] != "*";
  if (wday[7]) wday[0] = true;  // 7 is Sunday too
  std::tm day;
  if (!LocalTimeCopy(after, &day)) return 0;
  // Walk day by day (at most four years), then hours and minutes of a
  // matching day; mktime settles daylight-saving shifts.
  for (int d = 0; d < 4 * 366; ++d) {
    std::tm t = day;
    t.tm_mday += d;
    t.tm_hour = 0;
    t.tm_min = 0;
    t.tm_sec = 0;
    t.tm_isdst = -1;
    if (mktime(&t) == -1) return 0;
    bool mday_ok = mday[static_cast<std::size_t>(t.tm_mday)];
    bool wday_ok = wday[static_cast<std::size_t>(t.tm_wday)];
    bool day_ok = (rmday && rwday) ? (mday_ok || wday_ok) : (mday_ok && wday_ok);
    if (!mon[static_cast<std::size_t>(t.tm_mon + 1)] || !day_ok) continue;
    for (int h = 0; h < 24; ++h) {
      if (!hour[static_cast<std::size_t>(h)]) continue;
      for (int m = 0; m < 60; ++m) {
        if (!minute[static_cast<std::size_t>(m)]) continue;
        std::tm c = t;
        c.tm_hour = h;
        c.tm_min = m;
        c.tm_sec = 0;
        c.tm_isdst = -1;
        std::time_t when = mktime(&c);
        if (when > after) return when;
      }
    }
  }
  return 0;
}

std::time_t GetNextBackupDate(const std::string& schedule) { return GetNextBackupDate(schedule, GetWallTime()); }

}  // namespace nurak
