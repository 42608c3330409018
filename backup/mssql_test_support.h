// Synthetic SQL Server backup files for the tests: tape-format descriptors
// and streams laid out byte by byte (52-byte descriptor headers, 22-byte
// stream headers, everything aligned to 4), around a database stream whose
// position and size the builder reports.
#pragma once

#include <cstdint>
#include <string>

namespace nurak {

namespace mssql_test {

class MtfBuilder {
 public:
  // A descriptor of `type` whose first stream lies first_stream bytes after
  // its start (the header and zero filler in between).
  MtfBuilder& Descriptor(const char* type, std::uint16_t first_stream = 64) {
    std::size_t at = bytes_.size();
    bytes_.append(type, 4);
    bytes_.resize(at + 52, '\0');
    bytes_[at + 8] = static_cast<char>(first_stream & 0xFF);
    bytes_[at + 9] = static_cast<char>(first_stream >> 8);
    if (at + first_stream > bytes_.size()) bytes_.resize(at + first_stream, '\0');
    Align();
    return *this;
  }
  // A stream whose length field says `length` (the bytes that follow its
  // header); body is written after the header and then zeros up to length.
  MtfBuilder& Stream(const char* id, std::uint64_t length, const std::string& body = "") {
    std::size_t at = bytes_.size();
    bytes_.append(id, 4);
    bytes_.resize(at + 22, '\0');
    for (int i = 0; i < 8; ++i) bytes_[at + 8 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    bytes_ += body;
    if (length > body.size() && length < (1u << 30)) bytes_.resize(at + 22 + length, '\0');
    Align();
    return *this;
  }
  // The database stream: its data (from the first aligned byte after the
  // header) is 01 0F then db; records the expected offset and size.
  MtfBuilder& Database(const std::string& db) {
    std::size_t at = bytes_.size();
    std::string body = std::string(2, '\0') + "\x01\x0F" + db;
    Stream("MQDA", body.size(), body);
    offset_ = static_cast<long long>(at + 24);
    size_ = static_cast<long long>(bytes_.size()) - offset_;
    return *this;
  }
  MtfBuilder& Raw(const std::string& b) {
    bytes_ += b;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }
  long long offset() const { return offset_; }
  long long size() const { return size_; }

 private:
  void Align() {
    while (bytes_.size() % 4) bytes_ += '\0';
  }
  std::string bytes_;
  long long offset_ = 0;
  long long size_ = 0;
};

// A plausible backup: a tape header with padding, a set and a volume, the
// catalogue and then the database stream of db, then a trailing file mark.
// head_pad grows the part before the stream (a new backup of the same
// database) without touching the stream's bytes.
inline MtfBuilder TypicalBackup(const std::string& db, std::uint64_t head_pad = 100) {
  MtfBuilder b;
  b.Descriptor("TAPE", 96).Stream("SPAD", head_pad);
  b.Descriptor("SSET", 80).Stream("MQCI", 40).Stream("SPAD", 12);
  b.Descriptor("VOLB", 56);
  b.Descriptor("MSCI", 60).Stream("MQSS", 30);
  b.Descriptor("MSDA", 70).Stream("RAID", 8).Stream("APAD", 3).Database(db);
  b.Descriptor("SFMB", 52).Stream("SPAD", 200);
  return b;
}

}  // namespace mssql_test

}  // namespace nurak
