/*
 * Drives bloc packing from both ends: blocs go through Init_Packet_For_Fast_Write or straight into
 * the finalize step, and Rebuild undoes the result as a receiver would. Both hashes are recomputed
 * from the bytes, so a packet passes when its names, sizes and type bits agree with its payload,
 * not merely when the call succeeds. A parameter table covers raw, compressed and enciphered
 * forms. The remaining tests pin down where the output may be written, which calls are refused and
 * who owns the buffer.
 */
#include "backup/dedup_bloc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <lz4.h>
#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "backup/dedup_params.h"
#include "backup/dedup_settings.h"
#include "backup/dedup_test_support.h"
#include "backup/murmur_hash3.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

const char kKey[] = "2B7E151628AED2A6ABF7158809CF4F3C";

using dedup_test::Repetitive;

std::string HashText(const void* data, std::size_t n) {
  return dedup_test::HashText(MurmurHashBloc(data, static_cast<std::uint32_t>(n)));
}

// What the appliance does with a payload: decipher, decompress, and check
// both names.
std::string Rebuild(const Packet_Fast_Read_Write& p, bool* lz4 = nullptr) {
  // Works on a copy, because Decrypt below overwrites its input and the packet's own payload must
  // stay as it was sent.
  std::string sent(p.GetData(), p.GetPacketSize());
  // This check comes before deciphering: the second hash names the bytes as sent, padding and
  // cipher included. A raw packet sends the bloc itself, so its first hash serves.
  EXPECT_EQ(HashText(sent.data(), sent.size()), p.IsBrut() ? p.GetHashBrut() : p.GetHashZipCrypt());
  if (p.IsCrypt()) AesTableCipher(kKey).Decrypt(sent.data(), sent.size());
  std::string raw;
  if (p.IsZip()) {
    raw.resize(p.brut_data_size);
    if (lz4) *lz4 = sent.compare(0, 4, "lz4_") == 0;
    if (sent.compare(0, 4, "lz4_") == 0) {
      // zip_data_size counts the 4-byte tag but not the cipher padding, so the compressed length
      // is taken from it and not from sent.size(), which may be up to 15 bytes longer.
      int n = LZ4_decompress_safe(sent.data() + 4, raw.data(), static_cast<int>(p.zip_data_size - 4),
                                  static_cast<int>(raw.size()));
      EXPECT_EQ(n, static_cast<int>(p.brut_data_size));
    } else {
      uLongf n = static_cast<uLongf>(raw.size());
      EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &n,
                           reinterpret_cast<const Bytef*>(sent.data()), p.zip_data_size),
                Z_OK);
      // n came in as the room available and comes back as the bytes produced, so a stream that
      // ends short is caught here.
      EXPECT_EQ(n, p.brut_data_size);
    }
  } else {
    // An enciphered raw bloc is longer than its source: 65541 bytes travel as 65552. Cutting at
    // brut_data_size drops the 11 bytes of padding, which must be zeros.
    raw = sent.substr(0, p.brut_data_size);
    if (p.IsCrypt()) {
      EXPECT_EQ(sent.find_first_not_of('\0', p.brut_data_size), std::string::npos) << "padding";
    }
  }
  EXPECT_EQ(HashText(raw.data(), raw.size()), p.GetHashBrut());
  return raw;
}

// One row of the table: the session's flags and compressor choice, the kind of bloc, and the type
// bits the packet must end up with (1 zip, 2 crypt, 3 both). Random blocs stand for data that
// compression cannot shrink, so their expected type lacks bit 0 even when the flags ask for it.
struct BlocCase {
  const char* name;
  std::uint32_t flags;
  bool lz4;
  bool random;
  std::uint32_t expect_type;
};

class DedupBloc : public ::testing::TestWithParam<BlocCase> {};

}  // namespace

// Packs a bloc, rebuilds it, then offers the same bytes again to the same session, whose known set
// must now answer for them.
TEST_P(DedupBloc, PacksAndTheApplianceRebuilds) {
  const BlocCase& c = GetParam();
  DedupSettings s;
  // The settings are in force just while params is constructed, so the compressor check further
  // down relies on the session having made its choice by then.
  s.lz4 = c.lz4;
  SetDedupSettingsForTesting(&s);
  ParamBuffersDedup params(0, CLIENT_OUTPUT_FLAG(c.flags), kKey);
  SetDedupSettingsForTesting(nullptr);
  ASSERT_TRUE(params.IsInitOk());
  // 65541 is not a multiple of 16, so the enciphered cases have to pad.
  std::string bloc = c.random ? RandomBytes(65536 + 5, 7) : Repetitive(65536 + 5);
  // Enciphering may happen inside bloc, so the comparison and the second call need bytes that were
  // not touched.
  std::string original = bloc;
  bloc.resize(bloc.size() + 16);  // room to pad in place
  Packet_Fast_Read_Write p;
  ASSERT_TRUE(Init_Packet_For_Fast_Write(&p, bloc.data(), 65541, 65541 + 16, params.GetWorkBuffer(),
                                         params.GetWorkBufferSize(), params.GetFlags(),
                                         params.GetKey(), 99999, 3, &params, true, nullptr));
  EXPECT_EQ(p.packet_nb_code, 3);
  EXPECT_EQ(p.file_size, 99999);
  EXPECT_EQ(p.brut_data_size, 65541u);
  EXPECT_EQ(p.type_data.GetValue(), c.expect_type);
  EXPECT_EQ(p.GetHashBrut(), HashText(original.data(), original.size()));
  bool lz4 = false;
  EXPECT_EQ(Rebuild(p, &lz4), original);
  if (p.IsZip()) {
    EXPECT_EQ(lz4, c.lz4);
    EXPECT_LE(p.zip_data_size, p.brut_data_size);
  }

  // The same bloc again in the session: a header alone.
  Packet_Fast_Read_Write again;
  ASSERT_TRUE(Init_Packet_For_Fast_Write(&again, original.data(), 65541, 65541,
                                         params.GetWorkBuffer(), params.GetWorkBufferSize(),
                                         params.GetFlags(), params.GetKey(), 99999, 4, &params,
                                         true, nullptr));
  // Index 4 was passed in, but the known-hash code takes its place.
  EXPECT_EQ(again.packet_nb_code, Packet_Fast_Read_Write::kKnownHash);
  EXPECT_EQ(again.GetData(), nullptr);
  // With no type bits set, the header can be written from the raw hash alone, so no payload hash
  // is needed.
  EXPECT_TRUE(again.IsBrut());
}

INSTANTIATE_TEST_SUITE_P(
    Flags, DedupBloc,
    ::testing::Values(BlocCase{"raw", 0x0, true, false, 0},
                      BlocCase{"lz4_text", 0x10, true, false, 1},
                      BlocCase{"zlib_text", 0x10, false, false, 1},
                      BlocCase{"lz4_random_stays_raw", 0x10, true, true, 0},
                      BlocCase{"crypt", 0x20, true, false, 2},
                      BlocCase{"lz4_crypt_text", 0x30, true, false, 3},
                      BlocCase{"zlib_crypt_text", 0x30, false, false, 3},
                      BlocCase{"random_crypt_only", 0x30, true, true, 2},
                      BlocCase{"zip_vetoed", 0x18, true, false, 0}),
    [](const testing::TestParamInfo<BlocCase>& i) { return i.param.name; });

// Pads a 100-byte bloc to 112 twice, with capacity 100 and then 112, to show that capacity decides
// between the work buffer and the bloc's own memory.
TEST(DedupBlocPadding, NeverOverwritesBytesStillToBeSent) {
  ParamBuffersDedup params(0, CLIENT_OUTPUT_FLAG(0x20), kKey);
  ASSERT_TRUE(params.IsInitOk());
  // Two blocs back to back; the first is 100 bytes, so padding it in place
  // would run into the second.
  std::string buf = RandomBytes(100, 1) + "NEXT BLOC BYTES!" + std::string(16, '\0');
  const std::string before = buf;
  Packet_Fast_Read_Write p;
  ASSERT_TRUE(Init_Packet_For_Fast_Write(&p, buf.data(), 100, 100, params.GetWorkBuffer(),
                                         params.GetWorkBufferSize(), params.GetFlags(),
                                         params.GetKey(), 200, 0, &params, true, nullptr));
  EXPECT_EQ(buf, before);  // untouched: the work buffer took the copy
  EXPECT_EQ(p.GetData(), params.GetWorkBuffer());
  EXPECT_EQ(p.GetPacketSize(), 112u);
  EXPECT_EQ(Rebuild(p), before.substr(0, 100));

  // With room after it (the last bloc of a buffer) it is enciphered in place.
  std::string last = RandomBytes(100, 2) + std::string(12, 'x');
  // The 12 bytes of 'x' are exactly the room that padding needs. Rebuild expects zeros there, so
  // leftovers from the buffer would fail the test.
  const std::string last_before = last;
  Packet_Fast_Read_Write q;
  ASSERT_TRUE(Init_Packet_For_Fast_Write(&q, last.data(), 100, 112, params.GetWorkBuffer(),
                                         params.GetWorkBufferSize(), params.GetFlags(),
                                         params.GetKey(), 200, 1, &params, true, nullptr));
  EXPECT_EQ(q.GetData(), last.data());
  EXPECT_EQ(Rebuild(q), last_before.substr(0, 100));
}

// Refused calls return false: a null packet, null params, or the crypt flag without a key. The
// empty bloc and the skipped compression, by contrast, succeed.
TEST(DedupBlocPadding, RefusalsAndEmptyBloc) {
  ParamBuffersDedup plain(0, CLIENT_OUTPUT_FLAG(0), nullptr);
  Packet_Fast_Read_Write p;
  char b[4] = {};
  EXPECT_FALSE(Init_Packet_For_Fast_Write(nullptr, b, 4, 4, nullptr, 0, CLIENT_OUTPUT_FLAG(0),
                                          nullptr, 4, 0, &plain, true, nullptr));
  EXPECT_FALSE(Init_Packet_For_Fast_Write(&p, b, 4, 4, nullptr, 0, CLIENT_OUTPUT_FLAG(0), nullptr,
                                          4, 0, nullptr, true, nullptr));
  EXPECT_FALSE(Init_Packet_For_Fast_Write(&p, b, 4, 4, nullptr, 0, CLIENT_OUTPUT_FLAG(0x20),
                                          nullptr, 4, 0, &plain, true, nullptr));
  // Zero bytes hash to zeros and travel as an empty bloc.
  ASSERT_TRUE(Init_Packet_For_Fast_Write(&p, b, 0, 4, nullptr, 0, CLIENT_OUTPUT_FLAG(0), nullptr,
                                         0, 0, &plain, true, nullptr));
  EXPECT_STREQ(p.GetHashBrut(), "00000000000000000000000000000000");
  EXPECT_EQ(p.GetPacketSize(), 0u);

  // Finalize refuses work twice over, and compression of enciphered data is
  // skipped, not failed.
  Packet_Fast_Read_Write z;
  // The Zip bit already set means the payload is compressed, so a second request must fail. The
  // Crypt bit below works the same way for enciphering.
  z.type_data.SetZip(true);
  EXPECT_FALSE(Finalize_Packet_With_Zip_And_Crypt(&z, nullptr, 0, true, false, nullptr, true, nullptr));
  Packet_Fast_Read_Write c;
  c.type_data.SetCrypt(true);
  EXPECT_FALSE(Finalize_Packet_With_Zip_And_Crypt(&c, nullptr, 0, false, true, kKey, true, nullptr));
  EXPECT_FALSE(Finalize_Packet_With_Zip_And_Crypt(nullptr, nullptr, 0, true, true, kKey, true, nullptr));
  // Capturing starts before the call, since the message is the sole sign that compression was
  // asked for and passed over.
  LogCapture log;
  std::string data = Repetitive(64);
  Packet_Fast_Read_Write e;
  e.type_data.SetCrypt(true);
  e.brut_data_size = 64;
  e.SetData(data.data(), 64, false);
  EXPECT_TRUE(Finalize_Packet_With_Zip_And_Crypt(&e, nullptr, 0, true, false, nullptr, true, nullptr));
  EXPECT_NE(log.Text().find("La compression d'un bloc de donnees chiffrees est impossible"),
            std::string::npos);
  EXPECT_FALSE(e.IsZip());
}

// Calls the finalize step directly with no work buffer, so the packet has to allocate the
// destination and free it later.
TEST(DedupBlocPadding, OwnBufferWhenNoWorkBufferIsGiven) {
  std::string data = Repetitive(5000);
  Packet_Fast_Read_Write p;
  p.brut_data_size = 5000;
  // Size and raw hash are normally filled in by the init step. Here they are set by hand, because
  // Rebuild checks the restored bytes against both.
  p.SetHashBrut(MurmurHashBloc(data.data(), 5000));
  p.SetData(data.data(), 5000, false);
  ASSERT_TRUE(Finalize_Packet_With_Zip_And_Crypt(&p, nullptr, 0, true, true, kKey, true, nullptr));
  EXPECT_TRUE(p.IsDataOwned());
  EXPECT_TRUE(p.IsZip() && p.IsCrypt());
  EXPECT_EQ(Rebuild(p), data);
}

}  // namespace nurak
