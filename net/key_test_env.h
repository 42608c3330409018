// Test environment of the key and handshake tests: a private install root
// (a ScopedInstall: Resources pointing into a temporary directory, and the
// mutex table so that log lines reach standard output), and a helper that
// runs the Python test appliance's tools.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/log.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"
#include "foundation/test_support.h"

namespace nurak {

class KeyTestEnv : public ::testing::Test {
 protected:
  void SetUp() override { install_ = std::make_unique<ScopedInstall>(); }
  void TearDown() override { install_.reset(); }

  const std::string& root() const { return install_->root(); }
  std::string conf() const { return g_resources->conf; }

  // Runs tests/peer/tools/<tool> with arguments under Debian's python3; the
  // output's trailing newline is cut.  *status gets the exit code.
  static std::string RunPeerTool(const std::string& tool, const std::string& args, int* status = nullptr) {
    std::string cmd = "PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 " NURAK_SOURCE_DIR "/tests/peer/tools/" + tool + " " + args + " 2>&1";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  std::unique_ptr<ScopedInstall> install_;
};

}  // namespace nurak
