// Test helpers of the save-now and inventory tests: an install root with a
// configuration, and a connected pair of Socks whose far end plays the
// appliance in a thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "foundation/config.h"
#include "foundation/test_support.h"
#include "net/aes_table_cipher.h"
#include "net/key_file.h"
#include "net/sock_test_env.h"
#include "net/socket_error.h"

namespace nurak {

class AgentRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = std::make_unique<ScopedInstall>(std::vector<std::string>{"--test"});
    MakeDirs(g_resources->conf);
    config_ = std::make_unique<ScopedConfig>();
  }
  void TearDown() override {
    config_.reset();
    install_.reset();
  }
  std::string Errors() const { return ReadFile(g_resources->errors); }
  std::string Messages() const { return ReadFile(g_resources->messages); }
  const std::string& root() const { return install_->root(); }

  std::unique_ptr<ScopedInstall> install_;
  std::unique_ptr<ScopedConfig> config_;
};

// The agent's end is handed out by TakeAgentEnd (as OpenConnection would);
// the appliance's end runs script in a thread.  Join() waits for it; a
// transport failure on the appliance's side ends the script quietly.
class AppliancePair {
 public:
  // prepare (if any) sees both ends before the script starts.
  explicit AppliancePair(std::function<void(Sock&)> script,
                         std::function<void(Sock& agent, Sock& appliance)> prepare = nullptr) {
    SockPair pair(10);
    if (!pair.a) return;
    agent_ = std::move(pair.a);
    agent_->set_connected(true);
    std::shared_ptr<Sock> appliance = std::move(pair.b);
    appliance->set_connected(true);
    if (prepare) prepare(*agent_, *appliance);
    thread_ = std::thread([appliance, script] {
      try {
        script(*appliance);
      } catch (SocketError& e) {
        e.End();
      }
    });
  }
  ~AppliancePair() { Join(); }
  std::unique_ptr<Sock> TakeAgentEnd() { return std::move(agent_); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<Sock> agent_;
  std::thread thread_;
};

// What the handshake of the agent's end of a pair proved.
enum class Proof { kNone, kNameDerived, kOtherName, kAppliance };
inline void Prove(Proof proof, const std::string& licence, Sock& agent, Sock& appliance) {
  if (proof == Proof::kNone) return;
  const char key[] = "00112233445566778899AABBCCDDEEFF";
  agent.SetCipher(std::make_unique<AesTableCipher>(key));
  appliance.SetCipher(std::make_unique<AesTableCipher>(key));
  agent.set_anonymous(proof == Proof::kNameDerived);
  agent.SetPeerName(proof == Proof::kOtherName ? "H99999" : licence);
}

// Files key files (any content: a damaged one still counts) so that the
// agent is enrolled with licence.
inline void Enrol(const std::string& licence) {
  std::string priv, pub;
  ASSERT_TRUE(GetKeyPathFromName(&priv, nullptr, "priv"));
  ASSERT_TRUE(GetKeyPathFromName(&pub, licence.c_str(), "pub"));
  MakeDirs(pub.substr(0, pub.rfind('/') + 1));
  WriteFile(priv, "key");
  WriteFile(pub, "key");
}

// The text of the next framed message on s.
inline std::string ReadText(Sock& s) {
  s.Read();
  return s.receive_buffer();
}

}  // namespace nurak
