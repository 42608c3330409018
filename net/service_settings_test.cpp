#include "net/service_settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "foundation/test_support.h"
#include "net/handshake_gate.h"
#include "net/key_file.h"
#include "net/sock.h"

namespace nurak {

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
  EXPECT_EQ(GetServiceSetting("/nonexistent/settings", "relay_prefix"), "");
  EXPECT_EQ(GetServiceSetting(f, "unknown"), "");
  std::remove(f.c_str());
}

TEST(ServiceSettings, RunProgramPassesArgumentsVerbatimWithoutShell) {
  std::string out = TempFile("");
  // Each argument reaches the program as one word, shell characters included.
  int rc = RunProgram({"/bin/sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out, "a b", "$(id)", ";x"});
  EXPECT_EQ(rc, 0);
  std::string got = ReadFile(out);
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

TEST(ServiceSettings, FrameLengthAndKeyTextAppliedAtStart) {
  struct Case {
    std::string text;
    bool ok;
    std::uint32_t length;
    std::string key;
  } cases[] = {
      {"", true, Sock::kDefaultMaxFrameLength, kDefaultPrivKeyText},
      {"max_frame_length=8388608\npriv_key_text=00112233445566778899aabbccddeeff\n", true, 8388608,
       "00112233445566778899aabbccddeeff"},
      {"max_frame_length=2147483647\n", true, 2147483647u, kDefaultPrivKeyText},
      // Refused values: logged, the defaults kept.
      {"max_frame_length=4096\n", false, Sock::kDefaultMaxFrameLength, kDefaultPrivKeyText},
      {"max_frame_length=4294967296\n", false, Sock::kDefaultMaxFrameLength, kDefaultPrivKeyText},
      {"max_frame_length=-5\n", false, Sock::kDefaultMaxFrameLength, kDefaultPrivKeyText},
      {"max_frame_length=8M\n", false, Sock::kDefaultMaxFrameLength, kDefaultPrivKeyText},
      {"priv_key_text=short\n", false, Sock::kDefaultMaxFrameLength, kDefaultPrivKeyText},
      {"priv_key_text=00112233445566778899aabbccddeefg\n", false, Sock::kDefaultMaxFrameLength,
       kDefaultPrivKeyText},
  };
  for (const auto& c : cases) {
    std::string f = TempFile(c.text);
    EXPECT_EQ(ApplyServiceSettings(f), c.ok) << c.text;
    EXPECT_EQ(Sock::MaxFrameLength(), c.length) << c.text;
    EXPECT_EQ(GetDefaultPrivKeyText(), c.key) << c.text;
    std::remove(f.c_str());
  }
  // A later start without the settings goes back to the defaults.
  EXPECT_TRUE(ApplyServiceSettings("/nonexistent/settings"));
  EXPECT_EQ(Sock::MaxFrameLength(), Sock::kDefaultMaxFrameLength);
  EXPECT_EQ(GetDefaultPrivKeyText(), kDefaultPrivKeyText);
}

TEST(ServiceSettings, HandshakeLimitsAppliedAtStart) {
  struct Case {
    std::string text;
    bool ok;
    int seconds, total, per_source;
  } cases[] = {
      {"", true, 60, 256, 32},
      {"handshake_seconds=5\nhandshake_cap=40\nhandshake_cap_per_source=4\n", true, 5, 40, 4},
      // Refused values: logged, that limit's default kept, the others taken.
      {"handshake_seconds=0\nhandshake_cap=40\n", false, 60, 40, 32},
      {"handshake_seconds=3601\n", false, 60, 256, 32},
      {"handshake_cap=-1\nhandshake_cap_per_source=x\n", false, 60, 256, 32},
      {"handshake_cap=65537\n", false, 60, 256, 32},
  };
  for (const auto& c : cases) {
    std::string f = TempFile(c.text);
    EXPECT_EQ(ApplyServiceSettings(f), c.ok) << c.text;
    HandshakeLimits got = GetHandshakeLimits();
    EXPECT_EQ(got.seconds, c.seconds) << c.text;
    EXPECT_EQ(got.total, c.total) << c.text;
    EXPECT_EQ(got.per_source, c.per_source) << c.text;
    std::remove(f.c_str());
  }
  // The table of defaults and the built-in limits agree.
  const HandshakeLimits built_in;
  EXPECT_EQ(GetServiceSetting(std::string("/nonexistent"), "handshake_seconds"), std::to_string(built_in.seconds));
  EXPECT_EQ(GetServiceSetting(std::string("/nonexistent"), "handshake_cap"), std::to_string(built_in.total));
  EXPECT_EQ(GetServiceSetting(std::string("/nonexistent"), "handshake_cap_per_source"),
            std::to_string(built_in.per_source));
}

}  // namespace

}  // namespace nurak
