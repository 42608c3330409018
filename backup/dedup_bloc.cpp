/*
 * Prepares one dedup bloc for sending: hashes it, drops its data if the hash is already known, and
 * otherwise compresses and encrypts it as asked. Init_Packet_For_Fast_Write is the session's way
 * in and takes the cipher and LZ4 state from the ParamBuffersDedup.
 * Finalize_Packet_With_Zip_And_Crypt builds its own from a key and the current settings. Both end
 * in FinalizeDedupPayload, which compresses first, then pads and encrypts, then hashes the result.
 * The payload may end up in the caller's buffer, the work buffer or a new allocation, which
 * decides who owns it.
 */
#include "backup/dedup_bloc.h"

#include <cstring>
#include <lz4.h>
#include <memory>
#include <new>
#include <zlib.h>

#include "backup/dedup_params.h"
#include "backup/dedup_settings.h"
#include "backup/murmur_hash3.h"
#include "foundation/log.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

const char kInitSig[] =
    "bool Init_Packet_For_Fast_Write(Packet_Fast_Read_Write*, char*, unsigned int, unsigned int, "
    "char*, unsigned int, CLIENT_OUTPUT_FLAG, const char*, long long int, int, ParamBuffersDedup*, "
    "bool, LZ4_stream_t*)";
const char kFinalSig[] =
    "bool Finalize_Packet_With_Zip_And_Crypt(Packet_Fast_Read_Write*, char*, unsigned int, bool, "
    "bool, const char*, bool, LZ4_stream_t*)";

// Put in front of an LZ4 payload; the zlib path writes no such prefix.
constexpr char kLz4Signature[4] = {'l', 'z', '4', '_'};

// Rounds up to the 16-byte cipher block: 16 stays 16, 17 becomes 32.
std::uint64_t RoundUp16(std::uint64_t n) { return (n + 15) & ~std::uint64_t{15}; }

const char* ZlibErrorText(int rc) {
  switch (rc) {
    case Z_MEM_ERROR: return "Z_MEM_ERROR";
    case Z_BUF_ERROR: return "Z_BUF_ERROR";
    default: return "Z_UNKNOWN_ERROR";
  }
}

}  // namespace

// A non-null lz4_state selects LZ4, a null one zlib. The work buffer is optional: when it is null
// or too small, a new buffer is allocated and handed to the packet if the payload ends up there.
// On false the packet must not be sent, as it may already be marked compressed.
bool FinalizeDedupPayload(Packet_Fast_Read_Write* p, char* work, unsigned int work_size, bool zip,
                          bool crypt, const AesTableCipher* cipher, void* lz4_state,
                          int lz4_acceleration) {
  if (p == nullptr) {
    LogError("[%s] Parametre invalide (Packet_Fast_Read_Write*)p==NULL", kFinalSig);
    return false;
  }
  if (crypt && cipher == nullptr) {
    LogError("[%s] Parametre invalide : chiffrement demande sans cle", kFinalSig);
    return false;
  }
  if (zip && p->IsZip()) {
    LogError("[%s] Les donnees sont deja compressees", kFinalSig);
    return false;
  }
  if (crypt && p->IsCrypt()) {
    LogError("[%s] Les donnees sont deja chiffrees", kFinalSig);
    return false;
  }
  // A request to encrypt an encrypted packet has already failed above, so crypt is false here.
  // Dropping zip therefore means the function returns true just below, with the packet unchanged.
  if (zip && p->IsCrypt()) {
    LogMessage("[%s] La compression d'un bloc de donnees chiffrees est impossible. la compression "
               "de ce bloc ne sera pas effectuee.",
               kFinalSig);
    zip = false;
  }
  if (!zip && !crypt) return true;

  const std::uint32_t n = p->brut_data_size;
  char* const raw = p->data;
  if (raw == nullptr && n > 0) {
    LogError("[%s] Parametre invalide : pas de donnees", kFinalSig);
    return false;
  }
  // The largest destination this bloc may need: the compressor's bound, or
  // the padded raw length.
  std::uint64_t bound = RoundUp16(n);
  if (zip) {
    // The 4 extra bytes hold the LZ4 signature. For n = 65536 the LZ4 bound is 65809, with the
    // signature 65813, and rounded for the cipher 65824.
    std::uint64_t zb = lz4_state ? static_cast<std::uint64_t>(LZ4_compressBound(static_cast<int>(n))) + 4
                                 : compressBound(n);
    if (RoundUp16(zb) > bound) bound = RoundUp16(zb);
  }
  char* dest = work;
  std::uint64_t dest_size = work_size;
  std::unique_ptr<char[]> owned;
  if (dest == nullptr || dest_size < bound) {
    owned.reset(new (std::nothrow) char[bound]);
    if (!owned) {
      LogError("[%s] allocation de %llu octets impossible", kFinalSig,
               static_cast<unsigned long long>(bound));
      return false;
    }
    dest = owned.get();
    dest_size = bound;
  }

  bool payload_in_dest = false;
  if (zip) {
    std::uint64_t zlen = 0;
    if (lz4_state != nullptr) {
      std::memcpy(dest, kLz4Signature, 4);
      // The compressor writes behind the signature, so its room is 4 bytes less than the buffer.
      int c = LZ4_compress_fast_extState(lz4_state, raw, dest + 4, static_cast<int>(n),
                                         static_cast<int>(dest_size - 4), lz4_acceleration);
      if (c <= 0 && n > 0) {
        LogError("[%s] LZ4_compress_default(...) failed with %i", kFinalSig, c);
        return false;
      }
      zlen = 4 + static_cast<std::uint64_t>(c > 0 ? c : 0);
    } else {
      uLongf out = static_cast<uLongf>(dest_size);
      // Level 1 is zlib's fastest. The empty string stands in for a null source, which passes the
      // check above when n is 0.
      int rc = compress2(reinterpret_cast<Bytef*>(dest), &out,
                         reinterpret_cast<const Bytef*>(raw ? raw : ""), n, 1);
      if (rc != Z_OK) {
        if (rc == Z_MEM_ERROR || rc == Z_BUF_ERROR) {
          LogError("[%s] %s (size_source=%u / size_dest=%u)", kFinalSig, ZlibErrorText(rc), n,
                   static_cast<unsigned>(dest_size));
        } else {
          LogError("[%s] Z_UNKNOWN_ERROR: %i", kFinalSig, rc);
        }
        LogError("[%s] compress2(...) failed with %s", kFinalSig, ZlibErrorText(rc));
        return false;
      }
      zlen = out;
    }
    // Kept only when it is not larger than the raw bloc.
    if (zlen <= n) {
      p->type_data.SetZip(true);
      p->zip_data_size = static_cast<std::uint32_t>(zlen);
      payload_in_dest = true;
    }
  }

  if (crypt) {
    // IsZip() is asked rather than the zip argument, because the bloc may have been compressed
    // before this call, or just now without gain.
    std::uint32_t len = p->IsZip() ? p->zip_data_size : n;
    std::uint64_t padded = RoundUp16(len);
    char* target;
    std::uint64_t room;
    // Compressed output is encrypted where it lies. Otherwise the raw buffer is encrypted in place
    // if its capacity covers the padding, and failing that a copy in dest is used.
    if (payload_in_dest) {
      target = dest;
      room = dest_size;
    } else if (padded <= p->data_capacity) {
      // In place: the caller said these bytes are free to overwrite.
      target = raw;
      room = p->data_capacity;
    } else {
      target = dest;
      room = dest_size;
      if (len > 0) std::memcpy(dest, raw, len);
      payload_in_dest = true;
    }
    if (padded > room) {
      LogError("[%s] Le buffer de compression/cryptage est trop petit pour l'ajustement avant "
               "cryptage (padding) : size data_brut(%i), size data_zip_crypt_no_padding(%i), size "
               "data_zip_crypt_padding(%i) > size buffer_zip_crypt(%i) ",
               kFinalSig, static_cast<int>(n), static_cast<int>(len), static_cast<int>(padded),
               static_cast<int>(room));
      return false;
    }
    // The cipher gets whole 16-byte blocks, so the tail is zeroed: 100 bytes become 112, 12 of
    // them zero. The recorded size stays at 100, which lets a reader tell data from padding.
    std::memset(target + len, 0, padded - len);
    cipher->Encrypt(target, padded);
    p->type_data.SetCrypt(true);
  }

  if (!p->IsBrut()) {
    const char* sent = payload_in_dest ? dest : raw;
    std::uint64_t size = p->GetPacketSize();
    // Taken over the payload in its final form, so it has to follow both compression and
    // encryption. The raw bloc's own hash is a separate field.
    p->SetHashZipCrypt(MurmurHashBloc(sent, static_cast<std::uint32_t>(size)));
    // A new buffer is released to the packet, which then owns it. The work buffer is merely lent,
    // so the caller must keep it intact as long as the packet uses it. After encryption in place
    // the packet already points at the right bytes.
    if (payload_in_dest) {
      if (owned) {
        p->SetData(owned.release(), static_cast<unsigned>(dest_size), true);
      } else {
        p->SetData(dest, static_cast<unsigned>(dest_size), false);
      }
    }
  }
  return true;
}

// For callers that have a key but no session objects: the cipher and the LZ4 stream are made for
// this one call and freed on return.
bool Finalize_Packet_With_Zip_And_Crypt(Packet_Fast_Read_Write* p, char* work,
                                        unsigned int work_size, bool zip, bool crypt,
                                        const char* key, bool, LZ4_stream_t*) {
  std::unique_ptr<AesTableCipher> cipher;
  if (crypt) {
    // The key is checked before the cipher is built from it. This also ensures that
    // FinalizeDedupPayload gets a cipher whenever crypt is set.
    if (key == nullptr || !IsValidAesKey(key, true)) {
      LogError("[%s] Parametre invalide : chiffrement demande sans cle", kFinalSig);
      return false;
    }
    cipher = std::make_unique<AesTableCipher>(key);
  }
  DedupSettings settings = CurrentDedupSettings();
  void* state = nullptr;
  std::unique_ptr<LZ4_stream_t, int (*)(LZ4_stream_t*)> lz4(nullptr, LZ4_freeStream);
  if (zip && settings.lz4) {
    lz4.reset(LZ4_createStream());
    state = lz4.get();
    // A null state would make FinalizeDedupPayload fall back to zlib although the settings ask for
    // LZ4, so a failed allocation ends the call.
    if (state == nullptr) return false;
  }
  // An acceleration of zero or less is passed on as 1.
  return FinalizeDedupPayload(p, work, work_size, zip, crypt, cipher.get(), state,
                              settings.lz4_acceleration > 0 ? settings.lz4_acceleration : 1);
}

// A false return means the bloc was not prepared and its hash was not recorded. The buffer may be
// overwritten by encryption in place when capacity leaves room for the padding, so the caller must
// not count on its old content.
bool Init_Packet_For_Fast_Write(Packet_Fast_Read_Write* p, char* buffer, unsigned int length,
                                unsigned int capacity, char* work, unsigned int work_size,
                                CLIENT_OUTPUT_FLAG flags, const char* key, long long int file_size,
                                int index, ParamBuffersDedup* params, bool, LZ4_stream_t*) {
  if (p == nullptr) {
    LogError("[%s] Parametre invalide (Packet_Fast_Read_Write*)p_fast_read_struct==NULL", kInitSig);
    return false;
  }
  if (buffer == nullptr && length > 0) {
    LogError("[%s] Parametre invalide (char*)buffer==NULL", kInitSig);
    return false;
  }
  if (params == nullptr) {
    LogError("[%s] Parametre invalide (ParamBuffersDedup*)p_param_send_file_dedup==NULL", kInitSig);
    return false;
  }
  if (flags.ClientCrypt() && (key == nullptr || *key == '\0')) {
    LogError("[%s] Parametre invalide : chiffrement demande sans cle (key==NULL)", kInitSig);
    return false;
  }
  static const char kEmpty[16] = {};
  // An empty bloc may come with a null buffer; the hash then gets a valid pointer and a length of
  // 0.
  const char* bytes = buffer ? buffer : kEmpty;
  // Hashed before compression and encryption, so equal raw blocs match whatever is done to them
  // afterwards.
  HASH_ARRAY_UINT32 h = MurmurHashBloc(bytes, length);
  p->Reset();
  p->SetHashBrut(h);
  p->file_size = file_size;
  p->brut_data_size = length;
  // For a known bloc the packet carries the hash, the sizes and the kKnownHash code, but no data;
  // compression and encryption are skipped.
  if (params->IsKnownHashBinary(&h)) {
    p->packet_nb_code = Packet_Fast_Read_Write::kKnownHash;
    return true;
  }
  // The caller keeps ownership of the buffer. Its capacity, not its length, is passed so that
  // later padding can use the spare room.
  p->SetData(buffer, buffer ? capacity : 0, false);
  p->packet_nb_code = index;
  bool ok = true;
  if (flags.ClientZip() || flags.ClientCrypt()) {
    // The session's own cipher serves when the key is the session's.
    const AesTableCipher* cipher = params->GetCipher();
    std::unique_ptr<AesTableCipher> other;
    // The keys are compared by content, so a different pointer to the same text still uses the
    // session's cipher. A cipher for another key lives until the end of this block, which covers
    // the call below.
    if (flags.ClientCrypt() && (cipher == nullptr || params->GetKey() == nullptr ||
                                std::strcmp(params->GetKey(), key) != 0)) {
      if (!IsValidAesKey(key, true)) return false;
      other = std::make_unique<AesTableCipher>(key);
      cipher = other.get();
    }
    // The compressor is the session's (chosen once when it was made).
    ok = FinalizeDedupPayload(p, work, work_size, flags.ClientZip(), flags.ClientCrypt(), cipher,
                              params->GetLz4State(), params->GetLz4Acceleration());
  }
  // Recorded only after success. If a failed bloc were recorded, the next equal one would go out
  // as a known hash although its data had never been prepared.
  if (ok) params->InsertKnownHashBinary(&h);
  return ok;
}

}  // namespace nurak
