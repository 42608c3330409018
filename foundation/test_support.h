// Helpers shared by the tests: a private temporary directory removed with
// everything in it, and a throw-away install root with the process-wide
// Resources and mutex table in place.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/config_guard.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"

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
    if (g_mutexes == nullptr) g_mutexes = new MutexTable();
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
