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
#include <memory>
#include <string>
#include <vector>

#include "backup/file_transfer.h"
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
#include "net/sock.h"
#include "net/socket_error.h"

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

struct Descriptor {
  int fd = -1;
  Descriptor() = default;
  explicit Descriptor(int f) : fd(f) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }
  void Reset(int f = -1) {
    if (fd >= 0) close(fd);
    fd = f;
  }
};

// Opens (creating as needed) the directory below dfd named comp, never
// following a link: a link (or anything that is not a directory but can be
// removed as a link) in its place is replaced by a new directory.
int OpenChildDir(int dfd, const std::string& comp, const char* display) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == ENOENT) {
      if (mkdirat(dfd, comp.c_str(), kRestoreDirMode) != 0 && errno != EEXIST) return -1;
      continue;
    }
    struct stat st;
    if ((errno == ELOOP || errno == ENOTDIR) && fstatat(dfd, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      LogError("MultiGetFile(%s): %s is a symbolic link inside the restore place, replacing it by a directory",
               display, comp.c_str());
      if (unlinkat(dfd, comp.c_str(), 0) != 0) return -1;
      continue;
    }
    return -1;
  }
  return -1;
}

// Opens (creating as needed) the directory below dfd named comp on the way
// to an absolute target.  These directories belong to the system, whose
// layout may hold links (/lib, /var/run): a link is followed only when it
// belongs to root or to this process, never one that another user could
// have put in place of a directory.
int OpenSystemDir(int dfd, const std::string& comp, const char* display) {
  int fd = openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == ENOENT) {
    if (mkdirat(dfd, comp.c_str(), kRestoreDirMode) != 0 && errno != EEXIST) return -1;
    return openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (errno != ELOOP && errno != ENOTDIR) return -1;
  struct stat before;
  if (fstatat(dfd, comp.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(before.st_mode)) return -1;
  auto trusted = [](const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); };
  if (!trusted(before)) {
    LogError("MultiGetFile(%s): %s is a symbolic link of uid %u, not followed", display, comp.c_str(),
             static_cast<unsigned>(before.st_uid));
    errno = ELOOP;
    return -1;
  }
  fd = openat(dfd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The link that was followed must still be the one that was checked.
  struct stat after;
  if (fd >= 0 && (fstatat(dfd, comp.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(after.st_mode) ||
                  after.st_ino != before.st_ino || !trusted(after))) {
    close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

// The directory that will hold the target's last component, opened.
int OpenTargetDir(const RestoreTarget& target, std::string* leaf, const char* display) {
  std::vector<std::string> parts = Components(target.relative);
  if (parts.empty() || HasDotDot(target.relative) || HasDotDot(target.base)) {
    errno = EINVAL;
    return -1;
  }
  *leaf = parts.back();
  parts.pop_back();
  // An absolute place (or an absolute target, which has none) is reached
  // from the root through trusted links only; a relative one is the
  // agent's own directory.
  Descriptor dir;
  if (target.base.empty() || target.base[0] == '/') {
    dir.Reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& p : Components(target.base)) {
      if (dir.fd < 0) return -1;
      dir.Reset(OpenSystemDir(dir.fd, p, display));
    }
    if (target.base.empty()) {
      for (const auto& p : parts) {
        if (dir.fd < 0) return -1;
        dir.Reset(OpenSystemDir(dir.fd, p, display));
      }
      int fd = dir.fd;
      dir.fd = -1;
      return fd;
    }
  } else {
    if (!MakeDirs(target.base, kRestoreDirMode)) return -1;
    dir.Reset(open(target.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (dir.fd < 0) return -1;
  for (const auto& p : parts) {
    int child = OpenChildDir(dir.fd, p, display);
    if (child < 0) return -1;
    dir.Reset(child);
  }
  int fd = dir.fd;
  dir.fd = -1;
  return fd;
}

std::atomic<unsigned> g_temp_counter{0};

std::string TempName() {
  char name[64];
  std::snprintf(name, sizeof name, ".nurak-restore-%ld-%u", static_cast<long>(getpid()), g_temp_counter++);
  return name;
}

// Creates a new regular file with a temporary name in dfd, never through a
// link; returns its descriptor (and *name) or -1.
int CreateTemp(int dfd, std::string* name) {
  for (int i = 0; i < 100; ++i) {
    std::string n = TempName();
    int fd = openat(dfd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = n;
      return fd;
    }
    if (errno != EEXIST) break;
  }
  return -1;
}

// Reads every packet up to the stream's closing negative code.
int DrainStream(Sock* sock) {
  for (;;) {
    char* data = nullptr;
    int length = 0;
    std::int64_t value = 0;
    int code = sock->FastRead(&data, &length, &value);
    if (code < 0) return code;
  }
}

enum Kind { kUnix, kLink, kThin, kWfat, kFifo, kXrsc, kWads, kWacl, kKinds };

// One object's stream being received.
class Receiver {
 public:
  Receiver(Sock* sock, const RestoreTarget& target, const char* display, MD5* md5, bool with_records,
           std::int64_t mtime)
      : sock_(sock), target_(target), display_(display ? display : ""), md5_(md5), records_open_(with_records),
        mtime_(mtime) {}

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
      if (code_ != kStreamZeroBloc) length_ = 0;
    }
  }
  static bool fast_packet_carries(int code) { return code >= 0 && code != kStreamZeroBloc && code != 2147483647; }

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
  std::int64_t RestoreEncryptedFile();
  bool MakeLink(const std::string& target);
  void OpenSideStream(const std::string& name);
  void FinishSideStream(bool ok);
  void ApplyMetadata();
  bool Install();
  void Cleanup();
  std::int64_t Fail(std::int64_t code) {
    Cleanup();
    return code;
  }
  std::int64_t FinalCode(int code);

  Sock* sock_;
  RestoreTarget target_;
  std::string display_;
  MD5* md5_;
  bool records_open_;
  std::int64_t mtime_;

  Descriptor dir_;
  std::string leaf_;
  std::string temp_;        // name of our temporary object in dir_
  Descriptor out_;          // its descriptor (regular file)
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
  std::string rsrc_;
  bool have_rsrc_ = false;
  Descriptor ads_;
  std::string ads_temp_;
  std::string ads_name_;
};

bool Receiver::OpenDir() {
  if (dir_.fd >= 0) return true;
  dir_.Reset(OpenTargetDir(target_, &leaf_, display_.c_str()));
  return dir_.fd >= 0;
}

bool Receiver::OpenOutput() {
  if (out_.fd >= 0 || link_) return true;
  if (no_output_) return false;
  if (OpenDir()) out_.Reset(CreateTemp(dir_.fd, &temp_));
  if (out_.fd < 0) {
    LogError("MultiGetFile(%s) : Could not open file for writing, no output [%s]", display_.c_str(),
             std::strerror(errno));
    no_output_ = true;
    return false;
  }
  return true;
}

bool Receiver::WriteData(const char* p, std::size_t n) {
  errno = 0;
  if (WriteAll(out_.fd, p, n)) return true;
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
  if (out_.fd < 0) return true;
  if (thin_) {
    if (lseek(out_.fd, static_cast<off_t>(n), SEEK_CUR) < 0) {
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
      if (lseek(out_.fd, static_cast<off_t>(k), SEEK_CUR) < 0) return WriteData(p, k);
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
  if (out_.fd >= 0) {
    out_.Reset();
    unlinkat(dir_.fd, temp_.c_str(), 0);
    temp_.clear();
  }
  if (!OpenDir()) {
    LogError("LINK FAILED (%s): %s", display_.c_str(), std::strerror(errno));
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    std::string name = TempName();
    if (symlinkat(target.c_str(), dir_.fd, name.c_str()) == 0) {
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
  ads_.Reset();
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
  ads_.Reset(CreateTemp(dir_.fd, &ads_temp_));
  if (ads_.fd < 0)
    LogError("MultiSendFile(%s): Could not open ADS (%s) for writing: %s", display_.c_str(), name.c_str(),
             std::strerror(errno));
}

void Receiver::FinishSideStream(bool ok) {
  if (ads_.fd < 0) return;
  fchmod(ads_.fd, 0644);
  bool closed = close(ads_.fd) == 0;
  ads_.fd = -1;
  if (!ok || !closed || renameat(dir_.fd, ads_temp_.c_str(), dir_.fd, ads_name_.c_str()) != 0) {
    LogError("MultiSendFile(%s): Could not open ADS (%s) for writing: %s", display_.c_str(), ads_name_.c_str(),
             std::strerror(errno));
    unlinkat(dir_.fd, ads_temp_.c_str(), 0);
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
              if (ok && ads_.fd >= 0) ok = WriteAll(ads_.fd, d, k);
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

std::int64_t Receiver::RestoreEncryptedFile() {
  if (length_ == 0) {
    Next();
    pending_ = true;  // whatever it is, the main loop handles it next
  }
  if (value_ < 32) {
    LogMessage("RestoreEncryptedFile(%s) : file_size < encrypted header (%li < %li", display_.c_str(),
               static_cast<long>(value_), 32L);
    return -41;
  }
  if (code_ >= 0 && fast_packet_carries(code_) && length_ >= 32 && std::memcmp(data_, kEfsSignature, 32) == 0) {
    LogMessage("RestoreEncryptedFile(%s) : it is an encrypted file", display_.c_str());
    pending_ = false;
    DrainStream(sock_);
    LogMessage("RestoreEncryptedFile(%s) : returns with ERROR_LOCAL_SYSTEM_FAT error code", display_.c_str());
    return kStreamLocalSystemFat;
  }
  LogMessage("RestoreEncryptedFile(%s) : encrypted signature not found !!! (packet_size %li / signature_size %li)",
             display_.c_str(), static_cast<long>(length_), 32L);
  return -41;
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
      if (fchownat(dir_.fd, temp_.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
        LogMessage("MultiGetFile(%s): lchown(%u, %u): %s", display_.c_str(), uid, gid, std::strerror(errno));
    } else if (out_.fd >= 0) {
      // Owner first: a change of owner clears the setuid and setgid bits,
      // which the mode then sets again.  When the owner cannot be given,
      // those bits would run the file as whoever holds it now: dropped.
      if (fchown(out_.fd, uid, gid) != 0) {
        LogMessage("MultiGetFile(%s): chown(%u, %u): %s", display_.c_str(), uid, gid, std::strerror(errno));
        mode &= ~static_cast<unsigned>(S_ISUID | S_ISGID);
      }
      if (fchmod(out_.fd, mode & 07777) != 0)
        LogError("MultiGetFile(%s): chmod(%o): %s", display_.c_str(), mode & 07777, std::strerror(errno));
    }
  } else if (out_.fd >= 0) {
    fchmod(out_.fd, 0644);
  }
  if (have_rsrc_ && OpenDir()) {
    std::string temp;
    Descriptor f(CreateTemp(dir_.fd, &temp));
    bool ok = f.fd >= 0 && WriteAll(f.fd, rsrc_.data(), rsrc_.size()) && fchmod(f.fd, 0644) == 0;
    if (f.fd >= 0) {
      ok = close(f.fd) == 0 && ok;
      f.fd = -1;
      std::string name = leaf_ + ".rsrc";
      if (!ok || renameat(dir_.fd, temp.c_str(), dir_.fd, name.c_str()) != 0) {
        ok = false;
        unlinkat(dir_.fd, temp.c_str(), 0);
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
      utimensat(dir_.fd, temp_.c_str(), times, AT_SYMLINK_NOFOLLOW);
    else
      futimens(out_.fd, times);
  }
  if (!link_) {
    int fd = out_.fd;
    out_.fd = -1;
    if (close(fd) != 0) {
      LogError("MultiGetFile(%s) : fclose failed", display_.c_str());
      return false;
    }
  }
  // A link (or file) at the target is replaced here, never written through.
  if (renameat(dir_.fd, temp_.c_str(), dir_.fd, leaf_.c_str()) != 0) {
    LogError("MultiGetFile(%s): could not put the restored object in place: %s", display_.c_str(),
             std::strerror(errno));
    return false;
  }
  if (link_ && seen_[kLink]) LogMessage("Link successful");
  temp_.clear();
  return true;
}

void Receiver::Cleanup() {
  out_.Reset();
  ads_.Reset();
  if (!ads_temp_.empty() && dir_.fd >= 0) unlinkat(dir_.fd, ads_temp_.c_str(), 0);
  ads_temp_.clear();
  if (!temp_.empty() && dir_.fd >= 0) unlinkat(dir_.fd, temp_.c_str(), 0);
  temp_.clear();
  link_ = false;
}

std::int64_t Receiver::FinalCode(int code) {
  switch (code) {
    case -1:
      LogMessage("Client could not open file for reading...");
      return -1;
    case -2:
      LogMessage("Client says file doesn't exist...");
      return -3;
    case -4:
      LogMessage("Client says file is corrupted");
      return -4;
    default:
      if (code < -9) {
        LogMessage("Client returns Exchange Error %i", code);
        return code;
      }
      LogError("MultiGetFile(%s): stream ended with code %i", display_.c_str(), code);
      return -4;
  }
}

std::int64_t Receiver::Run() {
  bool efs_checked = false;
  for (;;) {
    Next();
    if (code_ == 0 && value_ == 0 && out_.fd < 0 && !link_ && !data_seen_)
      LogMessage("MultiGetFile(%s) : Dealing with a totally empty file...exiting", display_.c_str());
    if (records_open_ && code_ >= 0 && fast_packet_carries(code_)) {
      if (!ParseRecords()) {
        // Keep the session in step: the rest of this object is read and
        // dropped.
        if (code_ >= 0 || !pending_) DrainStream(sock_);
        pending_ = false;
        return Fail(-4);
      }
      if ((attributes_ & kEncryptedAttribute) && !efs_checked) {
        efs_checked = true;
        std::int64_t r = RestoreEncryptedFile();
        if (r != -41) return Fail(r);
        if (pending_) continue;
      }
    } else if (code_ == kStreamZeroBloc) {
      records_open_ = false;
    }
    // The output is opened once the records are over (a link record makes
    // no data file), or at the end of a stream that held records only.
    if (!data_seen_ && !link_ && ((code_ >= 0 && !records_open_) || code_ == kStreamEnd)) OpenOutput();
    if (code_ < 0) break;
    if (code_ == kStreamZeroBloc) {
      data_seen_ = true;
      if (!no_output_) WriteZeros(length_);
      received_ += static_cast<std::int64_t>(length_);
      continue;
    }
    if (length_ == 0) continue;
    data_seen_ = true;
    records_open_ = false;
    if (md5_) md5_->Update(data_, length_);
    if (out_.fd >= 0 && !link_) WriteThin(data_, length_);
    received_ += static_cast<std::int64_t>(length_);
    const TransferRegistryHooks& registry = GetTransferRegistryHooks();
    if (registry.set_done) registry.set_done(received_);
    if (registry.pause_point) registry.pause_point();
  }
  if (code_ != kStreamEnd) return Fail(FinalCode(code_));
  if (damaged_) return Fail(-4);
  if (no_output_ || (!link_ && out_.fd < 0)) {
    if (!link_) LogError("MultiGetFile(%s) : no file out, received %" PRId64, display_.c_str(), received_);
    return Fail(-6);
  }
  if (ends_in_hole_ && out_.fd >= 0) {
    LogMessage("MultiGetFile() : Fichier se termine par un bloc de zeros, je force l'ecriture du dernier zero");
    off_t end = lseek(out_.fd, 0, SEEK_CUR);
    if (end > 0 && pwrite(out_.fd, "", 1, end - 1) != 1) {
      LogError("MultiGetFile(%s) : Disk is full", display_.c_str());
      return Fail(-6);
    }
  }
  ApplyMetadata();
  if (!Install()) return Fail(-6);
  return received_;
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

std::int64_t MultiGetFile(Sock* sock, const RestoreTarget& target, const char* display, MD5* md5, int with_records,
                          std::int64_t mtime) {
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
    Receiver receiver(sock, target, display, md5, with_records != 0, mtime);
    return receiver.Run();
  } catch (const SocketError& e) {
    LogError("MultiGetFile(%s): exception caught: %s, rethrowing...", display ? display : "", e.text());
    throw SocketError(e);
  }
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
  struct Entry {
    std::string name;
    std::string time_text;
    std::int64_t time = 0;
    Plugin* plugin = nullptr;
  };
  std::vector<Entry> entries;
  Plugin* plugin = nullptr;
  std::vector<std::string> names;
  for (const std::string& line : SplitString(list, '\n')) {
    if (line.empty()) continue;
    Entry e;
    std::size_t tab = line.find('\t');
    e.name = line.substr(0, tab);
    if (tab != std::string::npos) {
      std::string rest = line.substr(tab + 1);
      e.time_text = rest.substr(0, rest.find('\t'));
      e.time = ToInt64(e.time_text.c_str());
      if (e.time < 0) e.time = 0;
    }
    e.plugin = GetPlugin(e.name.c_str());
    if (e.plugin) {
      if (plugin && plugin != e.plugin)
        LogError("MultiGetFiles : more than one plugin in use, PostRestore will not work");
      plugin = e.plugin;
    }
    names.push_back(e.name);
    entries.push_back(std::move(e));
  }
  if (plugin) {
    LogMessage("Calling PreRestore");
    int r = plugin->PresRestore(names, place);
    LogMessage("PreRestore returns %i", r);
  }
  const ConfigSnapshot cfg = ConfigView();
  const std::string root_dir = cfg && cfg->root_dir ? *cfg->root_dir : std::string();
  const std::string restore_dir = g_resources ? g_resources->restaure : std::string("restaure/");
  const std::string install_root = g_resources ? g_resources->root : std::string("./");
  std::string result;
  std::vector<std::string> successes;
  std::vector<std::string> failures;
  for (const Entry& e : entries) {
    if (e.plugin) {
      // The restore place (null: none) and the time text go to the plugin
      // in that order, as the database plugin reads them.
      std::optional<std::string> error = e.plugin->MultiGF(sock, e.name.c_str(), place, e.time_text.c_str());
      if (!error) {
        result += "0\n";
        successes.push_back(e.name);
      } else {
        result += *error + "\n";
        failures.push_back(e.name);
      }
      continue;
    }
    RestoreTarget target;
    std::int64_t r;
    if (MapRestoreTarget(e.name, relative != 0, place, root_dir, restore_dir, install_root, &target)) {
      r = MultiGetFile(sock, target, e.name.c_str(), nullptr, 1, e.time);
    } else {
      LogError("MultiGetFiles(%s): target refused, the object is skipped", e.name.c_str());
      DrainStream(sock);
      r = -6;
    }
    if (r >= 0) {
      result += "0\n";
      successes.push_back(e.name);
    } else {
      result += r == kStreamLocalSystemFat ? "ERROR_LOCAL_SYSTEM_FAT\n" : "ERROR_RESTORE_GENERIC\n";
      failures.push_back(e.name);
    }
  }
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
  LogMessage("NO MORE TO DO: received %i files", static_cast<int>(entries.size()));
  LogMessage("Got last packet");
  return result;
}
