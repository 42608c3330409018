// Small value types of the deduplicating data path: the bloc and backup-set
// flag words, the two root classes, owned buffers (Packet, SplitData) and
// Hash, a 128-bit MurmurHash3 value held both as text and as four words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nurak {

// Flags of one dedup bloc; its low byte is the type_data byte of the dedup
// header.  0 is raw data.
class HASH_BLOC_DATA_FLAG {
 public:
  static constexpr std::uint32_t kZip = 0x1;    // zlib, or LZ4 behind "lz4_"
  static constexpr std::uint32_t kCrypt = 0x2;  // padded to 16 and AES-enciphered

  HASH_BLOC_DATA_FLAG() = default;
  std::uint32_t GetValue() const { return value_; }
  void SetValue(std::uint32_t v) { value_ = v; }
  void Clear() { value_ = 0; }
  bool IsBrut() const { return value_ == 0; }
  bool IsZip() const { return (value_ & kZip) != 0; }
  bool IsCrypt() const { return (value_ & kCrypt) != 0; }
  void SetZip(bool on) { value_ = on ? (value_ | kZip) : (value_ & ~kZip); }
  void SetCrypt(bool on) { value_ = on ? (value_ | kCrypt) : (value_ & ~kCrypt); }

 private:
  std::uint32_t value_ = 0;
};

// The flags word of a backup set (the flags argument of a dedup send).  Bits
// other than those named here belong to the set and are carried unchanged.
class CLIENT_OUTPUT_FLAG {
 public:
  static constexpr std::uint32_t kRemoteBackup = 0x2;
  static constexpr std::uint32_t kCryptVeto = 0x4;
  static constexpr std::uint32_t kZipVeto = 0x8;
  static constexpr std::uint32_t kZipRequested = 0x10;
  static constexpr std::uint32_t kCryptRequested = 0x20;

  CLIENT_OUTPUT_FLAG() = default;
  explicit CLIENT_OUTPUT_FLAG(std::uint32_t v) : value_(v) {}
  std::uint32_t GetValue() const { return value_; }
  void SetValue(std::uint32_t v) { value_ = v; }
  bool ZipAllowed() const { return (value_ & kZipVeto) == 0; }
  bool CryptAllowed() const { return (value_ & kCryptVeto) == 0; }
  bool ClientZip() const { return (value_ & kZipRequested) != 0 && ZipAllowed(); }
  bool ClientCrypt() const { return (value_ & kCryptRequested) != 0 && CryptAllowed(); }
  bool ClientRemoteBackup() const { return (value_ & kRemoteBackup) != 0; }

 private:
  std::uint32_t value_ = 0;
};

// Root of the objects that know whether their last initialisation or parse
// succeeded, and the errno it left.
class IsOk {
 public:
  IsOk() = default;
  explicit IsOk(bool ok) : ok_(ok) {}
  virtual ~IsOk() = default;

  bool IsInitOk() const { return ok_; }
  // The null-safe form: a null object logs "ERREUR : classe non instanciee"
  // to the error log and answers false.
  static bool IsInitOk(const IsOk* object);
  void SetInitOk(bool ok) { ok_ = ok; }
  int GetLastErrno() const { return last_errno_; }
  void SetLastErrno(int e) { last_errno_ = e; }

 private:
  int last_errno_ = 0;
  bool ok_ = false;
};

// Root of the objects that release what they own on demand.
class AbstractDestroy {
 public:
  virtual bool Destroy() = 0;
  virtual ~AbstractDestroy() = default;
};

// One owned buffer and its size.  The buffer (allocated with new[]) belongs
// to the packet from construction on.
class Packet : private AbstractDestroy {
 public:
  Packet() = default;
  Packet(char* buffer, unsigned size) : buffer_(buffer), size_(buffer ? size : 0) {}
  ~Packet() override { Destroy(); }
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;

  bool Destroy() override {
    buffer_.reset();
    size_ = 0;
    return true;
  }
  const char* GetBuffer() const { return buffer_.get(); }
  unsigned GetSize() const { return size_; }

 private:
  std::unique_ptr<char[]> buffer_;
  unsigned size_ = 0;
};

// An ordered run of owned packets read as one byte string.  The total size is
// always the sum of the packets' sizes.
class SplitData : public AbstractDestroy {
 public:
  SplitData() = default;
  ~SplitData() override { Destroy(); }
  SplitData(const SplitData&) = delete;
  SplitData& operator=(const SplitData&) = delete;

  // Takes ownership of buffer (new[]); false for a null buffer.
  bool AddPacket(char* buffer, unsigned size);
  // Takes ownership of packet; false for null.
  bool AddPacket(Packet* packet);
  unsigned GetTotalSize() const { return total_size_; }
  std::size_t GetPacketCount() const { return packets_.size(); }
  bool Destroy() override;
  // Copies length bytes starting offset bytes into the concatenation of the
  // packets; false (with an error-log line) when the range is not inside it.
  bool WriteTo(char* dest, unsigned offset, unsigned length) const;

 private:
  unsigned total_size_ = 0;
  std::vector<std::unique_ptr<Packet>> packets_;
};

// 32 hexadecimal characters and their NUL.
struct HASH_STRING {
  char text[33];
};

// The four 32-bit words of a MurmurHash3_x86_128 value, in output order.
struct HASH_ARRAY_UINT32 {
  std::uint32_t words[4];
  friend bool operator==(const HASH_ARRAY_UINT32& a, const HASH_ARRAY_UINT32& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2] &&
           a.words[3] == b.words[3];
  }
};

// Reads exactly 32 hexadecimal digits (either case) at text into four words,
// eight digits per word, word 0 first.  No sign, blank or prefix is taken.
// Never reads past the first character that is not a hex digit.
bool ParseHashText(const char* text, HASH_ARRAY_UINT32& out);

// Writes "%08X%08X%08X%08X" of the words into out (33 bytes, NUL included);
// answers the length written (32).
int CreateStringHashFromArrayUInt32(const HASH_ARRAY_UINT32& words, char* out);

class Hash : public IsOk {
 public:
  Hash() { Clear(); }
  explicit Hash(const HASH_STRING* text) { SetFromString(text ? text->text : nullptr); }
  // terminated: text must be exactly 32 characters long; not terminated: the
  // first 32 characters are taken as they are.
  Hash(const char* text, bool terminated);
  explicit Hash(const Hash* other);
  explicit Hash(const HASH_ARRAY_UINT32* words) { SetFromArrayUInt32(words); }
  ~Hash() override = default;
  Hash(const Hash& other) : Hash(&other) {}
  Hash& operator=(const Hash& other);

  // Copies at most 32 characters of text and parses them.
  bool SetFromString(const char* text);
  bool SetFromArrayUInt32(const HASH_ARRAY_UINT32* words);
  bool ParseHashString();
  virtual void Clear();
  bool Equals(const Hash* other) const;
  const char* GetHashString() const { return text_.text; }
  const HASH_ARRAY_UINT32& GetWords() const { return words_; }

 private:
  HASH_STRING text_{};
  HASH_ARRAY_UINT32 words_{};
};

}  // namespace nurak
