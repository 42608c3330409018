// Helpers shared by the dedup tests: log capture (temporary directories and
// install roots come from foundation/test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <memory>

#include "foundation/mutex_table.h"
#include "net/sock.h"

namespace dedup_test {

// Logging needs the mutex table; with no Resources the lines go to standard
// output only, where the tests read them.
inline void EnsureLogging() {
  if (g_mutexes == nullptr) g_mutexes = new MutexTable();
}

class LogCapture {
 public:
  LogCapture() {
    EnsureLogging();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string Text() {
    if (!done_) {
      std::fflush(stdout);
      text_ = testing::internal::GetCapturedStdout();
      done_ = true;
    }
    return text_;
  }
  ~LogCapture() { Text(); }

 private:
  bool done_ = false;
  std::string text_;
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
