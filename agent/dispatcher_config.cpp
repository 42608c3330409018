// The configuration family of the dispatcher: "config <what> <verb> ...".
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>
#include <unistd.h>

#include "agent/dispatcher.h"
#include "agent/dispatcher_rules.h"
#include "agent/identification.h"
#include "agent/session.h"
#include "foundation/client.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "net/enrolment.h"
#include "net/key_file.h"
#include "net/service_settings.h"
#include "net/sock.h"
#include "threadreg/thread_manager.h"

namespace nurak {

namespace {

// One backup set in the appliance's line form (the form the identification
// reads back, see docs/dispatcher.md).
std::string BackupSetLine(const Client& c, bool newer) {
  std::string sched = c.schedule.empty() ? "* * * * *" : c.schedule;
  std::string line = StringPrintf("%s.%s %i \"%s\" %s %s %" PRId64 " %i %u %i %u 0 %u %u %s %s 0",
                                  c.id.c_str(), c.type.empty() ? "0" : c.type.c_str(), c.jds, c.name.c_str(),
                                  c.os.empty() ? "-" : c.os.c_str(), sched.c_str(), c.size, c.next_backup, c.flags,
                                  c.state, c.created, c.modified, c.last_backup, c.ip.empty() ? "-" : c.ip.c_str(),
                                  c.key.empty() ? "-" : c.key.c_str());
  if (newer) line += StringPrintf(" %i", c.options);
  return line;
}

bool ValidIndexRange(const std::vector<std::string>& t, size_t at, int count, int* first, int* last) {
  if (t.size() <= at) return false;
  if (t[at] == "all") {
    *first = 0;
    *last = count - 1;
    return count > 0;
  }
  if (t.size() <= at + 1) return false;
  *first = ToInt(t[at].c_str());
  *last = ToInt(t[at + 1].c_str());
  return *first >= 0 && *last >= *first && *last < count;
}

// The backup set named by its id (or its jds number), null when none.
const Client* FindSet(const Config& c, const std::string& id) {
  if (id.empty()) return nullptr;
  for (const auto& set : c.clients)
    if (set->id == id || std::to_string(set->jds) == id) return set.get();
  return nullptr;
}

void ConfigClient(Session& s, const Config& c, const std::vector<std::string>& t) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get" || verb == "getv2" || verb == "getv3" || verb == "getv4") {
    bool newer = verb != "get";
    std::string what = t.size() > 3 ? t[3] : "";
    if (what == "count") {
      s.sock().WriteInt(c.GetClientCount());
      return;
    }
    std::vector<std::string> lines;
    if (what == "all") {
      for (auto& set : c.clients) lines.push_back(BackupSetLine(*set, newer) + "\n");
    } else {
      for (size_t i = 3; i < t.size(); i++) {
        bool found = false;
        for (auto& set : c.clients)
          if (set->id == t[i] || std::to_string(set->jds) == t[i]) {
            lines.push_back(BackupSetLine(*set, newer) + "\n");
            found = true;
          }
        if (!found) {
          s.Answer("CONFIG_UNKNOWN_CLIENT");
          return;
        }
      }
    }
    lines.insert(lines.begin(), StringPrintf("%u\n", static_cast<unsigned>(lines.size())));
    s.sock().WriteVector(lines, true);
    return;
  }
  if (verb == "stats") {
    // What the set is doing, as the thread registry records it; a set the
    // registry holds nothing of has no summary.
    const Client* set = FindSet(c, t.size() > 3 ? t[3] : "");
    std::optional<std::string> summary;
    if (set && g_thread_manager) summary = g_thread_manager->GetClientSummary(set->name);
    s.Answer(summary ? *summary : "CONFIG_UNKNOWN_CLIENT");
    return;
  }
  if (verb == "add" || verb == "add_dedup" || verb == "add_from" || verb == "add_from_dedup") {
    // Administered sets live on the appliance; the agent adds none.
    s.Answer("CONFIG_ERROR");
    return;
  }
  if (verb == "copy_from" || verb == "associate" || verb == "detect" || verb == "delete" || verb == "evaluate" ||
      verb == "modify") {
    s.Answer("CONFIG_UNKNOWN_CLIENT");
    return;
  }
  if (verb == "pause" || verb == "resume" || verb == "stop") {
    // The marks show in the registry (and "--stats"); resume removes them.
    std::string id = t.size() > 3 ? t[3] : "";
    const Client* set = FindSet(c, id);
    std::int32_t code = verb == "pause" ? THREAD_PAUSING : verb == "stop" ? THREAD_STOPPING : 0;
    if (g_thread_manager) g_thread_manager->MarkClientActivity(set ? set->name : id, code);
    s.Answer("CONFIG_OK");
    return;
  }
  s.Answer("UNKNOWN_COMMAND");
}

// Answers CONFIG_OK when the change was stored (with write: in memory and
// in the file, as one step), else CONFIG_ERROR with nothing changed.
template <typename F>
void ChangeAndAnswer(Session& s, bool write, F&& change) {
  bool ok = write ? UpdateConfig(change) : ChangeConfig(change);
  s.Answer(ok ? "CONFIG_OK" : "CONFIG_ERROR");
}

template <typename T>
void StoreAndAnswer(Session& s, T Config::*field, T value, bool write) {
  ChangeAndAnswer(s, write, [&](Config& c) { c.*field = std::move(value); });
}

void GetSetText(Session& s, const Config& c, const std::vector<std::string>& t, std::string Config::*field,
                bool write, bool (*check)(std::string_view) = nullptr) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get") {
    s.Answer(c.*field);
  } else if (verb == "set" && t.size() > 3) {
    if (check && !check(t[3])) {
      s.Answer("CONFIG_ERROR");
      return;
    }
    StoreAndAnswer(s, field, t[3], write);
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

void GetSetInt(Session& s, const Config& c, const std::vector<std::string>& t, std::int32_t Config::*field,
               bool write) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get") {
    s.sock().WriteInt(c.*field);
  } else if (verb == "set" && t.size() > 3) {
    StoreAndAnswer(s, field, static_cast<std::int32_t>(ToInt(t[3].c_str())), write);
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

bool ValidName(std::string_view n) { return !n.empty() && n.size() < kConfigNameWidth && IsPlainComponent(n); }

void ConfigSystime(Session& s, const std::vector<std::string>& t, const std::string& message) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get") {
    std::tm tm{};
    if (LocalTimeCopy(std::time(nullptr), &tm))
      s.AnswerFormat("%02i/%02i/%04i %02i:%02i:%02i", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
    else
      s.Answer("00:00:00");
  } else if (verb == "set") {
    std::string value = RestAfterTokens(message, 3);
    if (!IsDateText(value)) {
      LogError("config systime set: refusing a date text with characters a date cannot hold");
      s.Answer("CONFIG_ERROR");
      return;
    }
    // One argument, never a shell line.
    RunProgram({GetServiceSetting("date"), "-s", value});
    s.Answer("CONFIG_OK");
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

// "get count" / "get all" / "get <first> <last>" of a record list: count is
// WriteInt, a range the lines joined by "\n", a bad range `unknown`.
void AnswerListGet(Session& s, const std::vector<std::string>& t, int count, const char* unknown,
                   const std::function<std::string(int)>& line) {
  if (t.size() > 3 && t[3] == "count") {
    s.sock().WriteInt(count);
    return;
  }
  int first = 0, last = 0;
  if (!ValidIndexRange(t, 3, count, &first, &last)) {
    s.Answer(unknown);
    return;
  }
  std::string out;
  for (int i = first; i <= last; i++) {
    if (!out.empty()) out += "\n";
    out += line(i);
  }
  s.Answer(out);
}

void ConfigRoute(Session& s, const Config& c, const std::vector<std::string>& t) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get") {
    AnswerListGet(s, t, c.GetRouteCount(), "CONFIG_UNKNOWN_ROUTE", [&c](int i) {
      const Route* r = c.GetRouteAt(i);
      return r ? r->ip + " " + r->mask + " " + r->gateway : std::string();
    });
  } else if (verb == "add" && t.size() > 5) {
    // AddRoute rewrites the file itself.
    int r = -1;
    ChangeConfig([&](Config& w) { r = w.AddRoute(t[3].c_str(), t[4].c_str(), t[5].c_str()); });
    s.Answer(r == 0 ? "CONFIG_OK" : "CONFIG_ERROR");
  } else if (verb == "delete") {
    ChangeAndAnswer(s, false, [](Config& w) { w.ClearRoutes(); });
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

// "config email add <owner> <address> <name> <a> <b> [<language>]" keeps
// every field; "get" answers "<owner> <address> <a> <b> <language>".
void ConfigEmail(Session& s, const Config& c, const std::vector<std::string>& t) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get") {
    AnswerListGet(s, t, c.GetEmailCount(), "CONFIG_UNKNOWN_EMAIL", [&c](int i) {
      const Email* e = c.GetEmailAt(i);
      return e ? StringPrintf("%s %s %i %i %s", e->owner.c_str(), e->address.c_str(), e->a, e->b,
                              e->language.c_str())
               : std::string();
    });
  } else if (verb == "add") {
    if (t.size() < 8) {
      s.Answer("CONFIG_ERROR");
      return;
    }
    Email e(t[4]);
    e.owner = t[3];
    e.name = t[5];
    e.a = ToInt(t[6].c_str());
    e.b = ToInt(t[7].c_str());
    if (t.size() > 8) e.language = t[8];
    ChangeAndAnswer(s, false, [&](Config& w) { return w.AddEmail(new Email(e)) == 0; });
  } else if (verb == "delete") {
    ChangeAndAnswer(s, false, [](Config& w) { w.ClearEmails(); });
  } else if (verb == "test") {
    s.Answer(c.SendAlert("test", "test") == 0 ? "CONFIG_OK" : "CONFIG_ERROR");
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

void ConfigQuota(Session& s, const Config& c, const std::vector<std::string>& t) {
  const std::string verb = t.size() > 2 ? t[2] : "";
  if (verb == "get") {
    AnswerListGet(s, t, static_cast<int>(c.quotas.size()), "CONFIG_UNKNOWN_QUOTA", [&c](int i) {
      return StringPrintf("%s %s %" PRIu64 " %i", "you", c.quotas[i]->name.c_str(), c.quotas[i]->limit, 0);
    });
  } else if (verb == "add") {
    if (t.size() > 4) {
      auto limit = static_cast<std::uint64_t>(ToInt64(t[4].c_str()));
      ChangeAndAnswer(s, false, [&](Config& w) { w.quotas.push_back(std::make_unique<Quota>(t[3], limit)); });
    } else {
      s.Answer("CONFIG_ERROR");
    }
  } else if (verb == "delete") {
    ChangeAndAnswer(s, false, [](Config& w) { w.quotas.clear(); });
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

// "config test": the configuration lines after the words are tried on a
// copy; accepted network settings are taken over.
void ConfigTest(Session& s, const Config& c, const std::string& message) {
  std::string text = message.substr(std::min(message.size(), message.find('\n') == std::string::npos
                                                                  ? message.size()
                                                                  : message.find('\n') + 1));
  Config candidate(c);
  // Only the settings under test are taken from the message: a reading of
  // "user" would switch the daemon's own user, and the rest is not tested.
  static constexpr const char* kTestedKeys[] = {"ip", "route", "rate", "email", "server", "server_port",
                                                "smtpserver", "ntpserver"};
  std::string lines = "type=client\n";
  for (const std::string& line : SplitString(text, '\n')) {
    std::string key = line.substr(0, line.find('='));
    for (const char* k : kTestedKeys)
      if (key == k && line.find('=') != std::string::npos) lines += line + "\n";
  }
  if (g_resources) {
    std::string tmp = g_resources->conf + StringPrintf("config.test.%lu", static_cast<unsigned long>(GetTicks()));
    if (WriteFileAtomic(tmp, lines)) candidate.ReadConfig(tmp.c_str());
    Unlink(tmp);
  }
  int net = candidate.TestNetwork();
  LogMessage("TestNetwork == %i", net);
  if (net == -2) {
    s.Answer("CONFIG_BAD_DNS");
  } else if (net == -3) {
    s.Answer("CONFIG_BAD_FIREWALL");
  } else if (net != 0) {
    s.Answer("CONFIG_BAD_GATEWAY");
  } else if (candidate.TestEmail() != 0) {
    s.Answer("CONFIG_BAD_EMAIL");
  } else if (candidate.TestQuota() != 0) {
    s.Answer("CONFIG_BAD_QUOTA");
  } else {
    // Taken over and written as one step: when the file cannot be rewritten
    // the settings held before stay.
    if (!UpdateConfig([&](Config& w) { w.CopyNetworkSettings(candidate); })) {
      s.Answer("CONFIG_ERROR");
      return;
    }
    s.apply_network = true;
    s.Answer("CONFIG_OK");
  }
}

}  // namespace

void HandleConfig(Session& s) {
  // The words that only read answer from this one snapshot; the words that
  // change the configuration run a transaction (config_guard.h).
  const ConfigSnapshot cfg = ConfigView();
  if (!cfg) {
    s.Answer("CONFIG_ERROR");
    return;
  }
  const Config& c = *cfg;
  const std::string& message = s.message();
  // Only the first line carries the words; "config test" has more lines.
  std::string first_line = message.substr(0, message.find('\n'));
  std::vector<std::string> t = Tokens(first_line);
  const std::string what = t.size() > 1 ? t[1] : "";
  const std::string verb = t.size() > 2 ? t[2] : "";

  if (what == "client") {
    if (verb == "reactivate" || verb == "add_nomad") {
      s.Answer("UNKNOWN_COMMAND");
      return;
    }
    ConfigClient(s, c, t);
  } else if (what == "reload") {
    LogMessage("I must reload my config...");
    ChangeConfig([](Config& w) { w.ReadConfig(); });
    s.Answer("CONFIG_OK");
  } else if (what == "route") {
    ConfigRoute(s, c, t);
  } else if (what == "ip") {
    if (verb == "get") {
      s.AnswerFormat("%s %s %s %s", c.ip.c_str(), c.mask.c_str(), c.gateway.c_str(), c.dns.c_str());
    } else if (verb == "modify" && t.size() > 6) {
      ChangeAndAnswer(s, false, [&](Config& w) { w.SetIp(t[3].c_str(), t[4].c_str(), t[5].c_str(), t[6].c_str()); });
    } else {
      s.Answer("UNKNOWN_COMMAND");
    }
  } else if (what == "name") {
    GetSetText(s, c, t, &Config::name, true, ValidName);
  } else if (what == "client_port") {
    if (verb == "set") {
      int port = t.size() > 3 ? ToInt(t[3].c_str()) : 0;
      if (port <= 0 || port > 65535) {
        s.Answer("CONFIG_BAD_PORT");
        return;
      }
      StoreAndAnswer(s, &Config::client_port, static_cast<std::int32_t>(port), true);
    } else {
      GetSetInt(s, c, t, &Config::client_port, true);
    }
  } else if (what == "max_send_size") {
    GetSetInt(s, c, t, &Config::max_send_size, true);
  } else if (what == "ntpserver") {
    GetSetText(s, c, t, &Config::ntpserver, true, IsHostText);
    if (verb == "set" && t.size() > 3 && IsHostText(t[3])) RunProgram({GetServiceSetting("ntp")});
  } else if (what == "smtpserver") {
    GetSetText(s, c, t, &Config::smtpserver, true, IsHostText);
  } else if (what == "systime") {
    ConfigSystime(s, t, first_line);
  } else if (what == "server") {
    if (verb == "get") {
      s.AnswerFormat("%s %s", c.server.c_str(), c.licence.c_str());
    } else if (verb == "set" && t.size() > 4) {
      if (!ValidName(t[4]) || !IsHostText(t[3])) {
        s.Answer("CONFIG_ERROR");
        return;
      }
      // A relay forwards for the appliance: then the address given is the
      // appliance's.  So is it when the peer is on this machine (the
      // operator's local session): a loopback address is never the
      // appliance's.  Otherwise the peer itself is the appliance.
      bool given = AddressInBlock(s.peer_address(), GetServiceSetting("relay_block")) ||
                   IsLoopbackAddress(s.peer_address());
      ChangeAndAnswer(s, true, [&](Config& w) {
        w.server = given ? t[3] : s.peer_address();
        w.licence = t[4];
      });
    } else {
      s.Answer("UNKNOWN_COMMAND");
    }
  } else if (what == "time") {
    if (verb == "get") {
      s.AnswerFormat("%i %i", c.time[0], c.time[1]);
    } else if (verb == "retrieve") {
      s.Answer("-1 -1");
    } else if (verb == "set" && t.size() > 4) {
      ChangeAndAnswer(s, true, [&](Config& w) {
        w.time[0] = ToInt(t[3].c_str());
        w.time[1] = ToInt(t[4].c_str());
      });
    } else {
      s.Answer("UNKNOWN_COMMAND");
    }
  } else if (what == "crypt") {
    GetSetInt(s, c, t, &Config::crypt, true);
  } else if (what == "reset") {
    LogMessage("I am being resetted...");
    // The sets go first: when the file cannot be rewritten they stay, and
    // so do the keys, so a failed reset leaves the agent as it was.
    if (!UpdateConfig([](Config& w) { w.clients.clear(); })) {
      s.Answer("CONFIG_ERROR");
      return;
    }
    std::string path;
    if (GetKeyPathFromName(&path, nullptr, "pub")) Unlink(path);
    if (GetKeyPathFromName(&path, nullptr, "priv")) Unlink(path);
    if (g_resources) RemoveTree(g_resources->conf + "admin");
    s.Answer("CONFIG_OK");
  } else if (what == "update" || what == "force-update") {
    int r = IdentifyWithServer(what == "force-update");
    if (r < 0) {
      s.Answer("CONFIG_ERROR");
    } else {
      s.Answer("CONFIG_OK");
      if (r > 0) s.pending_kill = r;
    }
  } else if (what == "email") {
    ConfigEmail(s, c, t);
  } else if (what == "quota") {
    ConfigQuota(s, c, t);
  } else if (what == "rate") {
    GetSetText(s, c, t, &Config::rate, false);
  } else if (what == "test") {
    ConfigTest(s, c, message);
  } else {
    s.Answer("UNKNOWN_COMMAND");
  }
}

}  // namespace nurak
