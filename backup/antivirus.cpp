/*
 * Walks a path with lstat and passes the regular files it meets to the engine call, adding up one
 * AntivirusScan as it goes. ScanWithAntivirus keeps a stack of pending directories instead of
 * recursing, and ScanFile updates the counters through the pointer it is given. A path that lstat
 * cannot read leaves found false, with both log lines still written.
 */
#include "backup/antivirus.h"

#include <dirent.h>
#include <sys/stat.h>

#include <set>
#include <utility>
#include <vector>

#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"

namespace nurak {

namespace {

// The engine's call for one file: true when it reports a threat.  No
// engine is present in this build, so it looks at nothing.
bool EngineFindsThreat(const std::string& /*file*/) {
  TableLock lock(&MutexTable::mutex_sophos);
  return false;
}

void ScanFile(const std::string& file, AntivirusScan* scan) {
  ++scan->files;
  if (EngineFindsThreat(file)) {
    ++scan->threats;
    LogError("Antivirus: threat found in %s", file.c_str());
    set_virus_found(1);
  }
}

}  // namespace

AntivirusScan ScanWithAntivirus(const std::string& path) {
  AntivirusScan scan;
  LogMessage("Scanning %s", path.c_str());
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    scan.found = true;
    if (S_ISREG(st.st_mode)) {
      ScanFile(path, &scan);
    } else if (S_ISDIR(st.st_mode)) {
      // Seeded with the starting directory, so a tree that leads back to it, as a bind mount can,
      // does not restart the walk.
      std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
      std::vector<std::string> pending{path};
      while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        if (dir.back() != '/') dir += '/';
        DIR* d = opendir(dir.c_str());
        // A directory that cannot be opened is skipped and the walk goes on; the result does not
        // show it.
        if (d == nullptr) continue;
        // The names are gathered first so that the directory is closed before its files are
        // scanned.
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
          std::string name = e->d_name;
          if (name != "." && name != "..") names.push_back(dir + name);
        }
        closedir(d);
        for (std::string& entry : names) {
          if (lstat(entry.c_str(), &st) != 0) continue;
          if (S_ISREG(st.st_mode))
            ScanFile(entry, &scan);
          else if (S_ISDIR(st.st_mode) && seen.insert({st.st_dev, st.st_ino}).second)
            pending.push_back(std::move(entry));
        }
      }
    }
  }
  LogMessage("Scan done");
  return scan;
}

}  // namespace nurak
