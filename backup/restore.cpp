// Receiving side of the file transfer sessions: the restore of a list of
// objects and of one object's plain stream.
//
// Every target is hostile until checked.  Inside the restore place the
// directories are walked one component at a time with O_NOFOLLOW, so that a
// symbolic link planted at a parent is replaced by a directory instead of
// being followed; the object itself is written to a temporary name in its
// final directory, given its owner, mode and time through its own
// descriptor, and renamed over the target only once it is complete.  A link
// at the target is therefore replaced, never written through, and a failed
// restore leaves the previous object as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/file_transfer.h"
#include "backup/list_spool.h"
#include "backup/metadata.h"
#include "backup/plugins/plugin.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "net/fast_packet.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

constexpr mode_t kRestoreDirMode = 0755;
// Largest resource fork or access list collected in memory.
constexpr std::uint64_t kMaxCollectedRecord = 16u << 20;
constexpr int kEncryptedAttribute = 0x4000;
constexpr std::size_t kZeroChunk = 65536;

const unsigned char kEfsSignature[32] = {0x00, 0x01, 0x00, 0x00, 'R', 0, 'O', 0, 'B', 0, 'S', 0, 0,  0, 0, 0,
                                         0,    0,    0,    0,    0x1E, 0, 0, 0, 'N', 0, 'T', 0, 'F', 0, 'S', 0};

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& c : SplitString(path, '/'))
    if (!c.empty() && c != ".") out.push_back(c);
  return out;
}

bool HasDotDot(const std::string& path) {
  for (const std::string& c : SplitString(path, '/'))
    if (c == "..") return true;
  return false;
}

// Opens (creating as needed) the directory below dfd named comp, never
// following a link: a link (or anything that is not a directory but can be
// removed as a link) in its place is replaced by a new directory.
UniqueFd OpenChildDir(int dfd, const std::string& comp, const char* display) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    if (errno == ENOENT) {
      if (mkdirat(dfd, comp.c_str(), kRestoreDirMode) != 0 && errno != EEXIST) return UniqueFd();
      continue;
    }
    struct stat st;
    if ((errno == ELOOP || errno == ENOTDIR) && fstatat(dfd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      LogError("MultiGetFile(%s): %s is a symbolic link inside the restore place, replacing it by a directory",
               display, comp.c_str());
      if (unlinkat(dfd, comp.c_str(), 0) != 0) return UniqueFd();
      continue;
    }
    return UniqueFd();
  }
  return UniqueFd();
}

// Opens (creating as needed) the directory below dfd named comp on the way
// to an absolute target.  These directories belong to the system, whose
// layout may hold links (/lib, /var/run): a link is followed only when it
// belongs to root or to this process, never one that another user could
// have put in place of a directory.
UniqueFd OpenSystemDir(int dfd, const std::string& comp, const char* display) {
  UniqueFd fd(openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOENT) {
    if (mkdirat(dfd, comp.c_str(), kRestoreDirMode) != 0 && errno != EEXIST) return fd;
    fd.reset(openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return fd;
  }
  if (errno != ELOOP && errno != ENOTDIR) return fd;
  struct stat before;
  if (fstatat(dfd, comp.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(before.st_mode)) return fd;
  auto trusted = [](const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); };
  if (!trusted(before)) {
    LogError("MultiGetFile(%s): %s is a symbolic link of uid %u, not followed", display, comp.c_str(),
             static_cast<unsigned>(before.st_uid));
    errno = ELOOP;
    return fd;
  }
  fd.reset(openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The link that was followed must still be the one that was checked.
  struct stat after;
  if (fd && (fstatat(dfd, comp.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(after.st_mode) ||
             after.st_ino != before.st_ino || !trusted(after))) {
    fd.reset();
    errno = ELOOP;
  }
  return fd;
}

// Whether a directory reached by a walk stays where it was: it belongs to
// root or to this process, and only they can move it out of its parent
// (the parent is theirs and writable by nobody else, or sticky).
class StableWalk {
 public:
  explicit StableWalk(bool wanted) : wanted_(wanted) {}
  void Start(int fd) {
    if (wanted_ && fd >= 0 && fstat(fd, &parent_) != 0) stable_ = false;
  }
  void Step(int fd) {
    if (!wanted_ || !stable_ || fd < 0) return;
    struct stat child;
    auto ours = [](const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); };
    if (fstat(fd, &child) != 0 || !ours(child) || !ours(parent_) ||
        ((parent_.st_mode & 022) != 0 && (parent_.st_mode & S_ISVTX) == 0)) {
      stable_ = false;
      return;
    }
    parent_ = child;
  }
  bool stable() const { return wanted_ && stable_; }

 private:
  bool wanted_;
  bool stable_ = true;
  struct stat parent_ {};
};

// The directory that will hold the target's last component, opened.
// *stable (when given) says whether the directory cannot be moved by
// anyone but root and this process (see StableWalk).
UniqueFd OpenTargetDir(const RestoreTarget& target, std::string* leaf, const char* display,
                       bool* stable = nullptr) {
  std::vector<std::string> parts = Components(target.relative);
  if (parts.empty() || HasDotDot(target.relative) || HasDotDot(target.base)) {
    errno = EINVAL;
    return UniqueFd();
  }
  *leaf = parts.back();
  parts.pop_back();
  StableWalk walk(stable != nullptr);
  if (stable) *stable = false;
  // An absolute place (or an absolute target, which has none) is reached
  // from the root through trusted links only; a relative one is the
  // agent's own directory.
  UniqueFd dir;
  if (target.base.empty() || target.base[0] == '/') {
    dir.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walk.Start(dir.get());
    for (const auto& p : Components(target.base)) {
      if (!dir) return dir;
      dir = OpenSystemDir(dir.get(), p, display);
      walk.Step(dir.get());
    }
    if (target.base.empty()) {
      for (const auto& p : parts) {
        if (!dir) return dir;
        dir = OpenSystemDir(dir.get(), p, display);
        walk.Step(dir.get());
      }
      if (stable) *stable = dir && walk.stable();
      return dir;
    }
  } else {
    if (!MakeDirs(target.base, kRestoreDirMode)) return UniqueFd();
    dir.reset(open(target.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    walk.Start(dir.get());
  }
  if (!dir) return dir;
  for (const auto& p : parts) {
    UniqueFd child = OpenChildDir(dir.get(), p, display);
    if (!child) return child;
    dir = std::move(child);
    walk.Step(dir.get());
  }
  if (stable) *stable = walk.stable();
  return dir;
}

// The directory of the last object of a restore, kept open for the next
// one that goes to the same directory (a restore list is in folder order),
// so that each folder is walked to and made once.  Only a directory that
// nobody else can move is kept (StableWalk): a descriptor of it still
// names the folder below the place that was checked.
struct RestoreDirCache {
  std::string base;
  std::string parent;
  UniqueFd dir;
  // The key of a target: its base and the path of its parent directory.
  static std::string ParentOf(const std::string& relative) {
    std::size_t slash = relative.find_last_of('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
  }
  // A new descriptor of the cached directory for target, or none.
  UniqueFd Find(const RestoreTarget& target, std::string* leaf) const {
    if (!dir || target.base != base || ParentOf(target.relative) != parent) return UniqueFd();
    std::vector<std::string> parts = Components(target.relative);
    if (parts.empty() || HasDotDot(target.relative)) return UniqueFd();
    *leaf = parts.back();
    return UniqueFd(fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  }
  void Keep(const RestoreTarget& target, int fd) {
    dir.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    base = target.base;
    parent = ParentOf(target.relative);
  }
};

// A folder of the restore list: made when its stream comes, given its
// owner, mode and time after the files that go into it.
struct FolderRecord {
  RestoreTarget target;
  std::string display;
  unsigned uid = 0;
  unsigned gid = 0;
  unsigned mode = 0;
  std::int64_t mtime = 0;
};

void ApplyFolder(const FolderRecord& f) {
  std::string leaf;
  UniqueFd parent = OpenTargetDir(f.target, &leaf, f.display.c_str());
  UniqueFd dir(parent ? openat(parent.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1);
  if (!dir) {
    LogError("MultiGetFile(%s): the folder's owner and mode cannot be given: %s", f.display.c_str(),
             std::strerror(errno));
    return;
  }
  unsigned mode = f.mode;
  if (fchown(dir.get(), f.uid, f.gid) != 0) {
    LogMessage("MultiGetFile(%s): chown(%u, %u): %s", f.display.c_str(), f.uid, f.gid, std::strerror(errno));
    mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID);
  }
  if (fchmod(dir.get(), mode & 07777) != 0)
    LogError("MultiGetFile(%s): chmod(%o): %s", f.display.c_str(), mode & 07777, std::strerror(errno));
  if (f.mtime > 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(f.mtime);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    futimens(dir.get(), times);
  }
}

std::atomic<unsigned> g_temp_counter{0};

std::string TempName() {
  char name[64];
  std::snprintf(name, sizeof name, ".nurak-restore-%ld-%u", static_cast<long>(getpid()), g_temp_counter++);
  return name;
}

// Creates a new regular file with a temporary name in dfd, never through a
// link; returns its descriptor (and *name) or none.
UniqueFd CreateTemp(int dfd, std::string* name) {
  for (int i = 0; i < 100; ++i) {
    std::string n = TempName();
    UniqueFd fd(openat(dfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) {
      *name = n;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return UniqueFd();
}

enum Kind { kUnix, kLink, kThin, kWfat, kFifo, kXrsc, kWads, kWacl, kKinds };

// One object's stream being received.
class Receiver {
 public:
  Receiver(Sock* sock, const RestoreTarget& target, const char* display, MD5* md5, bool with_records,
           std::int64_t mtime, RestoreDirCache* dirs, std::vector<FolderRecord>* folders)
      : sock_(sock), target_(target), display_(display ? display : ""), md5_(md5), records_open_(with_records),
        mtime_(mtime), dirs_(dirs), folders_(folders) {}

  ~Receiver() { Cleanup(); }

  std::int64_t Run();

 private:
  // The current packet.
  int code_ = 0;
  char* data_ = nullptr;
  std::size_t length_ = 0;
  std::int64_t value_ = 0;
  bool pending_ = false;  // the current packet is to be handled again

  void Next() {
    if (pending_) {
      pending_ = false;
      return;
    }
    int length = 0;
    data_ = nullptr;
    code_ = sock_->FastRead(&data_, &length, &value_);
    length_ = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (!fast_packet_carries(code_)) {
      data_ = nullptr;
      // Only a zero bloc gives its length a meaning without a payload.
      if (code_ != ToWire(StreamCode::kZeroBloc)) length_ = 0;
    }
    Account();
  }
  // Checks the packet just read against what the stream announced: every
  // packet of one object carries the same total, its parts come numbered
  // 0, 1, 2, ... (a zero bloc uses up its number), and they add up to that
  // total, no more and no less.  A stream that breaks one of these is not
  // written: what it wrote so far is dropped and the rest is read to its
  // closing code.
  void Account();
  void Refuse(const char* why);
  static bool fast_packet_carries(int code) { return fast_packet::CarriesPayload(code); }

  bool OpenDir();
  bool OpenOutput();
  bool WriteData(const char* p, std::size_t n);
  bool WriteZeros(std::uint64_t n);
  // Writes a data packet; in thin mode its all-zero pages are seeked over
  // so that the holes of a sparse file stay holes.
  bool WriteThin(const char* p, std::size_t n);
  // Parses records at the start of the current packet; false when the
  // stream is damaged (damaged_ set).
  bool ParseRecords();
  // Takes n bytes from the current packet and the following ones; each
  // piece goes to sink.  False when the stream ends first.
  template <typename Sink>
  bool Collect(std::uint64_t n, Sink sink);
  RestoreError RestoreEncryptedFile();
  bool MakeLink(const std::string& target);
  void OpenSideStream(const std::string& name);
  void FinishSideStream(bool ok);
  void ApplyMetadata();
  bool Install();
  void Cleanup();
  // The result of a failed object: its error, after the cleanup.
  std::int64_t Fail(RestoreError error) {
    Cleanup();
    return ToWire(error);
  }
  // The error of a stream that ended with a failure code.
  RestoreError FinalCode(int code);
  // The object is a folder (its M_UNIX record says so): it has no content.
  bool folder() const { return have_unix_ && S_ISDIR(unix_mode_); }
  std::int64_t MakeFolder();

  Sock* sock_;
  RestoreTarget target_;
  std::string display_;
  MD5* md5_;
  bool records_open_;
  std::int64_t mtime_;
  RestoreDirCache* dirs_;
  std::vector<FolderRecord>* folders_;  // null: a folder's metadata is given at once

  UniqueFd dir_;
  std::string leaf_;
  std::string temp_;        // name of our temporary object in dir_
  UniqueFd out_;            // its descriptor (regular file)
  bool link_ = false;       // the object is a symbolic link (made at temp_)
  bool no_output_ = false;  // the output could not be opened or was dropped
  bool damaged_ = false;
  bool data_seen_ = false;
  bool seen_[kKinds] = {};
  std::string unix_text_;
  bool have_unix_ = false;
  mode_t unix_mode_ = 0;
  std::uint32_t attributes_ = 0;
  bool thin_ = false;
  bool ends_in_hole_ = false;
  std::int64_t received_ = 0;
  // What the peer announced and what it sent (records, data and zero blocs).
  bool announced_known_ = false;
  std::int64_t announced_ = 0;
  std::int64_t counted_ = 0;
  std::int64_t next_index_ = 0;
  bool refused_ = false;
  std::string rsrc_;
  bool have_rsrc_ = false;
  UniqueFd ads_;
  std::string ads_temp_;
  std::string ads_name_;
};

void Receiver::Refuse(const char* why) {
  if (refused_) return;
  refused_ = true;
  LogError("MultiGetFile(%s): %s, the object is not restored", display_.c_str(), why);
  // Nothing of it reaches the target; a previous object there stays.
  Cleanup();
  no_output_ = true;
}

void Receiver::Account() {
  if (code_ < 0 && code_ != ToWire(StreamCode::kEnd)) return;  // a failure code ends the object anyway
  if (!announced_known_) {
    announced_known_ = true;
    announced_ = value_;
  } else if (value_ != announced_) {
    char why[128];
    std::snprintf(why, sizeof why, "the announced size changed from %" PRId64 " to %" PRId64, announced_, value_);
    Refuse(why);
  }
  // A stream whose packets all carry 0 announces no size (only its order
  // is checked then); a link has no content to check.
  // (A folder is announced with its own size but sends no content.)
  const bool sized = announced_ != 0 && !link_ && !(have_unix_ && (S_ISLNK(unix_mode_) || S_ISDIR(unix_mode_)));
  if (code_ == ToWire(StreamCode::kEnd)) {
    if (sized && counted_ != announced_) {
      char why[128];
      std::snprintf(why, sizeof why, "the peer sent %" PRId64 " bytes for %" PRId64 " announced", counted_,
                    announced_);
      Refuse(why);
    }
    return;
  }
  if (code_ == ToWire(StreamCode::kZeroBloc) || code_ == fast_packet::kEndOfMessage) {
    ++next_index_;  // a part without payload still uses up its number
  } else {
    if (code_ != next_index_) {
      char why[128];
      std::snprintf(why, sizeof why, "part %i came where part %" PRId64 " was due", code_, next_index_);
      Refuse(why);
    }
    next_index_ = static_cast<std::int64_t>(code_) + 1;
  }
  counted_ += static_cast<std::int64_t>(length_);
  if (sized && counted_ > announced_) {
    char why[128];
    std::snprintf(why, sizeof why, "the peer sent more than the %" PRId64 " bytes announced", announced_);
    Refuse(why);
  }
}

bool Receiver::OpenDir() {
  if (dir_) return true;
  if (dirs_ != nullptr) {
    dir_ = dirs_->Find(target_, &leaf_);
    if (dir_) return true;
  }
  bool stable = false;
  dir_ = OpenTargetDir(target_, &leaf_, display_.c_str(), dirs_ ? &stable : nullptr);
  if (dir_ && stable) dirs_->Keep(target_, dir_.get());
  return dir_.valid();
}

bool Receiver::OpenOutput() {
  if (out_ || link_) return true;
  if (no_output_) return false;
  if (OpenDir()) out_ = CreateTemp(dir_.get(), &temp_);
  if (!out_) {
    LogError("MultiGetFile(%s) : Could not open file for writing, no output [%s]", display_.c_str(),
             std::strerror(errno));
    no_output_ = true;
    return false;
  }
  return true;
}

bool Receiver::WriteData(const char* p, std::size_t n) {
  errno = 0;
  if (WriteAll(out_.get(), p, n)) return true;
  if (errno == ENOSPC)
    LogError("MultiGetFile(%s) : Disk is full", display_.c_str());
  else
    LogError("MultiGetFile(%s) : fwrite returns 0 (%i / %s)", display_.c_str(), errno, std::strerror(errno));
  // The partial copy is dropped; later data of this object is read and
  // discarded.
  Cleanup();
  no_output_ = true;
  return false;
}

bool Receiver::WriteZeros(std::uint64_t n) {
  static const char zeros[kZeroChunk] = {};
  if (md5_) {
    for (std::uint64_t left = n; left > 0;) {
      std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroChunk));
      md5_->Update(zeros, k);
      left -= k;
    }
  }
  if (!out_) return true;
  if (thin_) {
    if (lseek(out_.get(), static_cast<off_t>(n), SEEK_CUR) < 0) {
      LogError("MultiGetFile(%s) : fwrite returns 0 (%i / %s)", display_.c_str(), errno, std::strerror(errno));
      Cleanup();
      no_output_ = true;
      return false;
    }
    ends_in_hole_ = n > 0 || ends_in_hole_;
    return true;
  }
  for (std::uint64_t left = n; left > 0;) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeroChunk));
    if (!WriteData(zeros, k)) return false;
    left -= k;
  }
  return true;
}

bool Receiver::WriteThin(const char* p, std::size_t n) {
  if (!thin_) {
    if (!WriteData(p, n)) return false;
    ends_in_hole_ = false;
    return true;
  }
  constexpr std::size_t kPage = 4096;
  while (n > 0) {
    std::size_t k = std::min(n, kPage);
    if (k == kPage && IsZeroBlock(p, k)) {
      if (lseek(out_.get(), static_cast<off_t>(k), SEEK_CUR) < 0) return WriteData(p, k);
      ends_in_hole_ = true;
    } else {
      if (!WriteData(p, k)) return false;
      ends_in_hole_ = false;
    }
    p += k;
    n -= k;
  }
  return true;
}

template <typename Sink>
bool Receiver::Collect(std::uint64_t n, Sink sink) {
  while (n > 0) {
    if (length_ == 0) {
      Next();
      if (!fast_packet_carries(code_)) {
        if (code_ >= 0) {
          LogError("MultiGetFile(%s): a record runs into a bloc of zeros", display_.c_str());
          damaged_ = true;
        }
        pending_ = code_ < 0;  // the closing code is handled by the main loop
        return false;
      }
    }
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, length_));
    sink(data_, k);
    data_ += k;
    length_ -= k;
    n -= k;
  }
  return true;
}

bool Receiver::MakeLink(const std::string& target) {
  if (out_) {
    out_.reset();
    unlinkat(dir_.get(), temp_.c_str(), 0);
    temp_.clear();
  }
  if (!OpenDir()) {
    LogError("LINK FAILED (%s): %s", display_.c_str(), std::strerror(errno));
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    std::string name = TempName();
    if (symlinkat(target.c_str(), dir_.get(), name.c_str()) == 0) {
      temp_ = name;
      link_ = true;
      return true;
    }
    if (errno != EEXIST) break;
  }
  LogError("LINK FAILED (%s): %s", display_.c_str(), std::strerror(errno));
  return false;
}

void Receiver::OpenSideStream(const std::string& name) {
  ads_.reset();
  // A side stream is a file beside the target, named "<leaf>:<name>"; a
  // name that could reach another directory is refused.
  if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
      name == "." || name == "..") {
    LogError("MultiSendFile(%s): Could not open ADS (%s) for writing: %s", display_.c_str(), name.c_str(),
             "name refused");
    return;
  }
  if (!OpenDir()) return;
  // Written beside the target under a temporary name, renamed once complete.
  ads_name_ = leaf_ + ":" + name;
  ads_ = CreateTemp(dir_.get(), &ads_temp_);
  if (!ads_)
    LogError("MultiSendFile(%s): Could not open ADS (%s) for writing: %s", display_.c_str(), name.c_str(),
             std::strerror(errno));
}

void Receiver::FinishSideStream(bool ok) {
  if (!ads_) return;
  fchmod(ads_.get(), 0644);
  bool closed = ads_.close() == 0;
  if (!ok || !closed || renameat(dir_.get(), ads_temp_.c_str(), dir_.get(), ads_name_.c_str()) != 0) {
    LogError("MultiSendFile(%s): Could not open ADS (%s) for writing: %s", display_.c_str(), ads_name_.c_str(),
             std::strerror(errno));
    unlinkat(dir_.get(), ads_temp_.c_str(), 0);
  }
  ads_temp_.clear();
}

bool Receiver::ParseRecords() {
  bool closing = false;
  while (records_open_ && length_ >= 6) {
    const char* p = data_;
    Kind kind;
    if (std::memcmp(p, "M_UNIX", 6) == 0) kind = kUnix;
    else if (std::memcmp(p, "M_LINK", 6) == 0) kind = kLink;
    else if (std::memcmp(p, "M_THIN", 6) == 0) kind = kThin;
    else if (std::memcmp(p, "M_WFAT", 6) == 0) kind = kWfat;
    else if (std::memcmp(p, "M_FIFO", 6) == 0) kind = kFifo;
    else if (std::memcmp(p, "M_XRSC", 6) == 0) kind = kXrsc;
    else if (std::memcmp(p, "M_WADS", 6) == 0) kind = kWads;
    else if (std::memcmp(p, "M_WACL", 6) == 0) kind = kWacl;
    else break;
    // Each kind once; a link record only for what M_UNIX says is a link;
    // the Windows records never follow M_UNIX.  Anything else is data.
    bool windows = kind == kWfat || kind == kFifo || kind == kXrsc || kind == kWads || kind == kWacl;
    if (seen_[kind] || (kind == kLink && have_unix_ && !S_ISLNK(unix_mode_)) || (windows && seen_[kUnix])) break;
    seen_[kind] = true;
    auto damaged = [&](const char* what) {
      LogError("MultiGetFile(%s): damaged %s record", display_.c_str(), what);
      damaged_ = true;
      return false;
    };
    std::uint64_t n = 0, b = 0;
    switch (kind) {
      case kUnix: {
        if (length_ < 32) return damaged("M_UNIX");
        unix_text_.assign(p + 6, 26);
        std::uint64_t mode = 0;
        have_unix_ = true;
        if (ScanHexField(p + 24, 8, &mode)) unix_mode_ = static_cast<mode_t>(mode);
        data_ += 32;
        length_ -= 32;
        if (!S_ISLNK(unix_mode_)) closing = true;
        break;
      }
      case kWfat: {
        if (length_ < 14 || !ScanHexField(p + 6, 8, &n)) return damaged("M_WFAT");
        attributes_ = static_cast<std::uint32_t>(n);
        data_ += 14;
        length_ -= 14;
        break;
      }
      case kFifo:
        if (length_ < 42) return damaged("M_FIFO");
        data_ += 42;
        length_ -= 42;
        break;
      case kThin:
        data_ += 6;
        length_ -= 6;
        thin_ = true;
        LogMessage("MultiGetFile(%s) : will be restored thin", display_.c_str());
        break;
      case kLink: {
        if (length_ < 14 || !ScanHexField(p + 6, 8, &n) || n > length_ - 14) return damaged("M_LINK");
        std::string target(p + 14, static_cast<std::size_t>(n));
        if (target.empty() || target.find('\0') != std::string::npos) return damaged("M_LINK");
        LogMessage("LINK(%i) %s to %s", static_cast<int>(n), display_.c_str(), target.c_str());
        if (MakeLink(target)) LogMessage("LINK SUCCESS");
        else no_output_ = true;
        data_ += 14 + n;
        length_ -= 14 + static_cast<std::size_t>(n);
        closing = true;
        break;
      }
      case kXrsc:
      case kWacl: {
        if (length_ < 14 || !ScanHexField(p + 6, 8, &n)) return damaged(kind == kXrsc ? "M_XRSC" : "M_WACL");
        if (n > kMaxCollectedRecord) {
          LogError("MultiGetFile(%s): %s record of %" PRIu64 " bytes refused", display_.c_str(),
                   kind == kXrsc ? "M_XRSC" : "M_WACL", n);
          damaged_ = true;
          return false;
        }
        data_ += 14;
        length_ -= 14;
        std::string* into = kind == kXrsc ? &rsrc_ : nullptr;
        if (!Collect(n, [into](const char* d, std::size_t k) {
              if (into) into->append(d, k);
            }))
          return damaged_ ? false : damaged(kind == kXrsc ? "M_XRSC" : "M_WACL");
        if (kind == kXrsc) have_rsrc_ = true;
        break;
      }
      case kWads: {
        if (length_ < 18 || !ScanHexField(p + 6, 8, &n) || !ScanHexField(p + 14, 4, &b) || b > length_ - 18)
          return damaged("M_WADS");
        std::string name(p + 18, static_cast<std::size_t>(b));
        data_ += 18 + b;
        length_ -= 18 + static_cast<std::size_t>(b);
        OpenOutput();
        LogMessage("MultiSendFile(%s): ADS Found (%s)", display_.c_str(), name.c_str());
        if (b > 0) OpenSideStream(name);
        bool ok = true;
        if (!Collect(n, [this, &ok](const char* d, std::size_t k) {
              if (ok && ads_) ok = WriteAll(ads_.get(), d, k);
            }))
          return damaged_ ? false : damaged("M_WADS");
        FinishSideStream(ok);
        seen_[kWads] = false;  // several side streams may follow one another
        break;
      }
      case kKinds:
        break;
    }
  }
  if (length_ > 0 || closing) records_open_ = false;
  return true;
}

RestoreError Receiver::RestoreEncryptedFile() {
  if (length_ == 0) {
    Next();
    pending_ = true;  // whatever it is, the main loop handles it next
  }
  if (value_ < 32) {
    LogMessage("RestoreEncryptedFile(%s) : file_size < encrypted header (%li < %li", display_.c_str(),
               static_cast<long>(value_), 32L);
    return RestoreError::kNotEncrypted;
  }
  if (code_ >= 0 && fast_packet_carries(code_) && length_ >= 32 && std::memcmp(data_, kEfsSignature, 32) == 0) {
    LogMessage("RestoreEncryptedFile(%s) : it is an encrypted file", display_.c_str());
    pending_ = false;
    DrainObjectStream(sock_);
    LogMessage("RestoreEncryptedFile(%s) : returns with ERROR_LOCAL_SYSTEM_FAT error code", display_.c_str());
    return RestoreError::kLocalSystemFat;
  }
  LogMessage("RestoreEncryptedFile(%s) : encrypted signature not found !!! (packet_size %li / signature_size %li)",
             display_.c_str(), static_cast<long>(length_), 32L);
  return RestoreError::kNotEncrypted;
}

void Receiver::ApplyMetadata() {
  if (temp_.empty()) return;
  if (have_unix_) {
    unsigned uid = 0, gid = 0, mode = 0;
    std::uint64_t u = 0, g = 0, m = 0;
    bool ok = unix_text_.size() == 26 && unix_text_[8] == '.' && unix_text_[17] == '.' &&
              ScanHexField(unix_text_.data(), 8, &u) && ScanHexField(unix_text_.data() + 9, 8, &g) &&
              ScanHexField(unix_text_.data() + 18, 8, &m);
    uid = static_cast<unsigned>(u);
    gid = static_cast<unsigned>(g);
    mode = static_cast<unsigned>(m);
    if (!ok) {
      LogError("MultiGetFile(%s): unix permissions incorrect (%s)", display_.c_str(), unix_text_.c_str());
    } else if (link_) {
      // The link itself, never what it points to.
      if (fchownat(dir_.get(), temp_.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
        LogMessage("MultiGetFile(%s): lchown(%u, %u): %s", display_.c_str(), uid, gid, std::strerror(errno));
    } else if (out_) {
      // Owner first: a change of owner clears the setuid and setgid bits,
      // which the mode then sets again.  When the owner cannot be given,
      // those bits would run the file as whoever holds it now: dropped.
      if (fchown(out_.get(), uid, gid) != 0) {
        LogMessage("MultiGetFile(%s): chown(%u, %u): %s", display_.c_str(), uid, gid, std::strerror(errno));
        mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID);
      }
      if (fchmod(out_.get(), mode & 07777) != 0)
        LogError("MultiGetFile(%s): chmod(%o): %s", display_.c_str(), mode & 07777, std::strerror(errno));
    }
  } else if (out_) {
    fchmod(out_.get(), 0644);
  }
  if (have_rsrc_ && OpenDir()) {
    std::string temp;
    UniqueFd f = CreateTemp(dir_.get(), &temp);
    bool ok = f && WriteAll(f.get(), rsrc_.data(), rsrc_.size()) && fchmod(f.get(), 0644) == 0;
    if (f) {
      ok = f.close() == 0 && ok;
      std::string name = leaf_ + ".rsrc";
      if (!ok || renameat(dir_.get(), temp.c_str(), dir_.get(), name.c_str()) != 0) {
        ok = false;
        unlinkat(dir_.get(), temp.c_str(), 0);
      }
    }
    if (!ok) LogError("Could not open rsrc for writing (%s)", display_.c_str());
  }
}

bool Receiver::Install() {
  if (mtime_ > 0) {
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(mtime_);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (link_)
      utimensat(dir_.get(), temp_.c_str(), times, AT_SYMLINK_NOFOLLOW);
    else
      futimens(out_.get(), times);
  }
  if (!link_) {
    if (out_.close() != 0) {
      LogError("MultiGetFile(%s) : fclose failed", display_.c_str());
      return false;
    }
  }
  // A link (or file) at the target is replaced here, never written through.
  if (renameat(dir_.get(), temp_.c_str(), dir_.get(), leaf_.c_str()) != 0) {
    LogError("MultiGetFile(%s): could not put the restored object in place: %s", display_.c_str(),
             std::strerror(errno));
    return false;
  }
  if (link_ && seen_[kLink]) LogMessage("Link successful");
  temp_.clear();
  return true;
}

void Receiver::Cleanup() {
  out_.reset();
  ads_.reset();
  if (!ads_temp_.empty() && dir_) unlinkat(dir_.get(), ads_temp_.c_str(), 0);
  ads_temp_.clear();
  if (!temp_.empty() && dir_) unlinkat(dir_.get(), temp_.c_str(), 0);
  temp_.clear();
  link_ = false;
}

RestoreError Receiver::FinalCode(int code) {
  switch (code) {
    case ToWire(StreamCode::kUnreadable):
      LogMessage("Client could not open file for reading...");
      return RestoreError::kPeerUnreadable;
    case ToWire(StreamCode::kNoSuchFile):
      LogMessage("Client says file doesn't exist...");
      return RestoreError::kPeerMissing;
    case ToWire(StreamCode::kReadError):
      LogMessage("Client says file is corrupted");
      return RestoreError::kDamaged;
    default:
      if (IsWindowsAgentCode(code)) {
        LogMessage("Client returns Exchange Error %i", code);
        return PeerRestoreError(code);
      }
      LogError("MultiGetFile(%s): stream ended with code %i", display_.c_str(), code);
      return RestoreError::kDamaged;
  }
}

std::int64_t Receiver::Run() {
  bool efs_checked = false;
  for (;;) {
    Next();
    if (code_ == 0 && value_ == 0 && !out_ && !link_ && !data_seen_)
      LogMessage("MultiGetFile(%s) : Dealing with a totally empty file...exiting", display_.c_str());
    if (records_open_ && code_ >= 0 && fast_packet_carries(code_)) {
      if (!ParseRecords()) {
        // Keep the session in step: the rest of this object is read and
        // dropped.
        if (code_ >= 0 || !pending_) DrainObjectStream(sock_);
        pending_ = false;
        return Fail(RestoreError::kDamaged);
      }
      if ((attributes_ & kEncryptedAttribute) && !efs_checked) {
        efs_checked = true;
        RestoreError r = RestoreEncryptedFile();
        if (r != RestoreError::kNotEncrypted) return Fail(r);
        if (pending_) continue;
      }
    } else if (code_ == ToWire(StreamCode::kZeroBloc)) {
      records_open_ = false;
    }
    // The output is opened once the records are over (a link record makes
    // no data file), or at the end of a stream that held records only.
    if (!data_seen_ && !link_ && !folder() && ((code_ >= 0 && !records_open_) || code_ == ToWire(StreamCode::kEnd)))
      OpenOutput();
    if (code_ < 0) break;
    if (folder() && (code_ == ToWire(StreamCode::kZeroBloc) || length_ > 0)) {
      LogError("MultiGetFile(%s): content for a folder", display_.c_str());
      damaged_ = true;
      continue;
    }
    if (code_ == ToWire(StreamCode::kZeroBloc)) {
      data_seen_ = true;
      if (!no_output_) WriteZeros(length_);
      received_ += static_cast<std::int64_t>(length_);
      continue;
    }
    if (length_ == 0) continue;
    data_seen_ = true;
    records_open_ = false;
    if (md5_) md5_->Update(data_, length_);
    if (out_ && !link_) WriteThin(data_, length_);
    received_ += static_cast<std::int64_t>(length_);
    const TransferRegistryHooks& registry = GetTransferRegistryHooks();
    if (registry.set_done) registry.set_done(received_);
    if (registry.pause_point) registry.pause_point();
  }
  if (code_ != ToWire(StreamCode::kEnd)) return Fail(FinalCode(code_));
  if (damaged_) return Fail(RestoreError::kDamaged);
  if (refused_) return Fail(RestoreError::kUnwritable);
  if (folder()) return MakeFolder();
  if (no_output_ || (!link_ && !out_)) {
    if (!link_) LogError("MultiGetFile(%s) : no file out, received %" PRId64, display_.c_str(), received_);
    return Fail(RestoreError::kUnwritable);
  }
  if (ends_in_hole_ && out_) {
    LogMessage("MultiGetFile() : Fichier se termine par un bloc de zeros, je force l'ecriture du dernier zero");
    off_t end = lseek(out_.get(), 0, SEEK_CUR);
    if (end > 0 && pwrite(out_.get(), "", 1, end - 1) != 1) {
      LogError("MultiGetFile(%s) : Disk is full", display_.c_str());
      return Fail(RestoreError::kUnwritable);
    }
  }
  ApplyMetadata();
  if (!Install()) return Fail(RestoreError::kUnwritable);
  return received_;
}

// Makes the folder (a link in its place is replaced, never followed; a
// folder already there is kept) and gives it its metadata, later when the
// restore has a list of folders.
std::int64_t Receiver::MakeFolder() {
  std::uint64_t u = 0, g = 0, m = 0;
  if (unix_text_.size() != 26 || unix_text_[8] != '.' || unix_text_[17] != '.' ||
      !ScanHexField(unix_text_.data(), 8, &u) || !ScanHexField(unix_text_.data() + 9, 8, &g) ||
      !ScanHexField(unix_text_.data() + 18, 8, &m)) {
    LogError("MultiGetFile(%s): unix permissions incorrect (%s)", display_.c_str(), unix_text_.c_str());
    return Fail(RestoreError::kUnwritable);
  }
  if (!OpenDir()) {
    LogError("MultiGetFile(%s) : Could not open file for writing, no output [%s]", display_.c_str(),
             std::strerror(errno));
    return Fail(RestoreError::kUnwritable);
  }
  struct stat st;
  bool there = fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (there && S_ISLNK(st.st_mode)) {
    LogError("MultiGetFile(%s): a symbolic link stands where the folder goes, replacing it", display_.c_str());
    there = unlinkat(dir_.get(), leaf_.c_str(), 0) != 0;
  }
  if (there && !S_ISDIR(st.st_mode)) {
    LogError("MultiGetFile(%s): something that is not a folder stands where the folder goes", display_.c_str());
    return Fail(RestoreError::kUnwritable);
  }
  if (!there && mkdirat(dir_.get(), leaf_.c_str(), 0700) != 0 && errno != EEXIST) {
    LogError("MultiGetFile(%s): mkdir: %s", display_.c_str(), std::strerror(errno));
    return Fail(RestoreError::kUnwritable);
  }
  FolderRecord f{target_, display_, static_cast<unsigned>(u), static_cast<unsigned>(g), static_cast<unsigned>(m),
                 mtime_};
  if (folders_ != nullptr)
    folders_->push_back(std::move(f));
  else
    ApplyFolder(f);
  return 0;
}

bool IsSpecialObject(const std::string& name) {
  return name == "SYSTEM_STATE" || StartsWith(name, "BMR|") || StartsWith(name, "EXCHANGE|") ||
         StartsWith(name, "HYPERV");
}

std::string Field(const std::string& name, std::size_t index) {
  std::vector<std::string> f = SplitString(name, '|');
  return index < f.size() ? f[index] : std::string();
}

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

std::string RestoreTarget::Path() const {
  if (base.empty()) return relative;
  return WithSlash(base) + relative;
}

bool MapRestoreTarget(const std::string& name_in, bool relative, const char* place, const std::string& root_dir,
                      const std::string& restore_dir, const std::string& install_root, RestoreTarget* target) {
  if (name_in.empty()) return false;
  const bool special = IsSpecialObject(name_in);
  std::string root = root_dir.empty() ? std::string() : ToLocalPath(root_dir, true);
  if (!(special || relative)) {
    std::string local = ToLocalPath(name_in, true);
    if (!root.empty()) {
      target->base = WithSlash(root);
      target->relative = local;
    } else {
      if (local.empty() || local[0] != '/') local = "/" + local;
      target->base.clear();
      target->relative = local;
    }
    return !HasDotDot(target->relative) && !Components(target->relative).empty();
  }
  std::string n = name_in;
  if (!n.empty() && n[0] == '|') n.erase(0, 1);
  if (n.size() >= 2 && n[1] == ':') n[1] = '_';
  std::string dir = WithSlash(place && *place ? ToLocalPath(place, true) : restore_dir);
  std::string base = dir;
  std::string rel;
  if (n == "SYSTEM_STATE") {
    rel = "system.bkf";
  } else if (StartsWith(n, "BMR|FULL")) {
    rel = "BMR.TIB";
  } else if (StartsWith(n, "EXCHANGE|FULL")) {
    rel = "EXCHANGE|Exchange_" + Field(n, 2) + ".bkf";
  } else if (StartsWith(n, "EXCHANGE|MAILBOX")) {
    rel = "EXCHANGE|" + Field(n, 2) + ".PST";
  } else if (place && StartsWith(place, "share|")) {
    if (StartsWith(n, "SHARE|")) {
      std::size_t second = n.find('|', 6);
      n = second == std::string::npos ? std::string() : n.substr(second + 1);
    }
    base = WithSlash(install_root) + "share/" + ToLocalPath(std::string(place).substr(6), true);
    rel = n;
  } else if (!root.empty()) {
    base = WithSlash(root) + dir;
    rel = n;
  } else if (StartsWith(n, "HYPERV") && n.size() > 40) {
    rel = n.substr(40);
    std::size_t bar = rel.find('|');
    if (bar != std::string::npos && bar + 2 < rel.size() && rel[bar + 2] == ':') rel[bar + 2] = '_';
  } else {
    rel = n;
  }
  target->base = base;
  target->relative = ToLocalPath(rel, true);
  return !HasDotDot(target->relative) && !Components(target->relative).empty();
}

namespace {

std::int64_t ReceiveObject(Sock* sock, const RestoreTarget& target, const char* display, MD5* md5, int with_records,
                           std::int64_t mtime, RestoreDirCache* dirs, std::vector<FolderRecord>* folders) {
  const TransferRegistryHooks& registry = GetTransferRegistryHooks();
  struct Scope {
    const TransferRegistryHooks& r;
    explicit Scope(const TransferRegistryHooks& hooks) : r(hooks) {
      if (r.push_state) r.push_state(0x20);
    }
    ~Scope() {
      if (r.pop_state) r.pop_state(0x20);
    }
  } scope(registry);
  if (registry.set_file) registry.set_file(display ? display : "", 0);
  try {
    Receiver receiver(sock, target, display, md5, with_records != 0, mtime, dirs, folders);
    return receiver.Run();
  } catch (const SocketError& e) {
    LogError("MultiGetFile(%s): exception caught: %s, rethrowing...", display ? display : "", e.text());
    throw SocketError(e);
  }
}

}  // namespace

int DrainObjectStream(Sock* sock) {
  for (;;) {
    char* data = nullptr;
    int length = 0;
    std::int64_t value = 0;
    int code = sock->FastRead(&data, &length, &value);
    if (code < 0) return code;
  }
}

std::int64_t MultiGetFile(Sock* sock, const RestoreTarget& target, const char* display, MD5* md5, int with_records,
                          std::int64_t mtime) {
  return ReceiveObject(sock, target, display, md5, with_records, mtime, nullptr, nullptr);
}

std::int64_t MultiGetFile(Sock* sock, const char* path, const char* display, MD5* md5, int with_records,
                          std::int64_t mtime) {
  RestoreTarget target;
  target.relative = ToLocalPath(path ? path : "", true);
  if (!target.relative.empty() && target.relative[0] != '/') {
    // A relative local path is taken from the working directory.
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd)) target.relative = WithSlash(cwd) + target.relative;
  }
  return MultiGetFile(sock, target, display ? display : target.relative.c_str(), md5, with_records, mtime);
}

std::string MultiGetFiles(Sock* sock, const std::string& list, int relative, const char* place) {
  StringLines lines(list);
  return MultiGetFiles(sock, lines, relative, place);
}

namespace {

// One line of the restore list: "<name>\t<time>[\t...]".
struct RestoreEntry {
  std::string name;
  std::string time_text;
  std::int64_t time = 0;
  void Parse(const std::string& line) {
    std::size_t tab = line.find('\t');
    name.assign(line, 0, tab);
    time_text.clear();
    time = 0;
    if (tab != std::string::npos) {
      std::size_t end = line.find('\t', tab + 1);
      time_text.assign(line, tab + 1, end == std::string::npos ? std::string::npos : end - tab - 1);
      time = ToInt64(time_text.c_str());
      if (time < 0) time = 0;
    }
  }
};

}  // namespace

std::string MultiGetFiles(Sock* sock, LineSource& lines, int relative, const char* place) {
  // First walk: the plugin that claims names of the list.  The plugins
  // found are held to the end of the restore (by the position of their
  // object in the list), so that PresRestore, every MultiGF and PostRestore
  // reach the same plugin objects whatever the identification does.
  std::shared_ptr<Plugin> plugin;
  std::map<int, std::shared_ptr<Plugin>> owners;
  std::string line;
  RestoreEntry e;
  for (int index = 0; lines.Next(&line);) {
    if (line.empty()) continue;
    e.Parse(line);
    if (std::shared_ptr<Plugin> p = GetPlugin(e.name.c_str())) {
      if (plugin && plugin != p) LogError("MultiGetFiles : more than one plugin in use, PostRestore will not work");
      plugin = p;
      owners[index] = std::move(p);
    }
    ++index;
  }
  if (plugin) {
    std::vector<std::string> names;
    lines.Rewind();
    while (lines.Next(&line)) {
      if (line.empty()) continue;
      e.Parse(line);
      names.push_back(e.name);
    }
    LogMessage("Calling PreRestore");
    int r = plugin->PresRestore(names, place);
    LogMessage("PreRestore returns %i", r);
  }
  const ConfigSnapshot cfg = ConfigView();
  const std::string root_dir = cfg && cfg->root_dir ? *cfg->root_dir : std::string();
  const std::string restore_dir = g_resources ? g_resources->restaure : std::string("restaure/");
  const std::string install_root = g_resources ? g_resources->root : std::string("./");
  std::string result;
  // Kept only for a plugin's post-restore.
  std::vector<std::string> successes;
  std::vector<std::string> failures;
  auto outcome = [&](bool ok, const std::string& name) {
    if (plugin) (ok ? successes : failures).push_back(name);
  };
  int count = 0;
  RestoreDirCache dirs;
  std::vector<FolderRecord> folders;
  lines.Rewind();
  while (lines.Next(&line)) {
    if (line.empty()) continue;
    e.Parse(line);
    auto owner = owners.find(count++);
    if (owner != owners.end()) {
      Plugin* p = owner->second.get();
      // The restore place (null: none) and the time text go to the plugin
      // in that order, as the database plugin reads them.
      std::optional<std::string> error = p->MultiGF(sock, e.name.c_str(), place, e.time_text.c_str());
      result += error ? *error + "\n" : std::string("0\n");
      outcome(!error, e.name);
      continue;
    }
    RestoreTarget target;
    std::int64_t r;
    if (MapRestoreTarget(e.name, relative != 0, place, root_dir, restore_dir, install_root, &target)) {
      r = ReceiveObject(sock, target, e.name.c_str(), nullptr, 1, e.time, &dirs, &folders);
    } else {
      LogError("MultiGetFiles(%s): target refused, the object is skipped", e.name.c_str());
      DrainObjectStream(sock);
      r = ToWire(RestoreError::kUnwritable);
    }
    if (r >= 0) {
      result += "0\n";
    } else {
      result += RestoreErrorOf(r) == RestoreError::kLocalSystemFat ? "ERROR_LOCAL_SYSTEM_FAT\n"
                                                                   : "ERROR_RESTORE_GENERIC\n";
    }
    outcome(r >= 0, e.name);
  }
  // Folders get their owner, mode and time once their files are in: the
  // deepest (listed last) first.
  for (auto f = folders.rbegin(); f != folders.rend(); ++f) ApplyFolder(*f);
  if (plugin) {
    LogMessage("Calling PostRestore");
    std::optional<std::string> post = plugin->PostRestore(successes, failures, place);
    if (post) {
      LogMessage("PostRestore returns %s", post->c_str());
      result += *post;
    } else {
      LogMessage("PostRestore returns 0");
      result += "0";
    }
  } else {
    LogMessage("No PostRestore to call");
    result += "0";
  }
  LogMessage("NO MORE TO DO: received %i files", count);
  LogMessage("Got last packet");
  ReleaseFreedMemory();
  return result;
}

}  // namespace nurak
