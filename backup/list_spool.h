// Line lists walked one line at a time: the file list of a backup and the
// restore list, which may name hundreds of thousands of objects.  They are
// read from a string, or from a spool: the body of one framed packet kept in
// an unlinked temporary file instead of in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/unique_fd.h"

namespace nurak {

class Sock;

class LineSource {
 public:
  virtual ~LineSource() = default;
  // The next line without its "\n" (may be empty); false at the end.
  virtual bool Next(std::string* line) = 0;
  // Back to the first line.
  virtual void Rewind() = 0;
};

class StringLines : public LineSource {
 public:
  explicit StringLines(std::string_view text) : text_(text) {}
  bool Next(std::string* line) override;
  void Rewind() override { at_ = 0; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

class ListSpool : public LineSource {
 public:
  ListSpool() = default;
  ~ListSpool() override;
  ListSpool(const ListSpool&) = delete;
  ListSpool& operator=(const ListSpool&) = delete;

  // Receives the next framed packet of sock into the spool (replacing what
  // it held).  Returns its length; throws SocketError as Sock::Read does.
  // Without a temporary file (none can be made) the body is kept in memory.
  int Receive(Sock* sock);
  bool empty() const { return size_ == 0; }
  // The whole body as one text (for callers that take a string).
  std::string Text();

  bool Next(std::string* line) override;
  void Rewind() override;

 private:
  bool Fill();

  UniqueFd fd_;         // the spool file, when one could be made
  std::string memory_;  // the body when there is no file
  long long size_ = 0;
  long long read_at_ = 0;  // file offset of the bytes after buf_
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t fill_ = 0;
};

// Gives the memory that a session freed (its bloc buffers, its lists) back
// to the system, so that the daemon's size between sessions does not keep
// the peak of the largest one.
void ReleaseFreedMemory();

}  // namespace nurak
