/*
 * Turns a neutral path into the text listing for the file picker. BrowseListing sorts the path
 * into root, directory, single entry or nothing; DirEntries and EntryOf build the lines and Join
 * puts the count in front. An entry that cannot be read or shown is left out before the count is
 * taken, so the count matches the lines that follow.
 */
#include "backup/browse_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "backup/file_scan.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace nurak {

namespace {

// The neutral escaping runs first and the backslashes are added to its result; a reader has to
// undo them in the opposite order. A name a"b comes out as "a\"b".
std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : ConvertSpecialChars(name)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One entry line, or "" for kinds the browser does not show.
std::string EntryOf(const std::string& name, const struct stat& st) {
  // The time is cut to 32 unsigned bits, so a time before 1970 wraps: -1 prints as 4294967295.
  auto mtime = static_cast<unsigned>(static_cast<std::uint32_t>(st.st_mtime));
  if (S_ISDIR(st.st_mode)) return StringPrintf("dir 0 %u %s", mtime, Quoted(name).c_str());
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))
    return StringPrintf("file %lld %u %s", static_cast<long long>(st.st_size), mtime,
                        Quoted(name).c_str());
  // Sockets, pipes and devices end here; callers take the empty string as "leave it out".
  return std::string();
}

std::string Join(const std::vector<std::string>& entries) {
  std::string out = std::to_string(entries.size());
  for (const auto& e : entries) out += "\n" + e;
  return out;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> entries;
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return entries;
  DIR* d = fdopendir(fd.get());
  // On failure fdopendir has not taken the descriptor, so fd still closes it; release() therefore
  // comes after this test.
  if (d == nullptr) return entries;
  fd.release();  // closedir closes it
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // Looked up relative to the open directory, so no path has to be joined; an entry removed
    // since readdir returned it is dropped.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string line = EntryOf(e->d_name, st);
    if (!line.empty()) entries.push_back(std::move(line));
  }
  closedir(d);
  return entries;
}

}  // namespace

std::string BrowsePathOf(const std::string& argument) {
  std::string a = Trim(argument);
  if (a.empty() || a[0] != '"') return a;
  // The search starts after the opening quote. For "ab" the closing quote is at 3, so 2 characters
  // are taken from position 1; without a closing quote the rest of the text is taken.
  std::size_t end = a.find('"', 1);
  return a.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

std::string BrowseListing(const std::string& neutral, const ListOptions& options) {
  if (neutral.empty() || neutral == "|") {
    std::vector<std::string> entries = DirEntries("/");
    std::vector<std::shared_ptr<Plugin>> plugins;
    GetPlugins(&plugins);
    for (const auto& p : plugins) {
      // Plugins have no size or time of their own here, so both fields are 0.
      if (p->Name() != nullptr) entries.push_back(std::string("object 0 0 ") + Quoted(p->Name()));
    }
    return Join(entries);
  }
  std::string local = GetObjectLocalPath(neutral.c_str(), options);
  // The plain path conversion serves when the object lookup gives no local path.
  if (local.empty()) local = ToLocalPath(neutral);
  struct stat st;
  if (lstat(local.c_str(), &st) != 0) return "0";
  if (S_ISDIR(st.st_mode)) return Join(DirEntries(local));
  std::size_t slash = local.rfind('/');
  // The entry shows the last component alone: /d/f is listed as f.
  std::string line = EntryOf(slash == std::string::npos ? local : local.substr(slash + 1), st);
  return line.empty() ? "0" : Join({line});
}

}  // namespace nurak
