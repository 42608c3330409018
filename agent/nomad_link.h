// The relay link of a nomad machine: a machine that the appliance cannot
// reach directly keeps one permanent connection open to a relay, through
// which the appliance asks it to open temporary session connections.
//
// The relay passes each connection through to the appliance of the
// licence, so every relay connection starts with the agent's client
// handshake with the appliance itself.  Then (docs/relay.md), each message
// a framed packet enciphered with that connection's session key:
//   permanent link:  agent -> "permanent_connection"
//                    appliance -> "CONFIG_OK" | anything else (refused)
//                    appliance -> "new_temporary_connection <id>" and the
//                    agent opens a temporary link:
//   temporary link:  agent -> "temporary_connection <id>", then the
//                    connection is served as an appliance session (its
//                    handshake already done)
//
// Locking: the three thread bodies take mutex_nomad_connection for their
// work on the permanent link, but never hold it while connecting to the
// relay (Open's connect and handshake, Listen's temporary link); the
// scheduler reads the fields without it (atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/listener.h"

namespace nurak {

class Sock;

// The nomad flag: 1 makes the scheduler keep a relay link.
extern std::atomic<unsigned char> g_nomad;

class NomadLink {
 public:
  // Temporary connections are served by the dispatcher's
  // ReceiveRelayMessages.
  NomadLink();
  // Temporary connections are served by session_body (it owns the
  // connection it is given); null: they are closed.
  explicit NomadLink(SessionBody session_body);
  ~NomadLink();  // deletes a permanent connection still held
  NomadLink(const NomadLink&) = delete;
  NomadLink& operator=(const NomadLink&) = delete;

  enum State { kIdle = 0, kServed = 1, kBroken = 2, kRefused = 3 };

  bool has_link() const { return has_link_.load(); }
  int state() const { return state_.load(); }
  std::int64_t last_activity() const { return last_activity_.load(); }
  // True when the permanent link has input within 1 ms; false when there is
  // no link or a relay thread holds it.
  bool Readable();

  // Thread bodies (the argument is the NomadLink*).
  static void* Open(void* link);
  static void* Listen(void* link);
  static void* Drop(void* link);

 private:
  void Install(std::unique_ptr<Sock> sock);
  void Remove(int new_state);
  const SessionBody session_body_;
  std::unique_ptr<Sock> permanent_;
  std::atomic<bool> has_link_{false};
  std::atomic<int> state_{kIdle};
  std::atomic<std::int64_t> last_activity_{0};
  // Under mutex_nomad_connection: an Open is connecting (without the lock),
  // and the count of drops asked, so that a drop during an Open wins.
  bool opening_ = false;
  std::uint64_t drops_ = 0;
};

}  // namespace nurak
