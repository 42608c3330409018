// Restore lists and backups that involve plugins, and relative restores into
// the install's restore directory (they need the process-wide Resources).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/file_transfer.h"
#include "backup/plugins/plugin.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/test_support.h"
#include "net/sock_test_env.h"

namespace nurak {

namespace {

// Restores and backs up plugin objects over a socket pair, with one end driven by a sender thread
// and the other by the test's own thread. The fake plugin records the arguments of each restore
// hook, so that the first test can compare them after MultiGetFiles returns. The second test
// installs SimplePlugin instead and reads the packets that MultiSendFiles produces. Both tests
// install their plugin before the transfer starts and take it out with a null pointer at the end.
class FakePlugin : public Plugin {
 public:
  FakePlugin() : Plugin("SIMPLE") { check_ = true; }
  // Refuses one fixed object and accepts the others: nullopt shows up as "0" in the restore's
  // result, a text as that object's line. A null place is logged as "(none)", but time must not be
  // null, as it is appended directly.
  std::optional<std::string> MultiGF(Sock*, const char* object, const char* place, const char* time) override {
    calls.push_back(std::string(object) + "@" + (place ? place : "(none)") + "@" + time);
    if (std::string(object) == "SIMPLE|bad") return std::string("PLUGIN_SAYS_NO");
    return std::nullopt;
  }
  int PresRestore(const std::vector<std::string>& names, const char* target) override {
    pre_names = names;
    pre_target = target ? target : "(none)";
    return 0;
  }
  std::optional<std::string> PostRestore(const std::vector<std::string>& successes,
                                         const std::vector<std::string>& failures, const char*) override {
    post_successes = successes;
    post_failures = failures;
    return std::string("POST_TEXT");
  }
  std::vector<std::string> calls;
  std::vector<std::string> pre_names;
  std::string pre_target;
  std::vector<std::string> post_successes;
  std::vector<std::string> post_failures;
};

TEST(RestoreWithPlugins, PluginObjectsAndPlainFilesInOneList) {
  ScopedInstall install;
  auto owned = std::make_unique<FakePlugin>();
  // Taken before the move, because owned is null afterwards; it is valid only as long as the
  // installed plugin lives.
  FakePlugin& plugin = *owned;
  SetSimplePlugin(std::move(owned));
  SockPair pair(20);
  std::thread sender([&] {
    // 32 characters, the length passed below: a 6-character tag, three 8-digit fields and two
    // dots.
    const std::string rec = "M_UNIX00000000.00000000.000081a4";
    pair.a->FastWrite(0, rec.data(), 32, 37);
    pair.a->FastWrite(1, "plain", 5, 37);
    // -3 is StreamCode::kEnd, which closes the plain file, the only object of the list present in
    // the stream.
    pair.a->FastWrite(-3, nullptr, 0, 37);
    pair.a->FastSend();
  });
  std::string result =
      MultiGetFiles(pair.b.get(), "SIMPLE|good\t5\nSIMPLE|bad\t6\n|x|plain\t0", 1, nullptr);
  sender.join();
  // One line per object in list order, then the text from PostRestore.
  EXPECT_EQ(result, "0\nPLUGIN_SAYS_NO\n0\nPOST_TEXT");
  EXPECT_EQ(plugin.calls, (std::vector<std::string>{"SIMPLE|good@(none)@5", "SIMPLE|bad@(none)@6"}));
  EXPECT_EQ(plugin.pre_names, (std::vector<std::string>{"SIMPLE|good", "SIMPLE|bad", "|x|plain"}));
  EXPECT_EQ(plugin.post_successes, (std::vector<std::string>{"SIMPLE|good", "|x|plain"}));
  EXPECT_EQ(plugin.post_failures, (std::vector<std::string>{"SIMPLE|bad"}));
  // A relative restore without a place goes to the install's restore directory.
  EXPECT_EQ(ReadFile(g_resources->restaure + "x/plain"), "plain");
  SetSimplePlugin(nullptr);
}

TEST(RestoreWithPlugins, BackupSendsWhatThePluginGives) {
  ScopedInstall install;
  SetSimplePlugin(std::make_unique<SimplePlugin>());
  SockPair pair(20);
  std::thread sender([&] { MultiSendFiles(pair.a.get(), "SIMPLE|ELEMENT1\n\n", 3, false, 0, 0, nullptr); });
  char* data = nullptr;
  int length = 0;
  std::int64_t value = 0;
  int code = pair.b->FastRead(&data, &length, &value);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(std::string(data, static_cast<std::size_t>(length)), "SIMPLE|ELEMENT1");
  // 6 + 1 + 8 characters of "SIMPLE|ELEMENT1" make 15.
  EXPECT_EQ(value, 15);
  EXPECT_EQ(pair.b->FastRead(&data, &length, &value), -3);
  sender.join();
  SetSimplePlugin(nullptr);
}

}  // namespace

}  // namespace nurak
