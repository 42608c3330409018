#include "net/service_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

std::string TempFile(const std::string& text) {
  char name[] = "/tmp/nurak-settings-XXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  return name;
}

TEST(ServiceSettings, FileOverridesDefaultsAndLastLineWins) {
  std::string f = TempFile("# stand-ins\nreboot=/tmp/a\nreboot=/tmp/b\nhalt=\nrebootx=/no\n");
  EXPECT_EQ(GetServiceSetting(f, "reboot"), "/tmp/b");
  EXPECT_EQ(GetServiceSetting(f, "halt"), "/sbin/halt");  // empty value: default
  EXPECT_EQ(GetServiceSetting(f, "date"), "/bin/date");
  EXPECT_EQ(GetServiceSetting("/nonexistent/settings", "relay_prefix"), "192.0.2.");
  EXPECT_EQ(GetServiceSetting(f, "unknown"), "");
  std::remove(f.c_str());
}

TEST(ServiceSettings, RunProgramPassesArgumentsVerbatimWithoutShell) {
  std::string out = TempFile("");
  // Each argument reaches the program as one word, shell characters included.
  int rc = RunProgram({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(id)", ";x"});
  EXPECT_EQ(rc, 0);
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, "a b|$(id)|;x|");
  EXPECT_EQ(RunProgram({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(RunProgram({"relative/prog"}), -1);
  EXPECT_NE(RunProgram({"/nonexistent/prog"}), 0);
  std::remove(out.c_str());
}

TEST(ServiceSettings, AddressBlocks) {
  EXPECT_TRUE(AddressInBlock("192.0.2.77", "192.0.2.0/24"));
  EXPECT_FALSE(AddressInBlock("192.0.3.1", "192.0.2.0/24"));
  EXPECT_TRUE(AddressInBlock("10.1.2.3", "10.0.0.0/8"));
  EXPECT_FALSE(AddressInBlock("garbage", "10.0.0.0/8"));
  EXPECT_FALSE(AddressInBlock("10.0.0.1", "10.0.0.0/40"));
}

}  // namespace
