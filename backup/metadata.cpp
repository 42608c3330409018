/*
 * Describes a file as a run of tagged records and measures such a run at the start of a buffer.
 * Load clears the old state and calls LoadMetaData, which takes one lstat result and derives the
 * records from it, M_UNIX first; the size getters answer from that same result and the OK flag.
 * GetSizeOfMetaDataFromBuffer is static and needs no loaded object. Its fixed lengths and hex
 * fields must match what LoadMetaData writes, so a change of format has to be made on both sides.
 */
#include "backup/metadata.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"

namespace nurak {

namespace {

const char kLoadSig[] = "bool MetaDataFile::LoadMetaData()";
const char kWalkSig[] = "static unsigned int MetaDataFile::GetSizeOfMetaDataFromBuffer(char*, unsigned int)";
const char kShadowPrefix[] = "\\\\?\\GLOBALROOT";

// Link targets are at most PATH_MAX bytes on Linux; a bigger answer means the
// link is not what it was a moment ago.
constexpr std::size_t kMaxLinkTarget = 65536;

// The result comes from new[] even for size 0, where one byte is allocated, so the pointer is
// never null.
char* CopyToNew(const char* bytes, unsigned size) {
  char* b = new char[size > 0 ? size : 1];
  std::memcpy(b, bytes, size);
  return b;
}

}  // namespace

// Setting bit 0x20 folds upper case onto lower case, so "0000000A" and "0000000a" both give 10. On
// failure *out is left untouched. Up to 16 digits fit the 64-bit value.
bool ScanHexField(const char* p, int digits, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < digits; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    int x;
    if (c >= '0' && c <= '9') {
      x = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      x = (c | 0x20) - 'a' + 10;
    } else {
      return false;
    }
    v = (v << 4) | static_cast<std::uint64_t>(x);
  }
  *out = v;
  return true;
}

// The bytes are copied because LoadMetaData passes buffers that end with its own scope.
bool MetaDataFile::AddRecord(const char* bytes, unsigned size) {
  return AddPacket(CopyToNew(bytes, size), size);
}

bool MetaDataFile::Load(const char* path, const char* fallback) {
  Destroy();
  SetInitOk(false);
  error_code_ = 0;
  stat_ = {};
  path_ = path ? path : "";
  has_fallback_ = fallback != nullptr;
  fallback_ = fallback ? fallback : "";
  // A null path leaves the object not OK with error code 0, which differs from the code of a
  // missing file.
  if (path != nullptr) SetInitOk(LoadMetaData());
  return IsInitOk();
}

bool MetaDataFile::LoadMetaData() {
  SetInitOk(false);
  // The name as given is kept because the shadow-copy prefix and the fallback are compared with
  // it, not with the converted path.
  std::string original = path_;
  path_ = ToLocalPath(original);
  if (lstat(path_.c_str(), &stat_) != 0) {
    LogError("[%s] File does not exist : %s", kLoadSig, path_.c_str());
    if (!has_fallback_ || fallback_ == original ||
        original.compare(0, sizeof kShadowPrefix - 1, kShadowPrefix) != 0) {
      error_code_ = kMissing;
      return false;
    }
    path_ = ToLocalPath(fallback_);
    if (lstat(path_.c_str(), &stat_) != 0) {
      LogError("[%s] File does not exist : %s", kLoadSig, path_.c_str());
      error_code_ = kMissing;
      return false;
    }
    LogMessage("[%s] Original file found : %s", kLoadSig, path_.c_str());
  }

  char unix_record[40];
  // Always 32 characters: the 6-byte tag, three fields of 8 digits and two dots. The walker relies
  // on this fixed length. An id of 1000 is written as 000003e8.
  int n = std::snprintf(unix_record, sizeof unix_record, "M_UNIX%08x.%08x.%08x",
                        static_cast<unsigned>(stat_.st_uid), static_cast<unsigned>(stat_.st_gid),
                        static_cast<unsigned>(stat_.st_mode));
  AddRecord(unix_record, static_cast<unsigned>(n));

  if (S_ISLNK(stat_.st_mode)) {
    // The record carries exactly what readlink returned: the lstat size is
    // only a hint (0 on some file systems, stale if the link was replaced).
    std::size_t room = static_cast<std::size_t>(stat_.st_size > 0 ? stat_.st_size : 0) + 1;
    if (room < 256) room = 256;
    std::vector<char> record;
    ssize_t got = -1;
    for (;;) {
      record.resize(14 + room);
      got = readlink(path_.c_str(), record.data() + 14, room);
      if (got < 0 || static_cast<std::size_t>(got) < room || room >= kMaxLinkTarget) break;
      room *= 2;
    }
    if (got < 0 || static_cast<std::size_t>(got) >= room) {
      LogError("[%s] readlink(%s) failed: %s", kLoadSig, path_.c_str(),
               got < 0 ? std::strerror(errno) : "target too long");
      // M_UNIX has already been added; dropping it keeps a failed load from leaving half a run.
      Destroy();
      error_code_ = kRecordFailure;
      return false;
    }
    // The head is formatted apart from the record because snprintf also writes a terminating NUL,
    // which would overwrite the first byte of the target.
    char head[16];
    std::snprintf(head, sizeof head, "M_LINK%08x", static_cast<unsigned>(got));
    std::memcpy(record.data(), head, 14);
    AddRecord(record.data(), static_cast<unsigned>(14 + got));
  } else if (!path_.empty() && path_[0] == '/' &&
             static_cast<std::int64_t>(stat_.st_blocks) * 512 < stat_.st_size) {
    // A link's own blocks say nothing about sparseness: only regular
    // objects get the mark.
    AddRecord("M_THIN", 6);
  }
  return true;
}

std::int64_t MetaDataFile::GetFileSize() const {
  if (!IsInitOk()) return -1;
  // A link has no content to send: its target already travels in the M_LINK record.
  if (S_ISLNK(stat_.st_mode)) return 0;
  return stat_.st_size;
}

std::int64_t MetaDataFile::GetTotalSize() const {
  if (!IsInitOk()) return -1;
  // The qualified name is needed, since a plain GetTotalSize() would call this method again.
  return static_cast<std::int64_t>(SplitData::GetTotalSize()) + GetFileSize();
}

unsigned MetaDataFile::GetSizeOfMetaDataFromBuffer(const char* buffer, unsigned size) {
  if (buffer == nullptr) {
    LogError("[%s] Parametre invalide :  (char*) buffer==NULL !", kWalkSig);
    return 0;
  }
  enum Kind { kUnix, kWfatFifo, kThin, kXrsc, kLink, kWads, kWacl, kKinds };
  bool seen[kKinds] = {};
  // Signed 64-bit values let a length field of ffffffff be added without wrapping; remaining then
  // turns negative, which ends the loop and marks the run as truncated.
  std::int64_t offset = 0;
  std::int64_t remaining = size;
  auto truncated = [] {
    LogError("[%s] La taille des metadata ne peut pas etre trouve car il n'y a pas la totalite des "
             "metadata dans le buffer",
             kWalkSig);
    return 0u;
  };
  // A record whose length field cannot be read: either the buffer ends
  // inside the field or the field holds something other than hex digits.
  auto bad_field = [&](const char* tag, bool cut) {
    LogError("[%s] Les metadata de type '%s' n'ont pas un format valide", kWalkSig, tag);
    if (cut) return truncated();
    LogError("[%s] Un type de metadata n'a pas un format valide", kWalkSig);
    return 0u;
  };
  while (remaining >= 6) {
    const char* p = buffer + offset;
    std::int64_t length = -1;
    if (std::memcmp(p, "M_UNIX", 6) == 0 && !seen[kUnix]) {
      seen[kUnix] = true;
      length = 32;
    } else if (std::memcmp(p, "M_WFAT", 6) == 0 && !seen[kWfatFifo]) {
      seen[kWfatFifo] = true;
      length = 14;
    } else if (std::memcmp(p, "M_FIFO", 6) == 0) {
      // M_FIFO sets the mark it shares with M_WFAT but does not test it. M_FIFO may therefore
      // repeat, and may follow M_WFAT, while an M_WFAT after either one ends the run.
      seen[kWfatFifo] = true;
      length = 42;
    } else if (std::memcmp(p, "M_THIN", 6) == 0 && !seen[kThin]) {
      seen[kThin] = true;
      length = 6;
    } else if ((std::memcmp(p, "M_XRSC", 6) == 0 && !seen[kXrsc]) ||
               (std::memcmp(p, "M_LINK", 6) == 0 && !seen[kLink]) ||
               (std::memcmp(p, "M_WACL", 6) == 0 && !seen[kWacl])) {
      // The third character is enough to tell these kinds apart, because the full tag was compared
      // above.
      Kind k = p[2] == 'X' ? kXrsc : (p[2] == 'L' ? kLink : kWacl);
      seen[k] = true;
      char tag[7] = {p[0], p[1], p[2], p[3], p[4], p[5], 0};
      std::uint64_t n;
      if (remaining < 14) return bad_field(tag, true);
      if (!ScanHexField(p + 6, 8, &n)) return bad_field(tag, false);
      length = 14 + static_cast<std::int64_t>(n);
    } else if (std::memcmp(p, "M_WADS", 6) == 0 && !seen[kWads]) {
      seen[kWads] = true;
      std::uint64_t a, b;
      if (remaining < 18) return bad_field("M_WADS", true);
      if (!ScanHexField(p + 6, 8, &a) || !ScanHexField(p + 14, 4, &b)) {
        return bad_field("M_WADS", false);
      }
      // Two lengths follow the tag, of 8 and 4 digits. With 00000004 and 0002 the record takes 18
      // + 4 + 2 = 24 bytes.
      length = 18 + static_cast<std::int64_t>(a) + static_cast<std::int64_t>(b);
    } else {
      break;  // not a record, or a kind already taken: the run ends here
    }
    offset += length;
    remaining -= length;
  }
  if (remaining < 0) return truncated();
  // Also reached with 0 and no log message when the buffer starts with plain content or holds
  // fewer than 6 bytes.
  return static_cast<unsigned>(offset);
}

}  // namespace nurak
