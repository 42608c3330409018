// Dedup packets: an 86-byte header that names a bloc by its hashes,
// optionally followed by the bloc's bytes, travelling in the fast-packet
// buffers of a connection next to plain sub-packets (whose first byte is a
// digit or '-', never 'D').  See docs/dedup.md for the grammar.
//
//   offset width field
//   0      1     'D'
//   1      4     packet_nb_code   int32 LE: bloc index, or 2000000000 (zero
//                                 bloc), 2000000001 (known hash, no
//                                 payload), 0x7fffffff (end of message)
//   5      4     brut_data_size   uint32 LE: raw bloc length
//   9      4     zip_data_size    uint32 LE: length after compression
//   13     8     file_size        int64 LE: records + file length
//   21     1     type_data        bit 0 Zip, bit 1 Crypt
//   22     32    hash_brut        hex text of MurmurHash3 of the raw bloc
//   54     32    hash_zip_crypt   hex text of MurmurHash3 of the payload as
//                                 sent; hash_brut again for a raw bloc
//
// The payload (GetPacketSize bytes) follows for codes 0 .. 1999999999.
//
// FastWriteDedup and FastReadDedup (below) write and read them on a
// connection; the bounds rules of the reader are ReadDedupRecord.
#pragma once

#include <cstdint>
#include <memory>

#include "backup/dedup_types.h"

namespace nurak {

class Sock;

struct Packet_Fast_Read_Write {
  static constexpr int kHeaderSize = 86;
  static constexpr std::int32_t kZeroBloc = 2000000000;
  static constexpr std::int32_t kKnownHash = 2000000001;
  static constexpr std::int32_t kEndOfMessage = 0x7fffffff;
  // Fill of a fast packet that holds a full 4 MiB payload and its header.
  static constexpr int kBufferCapacity = 32 + kHeaderSize + 4194304;

  Packet_Fast_Read_Write() { Reset(); }
  ~Packet_Fast_Read_Write() = default;
  Packet_Fast_Read_Write(const Packet_Fast_Read_Write&) = delete;
  Packet_Fast_Read_Write& operator=(const Packet_Fast_Read_Write&) = delete;

  // Frees an owned payload and zeroes every field, text, flag and the
  // header image.
  void Reset();

  // Valid only for exactly 32 hex digits (either case) and a NUL.
  bool SetHashBrut(const char* text);
  bool SetHashZipCrypt(const char* text);
  // The hot path's form: the text is built from the words (always valid).
  void SetHashBrut(const HASH_ARRAY_UINT32& words);
  void SetHashZipCrypt(const HASH_ARRAY_UINT32& words);
  const char* GetHashBrut() const { return hash_brut_valid ? hash_brut : nullptr; }
  const char* GetHashZipCrypt() const { return hash_zip_crypt_valid ? hash_zip_crypt : nullptr; }

  // Frees a previously owned payload, then attaches buffer (owned: it was
  // allocated with new[] and is freed by this packet).
  void SetData(char* buffer, unsigned capacity, bool owned);
  char* GetData() const { return data; }
  unsigned GetDataCapacity() const { return data_capacity; }
  bool IsDataOwned() const { return data_owned; }

  bool IsBrut() const { return type_data.IsBrut(); }
  bool IsZip() const { return type_data.IsZip(); }
  bool IsCrypt() const { return type_data.IsCrypt(); }
  // True for the codes that are followed by GetPacketSize payload bytes.
  static bool CarriesPayload(std::int32_t code) {
    return code >= 0 && code != kZeroBloc && code != kKnownHash && code != kEndOfMessage;
  }
  // zip_data_size when Zip is set, else brut_data_size; rounded up to a
  // multiple of 16 when Crypt is set (64-bit: never wraps).
  std::uint64_t GetPacketSize() const;

  // Reads 86 header bytes; false unless h[0] is 'D' and both hash fields
  // are 32 hex digits.  REQUIRES: 86 readable bytes at h.
  bool ParseHeader(const char* h);
  // Writes the 86 header bytes; false when hash_brut is not valid, or the
  // bloc is not raw and hash_zip_crypt is not valid.
  bool WriteHeader(char* out) const;
  // Builds the header image; null when it cannot be built.
  const char* GetHeader();
  // Every field and GetPacketSize to the message log, one line each.
  void Print() const;

  bool hash_brut_valid;
  char hash_brut[33];
  bool hash_zip_crypt_valid;
  char hash_zip_crypt[33];
  bool data_owned;
  char* data;
  unsigned data_capacity;
  char header[kHeaderSize];
  std::int32_t packet_nb_code;
  std::uint32_t brut_data_size;
  std::uint32_t zip_data_size;
  std::int64_t file_size;
  HASH_BLOC_DATA_FLAG type_data;

 private:
  std::unique_ptr<char[]> owned_;
};

// Takes the dedup packet at buffer[position] out of a received fast packet
// of `length` bytes into p (reset first; the payload attached in place, not
// owned).
// Answers the position after it, or -1 when the header does not parse or it
// or its payload would reach past `length`.  Never reads outside
// buffer[position .. length).
// REQUIRES: 0 <= position < length and buffer[position] == 'D'.
int ReadDedupRecord(char* buffer, int position, int length, Packet_Fast_Read_Write* p);

// ---- On a connection: dedup packets in the fast packets of sock, next to
// the plain records of Sock::FastWrite and Sock::FastRead, in order.

// Appends p's header (and its payload, for the codes that carry one) to
// sock's open fast packet, flushing it first when the record would not fit.
// Flushes after the record for code -9, after 10 s without a send, when the
// packet is full, and when more than 999 known-hash records are pending.
// Returns the fill after the call (0 after a flush), or -1 (logged, nothing
// written) for a record above 4 MiB or a header that cannot be built.
// Throws SocketError for a null p and for transport failures.
int FastWriteDedup(Sock& sock, Packet_Fast_Read_Write* p);
// The next record of sock's fast packets, into p (reset first): a dedup
// packet, or a plain record (its code, length in brut_data_size, value in
// file_size, payload attached).  Payloads stay in the receive buffer, valid
// until the next read.  Code -9 is skipped.  A dedup header that does not
// parse or reaches past the packet marks the connection failed and throws
// SocketError "Incorrect Header"; a null p throws too.
int FastReadDedup(Sock& sock, Packet_Fast_Read_Write* p);
// Known-hash records (code 2000000001) that FastWriteDedup wrote into
// sock's open fast packet; 0 once it has been sent.
int DedupPacketCount(const Sock& sock);

}  // namespace nurak
