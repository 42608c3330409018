#include "agent/save_now.h"

#include "agent/nomad_link.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/threads.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

// The busy counter is raised for the whole request and always comes down.
struct Thinking {
  Thinking() { set_thinking(true); }
  ~Thinking() { set_thinking(false); }
};

}  // namespace

ApplianceLink& GetSaveHooks() {
  static ApplianceLink hooks;
  return hooks;
}

void SaveThis(const char* name) {
  ConfigSnapshot cfg = ConfigView();
  if (cfg == nullptr || name == nullptr || cfg->server == "null") return;
  LogMessage("C'est mon heure de sauvegarde");
  Thinking thinking;

  const ApplianceLink& link = GetSaveHooks();
  std::unique_ptr<Sock> sock = link.Open(cfg->server, cfg->server_port);
  if (sock) {
    LogMessage("SaveThis() : Local mode");
    g_nomad.store(0);
  } else {
    LogMessage("SaveThis() : Local Connection FAILED - Trying Nomad");
    std::string host;
    int port = 0;
    if (link.RelayAddress(&host, &port)) sock = link.Open(host, port);
    g_nomad.store(1);
  }
  if (!sock) {
    set_server_unreachable(1);
    LogError("SaveThis(): Connexion to Mursk failed, backup aborted");
    return;
  }
  try {
    std::string word = std::string("save ") + name;
    sock->Write(word.c_str(), static_cast<int>(word.size()), 0, true);
    sock->Read();
    std::string answer = sock->receive_buffer();
    if (answer == "SAVE_OK") {
      sock->Write("all", 0, 0, true);
      UpdateConfig([](Config& c) { c.backup = static_cast<std::uint32_t>(GetWallTime()); });
    } else {
      LogError("Sauvegarde annulee: %s", answer.c_str());
      sock->CloseConnection();
    }
  } catch (SocketError& e) {
    e.End();
    LogError("SaveThis() : Socket Exception caught (%s)", e.text());
  }
}

}  // namespace nurak
