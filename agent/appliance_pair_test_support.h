// Test helpers of the save-now and inventory tests: an install root with a
// configuration, and a connected pair of Socks whose far end plays the
// appliance in a thread of the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/config.h"
#include "foundation/test_support.h"
#include "net/sock.h"
#include "net/socket_error.h"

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
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string Errors() const { return ReadAll(g_resources->errors); }
  std::string Messages() const { return ReadAll(g_resources->messages); }
  const std::string& root() const { return install_->root(); }

  std::unique_ptr<ScopedInstall> install_;
  std::unique_ptr<ScopedConfig> config_;
};

// The agent's end is handed out by TakeAgentEnd (as OpenConnection would);
// the appliance's end runs script in a thread.  Join() waits for it; a
// transport failure on the appliance's side ends the script quietly.
class AppliancePair {
 public:
  explicit AppliancePair(std::function<void(Sock&)> script) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair";
      return;
    }
    agent_ = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    agent_->SetTimeout(10);
    agent_->set_connected(true);
    auto appliance = std::make_shared<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[1]);
    appliance->SetTimeout(10);
    appliance->set_connected(true);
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

// The text of the next framed message on s.
inline std::string ReadText(Sock& s) {
  s.Read();
  return s.receive_buffer();
}
