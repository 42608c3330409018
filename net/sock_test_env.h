// Test environment of the connection tests: a private install root (so log
// lines land in its conf/logs), the mutex table, the scripted Python framing
// peer (tests/peer/tools/frame_peer.py) that the C++ side talks to, and a
// connected pair of Socks for the tests of every layer above.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/flags.h"
#include "foundation/resources.h"
#include "net/key_test_env.h"
#include "net/sock.h"

namespace nurak {

// The install root and mutex table of the key tests, plus the logs.
class SockTestEnv : public KeyTestEnv {
 protected:
  // Everything the error log received so far.
  std::string ErrorLog() const { return ReadFile(g_resources->errors); }
  std::string MessageLog() const { return ReadFile(g_resources->messages); }
};

// Two Socks connected over an AF_UNIX socket pair, close-on-exec so that a
// program that a test starts holds neither end.  A positive timeout_seconds
// bounds every wait on both ends; 0 keeps the time-out of the configuration.
struct SockPair {
  std::unique_ptr<Sock> a;
  std::unique_ptr<Sock> b;
  explicit SockPair(int timeout_seconds = 0) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    a = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[0]);
    b = std::make_unique<Sock>(AF_UNIX, SOCK_STREAM, 0, fds[1]);
    if (timeout_seconds > 0) {
      a->SetTimeout(timeout_seconds);
      b->SetTimeout(timeout_seconds);
    }
  }
};

// The Python framing peer: started with its arguments, it listens and the
// test connects to port(); Finish() collects its report lines.
class FramePeer {
 public:
  explicit FramePeer(const std::string& args) {
    std::string cmd = "/usr/bin/python3 " NURAK_SOURCE_DIR "/tests/peer/tools/frame_peer.py " +
                      args + " 2>&1";
    pipe_ = popen(cmd.c_str(), "r");
    std::string first = NextLine();
    if (first.rfind("PORT ", 0) == 0) port_ = std::atoi(first.c_str() + 5);
    else
      ADD_FAILURE() << "peer did not start: " << first;
  }
  ~FramePeer() {
    if (pipe_) pclose(pipe_);
  }
  FramePeer(const FramePeer&) = delete;
  FramePeer& operator=(const FramePeer&) = delete;

  int port() const { return port_; }

  // A connected client Sock with a bounded time-out.
  std::unique_ptr<Sock> Connect(int timeout_seconds = 15) {
    auto s = std::make_unique<Sock>();
    s->SetTimeout(timeout_seconds);
    EXPECT_TRUE(s->Connect("127.0.0.1", port_, true, 5, 0));
    return s;
  }

  // The remaining report lines, once the peer has ended.
  std::vector<std::string> Finish() {
    std::vector<std::string> lines;
    for (std::string l = NextLine(); !l.empty(); l = NextLine()) lines.push_back(l);
    if (pipe_) pclose(pipe_);
    pipe_ = nullptr;
    return lines;
  }

  // The fields of the lines that start with tag.
  static std::vector<std::vector<std::string>> Lines(const std::vector<std::string>& all,
                                                     const std::string& tag) {
    std::vector<std::vector<std::string>> found;
    for (const std::string& l : all) {
      std::istringstream in(l);
      std::vector<std::string> fields;
      for (std::string f; in >> f;) fields.push_back(f);
      if (!fields.empty() && fields[0] == tag) found.push_back(fields);
    }
    return found;
  }

 private:
  std::string NextLine() {
    std::string line;
    if (!pipe_) return line;
    int c;
    while ((c = std::fgetc(pipe_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

  FILE* pipe_ = nullptr;
  int port_ = 0;
};

inline std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out.empty() ? "-" : out;
}

}  // namespace nurak
