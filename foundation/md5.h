// MD5 message digest (RFC 1321) of buffers, texts and files.
//
// Results are 32 lower-case hexadecimal characters.  An MD5 object is fed
// with Update and read once with Final (or HexDigest); it is not shared
// between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/live_count.h"

namespace nurak {

// Live MD5 objects (printed by the "objects" command).
extern std::atomic<int> md5_count;

class MD5 {
 public:
  MD5();
  void Reset();
  void Update(const void* data, std::size_t size);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // Ends the digest and writes its 16 bytes; the object must be Reset
  // before it is fed again.
  void Final(unsigned char digest[16]);
  // Ends the digest and returns its 32 hexadecimal characters.
  std::string HexDigest();

  static std::string HashBuffer(const void* data, std::size_t size);
  static std::string HashText(std::string_view text) { return HashBuffer(text.data(), text.size()); }
  // MD5 of a file's bytes.  A directory is taken as a split file: its parts
  // "<dir>/000", "<dir>/001", ... are hashed in order as one stream.  False
  // (and *hex untouched) when the file or a part cannot be read.
  static bool HashFile(const std::string& path, std::string* hex);
  // Same, returning "" on failure.
  static std::string HashFile(const std::string& path);

 private:
  void Transform(const unsigned char block[64]);
  std::uint32_t state_[4];
  std::uint64_t length_ = 0;  // bytes fed so far
  unsigned char buffer_[64];
  bool finished_ = false;
  LiveCount<&md5_count> live_;
};

}  // namespace nurak
