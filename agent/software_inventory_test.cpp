#include "agent/software_inventory.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/appliance_pair_test_support.h"
#include "agent/nomad_link.h"
#include "foundation/probes.h"
#include "foundation/version.h"

namespace nurak {

namespace {

TEST(LeadingVersion, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2.6.18.194.el5", "2.6.18.194"},    // a fourth dot ends the text
      {"6.1.0.18.amd64", "6.1.0.18"},
      {"5.10.0", "5.10.0"},
      {"5.10.0+deb11", "5.10.0"},
      {"10.0.17763.1", "10.0.17763.1"},
      {"v2.6.18", ""},                     // no digit at its start
      {".1.2", ""},
      {"", ""},
      {"1..2", "1..2"},
      {"4.19.0\n", "4.19.0"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LeadingVersion(in), want) << in;
}

TEST(SystemDescription, Table) {
  EXPECT_EQ(SystemDescription("Linux 6.1.0 #1 SMP x86_64", true), "Linux 6.1.0 #1 SMP x86_64 64bit");
  EXPECT_EQ(SystemDescription("Linux 2.6.18 #1 i686", false), "Linux 2.6.18 #1 i686 32bit");
  EXPECT_EQ(SystemDescription("", true), "NULL");
  EXPECT_EQ(SystemDescription("Linux\t6.1", true), "NULL");
  EXPECT_EQ(SystemDescription("Linux\n6.1", true), "NULL");
}

TEST(BuildInventoryMessage, TwoLinesWithoutPluginThreeWithOne) {
  std::string two = BuildInventoryMessage("16.3.3.14", "Linux", "2.6.18.194", "Linux x 64bit", std::nullopt);
  EXPECT_EQ(two,
            "config softwares set 1 Client\t0\t16.3.3.14\t16.3.3.14\n"
            "Linux\t2\t2.6.18.194\tLinux x 64bit");
  std::string three = BuildInventoryMessage("16.3.3.14", "Linux", "6.1.0.18", "NULL", std::string("3.2.1.0"));
  EXPECT_EQ(three,
            "config softwares set 1 Client\t0\t16.3.3.14\t16.3.3.14\n"
            "Linux\t2\t6.1.0.18\tNULL\n"
            "DatabasePlugin\t3\t3.2.1.0\t3.2.1.0");
  EXPECT_NE(three.back(), '\n');
}

class InventoryTest : public AgentRootTest {
 protected:
  void SetUp() override {
    AgentRootTest::SetUp();
    g_version = new Version(16, 3, 3, 14);
    ChangeConfig([](Config& c) {
      c.server = "127.0.0.2";
      c.server_port = 7001;
    });
    GetInventoryHooks() = InventoryHooks();
    GetInventoryHooks().run = [this](const std::string& line) -> std::optional<std::string> {
      lines_.push_back(line);
      auto it = outputs_.find(line);
      if (it == outputs_.end()) return std::nullopt;
      return it->second;
    };
    GetInventoryHooks().plugin_program = [this]() { return plugin_; };
    GetInventoryHooks().nomad = [this] { return nomad_; };
    outputs_["uname -msrv"] = "Linux 2.6.18-194.el5 #1 SMP i686";
    outputs_["uname -r | tr '-' '.'"] = "2.6.18.194.el5";
  }
  void TearDown() override {
    GetInventoryHooks() = InventoryHooks();
    delete g_version;
    g_version = nullptr;
    AgentRootTest::TearDown();
  }
  std::string Expected(bool with_plugin) const {
    return BuildInventoryMessage("16.3.3.14", "Linux", "2.6.18.194",
                                 SystemDescription("Linux 2.6.18-194.el5 #1 SMP i686", g_system_64_bits),
                                 with_plugin ? std::optional<std::string>("7.1.2.3") : std::nullopt);
  }

  std::map<std::string, std::string> outputs_;
  std::vector<std::string> lines_;
  std::optional<std::string> plugin_;
  bool nomad_ = false;
};

TEST_F(InventoryTest, CollectsKernelSystemAndPlugin) {
  EXPECT_EQ(CollectInventory(), Expected(false));
  plugin_ = "/opt/db plugin/it's";
  outputs_["'/opt/db plugin/it'\\''s' -v"] = "7.1.2.3.4 build 9";
  EXPECT_EQ(CollectInventory(), Expected(true));
  // A plugin that prints nothing is reported as 0.0.0.0.
  outputs_.erase("'/opt/db plugin/it'\\''s' -v");
  EXPECT_NE(CollectInventory().find("DatabasePlugin\t3\t0.0.0.0\t0.0.0.0"), std::string::npos);
}

TEST_F(InventoryTest, KernelThatCannotBeReadIsZero) {
  outputs_.erase("uname -r | tr '-' '.'");
  EXPECT_NE(CollectInventory().find("Linux\t2\t0.0.0.0\t"), std::string::npos);
  EXPECT_NE(Errors().find("GetSoftwares() : Failed to get this unix version"), std::string::npos);
}

// Each answer of the appliance and the line it leaves in the logs.
TEST_F(InventoryTest, AnswersOfTheAppliance) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CONFIG_OK", "GetSoftwares() : Done"},
      {"UNKNOWN_COMMAND", "GetSoftwares() : Server is not up to date"},
      {"CONFIG_ERROR", "GetSoftwares() : Something failed server side"},
  };
  for (const auto& [answer, line] : cases) {
    std::vector<std::string> words;
    AppliancePair pair([&, a = answer](Sock& s) {
      words.push_back(ReadText(s));
      s.Write(a.c_str(), 0, 0, true);
      words.push_back(ReadText(s));
    });
    std::string target;
    GetInventoryHooks().link.open = [&](const std::string& address, int port) {
      target = address + ":" + std::to_string(port);
      return pair.TakeAgentEnd();
    };
    EXPECT_EQ(GetSoftwares(nullptr), 0);
    pair.Join();
    EXPECT_EQ(target, "127.0.0.2:7001");
    ASSERT_EQ(words.size(), 2u) << answer;
    EXPECT_EQ(words[0], Expected(false));
    EXPECT_EQ(words[1], "close");
    EXPECT_NE((Messages() + Errors()).find(line), std::string::npos) << answer;
  }
}

TEST_F(InventoryTest, NomadMachineGoesThroughTheRelay) {
  nomad_ = true;
  std::string target;
  GetInventoryHooks().link.relay_address = [](std::string* host, int* port) {
    *host = "127.0.0.9";
    *port = 30042;
    return true;
  };
  GetInventoryHooks().link.open = [&](const std::string& address, int port) {
    target = address + ":" + std::to_string(port);
    return std::unique_ptr<Sock>();
  };
  GetSoftwares(nullptr);
  EXPECT_EQ(target, "127.0.0.9:30042");
  EXPECT_NE(Errors().find("GetSoftwares() : OpenConnection FAILED - End Of Thread"), std::string::npos);

  GetInventoryHooks().link.relay_address = [](std::string*, int*) { return false; };
  target.clear();
  GetSoftwares(nullptr);
  EXPECT_TRUE(target.empty());
  EXPECT_NE(Errors().find("GetSoftwares() : GetMeetingAddressFromLicense FAILED"), std::string::npos);
}

// Once enrolled, the inventory goes only to a peer that proved the
// appliance's key (the other refusals: SaveNowTest).
TEST_F(InventoryTest, AnEnrolledAgentTellsOnlyAProvedAppliance) {
  ChangeConfig([](Config& c) { c.licence = "H12345"; });
  Enrol("H12345");
  for (Proof proof : {Proof::kNone, Proof::kAppliance}) {
    SCOPED_TRACE(proof == Proof::kNone ? "unproved" : "proved");
    std::vector<std::string> words;
    AppliancePair pair(
        [&](Sock& s) {
          words.push_back(ReadText(s));
          s.Write("CONFIG_OK", 0, 0, true);
        },
        [&](Sock& agent, Sock& appliance) { Prove(proof, "H12345", agent, appliance); });
    GetInventoryHooks().link.open = [&](const std::string&, int) { return pair.TakeAgentEnd(); };
    EXPECT_EQ(GetSoftwares(nullptr), 0);
    pair.Join();
    if (proof == Proof::kNone) {
      EXPECT_TRUE(words.empty());
      EXPECT_NE(Errors().find("ApplianceLink: refusing NOBODY @ 127.0.0.2:7001: the agent is enrolled"),
                std::string::npos);
    } else {
      EXPECT_EQ(words, (std::vector<std::string>{Expected(false)}));
    }
  }
}

TEST_F(InventoryTest, ApplianceThatDropsTheConnectionEndsTheThreadQuietly) {
  AppliancePair pair([](Sock& s) { ReadText(s); });
  GetInventoryHooks().link.open = [&](const std::string&, int) { return pair.TakeAgentEnd(); };
  EXPECT_EQ(GetSoftwares(nullptr), 0);
  pair.Join();
  EXPECT_NE(Errors().find("GetSoftwares() : Socket Exception caught (Connection Closed)"), std::string::npos);
}

TEST(GetCommandVersion, RunsTheCommandLine) {
  EXPECT_EQ(GetCommandVersion("echo %s", "3.10.0-1160.el7.x86_64 | tr '-' '.'"), "3.10.0.1160");
  EXPECT_EQ(GetCommandVersion("printf ''"), "0.0.0.0");
  EXPECT_EQ(GetCommandVersion("echo none"), "");
}

}  // namespace

}  // namespace nurak
