// Helpers shared by the dedup tests: fixture data, hash texts, the
// appliance's reading of one object, loopback connections (temporary directories, install roots, whole files, random
// bytes and log capture come from foundation/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backup/dedup_packet.h"
#include "backup/dedup_types.h"
#include "foundation/test_support.h"
#include "net/sock.h"

namespace nurak {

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

// One record of an object as the appliance reads it.
struct Bloc {
  int code;
  std::uint32_t brut;
  std::int64_t file_size;
  std::string data;  // raw blocs only (flags 0)
};

// The records of one object as the appliance reads them in a dedup
// session, up to the per-file code (final_code, with the file size field of
// that packet as final_value).
struct Received {
  std::vector<Bloc> blocs;
  int final_code = 0;
  std::int64_t final_value = 0;
  std::string Data() const {
    std::string d;
    for (const Bloc& b : blocs) d += b.data;
    return d;
  }
};

// The appliance side: the records of one object up to its per-file code.
inline Received ReadObject(Sock* sock) {
  Received r;
  Packet_Fast_Read_Write p;
  for (;;) {
    int code = FastReadDedup(*sock, &p);
    if (code < 0) {
      r.final_code = code;
      r.final_value = p.file_size;
      return r;
    }
    Bloc b{code, p.brut_data_size, p.file_size, std::string()};
    if (p.GetData() != nullptr) b.data.assign(p.GetData(), p.brut_data_size);
    r.blocs.push_back(b);
  }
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

}  // namespace nurak
