// The listener through which the appliance reaches the agent, and the
// interactive console of the command line.
//
// ListenToPort binds the agent's TCP port, accepts connections and hands
// each to the session body (ReceiveMessages of the agent layer, installed
// with SetSessionBody) in a thread of its own.  The session owns the Sock
// it is given.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace nurak {

class Sock;

// The running listener's socket, null when none runs.  The exit routine
// waits for it to be cleared (bounded).
extern std::atomic<Sock*> g_listener;

// Session thread body: serves the connection it is given, which it owns.
using SessionBody = void (*)(std::unique_ptr<Sock> connection);

// Until one is installed, accepted connections are closed at once.
void SetSessionBody(SessionBody body);

// Runs body(connection) on a thread of its own (StartThread; a child
// process in fork mode).  False when body or connection is null or nothing
// could be started; the connection is then closed here.  In fork mode the
// child serves its copy and the parent's copy is closed here, silently (the
// child logs the end of the connection).
bool StartSession(SessionBody body, std::unique_ptr<Sock> connection);

// Bind attempts and their spacing (101 binds 0.5 s apart, about 50 s).
struct ListenerOptions {
  int bind_attempts = 101;
  double bind_wait_seconds = 0.5;
};

// Thread body.  arg, when not null, points to an int holding the port;
// otherwise the configured local port is used.  Returns null once the kill
// code is set, or after setting kill code 1 when the port cannot be bound
// or the process ran out of descriptors.
void* ListenToPort(void* arg);
// The same with explicit options (tests).
void ListenOnPort(int port, const ListenerOptions& options);

// The console of the command line on an open connection: reads lines from
// standard input and sends them; runs until input ends or "close" /
// "terminate" is typed.
void SockConsole(Sock* sock);

}  // namespace nurak
