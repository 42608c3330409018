#include "agent/self_tests.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <lz4.h>

#include "backup/dedup_packet.h"
#include "backup/dedup_types.h"
#include "backup/murmur_hash3.h"
#include "foundation/text.h"
#include "net/aes_field.h"
#include "net/aes_table_cipher.h"
#include "net/sock.h"

#if defined(__i386__) || defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace nurak {

const char kBenchText[] =
    "Tous les etres humains naissent libres et egaux en dignite et en droits. Ils sont doues de "
    "raison et de conscience et doivent agir les uns envers les autres dans un esprit de "
    "fraternite.";

std::size_t BenchTextLength() { return sizeof kBenchText - 1; }

std::atomic<int> aes_cipher_count{0};
std::atomic<int> aes_state_count{0};
std::atomic<int> mot_count{0};

namespace {

constexpr char kMurmurReference[] = "8394D7431881170BD866C7C9642400DC";
constexpr std::uint32_t kMurmurReferenceWords[4] = {0x8394D743, 0x1881170B, 0xD866C7C9, 0x642400DC};
constexpr std::uint8_t kMurmurReferenceBytes[16] = {0x43, 0xD7, 0x94, 0x83, 0x0B, 0x17, 0x81, 0x18,
                                                    0xC9, 0xC7, 0x66, 0xD8, 0xDC, 0x00, 0x24, 0x64};

// LZ4 of kBenchText at acceleration 1 behind the agent's signature: the
// block that the lz4 tool (1.9.4, level 1) writes for the sentence.
constexpr std::uint8_t kLz4Reference[] = {
    0x6C, 0x7A, 0x34, 0x5F, 0xF0, 0x14, 0x54, 0x6F, 0x75, 0x73, 0x20, 0x6C, 0x65, 0x73, 0x20, 0x65,
    0x74, 0x72, 0x65, 0x73, 0x20, 0x68, 0x75, 0x6D, 0x61, 0x69, 0x6E, 0x73, 0x20, 0x6E, 0x61, 0x69,
    0x73, 0x73, 0x65, 0x6E, 0x74, 0x20, 0x6C, 0x69, 0x62, 0x18, 0x00, 0xF1, 0x04, 0x65, 0x74, 0x20,
    0x65, 0x67, 0x61, 0x75, 0x78, 0x20, 0x65, 0x6E, 0x20, 0x64, 0x69, 0x67, 0x6E, 0x69, 0x74, 0x65,
    0x14, 0x00, 0xF0, 0x13, 0x6E, 0x20, 0x64, 0x72, 0x6F, 0x69, 0x74, 0x73, 0x2E, 0x20, 0x49, 0x6C,
    0x73, 0x20, 0x73, 0x6F, 0x6E, 0x74, 0x20, 0x64, 0x6F, 0x75, 0x65, 0x73, 0x20, 0x64, 0x65, 0x20,
    0x72, 0x61, 0x69, 0x73, 0x6F, 0x6E, 0x27, 0x00, 0xC1, 0x64, 0x65, 0x20, 0x63, 0x6F, 0x6E, 0x73,
    0x63, 0x69, 0x65, 0x6E, 0x63, 0x38, 0x00, 0x40, 0x64, 0x6F, 0x69, 0x76, 0x5E, 0x00, 0x41, 0x61,
    0x67, 0x69, 0x72, 0x7E, 0x00, 0x92, 0x75, 0x6E, 0x73, 0x20, 0x65, 0x6E, 0x76, 0x65, 0x72, 0x8D,
    0x00, 0x21, 0x61, 0x75, 0x8E, 0x00, 0x30, 0x64, 0x61, 0x6E, 0x1B, 0x00, 0x61, 0x20, 0x65, 0x73,
    0x70, 0x72, 0x69, 0x47, 0x00, 0xB0, 0x66, 0x72, 0x61, 0x74, 0x65, 0x72, 0x6E, 0x69, 0x74, 0x65,
    0x2E
};

void AppendHashForms(std::string* r, const char* text, const std::uint32_t words[4], const std::uint8_t bytes[16]) {
  *r += StringPrintf("Hash String : %s\n", text);
  *r += StringPrintf("Hash UInt32[4] : 0x%08X, 0x%08X, 0x%08X, 0x%08X\n", words[0], words[1], words[2], words[3]);
  *r += "Hash UInt8[16] : ";
  for (int i = 0; i < 16; ++i) *r += StringPrintf(i ? ", %02X" : "%02X", bytes[i]);
  *r += "\n";
}

std::uint64_t Cycles() {
#if defined(__i386__) || defined(__x86_64__)
  return __rdtsc();
#else
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}

// Keeps timed loops from being optimised away.
volatile std::uint8_t g_sink;

struct SBoxes {
  std::uint8_t fwd[256];
  std::uint8_t inv[256];
  SBoxes() {
    // Multiplicative inverse in GF(2^8) followed by the affine map.
    for (int x = 0; x < 256; ++x) {
      std::uint8_t inverse = 0;
      if (x != 0) {
        for (int y = 1; y < 256; ++y) {
          if (AesMul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
            inverse = static_cast<std::uint8_t>(y);
            break;
          }
        }
      }
      std::uint8_t s = inverse;
      std::uint8_t r = inverse;
      for (int i = 0; i < 4; ++i) {
        r = static_cast<std::uint8_t>((r << 1) | (r >> 7));
        s ^= r;
      }
      s ^= 0x63;
      fwd[x] = s;
      inv[s] = static_cast<std::uint8_t>(x);
    }
  }
};

const SBoxes& Boxes() {
  static const SBoxes boxes;
  return boxes;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

std::string ArchitectureLine(const char* test_name) {
  std::string r = StringPrintf("[%s] Architecture :", test_name);
  if (sizeof(void*) == 8)
    r += " x64 (64Bits)";
  else if (sizeof(void*) == 4)
    r += " x86 (32Bits)";
  else
    r += " inconnu (???Bits)";
  r += " /";
  if constexpr (std::endian::native == std::endian::little)
    r += " LittleEndian";
  else if constexpr (std::endian::native == std::endian::big)
    r += " BigEndian";
  else
    r += " inconnu ???Endian";
  return r;
}

std::string Bench_MurmurHash3() {
  std::string r = ArchitectureLine("Bench_MurmurHash3") + "\n";
  HASH_ARRAY_UINT32 h = MurmurHashBloc(kBenchText, static_cast<std::uint32_t>(BenchTextLength()));
  // The byte form is the words written little-endian, the order in which
  // the reference build holds them in memory, so it is the same on any host.
  std::uint8_t bytes[16];
  for (int w = 0; w < 4; ++w)
    for (int i = 0; i < 4; ++i) bytes[4 * w + i] = static_cast<std::uint8_t>(h.words[w] >> (8 * i));
  char text[33] = {0};
  if (CreateStringHashFromArrayUInt32(h, text) != 32) {
    r += "[ERROR] CreateStringHashFromArrayUInt32(...) failed.\n";
    std::printf("%s", r.c_str());
    return r;
  }
  AppendHashForms(&r, text, h.words, bytes);
  r += "Rapport :\n";
  r += "    Hash de reference :\n";
  AppendHashForms(&r, kMurmurReference, kMurmurReferenceWords, kMurmurReferenceBytes);
  bool text_ok = std::strcmp(text, kMurmurReference) == 0;
  bool words_ok = std::memcmp(h.words, kMurmurReferenceWords, sizeof kMurmurReferenceWords) == 0;
  bool bytes_ok = std::memcmp(bytes, kMurmurReferenceBytes, sizeof bytes) == 0;
  r += text_ok ? "Hash String : OK (identique a la string du hash en 32bit-LittleEndian)\n"
               : "Hash String : BAD (different de la string du hash en 32bit-LittleEndian)\n";
  r += words_ok ? "Hash UInt32[4] : OK (identique au hash en 32bit-LittleEndian)\n"
                : "Hash UInt32[4] : BAD (different du hash en 32bit-LittleEndian)\n";
  r += bytes_ok ? "Hash UInt8[16] : OK (identique au hash en 32bit-LittleEndian)\n"
                : "Hash UInt8[16] : BAD (different du hash en 32bit-LittleEndian)\n";
  std::printf("%s", r.c_str());
  return r;
}

std::string Lz4ReferenceBuffer() {
  return std::string(reinterpret_cast<const char*>(kLz4Reference), sizeof kLz4Reference);
}

std::string Bench_Lz4() {
  std::string r = ArchitectureLine("Bench_Lz4") + "\n";
  const int n = static_cast<int>(BenchTextLength());
  std::string out(4 + static_cast<std::size_t>(LZ4_compressBound(n)), '\0');
  std::memcpy(out.data(), "lz4_", 4);
  int c = LZ4_compress_fast(kBenchText, out.data() + 4, n, LZ4_compressBound(n), 1);
  if (c <= 0) {
    r += StringPrintf("[ERROR] LZ4_compress_fast(...) failed with %i\n", c);
    std::printf("%s", r.c_str());
    return r;
  }
  out.resize(4 + static_cast<std::size_t>(c));
  r += "Buffer memoire des donnees compressees :\n";
  for (unsigned char b : out) r += StringPrintf("%02X", b);
  r += "\n";
  r += out == Lz4ReferenceBuffer()
           ? "[OK] Les donnees compressees sont identiques a une compression LZ4 en 32bit/LittleEndian\n"
           : "[BAD] Les donnees compressees sont differentes a une compression LZ4 en 32bit/LittleEndian\n";
  std::printf("%s", r.c_str());
  return r;
}

namespace {

std::string PacketLine(const Packet_Fast_Read_Write& p) {
  return StringPrintf(
      "packet_nb_code=0x%08X, brut_data_size=0x%08X, zip_data_size=0x%08X, file_size=0x%016llX, "
      "type_data=0x%08X, hash_brut=%s, hash_zip_crypt=%s, GetPacketSize()=0x%08X\n",
      static_cast<unsigned>(p.packet_nb_code), p.brut_data_size, p.zip_data_size,
      static_cast<unsigned long long>(p.file_size), p.type_data.GetValue(),
      p.GetHashBrut() ? p.GetHashBrut() : "(invalide)", p.GetHashZipCrypt() ? p.GetHashZipCrypt() : "(invalide)",
      static_cast<unsigned>(p.GetPacketSize()));
}

constexpr char kFastDedupSig[] = "[Bench_FastDedup_Client(Sock* client_sock)]";

}  // namespace

std::string Bench_FastDedup_Client(Sock* client_sock) {
  std::string r;
  if (client_sock == nullptr) {
    r = StringPrintf("%s parametre invalide\n", kFastDedupSig);
    std::printf("%s", r.c_str());
    return r;
  }
  r = ArchitectureLine("Bench_FastDedup_Client") + "\n";
  // One raw bloc of the sentence: index 0, no compression, no cipher.
  Packet_Fast_Read_Write from_agent;
  std::string bloc(kBenchText, BenchTextLength());
  HASH_ARRAY_UINT32 h = MurmurHashBloc(bloc.data(), static_cast<std::uint32_t>(bloc.size()));
  from_agent.packet_nb_code = 0;
  from_agent.brut_data_size = static_cast<std::uint32_t>(bloc.size());
  from_agent.zip_data_size = 0;
  from_agent.file_size = static_cast<std::int64_t>(bloc.size());
  from_agent.SetHashBrut(h);
  from_agent.SetHashZipCrypt(h);
  from_agent.SetData(bloc.data(), static_cast<unsigned>(bloc.size()), false);
  if (from_agent.GetHeader() == nullptr) {
    r += StringPrintf("%s Il y a eu un probleme lors de l'initialisation de l'objet Packet_Fast_Read_Write\n",
                      kFastDedupSig);
    std::printf("%s", r.c_str());
    return r;
  }
  if (FastWriteDedup(*client_sock, &from_agent) < 0) {
    r += StringPrintf("%s Probleme de formatage de packet_from_agent\n", kFastDedupSig);
    std::printf("%s", r.c_str());
    return r;
  }
  client_sock->FastSend();
  r += "packet_from_agent : " + PacketLine(from_agent);

  Packet_Fast_Read_Write from_box;
  FastReadDedup(*client_sock, &from_box);
  if (from_box.GetHashBrut() == nullptr) {
    r += StringPrintf("%s Probleme de formatage de packet_from_box\n", kFastDedupSig);
    std::printf("%s", r.c_str());
    return r;
  }
  r += "packet_from_box : " + PacketLine(from_box);
  std::printf("%s", r.c_str());
  return r;
}

// ---- Byte-wise AES.

Mot::Mot() { ++mot_count; }
Mot::Mot(const Mot& other) {
  std::memcpy(b, other.b, 4);
  ++mot_count;
}
Mot::~Mot() { --mot_count; }

AesState::AesState() {
  std::memset(s, 0, sizeof s);
  ++aes_state_count;
}
AesState::AesState(const std::uint8_t in[16]) {
  Load(in);
  ++aes_state_count;
}
AesState::AesState(const AesState& other) {
  std::memcpy(s, other.s, sizeof s);
  ++aes_state_count;
}
AesState::~AesState() { --aes_state_count; }

void AesState::Load(const std::uint8_t in[16]) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) s[r][c] = in[r + 4 * c];
}

void AesState::Store(std::uint8_t out[16]) const {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) out[r + 4 * c] = s[r][c];
}

std::string AesState::Hex() const {
  std::uint8_t out[16];
  Store(out);
  return ToHex(out, 16);
}

void AesState::SubBytes() {
  const SBoxes& b = Boxes();
  for (auto& row : s)
    for (auto& v : row) v = b.fwd[v];
}

void AesState::InvSubBytes() {
  const SBoxes& b = Boxes();
  for (auto& row : s)
    for (auto& v : row) v = b.inv[v];
}

void AesState::ShiftRows() {
  for (int r = 1; r < 4; ++r) {
    std::uint8_t t[4];
    for (int c = 0; c < 4; ++c) t[c] = s[r][(c + r) % 4];
    std::memcpy(s[r], t, 4);
  }
}

void AesState::InvShiftRows() {
  for (int r = 1; r < 4; ++r) {
    std::uint8_t t[4];
    for (int c = 0; c < 4; ++c) t[(c + r) % 4] = s[r][c];
    std::memcpy(s[r], t, 4);
  }
}

void AesState::MixColumns() {
  for (int c = 0; c < 4; ++c) {
    std::uint8_t a0 = s[0][c], a1 = s[1][c], a2 = s[2][c], a3 = s[3][c];
    s[0][c] = static_cast<std::uint8_t>(AesXTime(a0) ^ (AesXTime(a1) ^ a1) ^ a2 ^ a3);
    s[1][c] = static_cast<std::uint8_t>(a0 ^ AesXTime(a1) ^ (AesXTime(a2) ^ a2) ^ a3);
    s[2][c] = static_cast<std::uint8_t>(a0 ^ a1 ^ AesXTime(a2) ^ (AesXTime(a3) ^ a3));
    s[3][c] = static_cast<std::uint8_t>((AesXTime(a0) ^ a0) ^ a1 ^ a2 ^ AesXTime(a3));
  }
}

void AesState::InvMixColumns() {
  for (int c = 0; c < 4; ++c) {
    std::uint8_t a0 = s[0][c], a1 = s[1][c], a2 = s[2][c], a3 = s[3][c];
    s[0][c] = AesMul(a0, 14) ^ AesMul(a1, 11) ^ AesMul(a2, 13) ^ AesMul(a3, 9);
    s[1][c] = AesMul(a0, 9) ^ AesMul(a1, 14) ^ AesMul(a2, 11) ^ AesMul(a3, 13);
    s[2][c] = AesMul(a0, 13) ^ AesMul(a1, 9) ^ AesMul(a2, 14) ^ AesMul(a3, 11);
    s[3][c] = AesMul(a0, 11) ^ AesMul(a1, 13) ^ AesMul(a2, 9) ^ AesMul(a3, 14);
  }
}

void AesState::AddRoundKey(const Mot* schedule, int round) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) s[r][c] ^= schedule[4 * round + c].b[r];
}

AesCipher::AesCipher(const char* key_text) {
  ++aes_cipher_count;
  std::size_t n = key_text ? std::strlen(key_text) : 0;
  for (int i = 0; i < 16; ++i) {
    int hi = 2 * static_cast<std::size_t>(i) < n ? HexDigit(key_text[2 * i]) : 0;
    int lo = 2 * static_cast<std::size_t>(i) + 1 < n ? HexDigit(key_text[2 * i + 1]) : 0;
    w_[i / 4].b[i % 4] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  const SBoxes& box = Boxes();
  std::uint8_t rcon = 1;
  for (int i = 4; i < 44; ++i) {
    Mot t = w_[i - 1];
    if (i % 4 == 0) {
      std::uint8_t first = t.b[0];
      t.b[0] = static_cast<std::uint8_t>(box.fwd[t.b[1]] ^ rcon);
      t.b[1] = box.fwd[t.b[2]];
      t.b[2] = box.fwd[t.b[3]];
      t.b[3] = box.fwd[first];
      rcon = AesXTime(rcon);
    }
    for (int k = 0; k < 4; ++k) w_[i].b[k] = w_[i - 4].b[k] ^ t.b[k];
  }
}

AesCipher::~AesCipher() { --aes_cipher_count; }

void AesCipher::Encrypt(AesState& state) const {
  state.AddRoundKey(w_, 0);
  for (int round = 1; round < 10; ++round) {
    state.SubBytes();
    state.ShiftRows();
    state.MixColumns();
    state.AddRoundKey(w_, round);
  }
  state.SubBytes();
  state.ShiftRows();
  state.AddRoundKey(w_, 10);
}

void AesCipher::Decrypt(AesState& state) const {
  state.AddRoundKey(w_, 10);
  for (int round = 9; round > 0; --round) {
    state.InvShiftRows();
    state.InvSubBytes();
    state.AddRoundKey(w_, round);
    state.InvMixColumns();
  }
  state.InvShiftRows();
  state.InvSubBytes();
  state.AddRoundKey(w_, 0);
}

namespace {

// Cycles per call of op over rounds calls.
template <typename Op>
double CyclesPerCall(long rounds, Op op) {
  if (rounds < 1) rounds = 1;
  std::uint64_t c0 = Cycles();
  for (long i = 0; i < rounds; ++i) op();
  std::uint64_t c1 = Cycles();
  return static_cast<double>(c1 - c0) / static_cast<double>(rounds);
}

}  // namespace

std::string BenchByteAes(const AesBenchRounds& rounds, bool* ok) {
  // FIPS-197 appendix C.1.
  const char* key = "000102030405060708090a0b0c0d0e0f";
  const char* plain = "00112233445566778899aabbccddeeff";
  const char* cipher_text = "69c4e0d86a7b0430d8cdb78070b4c55a";
  std::uint8_t in[16];
  for (int i = 0; i < 16; ++i) in[i] = static_cast<std::uint8_t>(i * 0x11);

  std::string r;
  AesCipher aes(key);
  AesState state(in);
  aes.Encrypt(state);
  bool enc_ok = state.Hex() == cipher_text;
  aes.Decrypt(state);
  bool dec_ok = state.Hex() == plain;
  if (!enc_ok || !dec_ok) {
    r += StringPrintf("should be:\n%s\n%s\n%s\n", key, plain, cipher_text);
    AesState again(in);
    aes.Encrypt(again);
    r += "actual: \n" + again.Hex() + "\n";
  }
  if (ok) *ok = enc_ok && dec_ok;

  AesState work(in);
  const Mot* w = aes.schedule();
  double empty = CyclesPerCall(rounds.step_rounds, [&] { g_sink = work.s[0][0]; });
  double add = CyclesPerCall(rounds.step_rounds, [&] { work.AddRoundKey(w, 1); });
  double inv_sub = CyclesPerCall(rounds.step_rounds, [&] { work.InvSubBytes(); });
  double inv_shift = CyclesPerCall(rounds.step_rounds, [&] { work.InvShiftRows(); });
  double inv_mix = CyclesPerCall(rounds.step_rounds, [&] { work.InvMixColumns(); });
  g_sink = work.s[1][1];
  r += StringPrintf("Empty Loop: %2.2f cycles\n", empty);
  r += StringPrintf("AddRoundKey: %2.2f cycles\n", add);
  r += StringPrintf("InvSubBytes: %2.2f cycles\n", inv_sub);
  r += StringPrintf("InvShiftRows: %2.2f cycles\n", inv_shift);
  r += StringPrintf("InvMixColumns: %2.2f cycles\n", inv_mix);

  for (int dir = 0; dir < 2; ++dir) {
    long n = rounds.block_rounds < 1 ? 1 : rounds.block_rounds;
    auto t0 = std::chrono::steady_clock::now();
    double cycles = CyclesPerCall(n, [&] {
      if (dir == 0)
        aes.Encrypt(work);
      else
        aes.Decrypt(work);
    });
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seconds <= 0) seconds = 1e-9;
    g_sink = work.s[2][2];
    r += StringPrintf(dir == 0 ? "aes encrypt: %2.2f M/s cycles==%2.2f\n" : "aes decrypt: %2.2f M/s cycles==%2.2f\n",
                      static_cast<double>(n) / seconds / 1e6, cycles);
  }
  std::printf("%s", r.c_str());
  return r;
}

void Bench(const AesBenchRounds& rounds, long table_blocks) {
  // The agent's clock counts in hundredths of a second.
  std::printf("CLOCKS_PER_SEC == %i\n", 100);
  BenchByteAes(rounds);
  AesTableCipher::Bench(table_blocks);
}

}  // namespace nurak
