#include "foundation/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "foundation/mutex_table.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"

namespace nurak {

bool FileExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (IsDirectory(p)) return true;
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    std::string dir = p.substr(0, i);
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(p);
}

bool MakeParentDirs(const std::string& file_path, mode_t mode) {
  std::size_t cut = file_path.rfind('/');
  if (cut == std::string::npos || cut == 0) return true;
  return MakeDirs(file_path.substr(0, cut), mode);
}

FILE* GetFILE(const std::string& path, const char* mode, mode_t dir_mode) {
  if (mode == nullptr) return nullptr;
  if (mode[0] == 'w' || mode[0] == 'a') MakeParentDirs(path, dir_mode);
  std::string m = mode;
  if (m.find('e') == std::string::npos) m += 'e';
  FILE* f = std::fopen(path.c_str(), m.c_str());
  if (f != nullptr && mode[0] == 'a') std::fseek(f, 0, SEEK_END);
  return f;
}

int CloseFILE(FILE*& file) {
  if (file == nullptr) return 0;
  int rc = std::fclose(file);
  file = nullptr;
  return rc;
}

bool ReadLines(const std::string& path, std::vector<std::string>* lines, std::size_t max_line) {
  FILE* f = GetFILE(path, "r");
  if (f == nullptr) return false;
  std::vector<std::string> out;
  std::string line;
  bool ok = true;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') {
      out.push_back(std::move(line));
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(c));
    if (max_line > 0 && line.size() > max_line) {
      ok = false;
      break;
    }
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  if (!ok) return false;
  if (!line.empty()) out.push_back(std::move(line));
  *lines = std::move(out);
  return true;
}

bool ReadFileText(const std::string& path, std::string* out, std::size_t max_bytes) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return false;
    text.append(buf, static_cast<std::size_t>(n));
  }
  *out = std::move(text);
  return true;
}

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode) {
  MakeParentDirs(path);
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return false;
  bool ok = WriteAll(fd.get(), text.data(), text.size());
  if (fd.close() != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool Unlink(const std::string& path) {
  if (unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) return rmdir(path.c_str()) == 0;
  return false;
}

bool RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      RemoveTree(path + "/" + e->d_name);
    }
    closedir(d);
  }
  return rmdir(path.c_str()) == 0;
}

bool Copy(const std::string& from, const std::string& to) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st;
  if (fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string tmp = to + ".copy-tmp";
  unlink(tmp.c_str());
  UniqueFd out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (!out) return false;
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buf, static_cast<std::size_t>(n))) {
      ok = false;
      break;
    }
  }
  if (out.close() != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), to.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool MakeRootProgram(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  bool ok = fstat(fd.get(), &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    ok = false;
  }
  // Owner first: fchown may clear set-id bits, and the mode set after it
  // is the one that stays.
  if (ok && geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0)) ok = fchown(fd.get(), 0, 0) == 0;
  if (ok) ok = fchmod(fd.get(), 0755) == 0;
  int saved = errno;
  fd.reset();
  errno = saved;
  return ok;
}

FILE* CreateFreshFILE(const std::string& path) {
  MakeParentDirs(path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return nullptr;
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) return nullptr;
  FILE* f = fdopen(fd.get(), "wb");
  if (f != nullptr) fd.release();  // the FILE owns it now
  return f;
}

bool Move(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  if (!Copy(from, to)) return false;
  return unlink(from.c_str()) == 0;
}

bool IsZeroBlock(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

bool IsFileThinProvisioned(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return static_cast<std::int64_t>(st.st_blocks) * 512 < static_cast<std::int64_t>(st.st_size);
}

std::int64_t GetFileSize(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

int GetFileCount(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  closedir(d);
  return n;
}

bool SetFileModifyDate(const std::string& path, std::time_t mtime) {
  timespec times[2];
  times[0].tv_sec = mtime;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool IsAesFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char head[3];
  ssize_t n = read(fd.get(), head, sizeof head);
  return n == 3 && std::memcmp(head, "aes", 3) == 0;
}

std::string ConvertSpecialChars(std::string_view local) {
  std::string out;
  out.reserve(local.size());
  for (char c : local) {
    if (c == '%')
      out += "%25";
    else if (c == '|')
      out += "%7C";
    else if (c == '\n')
      out += "%0A";
    else
      out += c;
  }
  return out;
}

std::string RestoreSpecialChars(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '%' && i + 2 < escaped.size()) {
      std::string_view code = escaped.substr(i + 1, 2);
      if (code == "25" || code == "7C" || code == "7c" || code == "0A" || code == "0a") {
        out += code == "25" ? '%' : (code[0] == '7' ? '|' : '\n');
        i += 2;
        continue;
      }
    }
    out += escaped[i];
  }
  return out;
}

std::string ToNeutralPath(std::string_view local) {
  std::string out = ConvertSpecialChars(local);
  for (char& c : out)
    if (c == '/') c = '|';
  return out;
}

std::string ToLocalPath(std::string_view neutral, bool restore_special) {
  std::string out(neutral);
  for (char& c : out)
    if (c == '|') c = '/';
  return restore_special ? RestoreSpecialChars(out) : out;
}

namespace {

bool ValidLockName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.size() <= 200;
}

std::string LockPath(const std::string& name) {
  std::string dir = g_resources != nullptr ? g_resources->lock : std::string("lock/");
  return dir + name;
}

// Pid written in a lock file, 0 when none can be read.
pid_t LockOwner(const std::string& path) {
  std::string text;
  if (!ReadFileText(path, &text, 64)) return 0;
  return static_cast<pid_t>(ToInt(text.c_str()));
}

bool OwnerAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// mutex_fs_locks when the table exists (tests and start-up run without it).
struct FsLock : TableLock {
  FsLock() : TableLock(&MutexTable::mutex_fs_locks) {}
};

// Directory part of a lock path ("." for a bare name).
std::string LockDir(const std::string& path) {
  std::size_t cut = path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// Serialises, between processes and threads, the takeover of a stale lock
// and the release of a lock: an flock on the lock directory, which the
// kernel drops when its holder ends, so the guard itself is never stale.
class LockDirGuard {
 public:
  explicit LockDirGuard(const std::string& dir) : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    int rc;
    while ((rc = flock(fd_.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    held_ = rc == 0;
  }
  bool held() const { return held_; }

 private:
  UniqueFd fd_;  // closing it drops the flock
  bool held_ = false;
};

// A file holding this process's pid beside the lock, under a name no other
// taker uses; empty on failure.
std::string WritePidFile(const std::string& dir, const std::string& name) {
  static std::atomic<unsigned> serial{0};
  std::string tmp = StringPrintf("%s/.%s.%i.%u.tmp", dir.c_str(), name.c_str(), static_cast<int>(getpid()),
                                 serial.fetch_add(1));
  unlink(tmp.c_str());  // left by a crashed process whose pid came round again
  UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::string();
  std::string pid = StringPrintf("%i", static_cast<int>(getpid()));
  bool ok = WriteAll(fd.get(), pid.data(), pid.size());
  if (fd.close() != 0) ok = false;
  if (ok) return tmp;
  unlink(tmp.c_str());
  return std::string();
}

}  // namespace

// The lock appears whole: the pid is written to a private file first, which
// link(2) then puts in place only when no lock is there.  A lock that is
// there but whose owner is gone is replaced under the directory guard, so
// of several takers that find the same stale lock only one succeeds.
bool TakeLockFile(const std::string& name) {
  if (!ValidLockName(name)) return false;
  FsLock lock;
  std::string path = LockPath(name);
  MakeParentDirs(path);
  std::string dir = LockDir(path);
  std::string tmp = WritePidFile(dir, name);
  if (tmp.empty()) return false;
  bool taken = link(tmp.c_str(), path.c_str()) == 0;
  if (!taken) {
    // A file system without hard links: every taker comes here, and the
    // guard makes the check and the rename one step.
    const bool no_links = errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP;
    if (errno == EEXIST || no_links) {
      LockDirGuard guard(dir);
      auto put = [&] {
        return no_links ? std::rename(tmp.c_str(), path.c_str()) == 0 : link(tmp.c_str(), path.c_str()) == 0;
      };
      if (!guard.held()) {
      } else if (!FileExists(path)) {
        taken = put();  // released meanwhile; fails when another taker was quicker
      } else if (!OwnerAlive(LockOwner(path))) {
        // Only guarded steps remove a lock, so the stale file just read is
        // the one unlinked here.
        unlink(path.c_str());
        taken = put();
      }
    }
  }
  unlink(tmp.c_str());
  return taken;
}

bool ReleaseLockFile(const std::string& name) {
  if (!ValidLockName(name)) return false;
  FsLock lock;
  std::string path = LockPath(name);
  LockDirGuard guard(LockDir(path));
  return Unlink(path);
}

bool IsLockFileTaken(const std::string& name) {
  if (!ValidLockName(name)) return false;
  FsLock lock;
  std::string path = LockPath(name);
  if (!FileExists(path)) return false;
  return OwnerAlive(LockOwner(path));
}

}  // namespace nurak
