/*
 * Keeps one received packet body and hands it back line by line. Receive writes each piece to a
 * nameless file, or to a string when no file can be made or a write fails; Next and Text then pick
 * their path by whether fd_ is open. File reads use pread with an offset of their own, so the
 * position left by writing does not matter. Walking and Text share that offset, so Text on a file
 * sends a walk back to the first line.
 */
#include "backup/list_spool.h"

#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

constexpr std::size_t kChunk = 65536;

// An unlinked file in the agent's data directory (else /tmp), or none.
UniqueFd OpenSpoolFile() {
  std::vector<std::string> dirs;
  if (g_resources != nullptr && !g_resources->data.empty()) dirs.push_back(g_resources->data);
  dirs.push_back("/tmp/");
  for (const std::string& d : dirs) {
    UniqueFd fd(open(d.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    // Not every file system supports O_TMPFILE, so a named file is the second try in the same
    // directory.
    std::string tmpl = d + (d.back() == '/' ? "" : "/") + ".nurak-list-XXXXXX";
    fd.reset(mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd) {
      // mkostemp has put the real name into tmpl; once that is unlinked, the file lasts only as
      // long as its descriptor.
      unlink(tmpl.c_str());
      return fd;
    }
  }
  return UniqueFd();
}

}  // namespace

bool StringLines::Next(std::string* line) {
  if (at_ >= text_.size()) return false;
  std::size_t eol = text_.find('\n', at_);
  if (eol == std::string_view::npos) eol = text_.size();
  line->assign(text_.data() + at_, eol - at_);
  at_ = eol + 1;
  return true;
}

ListSpool::~ListSpool() = default;

int ListSpool::Receive(Sock* sock) {
  fd_.reset();
  fd_ = OpenSpoolFile();
  memory_.clear();
  size_ = 0;
  bool file_ok = fd_.valid();
  int n = sock->ReadTo([&](const char* p, std::size_t len) {
    if (file_ok && !WriteAll(fd_.get(), p, len)) {
      // The disk is full: what was spooled so far moves to memory.
      LogError("ListSpool: the list cannot be kept on disk (%s), it is kept in memory", std::strerror(errno));
      file_ok = false;
      // size_ does not count the failing piece yet, so only earlier pieces are read back. The
      // failing piece is then appended whole, and any part of it that reached the file is not
      // doubled.
      memory_.resize(static_cast<std::size_t>(size_));
      if (pread(fd_.get(), memory_.data(), memory_.size(), 0) != static_cast<ssize_t>(memory_.size())) memory_.clear();
    }
    if (!file_ok) memory_.append(p, len);
    size_ += static_cast<long long>(len);
  });
  if (!file_ok) fd_.reset();
  Rewind();
  return n;
}

std::string ListSpool::Text() {
  if (!fd_) return memory_;
  std::string out;
  Rewind();
  while (Fill()) {
    out.append(buf_.data() + pos_, fill_ - pos_);
    pos_ = fill_;
  }
  Rewind();
  return out;
}

void ListSpool::Rewind() {
  read_at_ = 0;
  pos_ = fill_ = 0;
}

// Reads the next chunk of the file when the buffer is used up; false at
// the end.
bool ListSpool::Fill() {
  if (pos_ < fill_) return true;
  if (read_at_ >= size_) return false;
  buf_.resize(kChunk);
  ssize_t r = pread(fd_.get(), buf_.data(), kChunk, read_at_);
  if (r <= 0) return false;
  read_at_ += r;
  fill_ = static_cast<std::size_t>(r);
  pos_ = 0;
  return true;
}

bool ListSpool::Next(std::string* line) {
  if (!fd_) {
    if (static_cast<long long>(pos_) >= size_) return false;
    std::size_t eol = memory_.find('\n', pos_);
    if (eol == std::string::npos) eol = memory_.size();
    line->assign(memory_, pos_, eol - pos_);
    pos_ = eol + 1;
    return true;
  }
  line->clear();
  if (!Fill()) return false;
  for (;;) {
    const char* start = buf_.data() + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', fill_ - pos_));
    if (nl != nullptr) {
      line->append(start, static_cast<std::size_t>(nl - start));
      pos_ += static_cast<std::size_t>(nl - start) + 1;
      return true;
    }
    // The line goes on in the next chunk. With 65535 "x", a newline and 65537 "y", the first chunk
    // ends on the newline, the second holds 65536 "y" and the third adds the last one.
    line->append(start, fill_ - pos_);
    pos_ = fill_;
    if (!Fill()) return true;  // the last line has no "\n"
  }
}

void ReleaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace nurak
