// Metadata records: the run of tagged records that precedes every file's
// content in a transfer (owner, group and mode, link target, sparse mark),
// and the walker that finds where such a run ends in a received buffer.
//
// Records lie back to back with no separator; each starts with a 6-byte tag.
// The agent writes M_UNIX, then M_LINK for a symbolic link, then M_THIN for a
// sparse regular file given by absolute path; it reads every kind that other
// agents write too.  See docs/metadata.md for the grammar.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "backup/dedup_types.h"

namespace nurak {

// Reads exactly `digits` hexadecimal digits (either case) at p, as the
// length fields of the records are written; false at any other character.
// Reads p[0..digits) only.
bool ScanHexField(const char* p, int digits, std::uint64_t* out);

class MetaDataFile : public SplitData, public IsOk {
 public:
  static constexpr int kMissing = -7;        // the file does not exist
  static constexpr int kRecordFailure = -51;  // it exists but its records could not be built

  MetaDataFile() = default;
  MetaDataFile(const char* path, const char* fallback) { Load(path, fallback); }

  // Releases the old records and builds those of path (made local with
  // ToLocalPath: '|' becomes '/', escapes undone).  fallback (a list name) is tried only when path is a
  // shadow-copy name ("\\?\GLOBALROOT...") that does not exist.  Answers the
  // OK flag; on failure GetErrorCode tells why (-7 missing, -51 other).
  bool Load(const char* path, const char* fallback);
  bool LoadMetaData();

  unsigned GetSizeOfMetaData() const { return IsInitOk() ? SplitData::GetTotalSize() : 0; }
  // The lstat size: 0 for a symbolic link, -1 when not OK.
  std::int64_t GetFileSize() const;
  // Records plus file size; -1 when not OK.  (Hides the records-only total
  // of SplitData, which GetSizeOfMetaData gives.)
  std::int64_t GetTotalSize() const;
  bool IsLink() const { return IsInitOk() && S_ISLNK(stat_.st_mode); }
  bool IsThin() const {
    return IsInitOk() && static_cast<std::int64_t>(stat_.st_blocks) * 512 < stat_.st_size;
  }
  int GetErrorCode() const { return error_code_; }
  // The local path that was described (the fallback when it was used).
  const std::string& GetPath() const { return path_; }
  const struct stat& GetStat() const { return stat_; }

  // Length of the run of records at the start of buffer, or 0 when the
  // buffer is null, a length field does not scan or the last record runs
  // past size bytes.  Never reads outside buffer[0..size).
  static unsigned GetSizeOfMetaDataFromBuffer(const char* buffer, unsigned size);

 private:
  bool AddRecord(const char* bytes, unsigned size);

  struct stat stat_ {};
  int error_code_ = 0;
  std::string path_;
  std::string fallback_;
  bool has_fallback_ = false;
};

}  // namespace nurak
