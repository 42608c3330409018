// Self-tests and benchmarks of the command line ("--bench",
// "--bench_murmurhash3", "--bench_lz4") and of the appliance's
// "bench_fast_dedup" command.
//
// The self-tests check, on the machine at hand, that the bloc hash and the
// compressor give the bytes every agent must give (those of a 32-bit
// little-endian build).  Each test builds its report as one text, prints it
// on standard output at the end, and returns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace nurak {

class Sock;

// The sentence every self-test works on (186 characters, no terminator).
extern const char kBenchText[];
std::size_t BenchTextLength();

// "[<name>] Architecture : x64 (64Bits) / LittleEndian" (no newline).
std::string ArchitectureLine(const char* test_name);

// MurmurHash3_x86_128 (seed 0) of the sentence against the reference hash
// 8394D7431881170BD866C7C9642400DC in its text, word and byte forms.
std::string Bench_MurmurHash3();
// LZ4 of the sentence (acceleration 1, behind "lz4_") against the reference
// buffer.
std::string Bench_Lz4();
// The reference buffer of Bench_Lz4: "lz4_" then the LZ4 block of the
// sentence.
std::string Lz4ReferenceBuffer();
// One dedup packet of the sentence sent on client_sock, the peer's packet
// read back, both headers printed.  Throws SocketError on a transport
// failure (the session that called it handles it).
std::string Bench_FastDedup_Client(Sock* client_sock);

// ---- The byte-wise AES-128 of the benchmark: a second, self-contained
// implementation on a 4 x 4 byte state, kept apart from the table-driven
// cipher that everything else uses.  Live objects are counted.
extern std::atomic<int> aes_cipher_count;
extern std::atomic<int> aes_state_count;
extern std::atomic<int> mot_count;

// One 32-bit word of the key schedule, as four bytes.
struct Mot {
  Mot();
  Mot(const Mot& other);
  Mot& operator=(const Mot& other) = default;
  ~Mot();
  std::uint8_t b[4] = {0, 0, 0, 0};
};

// The 4 x 4 byte state, column-major as FIPS-197 fills it (s[row][col] =
// in[row + 4 col]).
class AesState {
 public:
  AesState();
  explicit AesState(const std::uint8_t in[16]);
  AesState(const AesState& other);
  AesState& operator=(const AesState& other) = default;
  ~AesState();
  void Load(const std::uint8_t in[16]);
  void Store(std::uint8_t out[16]) const;
  std::string Hex() const;  // 32 lower-case digits in byte order
  void SubBytes();
  void InvSubBytes();
  void ShiftRows();
  void InvShiftRows();
  void MixColumns();
  void InvMixColumns();
  // XOR with round key `round` of the 44 schedule words.
  void AddRoundKey(const Mot* schedule, int round);
  std::uint8_t s[4][4];
};

class AesCipher {
 public:
  // key_text: 32 hexadecimal digits (a non-digit counts as 0).
  explicit AesCipher(const char* key_text);
  AesCipher(const AesCipher&) = delete;
  AesCipher& operator=(const AesCipher&) = delete;
  ~AesCipher();
  void Encrypt(AesState& state) const;
  void Decrypt(AesState& state) const;
  const Mot* schedule() const { return w_; }

 private:
  Mot w_[44];
};

// Rounds of the timings of the byte-wise benchmark.
struct AesBenchRounds {
  long step_rounds = 2000000;   // each of the timed steps
  long block_rounds = 200000;   // whole blocks, each way
};

// The byte-wise AES benchmark: FIPS-197 C.1 known answer, then the cost of
// each step and of whole blocks.  Returns its report (also printed); *ok,
// when given, tells whether the known answer matched both ways.
std::string BenchByteAes(const AesBenchRounds& rounds, bool* ok = nullptr);

// The "--bench" option: "CLOCKS_PER_SEC == 100", the byte-wise benchmark,
// then the self-test and speed test of the table-driven cipher.
void Bench(const AesBenchRounds& rounds = AesBenchRounds(), long table_blocks = 50000000);

}  // namespace nurak
