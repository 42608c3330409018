// Helpers shared by the tests of every layer: a private temporary directory
// removed with everything in it, whole-file reads and writes, random bytes,
// calendar times, log capture, and a throw-away install root with the
// process-wide Resources and mutex table in place.  The test helpers of a
// higher layer include this one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"

namespace nurak {

class TempDir {
 public:
  // A directory that cannot be made fails the test and leaves the path
  // empty, so that the destructor removes nothing (never /tmp itself).
  TempDir() {
    char pattern[] = "/tmp/nurak-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr)
      path_ = std::string(pattern) + "/";
    else
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
  }
  ~TempDir() {
    if (!path_.empty()) RemoveTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Ends with '/'.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// The whole content of path, byte for byte; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes content to path (created 0644, or truncated); a failure fails the
// test.
inline void WriteFile(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  EXPECT_TRUE(WriteAll(fd, content.data(), content.size())) << path;
  close(fd);
}

// Incompressible bytes, the same for the same seed.
inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xff);
  return s;
}

// The broken-down form of a calendar date and time (month 1 to 12), its
// daylight saving time left for mktime to find.
inline std::tm CalendarTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return tm;
}

// Logging needs the mutex table; with no Resources the lines go to standard
// output only, where the tests read them.
inline void EnsureLogging() {
  if (g_mutexes == nullptr) g_mutexes = new MutexTable();
}

// Standard output from construction to the first Text(), where log lines
// echo.  A test that fails while capturing shows the text again on standard
// error, since gtest's own messages would be lost in it.
class LogCapture {
 public:
  LogCapture() {
    EnsureLogging();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  ~LogCapture() {
    Text();
    if (testing::Test::HasFailure()) std::fprintf(stderr, "%s", text_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  const std::string& Text() {
    if (!done_) {
      std::fflush(stdout);
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  bool Has(const std::string& piece) { return Text().find(piece) != std::string::npos; }

 private:
  bool done_ = false;
  std::string text_;
};

// An install root in a temporary directory: g_resources is built as if the
// program ran as <root>/nurak with the given arguments (so the working
// directory becomes the root), and g_mutexes exists (it is never deleted).
// The destructor closes the log files, deletes g_resources and goes back
// to the previous working directory.
class ScopedInstall {
 public:
  explicit ScopedInstall(const std::vector<std::string>& args = {}) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
    std::vector<std::string> words = {root_.path() + "nurak"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    EnsureLogging();
    g_resources = new Resources(static_cast<int>(words.size()), argv.data());
  }
  ~ScopedInstall() {
    // Unpublished first, so that a thread still logging opens no file (and
    // makes no directory) under the root about to be removed.
    Resources* resources = g_resources;
    g_resources = nullptr;
    CloseLogFiles();
    delete resources;
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0) {
    }
  }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;
  // Ends with '/'.
  const std::string& root() const { return root_.path(); }
  std::string operator/(const std::string& name) const { return root_.path() + name; }

 private:
  TempDir root_;
  std::string old_cwd_;
};

// The process-wide configuration for the life of a test: a default Config,
// changed by fill, installed (ConfigView) and removed at the end.  Change
// it later with ChangeConfig or UpdateConfig, as the daemon does.
class ScopedConfig {
 public:
  explicit ScopedConfig(const std::function<void(Config&)>& fill = nullptr) {
    auto config = std::make_unique<Config>();
    if (fill) fill(*config);
    InstallConfig(std::move(config));
  }
  ~ScopedConfig() { InstallConfig(nullptr); }
  ScopedConfig(const ScopedConfig&) = delete;
  ScopedConfig& operator=(const ScopedConfig&) = delete;
};

}  // namespace nurak
