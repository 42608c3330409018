// Helpers shared by the dedup tests: log capture and temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "foundation/mutex_table.h"

namespace dedup_test {

// Logging needs the mutex table; with no Resources the lines go to standard
// output only, where the tests read them.
inline void EnsureLogging() {
  if (g_mutexes == nullptr) g_mutexes = new MutexTable();
}

class LogCapture {
 public:
  LogCapture() {
    EnsureLogging();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string Text() {
    if (!done_) {
      std::fflush(stdout);
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  ~LogCapture() { Text(); }

 private:
  bool done_ = false;
  std::string text_;
};

// A fresh directory under TMPDIR (or /tmp), removed at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/nurak_dedup_XXXXXX";
    char* made = mkdtemp(templ.data());
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace dedup_test
