#include "backup/file_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace nurak {

namespace {

// One entry of a directory, as read while the directory was open.
struct Entry {
  std::string name;
  mode_t mode = 0;
  std::uint32_t mtime = 0;
  std::int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
};

// One directory on the walk's stack: its entries are read and the
// directory closed before any of them is visited.
struct Frame {
  std::string local;  // local path, without the prefix
  std::vector<Entry> entries;
  std::size_t next = 0;
  bool produced = false;  // a file entry came from this directory
  dev_t dev = 0;
  ino_t ino = 0;
};

// The directory to open for a local path.
std::string OpenPathOf(const std::string& local, const ListOptions& options) {
  if (local.empty()) return "/";
  if (local == "SHARE") return options.data_dir + "share";
  if (local.compare(0, 6, "SHARE/") == 0) return options.data_dir + "share/" + local.substr(6);
  if (!options.path_prefix.empty()) {
    std::string opened = options.path_prefix + local;
    LogMessage("Scanning %s", opened.c_str());
    return opened;
  }
  return local;
}

// Reads every entry of the open directory fd (taking it over and closing
// it).  Names holding a newline cannot travel in the stream: they are
// logged and left out.
std::vector<Entry> ReadEntries(UniqueFd fd, const std::string& local) {
  std::vector<Entry> out;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return out;
  fd.release();  // closedir closes it
  while (dirent* d = readdir(dir)) {
    const char* name = d->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    if (const char* nl = std::strchr(name, '\n')) {
      std::string cut(name, nl - name);
      LogError("LocalListFilesToSaveFromDir(%s) : fs entry '%s...' contains '\\n', ignoring it",
               local.c_str(), cut.c_str());
      continue;
    }
    struct stat st;
    // The entry may have gone since readdir: nothing to list then.
    if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (d->d_type == DT_UNKNOWN && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) &&
        !S_ISLNK(st.st_mode)) {
      LogError("File (%s) has unknown d_type", name);
    }
    Entry e;
    e.name = name;
    e.mode = st.st_mode;
    e.mtime = static_cast<std::uint32_t>(st.st_mtime);
    e.size = static_cast<std::int64_t>(st.st_size);
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    out.push_back(std::move(e));
  }
  closedir(dir);
  return out;
}

class Walker {
 public:
  Walker(ListSink& sink, ListLines& lines, const IncludeView& rules, bool default_files,
         const ListOptions& options)
      : sink_(sink), lines_(lines), rules_(rules), default_files_(default_files), options_(options) {}

  int Run(const std::string& neutral, bool optional) {
    int result = Enter(neutral, nullptr, optional);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.entries.size()) {
        stack_.pop_back();
        continue;
      }
      Entry e = std::move(top.entries[top.next++]);
      std::string child_local = top.local;
      if (child_local.empty() || child_local.back() != '/') child_local += '/';
      child_local += e.name;
      std::string child = ToNeutralPath(child_local);
      if (S_ISDIR(e.mode)) {
        if (IsIncluded(child.c_str(), rules_, true, true)) Enter(child, &e, false);
      } else if (S_ISREG(e.mode) || S_ISLNK(e.mode)) {
        if (!IsIncluded(child.c_str(), rules_, default_files_, false)) continue;
        std::int64_t size = e.size + 32 + (S_ISLNK(e.mode) ? 14 : 0);
        lines_.push_back(FileEntryFor(top.produced ? 1 : 0, child, e.mtime, size));
        top.produced = true;
        if (lines_.size() >= options_.batch_lines) Flush();
      }
    }
    return result;
  }

 private:
  void Flush() {
    sink_.SendLines(lines_);
    lines_.clear();
  }

  void TooDeep(const std::string& neutral) {
    LogError("LocalListFilesToSaveFromDir(%s) : Too deep, stopping", neutral.c_str());
    lines_.push_back("-9ERROR_TOO_DEEP|" + neutral + "\n");
  }

  // Opens one directory and pushes its frame.  seen: the entry as the
  // parent listed it (null for the walk's root, which is opened even
  // through a link because the rule names it).
  int Enter(const std::string& neutral, const Entry* seen, bool optional) {
    if (IsReentrantDirectory(neutral.c_str(), 10, 5)) {
      TooDeep(neutral);
      return -1;
    }
    std::string local = ToLocalPath(neutral);
    if (local == "/proc") return -1;
    std::string opened = OpenPathOf(local, options_);
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (seen != nullptr ? O_NOFOLLOW : 0);
    UniqueFd fd(open(opened.c_str(), flags));
    struct stat st;
    if (fd && fstat(fd.get(), &st) != 0) fd.reset();
    if (fd && seen != nullptr && (st.st_dev != seen->dev || st.st_ino != seen->ino)) {
      // Replaced between the parent's listing and now (by a link, say):
      // not the directory the rules were asked about.
      LogError("LocalListFilesToSaveFromDir(%s) : directory changed while listed", local.c_str());
      fd.reset();
    }
    if (!fd) {
      if (!optional) lines_.push_back("-4" + WithoutNewlines(local) + "\n");
      return 0;
    }
    for (const Frame& f : stack_) {
      if (f.dev == st.st_dev && f.ino == st.st_ino) {
        // One of its own ancestors: a loop of mounts.
        fd.reset();
        TooDeep(neutral);
        return -1;
      }
    }
    Frame frame;
    frame.local = local;
    frame.dev = st.st_dev;
    frame.ino = st.st_ino;
    frame.entries = ReadEntries(std::move(fd), local);
    stack_.push_back(std::move(frame));
    return 0;
  }

  ListSink& sink_;
  ListLines& lines_;
  const IncludeView& rules_;
  bool default_files_;
  const ListOptions& options_;
  std::vector<Frame> stack_;
};

}  // namespace

int LocalListFilesToSaveFromDir(ListSink& sink, const char* path, ListLines& lines,
                                const IncludeView& rules, bool default_files, bool optional,
                                const ListOptions& options) {
  Walker walker(sink, lines, rules, default_files, options);
  return walker.Run(path != nullptr ? path : "", optional);
}

std::string WithoutNewlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string GetObjectLocalPath(const char* name, const ListOptions& options) {
  if (name == nullptr) return std::string();
  std::string_view n(name);
  if (n == "SHARE") return options.data_dir + "share";
  if (n.substr(0, 6) == "SHARE|") return options.data_dir + "share/" + ToLocalPath(n.substr(6));
  return std::string();
}

}  // namespace nurak
