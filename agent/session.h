// One session with the appliance: the thread body that serves a connection
// (ReceiveMessages) and the per-connection state the command words work on.
//
// Lifecycle: the listener (or the relay link) hands its Sock to
// ReceiveMessages, which owns it.  The peer is authenticated, the busy
// counter raised, then one framed message after another is dispatched
// (agent/dispatcher.h) until "close", a pending kill code, the end of the
// connection or a transport failure.  After the loop the connection is
// deleted, a recorded job runs, the busy counter comes back down, and only
// then is a pending kill code handed to set_kill.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/client.h"

namespace nurak {

class Sock;

class Session {
 public:
  explicit Session(Sock* sock) : sock_(sock) {}
  Sock& sock() { return *sock_; }

  // The current message: the text of the last framed packet, up to its
  // first NUL byte (FormatWrite pads with NULs).
  const std::string& message() const { return message_; }
  // Reads the next framed packet into message(); returns its length.
  // Throws SocketError on transport failure.
  int ReadMessage();

  // One enciphered framed answer.
  void Answer(const std::string& text);
  void AnswerFormat(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Writes the last received text back (acknowledgement).
  void Echo();

  // True when the handshake installed a session key with real keys on
  // both sides (no name-derived fallback).
  bool keyed() const;
  const std::string& peer_address() const { return peer_address_; }
  void set_peer_address(const std::string& a) { peer_address_ = a; }

  bool logged = false;
  bool closing = false;           // "close" received
  int pending_kill = 0;           // 1 stop, 2 restart; handed to set_kill last
  bool end_of_connection = false; // set by the job words
  bool apply_network = false;     // "config test" accepted new settings
  std::unique_ptr<Queue> job;

 private:
  Sock* sock_;
  std::string message_;
  std::string peer_address_;
};

// Thread body (a SessionBody of net/listener.h): serves the connection,
// which it owns.  A null connection returns at once.
void ReceiveMessages(std::unique_ptr<Sock> sock);

// Thread body of a temporary relay connection (already identified by the
// agent's own client handshake): served as ReceiveMessages only when that
// handshake proved the configured appliance (a session key over real keys,
// the appliance's name); otherwise logged and closed.
void ReceiveRelayMessages(std::unique_ptr<Sock> sock);

// Thread registry calls of builds with the reporting option: begin when a
// session has been accepted (PushState 4 and SetClient with the peer's
// address and name), end after it cleaned up (RemoveCurrentThread).
// Unset: nothing is called.
void SetSessionRegistryHooks(void (*begin)(const char* address, const char* name), void (*end)());

// Whether an anonymous (name-derived keys) session may be served: while the
// agent is not attached to an appliance (licence "null"), or, before its
// key files are in place (AgentIsEnrolled), when the peer is the
// configured appliance address and that address is not a loopback one.
// *why, when given, gets the reason of a refusal (for its log line).
bool AnonymousSessionAllowed(const std::string& peer_address, std::string* why = nullptr);

}  // namespace nurak
