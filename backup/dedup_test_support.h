// Helpers shared by the dedup tests: fixture data, hash texts, loopback
// connections (temporary directories, install roots, whole files, random
// bytes and log capture come from foundation/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "backup/dedup_types.h"
#include "foundation/test_support.h"
#include "net/sock.h"

namespace dedup_test {

// Text that compresses well.
inline std::string Repetitive(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i % 50) + " of a log that repeats\n";
  s.resize(n);
  return s;
}

// The upper-case text of a hash.
inline std::string HashText(const HASH_ARRAY_UINT32& h) {
  char t[33];
  CreateStringHashFromArrayUInt32(h, t);
  return t;
}

// A bound UNIX socket at path: an object that exists and that nobody, root
// included, can open for reading.  Closed with the object.
class BoundUnixSocket {
 public:
  explicit BoundUnixSocket(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  }
  ~BoundUnixSocket() { close(fd_); }
  BoundUnixSocket(const BoundUnixSocket&) = delete;
  BoundUnixSocket& operator=(const BoundUnixSocket&) = delete;

 private:
  int fd_;
};

// Two connected Socks over 127.0.0.1 (listener on an ephemeral port).
struct LoopbackPair {
  std::unique_ptr<Sock> client;
  std::unique_ptr<Sock> server;
  LoopbackPair() {
    EnsureLogging();
    Sock listener;
    if (!listener.Bind("127.0.0.1", 0) || !listener.Listen()) {
      ADD_FAILURE() << "no listener";
      return;
    }
    client = std::make_unique<Sock>();
    if (!client->Connect("127.0.0.1", listener.LocalPort())) {
      ADD_FAILURE() << "no connection";
      return;
    }
    server = listener.Accept(false);
    if (!server) ADD_FAILURE() << "no accept";
  }
};

}  // namespace dedup_test
