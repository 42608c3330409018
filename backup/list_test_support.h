// Helpers shared by the listing tests: a sink that keeps every batch, rule
// lists from rule texts and fixture files (log capture comes from
// foundation/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backup/list_files_to_save.h"
#include "foundation/files.h"
#include "foundation/include_node.h"
#include "foundation/test_support.h"

namespace nurak {

namespace list_test {

// Every batch the listing sent, in order.
class MemorySink : public ListSink {
 public:
  void SendLines(const ListLines& lines) override { batches.push_back(lines); }
  std::vector<std::string> AllLines() const {
    std::vector<std::string> all;
    for (const auto& b : batches) all.insert(all.end(), b.begin(), b.end());
    return all;
  }
  std::vector<ListLines> batches;
};

inline IncludeList Rules(const std::vector<std::string>& texts) {
  IncludeList list;
  for (std::string t : texts) {
    auto r = std::make_unique<IncludeNode>(t.data());
    EXPECT_EQ(r->invalid, 0) << t;
    list.push_back(std::move(r));
  }
  return list;
}

// Writes size bytes ('x') and sets the modification time.
inline void MakeFile(const std::string& path, std::size_t size, time_t mtime) {
  ASSERT_TRUE(MakeParentDirs(path)) << path;
  std::string data(size, 'x');
  ASSERT_TRUE(WriteFileAtomic(path, data, 0644)) << path;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

inline void MakeLink(const std::string& target, const std::string& path, time_t mtime) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The neutral form of a temporary directory path ("/tmp/x/" -> "|tmp|x").
inline std::string NeutralDir(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return ToNeutralPath(d);
}

// "|" count + 1.
inline int Depth(const std::string& neutral) {
  int n = 1;
  for (char c : neutral) n += c == '|';
  return n;
}

// A file entry without its leading continuation digit, built by hand from
// the line format (escaped texts given by the caller).
inline std::string EntryTail(const std::string& full_escaped, int depth,
                             const std::string& entry_escaped, const char* time10,
                             long long size) {
  return "MD5('" + full_escaped + "'), 2, " + std::to_string(depth) + ", '" + entry_escaped +
         "', '" + full_escaped + "', 'null', 'null', '" + time10 + "', 0, 0, 1, '" +
         std::to_string(size) + "', 0\n";
}

}  // namespace list_test

}  // namespace nurak
