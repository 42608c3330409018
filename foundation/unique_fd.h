// UniqueFd: the one owner of a file descriptor.
//
// Holds a descriptor (or -1 for none) and closes it when destroyed, reset
// or assigned over.  Move-only: a move hands the descriptor on and leaves
// the source empty.  release() gives the descriptor up without closing it,
// for a caller that keeps it open (hands it to fdopen, another owner, a
// child).  close() closes now and returns close()'s result, for writers
// that must see a failed close.  Takes no lock; not safe to share between
// threads without one.  MakePipe fills two holders from pipe2().
#pragma once

#include <unistd.h>

#include <utility>

namespace nurak {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned here; -1 when none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives the descriptor up without closing it; the holder is empty after.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes the held descriptor (if any) and takes fd in its place (never
  // the held one itself).  A close is not retried: on Linux the descriptor
  // is gone even when close() reports an error.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

  // Closes the held descriptor now; close()'s result, 0 when none was held.
  int close() noexcept {
    int old = std::exchange(fd_, -1);
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

// pipe2(flags) into two holders (O_CLOEXEC as the project opens them);
// false with errno set when it fails, the holders then left as they were.
inline bool MakePipe(UniqueFd* read_end, UniqueFd* write_end, int flags) {
  int fds[2];
  if (pipe2(fds, flags) != 0) return false;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return true;
}

}  // namespace nurak
