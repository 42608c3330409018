#include "agent/save_now.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent/appliance_pair_test_support.h"
#include "agent/nomad_link.h"
#include "foundation/flags.h"
#include "foundation/threads.h"

namespace nurak {

namespace {

std::time_t FixedNow() { return 1700000000; }

class SaveNowTest : public AgentRootTest {
 protected:
  void SetUp() override {
    AgentRootTest::SetUp();
    ChangeConfig([](Config& c) {
      c.server = "127.0.0.2";
      c.server_port = 7000;
      c.backup = 12;
    });
    GetSaveHooks() = ApplianceLink();
    SetWallClockForTesting(FixedNow);
    g_nomad.store(0);
    set_server_unreachable(0);
  }
  void TearDown() override {
    GetSaveHooks() = ApplianceLink();
    SetWallClockForTesting(nullptr);
    AgentRootTest::TearDown();
  }
};

TEST_F(SaveNowTest, NoApplianceDoesNothing) {
  ChangeConfig([](Config& c) { c.server = "null"; });
  int opened = 0;
  GetSaveHooks().open = [&](const std::string&, int) {
    ++opened;
    return std::unique_ptr<Sock>();
  };
  SaveThis("set1");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(Messages().find("C'est mon heure de sauvegarde"), std::string::npos);
  EXPECT_FALSE(get_thinking());
}

TEST_F(SaveNowTest, SaveOkSendsAllAndStoresTheBackupTime) {
  std::vector<std::string> words;
  AppliancePair pair([&](Sock& s) {
    words.push_back(ReadText(s));
    s.Write("SAVE_OK", 0, 0, true);
    words.push_back(ReadText(s));
  });
  std::string address;
  int port = 0;
  GetSaveHooks().open = [&](const std::string& a, int p) {
    address = a;
    port = p;
    return pair.TakeAgentEnd();
  };
  SaveThis("Mes Documents");
  pair.Join();
  EXPECT_EQ(address, "127.0.0.2");
  EXPECT_EQ(port, 7000);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], "save Mes Documents");
  EXPECT_EQ(words[1], "all");
  EXPECT_EQ(ConfigView()->backup, 1700000000u);
  // The configuration file was rewritten and reads back with the new time.
  Config reread;
  ASSERT_TRUE(reread.ReadConfig());
  EXPECT_EQ(reread.backup, 1700000000u);
  EXPECT_NE(Messages().find("SaveThis() : Local mode"), std::string::npos);
  EXPECT_EQ(g_nomad.load(), 0);
  EXPECT_FALSE(get_thinking());
}

TEST_F(SaveNowTest, RefusalClosesTheSessionAndKeepsTheConfiguration) {
  std::vector<std::string> words;
  AppliancePair pair([&](Sock& s) {
    words.push_back(ReadText(s));
    s.Write("SAVE_REFUSED busy", 0, 0, true);
    words.push_back(ReadText(s));
  });
  GetSaveHooks().open = [&](const std::string&, int) { return pair.TakeAgentEnd(); };
  SaveThis("set1");
  pair.Join();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[1], "close");
  EXPECT_EQ(ConfigView()->backup, 12u);
  EXPECT_FALSE(FileExists(g_resources->config));
  EXPECT_NE(Errors().find("Sauvegarde annulee: SAVE_REFUSED busy"), std::string::npos);
}

TEST_F(SaveNowTest, UnreachableApplianceTriesTheRelayThenGivesUp) {
  std::vector<std::string> tried;
  GetSaveHooks().open = [&](const std::string& a, int p) {
    tried.push_back(a + ":" + std::to_string(p));
    return std::unique_ptr<Sock>();
  };
  GetSaveHooks().relay_address = [](std::string* host, int* port) {
    *host = "127.0.0.3";
    *port = 30001;
    return true;
  };
  SaveThis("set1");
  EXPECT_EQ(tried, (std::vector<std::string>{"127.0.0.2:7000", "127.0.0.3:30001"}));
  EXPECT_EQ(get_server_unreachable(), 1);
  EXPECT_EQ(g_nomad.load(), 1);
  EXPECT_NE(Errors().find("SaveThis(): Connexion to Mursk failed, backup aborted"), std::string::npos);
  EXPECT_FALSE(get_thinking());
}

// Once enrolled, the agent asks only a peer that proved the appliance's key.
TEST_F(SaveNowTest, AnEnrolledAgentAsksOnlyAProvedAppliance) {
  ChangeConfig([](Config& c) { c.licence = "H12345"; });
  Enrol("H12345");
  GetSaveHooks().relay_address = [](std::string*, int*) { return false; };
  const struct {
    Proof proof;
    const char* why;  // null: served
  } cases[] = {
      {Proof::kNone, "no key exchange"},
      {Proof::kNameDerived, "name-derived keys"},
      {Proof::kOtherName, "the peer is not named H12345"},
      {Proof::kAppliance, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why ? c.why : "proved");
    std::vector<std::string> words;
    AppliancePair pair(
        [&](Sock& s) {
          words.push_back(ReadText(s));
          s.Write("SAVE_REFUSED busy", 0, 0, true);
        },
        [&](Sock& agent, Sock& appliance) { Prove(c.proof, "H12345", agent, appliance); });
    GetSaveHooks().open = [&](const std::string&, int) { return pair.TakeAgentEnd(); };
    SaveThis("set1");
    pair.Join();
    if (c.why != nullptr) {
      EXPECT_TRUE(words.empty());
      EXPECT_NE(Errors().find(std::string("the peer did not prove the appliance's key (") + c.why + "); nothing sent"),
                std::string::npos);
    } else {
      EXPECT_EQ(words, (std::vector<std::string>{"save set1"}));
    }
  }
}

TEST_F(SaveNowTest, ApplianceThatDropsTheConnectionIsLoggedNotFatal) {
  AppliancePair pair([&](Sock& s) { ReadText(s); });  // closes without answering
  GetSaveHooks().open = [&](const std::string&, int) { return pair.TakeAgentEnd(); };
  SaveThis("set1");
  pair.Join();
  EXPECT_EQ(ConfigView()->backup, 12u);
  EXPECT_NE(Errors().find("SaveThis() : Socket Exception caught"), std::string::npos);
  EXPECT_FALSE(get_thinking());
}

}  // namespace

}  // namespace nurak
