// SocketError: the one exception of connections (Sock) and of the pipe
// channel, and the discipline that keeps at most one of them in flight.
//
// Discipline: constructing a SocketError takes the process-wide mutex
// `mutex_exception` of the mutex table; every copy of it (the thrown object,
// a handler's copy, a new SocketError rethrown from it) shares that hold, and
// the mutex is released when the last of them is destroyed (normally when
// the catch clause that ends the exception finishes) or when End() is
// called.  So no path can leave the mutex held, and a handler that rethrows
//
//     catch (const SocketError& e) { ...free...; throw SocketError(e); }
//
// keeps the mutex for the new exception.  Within one thread the hold is
// shared: a second SocketError made while the thread already has one in
// flight (a failure inside a handler) joins the same hold instead of
// deadlocking on the mutex.  Other threads that throw wait until it ends.
//
// REQUIRES: a SocketError (and its copies) stays in the thread that made it;
// never move one into another thread (std::exception_ptr across threads)
// because the mutex must be released by the thread that locked it.  Do not
// keep a SocketError beyond the handler: copy text() instead.
//
// Without a mutex table (before start-up, unit tests, fuzzing) no lock is
// taken.
#pragma once

#include <exception>
#include <memory>

namespace nurak {

class SocketError : public std::exception {
 public:
  static constexpr int kSocket = 1;  // socket and protocol failures
  static constexpr int kPipe = 4;    // pipe channel failures

  // Copies at most 199 characters of text (the rest is cut).  Takes
  // mutex_exception unless this thread already holds it for another
  // SocketError.  A null text is taken as "".
  explicit SocketError(const char* text, int code = kSocket);
  SocketError(const SocketError& other) = default;
  SocketError& operator=(const SocketError& other) = default;
  ~SocketError() override = default;

  const char* text() const { return text_; }
  int code() const { return code_; }
  const char* what() const noexcept override { return text_; }

  // Ends the exception now: releases mutex_exception for every copy of this
  // one (later destruction does nothing more).  Call it in a handler that
  // goes on with long work after the failure; do not rethrow it afterwards.
  void End();

  // True when the calling thread holds mutex_exception for a SocketError.
  static bool InFlightInThisThread();

 private:
  class Hold;
  char text_[200];
  int code_;
  std::shared_ptr<Hold> hold_;
};

}  // namespace nurak
