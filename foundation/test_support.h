// Helpers shared by the foundation tests: a private temporary directory
// that is removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <string>

#include "foundation/files.h"

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/nurak-test-XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? std::string(made) + "/" : std::string("/tmp/");
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Ends with '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};
