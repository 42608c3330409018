// AES (FIPS-197) with the classic four 256-entry round tables per direction,
// used in ECB mode over whole 16-byte blocks, and the key text that names an
// AES-128 key as 32 hexadecimal digits.
//
// An AesTableCipher is a plain value: 516 bytes of context, no allocation,
// no lock.  One object may encipher from several threads at once (the
// operations are const); SetKey must not run concurrently with them.
//
// Where the processor has AES instructions (x86 AES-NI), the block
// operations run on them with the same round keys and give the same bytes;
// the tables serve everywhere else, or when the environment variable
// NURAK_AES_TABLE is set (to anything but "" or "0") when the first cipher
// operation runs, or after ForceTables(true).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nurak {

class AesTableCipher {
 public:
  // A cipher with no key: every operation is a fixed permutation under the
  // all-zero 128-bit key until SetKey is called.
  AesTableCipher();
  // key_text: 32 hexadecimal digits, the 16 bytes of an AES-128 key, high
  // digit first.  The text is not checked here: callers check it with
  // IsValidAesKey first (a non-digit counts as 0).
  explicit AesTableCipher(const char* key_text);
  ~AesTableCipher() = default;

  // Key schedule for 128, 192 or 256 bits (10, 12 or 14 rounds).  Returns 0,
  // or 1 for any other size, leaving the context unchanged.
  int SetKey(const unsigned char* key_bytes, int bits);

  // One 16-byte block in place.
  void EncryptBlock(unsigned char* block) const;
  void DecryptBlock(unsigned char* block) const;

  // ECB in place over the first n / 16 whole blocks; the last n % 16 bytes
  // are left exactly as they were (n below 16 changes nothing).
  void Encrypt(void* buffer, std::size_t n) const;
  void Decrypt(void* buffer, std::size_t n) const;

  int rounds() const { return rounds_; }

  // True when this processor has the AES instructions used here.
  static bool HardwareAvailable();
  // True when the operations run on them now.
  static bool UsingHardware();
  // With force set, every cipher of the process uses the tables from now on
  // (tests and benchmarks compare the two); false returns to the default.
  // Safe to call at any time: both give the same bytes.
  static void ForceTables(bool force);

  // Known-answer self-test (FIPS-197 C.1) and speed test of the command
  // line's benchmark option, printed on standard output.  blocks: how many
  // blocks each speed run enciphers (the benchmark option uses the default).
  static void Bench(long blocks = 50000000);

 private:
  void TableEncryptBlock(unsigned char* block) const;
  void TableDecryptBlock(unsigned char* block) const;

  int rounds_;
  std::uint32_t enc_keys_[64];
  std::uint32_t dec_keys_[64];
};

// True when text has exactly 32 characters and each is a hexadecimal digit
// of either case.  With log set, a text of another length is reported in the
// error log with its length (never the text itself).
bool IsValidAesKey(const char* text, bool log);

// Converts 32 hexadecimal digits to 16 key bytes (a non-digit counts as 0).
void AesKeyTextToBytes(const char* key_text, unsigned char key_bytes[16]);

}  // namespace nurak
