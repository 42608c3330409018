#include "agent/self_tests.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <cstring>
#include <random>
#include <string>

#include "agent/appliance_pair_test_support.h"
#include "backup/dedup_packet.h"
#include "backup/murmur_hash3.h"
#include "foundation/text.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

// The hex text of one block (given in hex) enciphered or deciphered with key.
std::string OneBlock(const char* key, const char* block_hex, bool decrypt) {
  std::vector<unsigned char> in;
  EXPECT_TRUE(FromHex(block_hex, &in));
  AesCipher aes(key);
  AesState s(in.data());
  if (decrypt)
    aes.Decrypt(s);
  else
    aes.Encrypt(s);
  return s.Hex();
}

std::string Enc(const char* key, const char* plain_hex) { return OneBlock(key, plain_hex, false); }
std::string Dec(const char* key, const char* cipher_hex) { return OneBlock(key, cipher_hex, true); }

// FIPS-197 appendix C.1 and appendix B, both ways.
TEST(ByteAes, Fips197Vectors) {
  EXPECT_EQ(Enc("000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff"),
            "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(Dec("000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"),
            "00112233445566778899aabbccddeeff");
  EXPECT_EQ(Enc("2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734"),
            "3925841d02dc09fbdc118597196a0b32");
  EXPECT_EQ(Dec("2B7E151628AED2A6ABF7158809CF4F3C", "3925841d02dc09fbdc118597196a0b32"),
            "3243f6a8885a308d313198a2e0370734");
}

// The two implementations agree on random keys and blocks.
TEST(ByteAes, AgreesWithTheTableCipher) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    unsigned char key[16], block[16];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (auto& b : block) b = static_cast<unsigned char>(rng());
    std::string key_text = ToHex(key, 16);
    AesTableCipher table(key_text.c_str());
    AesCipher bytes(key_text.c_str());
    AesState s(block);
    bytes.Encrypt(s);
    table.EncryptBlock(block);
    ASSERT_EQ(s.Hex(), ToHex(block, 16)) << key_text;
  }
}

TEST(ByteAes, LiveObjectsAreCounted) {
  int ciphers = aes_cipher_count, states = aes_state_count, mots = mot_count;
  {
    AesCipher aes("000102030405060708090a0b0c0d0e0f");
    AesState s;
    AesState copy(s);
    EXPECT_EQ(aes_cipher_count, ciphers + 1);
    EXPECT_EQ(aes_state_count, states + 2);
    EXPECT_GE(mot_count, mots + 44);
  }
  EXPECT_EQ(aes_cipher_count, ciphers);
  EXPECT_EQ(aes_state_count, states);
  EXPECT_EQ(mot_count, mots);
}

TEST(ByteAes, BenchmarkReportsEveryStep) {
  AesBenchRounds rounds;
  rounds.step_rounds = 1000;
  rounds.block_rounds = 100;
  bool ok = false;
  std::string r = BenchByteAes(rounds, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(r.find("should be:"), std::string::npos);
  for (const char* step : {"Empty Loop: ", "AddRoundKey: ", "InvSubBytes: ", "InvShiftRows: ", "InvMixColumns: ",
                           "aes encrypt: ", "aes decrypt: "})
    EXPECT_NE(r.find(step), std::string::npos) << step;
}

TEST(SelfTests, ArchitectureLine) {
  std::string line = ArchitectureLine("Bench_Lz4");
  EXPECT_EQ(line.rfind("[Bench_Lz4] Architecture : ", 0), 0u);
  EXPECT_NE(line.find(sizeof(void*) == 8 ? " x64 (64Bits) /" : " x86 (32Bits) /"), std::string::npos);
  EXPECT_NE(line.find(" LittleEndian"), std::string::npos);
}

TEST(SelfTests, MurmurHash3IsOkInAllThreeForms) {
  EXPECT_EQ(BenchTextLength(), 186u);
  std::string r = Bench_MurmurHash3();
  EXPECT_NE(r.find("Hash String : 8394D7431881170BD866C7C9642400DC\n"), std::string::npos);
  EXPECT_NE(r.find("Hash UInt32[4] : 0x8394D743, 0x1881170B, 0xD866C7C9, 0x642400DC\n"), std::string::npos);
  EXPECT_NE(r.find("Hash UInt8[16] : 43, D7, 94, 83, 0B, 17, 81, 18, C9, C7, 66, D8, DC, 00, 24, 64\n"),
            std::string::npos);
  EXPECT_NE(r.find("Hash String : OK (identique a la string du hash en 32bit-LittleEndian)"), std::string::npos);
  EXPECT_NE(r.find("Hash UInt32[4] : OK (identique au hash en 32bit-LittleEndian)"), std::string::npos);
  EXPECT_NE(r.find("Hash UInt8[16] : OK (identique au hash en 32bit-LittleEndian)"), std::string::npos);
  EXPECT_EQ(r.find("BAD"), std::string::npos);
}

TEST(SelfTests, Lz4ReferenceDecodesToTheSentenceAndMatches) {
  std::string ref = Lz4ReferenceBuffer();
  ASSERT_EQ(ref.compare(0, 4, "lz4_"), 0);
  std::string out(BenchTextLength(), '\0');
  int n = LZ4_decompress_safe(ref.data() + 4, out.data(), static_cast<int>(ref.size() - 4), static_cast<int>(out.size()));
  ASSERT_EQ(n, static_cast<int>(BenchTextLength()));
  EXPECT_EQ(out, std::string(kBenchText));
  std::string r = Bench_Lz4();
  EXPECT_NE(r.find("Buffer memoire des donnees compressees :\n6C7A345F"), std::string::npos);
  EXPECT_NE(r.find("[OK] Les donnees compressees sont identiques a une compression LZ4 en 32bit/LittleEndian"),
            std::string::npos);
}

class FastDedupBenchTest : public AgentRootTest {};

TEST_F(FastDedupBenchTest, NullConnection) {
  EXPECT_EQ(Bench_FastDedup_Client(nullptr), "[Bench_FastDedup_Client(Sock* client_sock)] parametre invalide\n");
}

TEST_F(FastDedupBenchTest, SendsOneRawBlocAndPrintsBothHeaders) {
  std::string seen_hash, seen_data;
  std::int32_t seen_code = -1;
  AppliancePair pair([&](Sock& s) {
    Packet_Fast_Read_Write in;
    FastReadDedup(s, &in);
    seen_code = in.packet_nb_code;
    seen_hash = in.GetHashBrut() ? in.GetHashBrut() : "";
    seen_data.assign(in.GetData() ? in.GetData() : "", in.brut_data_size);
    // The appliance answers that it knows the bloc.
    Packet_Fast_Read_Write out;
    out.packet_nb_code = Packet_Fast_Read_Write::kKnownHash;
    out.brut_data_size = in.brut_data_size;
    out.file_size = in.file_size;
    out.SetHashBrut(in.GetHashBrut());
    out.SetHashZipCrypt(in.GetHashBrut());
    FastWriteDedup(s, &out);
    s.FastSend();
  });
  std::unique_ptr<Sock> agent = pair.TakeAgentEnd();
  std::string r = Bench_FastDedup_Client(agent.get());
  pair.Join();
  EXPECT_EQ(seen_code, 0);
  EXPECT_EQ(seen_hash, "8394D7431881170BD866C7C9642400DC");
  EXPECT_EQ(seen_data, std::string(kBenchText));
  EXPECT_NE(r.find("packet_from_agent : packet_nb_code=0x00000000, brut_data_size=0x000000BA, zip_data_size=0x00000000, "
                   "file_size=0x00000000000000BA, type_data=0x00000000, hash_brut=8394D7431881170BD866C7C9642400DC"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("packet_from_box : packet_nb_code=0x77359401"), std::string::npos) << r;
}

TEST_F(FastDedupBenchTest, AnswerWithoutADedupHeaderIsReported) {
  AppliancePair pair([](Sock& s) {
    Packet_Fast_Read_Write in;
    FastReadDedup(s, &in);
    s.FastWrite(-3, nullptr, 0, 0);
    s.FastSend();
  });
  std::unique_ptr<Sock> agent = pair.TakeAgentEnd();
  std::string r = Bench_FastDedup_Client(agent.get());
  pair.Join();
  EXPECT_NE(r.find("[Bench_FastDedup_Client(Sock* client_sock)] Probleme de formatage de packet_from_box"),
            std::string::npos)
      << r;
}

}  // namespace

}  // namespace nurak
