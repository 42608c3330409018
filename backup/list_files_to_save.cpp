/*
 * Turns a list of include and exclude rules into text lines for a sink, one line per listed entry
 * or error. Rules are split into object rules, which plugins list in three passes, and file rules,
 * which a fourth pass resolves on the file system. The plugins must go first, because the file
 * rules they append are handled by that last pass. All passes add to the same list of lines, and
 * what is left in it at the end is sent. Smaller entry points serve the end of a backup and the
 * browsing of a plugin's objects.
 */
#include "backup/list_files_to_save.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "backup/file_scan.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"

namespace nurak {

namespace {

// The database text escaping of the entry columns: quote, backslash,
// carriage return (and newline, which no name should hold) become
// backslash sequences, so a name can neither end its column nor its line.
std::string EscapeColumn(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\'': out += "\\'"; break;
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// The text after the last "|" (all of it when there is none).
std::string_view LastComponent(std::string_view neutral) {
  std::size_t bar = neutral.rfind('|');
  // "C:|docs|a.txt" gives "a.txt"; a name that ends in a bar gives an empty text.
  return bar == std::string_view::npos ? neutral : neutral.substr(bar + 1);
}

// A null on either side is no match, while an empty prefix matches any text that is not null.
bool StartsWithText(const char* text, const char* prefix) {
  return text != nullptr && prefix != nullptr &&
         std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The case of a name as the file system holds it: Linux paths keep theirs.
std::string GetCase(const char* name) { return name != nullptr ? name : ""; }

// "?" matches any one character; otherwise equal, and of equal length.
bool MatchSchizo(const char* name, const std::string& pattern) {
  // Equal lengths keep both indexes in range below. The comparison is by bytes and only "?" is
  // special: "a?c" matches "abc" but not "ac", and a character of two UTF-8 bytes needs two
  // question marks.
  if (std::strlen(name) != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '?' && pattern[i] != name[i]) return false;
  }
  return true;
}

// The include's plugin rule list of pass 1 and 2: object excludes whose
// name starts with the include's, then (pass 1) the exclude patterns and the
// logins of the file rules.
IncludeView PluginRules(const IncludeNode& include, const IncludeView& objects,
                        const IncludeView* files) {
  // The view borrows its nodes; the caller's list keeps owning them. A wildcard exclude that also
  // has dbauth set appears twice, once from each of the file loops.
  IncludeView out;
  for (IncludeNode* r : objects) {
    if (!r->include && StartsWithText(r->Name(), include.Name())) out.push_back(r);
  }
  if (files != nullptr) {
    for (IncludeNode* r : *files) {
      if (!r->include && r->wildcard) out.push_back(r);
    }
    for (IncludeNode* r : *files) {
      if (r->dbauth) out.push_back(r);
    }
  }
  return out;
}

// One file rule of the plain form: the file itself, or "-5".
void ListOneFile(const IncludeNode& rule, const char* jds, ListLines& lines,
                 const ListOptions& options) {
  (void)jds;  // special objects have no per-set local copy on this system
  std::string local = GetObjectLocalPath(rule.Name(), options);
  if (local.empty()) local = ToLocalPath(rule.Name());
  struct stat st;
  if (lstat(local.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    // The listed size is more than the bytes on disk: a regular file of 1000 bytes is listed as
    // 1032, and a link whose target text is 10 bytes long as 56. Since lstat does not follow
    // links, the size and time are those of the link itself.
    std::int64_t size = static_cast<std::int64_t>(st.st_size) + (S_ISLNK(st.st_mode) ? 14 : 0) + 32;
    lines.push_back(FileEntryFor(0, rule.Name(), static_cast<std::uint32_t>(st.st_mtime), size));
  } else if (!rule.conditional) {
    // A conditional rule whose file is absent leaves no line at all.
    lines.push_back("-5" + WithoutNewlines(rule.Name()) + "\n");
  }
}

}  // namespace

ListOptions DefaultListOptions() {
  ListOptions o;
  o.get_plugin = GetPlugin;
  // Without loaded resources or a configured root, the fields keep the defaults of ListOptions.
  if (g_resources != nullptr) o.data_dir = g_resources->data;
  ConfigSnapshot cfg = ConfigView();
  if (cfg != nullptr && cfg->root_dir) o.path_prefix = *cfg->root_dir;
  return o;
}

// The line carries MD5 as literal text around the escaped name; no digest is computed here. The
// continuation number stands directly before it, and clearing the top bit of the time keeps it at
// or below 2147483647. For example, FileEntryFor(0, "a|b", 5, 42) gives 0MD5('a|b'), 2, 2, 'b',
// 'a|b', 'null', 'null', '0000000005', 0, 0, 1, '42', 0 and a newline.
std::string FileEntryLine(int continuation, std::string_view hashed, int kind, int depth,
                          std::string_view entry, std::string_view full, std::uint32_t time,
                          std::int64_t size) {
  std::string h = EscapeColumn(hashed), e = EscapeColumn(entry), f = EscapeColumn(full);
  return StringPrintf(
      "%iMD5('%s'), %i, %i, '%s', '%s', 'null', 'null', '%010u', 0, 0, 1, '%lli', 0\n",
      continuation, h.c_str(), kind, depth, e.c_str(), f.c_str(), time & 0x7FFFFFFFu,
      static_cast<long long>(size));
}

std::string FileEntryFor(int continuation, std::string_view full, std::uint32_t time,
                         std::int64_t size, std::string_view hashed) {
  // Depth counts components, so "C:|docs|a.txt" has depth 3.
  int depth = static_cast<int>(std::count(full.begin(), full.end(), '|')) + 1;
  return FileEntryLine(continuation, hashed.empty() ? full : hashed, 2, depth, LastComponent(full),
                       full, time, size);
}

// Detects a path that keeps repeating its own tail, as a directory loop would. With window 2 and
// times 3, "x|a|b|a|b|a|b|" has seven separators; the tail after the fifth is "a|b|", which occurs
// three times, so the answer is true.
bool IsReentrantDirectory(const char* path, int window, int times) {
  if (path == nullptr || window <= 0 || times <= 0) return false;
  std::string_view p(path);
  auto n = static_cast<long>(std::count(p.begin(), p.end(), '|'));
  // Copies that do not overlap need at least this many separators, so shorter paths are refused
  // before any search. It also keeps the separator count k from going negative.
  if (n < static_cast<long>(window) * times) return false;
  // The tail after the (n - window)-th separator holds the last `window`.
  long k = n - window;
  std::size_t pos = 0;
  for (long seen = 0; seen < k; ++pos) {
    if (p[pos] == '|') ++seen;
  }
  std::string_view tail = p.substr(pos);
  // An empty tail would be found at the same position forever by the loop below.
  if (tail.empty()) return false;
  int count = 0;
  // Stepping by the tail's length counts only copies that do not overlap; they need not be
  // adjacent.
  for (std::size_t at = p.find(tail); at != std::string_view::npos; at = p.find(tail, at + tail.size()))
    ++count;
  if (count < times) return false;
  std::string t(tail);
  LogMessage("IsReentrantDirectory(%s) : window (%s) is present (%i) times", path, t.c_str(), count);
  return true;
}

// Lists the newest regular file whose name fits the last component of the given name, where "?"
// stands for any one byte. The result is 0 in every case; a miss shows only as a "-5" line, and
// not even that when optional is set.
int LocalListSchizoFile(const char* name, ListLines& lines, bool optional) {
  if (name == nullptr) return 0;
  LogMessage("LocalListSchizoFile(%s)", name);
  ListOptions options = DefaultListOptions();
  std::string local = GetObjectLocalPath(name, options);
  if (local.empty()) local = ToLocalPath(name);
  std::string clean = name;
  LogMessage("clean_full == %s", clean.c_str());
  std::size_t slash = local.rfind('/');
  if (slash == std::string::npos) {
    LogError("LocalListSchizoFile : this file is not in a directory, exiting (%s)", local.c_str());
    if (!optional) lines.push_back("-5" + WithoutNewlines(local) + "\n");
    return 0;
  }
  std::string dir = slash == 0 ? "/" : local.substr(0, slash);
  std::string pattern = local.substr(slash + 1);
  LogMessage("Searching for %s in %s", pattern.c_str(), dir.c_str());
  std::size_t bar = clean.rfind('|');
  // The bar stays at the end of the directory part, so the name found can be appended directly.
  std::string clean_dir = bar == std::string::npos ? std::string() : clean.substr(0, bar + 1);

  bool found = false;
  std::uint32_t best_time = 0;
  struct stat best{};
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = fd ? fdopendir(fd.get()) : nullptr;
  if (d != nullptr) {
    fd.release();  // closedir closes it
    while (dirent* e = readdir(d)) {
      if (!MatchSchizo(e->d_name, pattern)) continue;
      struct stat st;
      // Links are not followed and so fail the regular-file test. The lookup is relative to the
      // open directory, so no full path has to be built.
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        continue;
      auto t = static_cast<std::uint32_t>(st.st_mtime);
      // Testing found first lets a match with time 0 be taken.
      if (found && t <= best_time) continue;  // an equal later time keeps the first
      found = true;
      best_time = t;
      best = st;
      LogMessage("Found file: %s", e->d_name);
      clean = clean_dir + ConvertSpecialChars(e->d_name);
    }
    closedir(d);
  }
  if (!found) {
    LogMessage("Schizo file does not exist (%s)", local.c_str());
    if (!optional) lines.push_back("-5" + WithoutNewlines(local) + "\n");
    return 0;
  }
  // The path columns show the file that was found, but the hashed column keeps the requested name.
  // Its value therefore stays the same when a newer file matches the pattern next time.
  std::string line =
      FileEntryFor(0, clean, best_time, static_cast<std::int64_t>(best.st_size), name);
  LogMessage("RESULT: %s", line.c_str());
  lines.push_back(std::move(line));
  return 0;
}

// Returns -1 when there are no rules and 0 otherwise; failures of single rules show up as lines or
// log entries. The caller's list is empty afterwards, as its nodes are taken over and freed on
// return.
int LocalListFilesToSave(ListSink& sink, Sock* session, IncludeList& rules, const char* jds,
                         const char* type, const ListOptions& options) {
  LogMessage("LocalListFilesToSave()");
  if (rules.empty()) return -1;
  const std::uint64_t start = GetTicks();
  if (jds == nullptr) jds = "";

  // Every rule (and every rule a plugin adds) is owned here until the end.
  IncludeList owned = std::move(rules);
  rules.clear();
  IncludeView files, objects;
  for (auto& r : owned) {
    if (!r->object) {
      files.push_back(r.get());
    } else if (StartsWithText(r->Name(), "VSS")) {
      // This leaves a null entry in owned, which is harmless because only files and objects are
      // walked from here on.
      r.reset();
    } else {
      objects.push_back(r.get());
    }
  }
  std::stable_sort(objects.begin(), objects.end(), IncludeNodeLess());
  ListLines lines;
  // Each object's plugin is looked up once and held through the three
  // plugin passes, so that they reach the same plugin object even when the
  // identification replaces it meanwhile.
  std::map<const IncludeNode*, std::shared_ptr<Plugin>> owners;
  for (IncludeNode* inc : objects)
    if (inc->include && options.get_plugin) owners[inc] = options.get_plugin(inc->Name());
  auto plugin_of = [&](const IncludeNode* r) -> Plugin* {
    auto it = owners.find(r);
    return it != owners.end() ? it->second.get() : nullptr;
  };

  // Pass 1: each object include's plugin lists it.
  for (IncludeNode* inc : objects) {
    if (!inc->include) continue;
    IncludeView prules = PluginRules(*inc, objects, &files);
    const std::size_t noted = prules.size();
    Plugin* plugin = plugin_of(inc);
    if (plugin == nullptr) {
      LogMessage("LocalListFilesToSave() : No plugin found for %s", inc->Name());
      // The include flag stays set, but the later plugin passes find no plugin for this rule
      // either and skip it.
      lines.push_back("-9ERROR_NO_PLUGIN_FOUND|" + WithoutNewlines(inc->Name()) + "\n");
      continue;
    }
    // Rules the plugin appended become ours, whatever way it returns.
    auto adopt = [&]() {
      for (std::size_t i = noted; i < prules.size(); ++i) {
        owned.emplace_back(prules[i]);
        // An adopted rule is seen by the plugins of the objects still to come in this pass, and is
        // listed itself in pass 4.
        files.push_back(prules[i]);
      }
      prules.resize(noted);
    };
    int result;
    try {
      result = plugin->ListFilesToSave(session, jds, inc->Name(), prules, lines, type);
    } catch (...) {
      adopt();
      throw;
    }
    adopt();
    if (result != 0) {
      LogError("%s::ListFilesToSave(%s) : returns %i, include is now excluded",
               plugin->Name() != nullptr ? plugin->Name() : "Plugin", inc->Name(), result);
      // Clearing the flag keeps the rule out of passes 2 and 3. It also makes it an object exclude
      // for any include whose name is a prefix of its own. Lines the plugin had already added stay
      // in the list.
      inc->include = 0;
    }
  }
  // Pass 2: after the (absent) snapshot step.
  for (IncludeNode* inc : objects) {
    if (!inc->include) continue;
    IncludeView prules = PluginRules(*inc, objects, nullptr);
    if (Plugin* plugin = plugin_of(inc))
      plugin->ListFilesToSavePostVss(session, jds, inc->Name(), prules, lines);
  }
  // Pass 3: once per plugin in a row.
  Plugin* last = nullptr;
  for (IncludeNode* inc : objects) {
    if (!inc->include) continue;
    Plugin* plugin = plugin_of(inc);
    // Only the plugin called just before is compared, so owners in the order A, A, B, A get calls
    // for A, B and A.
    if (plugin == nullptr || plugin == last) continue;
    plugin->PostListFilesToSave(session, jds, lines);
    last = plugin;
  }
  objects.clear();
  // Drops this function's hold on the plugins before the file system pass, which no longer needs
  // them.
  owners.clear();

  // Pass 4: the file system.
  for (std::size_t i = 0; i < files.size(); ++i) {
    IncludeNode* inc = files[i];
    if (!inc->include || inc->Name() == nullptr) continue;
    // Directories are walked, single rules pick one file by pattern, and plain files are looked up
    // directly. Other wildcard rules list nothing themselves and act only through the directory
    // includes they apply to.
    if (inc->dir_kind != 0 && !inc->wildcard) {
      IncludeView excludes;
      bool default_files = true;
      const std::string name = inc->Name();
      for (IncludeNode* r : files) {
        if (r->wildcard && r->Name() != nullptr && PathPatternStartsWith(r->Name(), name)) {
          excludes.push_back(r);
          // One wildcard include under this directory is enough to turn default_files off for the
          // walk. The rule still goes into excludes, so that list holds includes as well.
          if (r->include) default_files = false;
        }
      }
      for (IncludeNode* r : files) {
        // Rules with exactly this directory's name are left out, which covers the rule itself and
        // its duplicates. The test is on text alone, and the include flag is not looked at.
        if (!r->wildcard && r->Name() != nullptr && StartsWithText(r->Name(), name.c_str()) &&
            name != r->Name())
          excludes.push_back(r);
      }
      LogMessage("Using include: %s (%u excludes)", name.c_str(),
                 static_cast<unsigned>(excludes.size()));
      std::string path = GetCase(name.c_str());
      LocalListFilesToSaveFromDir(sink, path.c_str(), lines, excludes, default_files,
                                  inc->conditional != 0, options);
    } else if (inc->file && inc->single) {
      if (std::strcmp(inc->Name(), "*.*") != 0)
        LocalListSchizoFile(inc->Name(), lines, inc->conditional != 0);
    } else if (inc->file && !inc->wildcard) {
      ListOneFile(*inc, jds, lines, options);
    }
  }

  // The division by 100 treats ticks as hundredths of a second.
  LogMessage("Files Listed in %2.2fs", static_cast<double>(GetTicks() - start) / 100.0);
  if (!lines.empty()) {
    sink.SendLines(lines);
    lines.clear();
  }
  return 0;
}

bool EndOfBackupDate(const char* rest, std::string* jds, std::uint32_t* date) {
  std::vector<std::string> words = SplitTokens(rest != nullptr ? rest : "", " ");
  // With fewer than two words both outputs stay untouched. "12 1700000000" gives the set "12" and
  // the date 1700000000.
  if (words.size() < 2) return false;
  *jds = std::to_string(ToInt(words[0].c_str()));
  *date = static_cast<std::uint32_t>(ToInt64(words[1].c_str()));
  return true;
}

int PostBackupAllPlugins(const char* jds, Sock* sock) {
  // The shared pointers keep each plugin alive until the loop has ended, even if it is replaced
  // meanwhile.
  std::vector<std::shared_ptr<Plugin>> plugins;
  GetPlugins(&plugins);
  for (const auto& p : plugins) p->PostBackup(jds, sock);
  return static_cast<int>(plugins.size());
}

// False means that no plugin claims the path, and the answer is then left as it was. A plugin that
// returns no text still counts as an answer, "0".
bool PluginListAnswer(const char* path, std::string* answer,
                      const std::function<std::shared_ptr<Plugin>(const char*)>& get_plugin) {
  if (path == nullptr) return false;
  // "<path>" "<login>" "<password>", or a bare path.
  std::string object, login, password;
  std::string_view rest(path);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (!rest.empty() && rest.front() == '"') {
    // Each field runs from its opening quote to the next quote; blanks
    // between fields are skipped, and an empty field keeps its place.
    std::vector<std::string> quoted;
    while (quoted.size() < 3) {
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.empty() || rest.front() != '"') break;
      rest.remove_prefix(1);
      std::size_t close = rest.find('"');
      // Without a closing quote the field takes all the remaining text, and the emptied rest ends
      // the loop.
      quoted.emplace_back(rest.substr(0, close));
      rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    }
    if (!quoted.empty()) object = quoted[0];
    if (quoted.size() > 1) login = quoted[1];
    if (quoted.size() > 2) password = quoted[2];
  } else {
    // A bare path keeps its inner and trailing blanks.
    object = std::string(rest);
  }
  std::shared_ptr<Plugin> plugin = get_plugin ? get_plugin(object.c_str()) : GetPlugin(object.c_str());
  if (plugin == nullptr) return false;
  // An empty login or password is passed as null: the fields "db" "" "pw" give a null login and
  // the password pw.
  std::optional<std::string> text =
      plugin->List(object.c_str(), login.empty() ? nullptr : login.c_str(),
                   password.empty() ? nullptr : password.c_str());
  *answer = text ? *text : "0";
  return true;
}

}  // namespace nurak
