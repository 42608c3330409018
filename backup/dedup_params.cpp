/*
 * Builds the state of one dedup session and fills its set of known hashes. The constructor checks
 * bloc size and key, then allocates the buffers, and marks the object OK as its last step.
 * ReadHashListFromServer reads packets from the socket and passes each parsed hash to
 * InsertKnownHashBinary, which locks the set and decides when it must stop growing. A full set is
 * not an error for the list: reading goes on and lookups keep working.
 */
#include "backup/dedup_params.h"

#include <cstdio>
#include <cstring>
#include <lz4.h>
#include <new>
#include <zlib.h>

#include "backup/bloc_size.h"
#include "backup/dedup_settings.h"
#include "foundation/log.h"
#include "net/aes_table_cipher.h"
#include "net/sock.h"

namespace nurak {

namespace {

const char kInsertSig[] = "bool ParamBuffersDedup::InsertKnownHashBinary(HASH_ARRAY_UINT32*)";
const char kListSig[] = "bool ReadHashListFromServer(Sock*, ParamBuffersDedup*)";

unsigned (*g_free_memory_probe)() = nullptr;

// Adding 15 and clearing the low four bits gives 1008 for 1000 and leaves 1008 unchanged.
unsigned RoundUp16(unsigned long n) { return static_cast<unsigned>((n + 15) & ~15UL); }

}  // namespace

unsigned GetFreeMemoryMb() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long kb = 0;
  // If no line matches, kb stays 0 and the result is 0, which the insert check treats as too
  // little memory. The division truncates, so 52223 kB counts as 50 MB.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "MemAvailable: %lu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return static_cast<unsigned>(kb / 1024);
}

void ParamBuffersDedup::SetFreeMemoryProbeForTesting(unsigned (*probe)()) {
  g_free_memory_probe = probe;
}

// Each early return leaves the object not OK, so callers have to test IsInitOk before using the
// buffers.
ParamBuffersDedup::ParamBuffersDedup(unsigned bloc_size, CLIENT_OUTPUT_FLAG flags, const char* key)
    : bloc_size_(bloc_size == 0 ? kDefaultDedupBlocSize : bloc_size), flags_(flags) {
  if (key != nullptr && *key != '\0') key_ = key;
  if (bloc_size_ > kMaxDedupBlocSize) {
    LogError("[ParamBuffersDedup] taille de bloc invalide (%u)", bloc_size_);
    return;
  }
  if (flags_.ClientCrypt()) {
    if (key_.empty()) return;
    if (!IsValidAesKey(key_.c_str(), true)) return;
    cipher_ = std::make_unique<AesTableCipher>(key_.c_str());
  }
  // The 16 extra bytes are not included in what GetReadBufferSize reports.
  read_buffer_.reset(new (std::nothrow) char[kReadBufferSize + 16]);
  if (!read_buffer_) return;
  if (flags_.ClientZip() || flags_.ClientCrypt()) {
    DedupSettings settings = CurrentDedupSettings();
    // Sized for the worst case of a full read buffer. With LZ4 the bound for 4194304 bytes is
    // 4210768; the 4 extra bytes make 4210772, rounded up to 4210784.
    unsigned long need = settings.lz4 ? static_cast<unsigned long>(LZ4_compressBound(kReadBufferSize)) + 4
                                      : compressBound(kReadBufferSize);
    if (need < kReadBufferSize) need = kReadBufferSize;
    work_size_ = RoundUp16(need);
    work_buffer_.reset(new (std::nothrow) char[work_size_]);
    if (!work_buffer_) return;
    if (settings.lz4) {
      lz4_state_ = LZ4_createStream();
      if (lz4_state_ == nullptr) return;
      lz4_acceleration_ = settings.lz4_acceleration > 0 ? settings.lz4_acceleration : 1;
    }
  }
  SetInitOk(true);
}

// Defined here because AesTableCipher is only forward-declared in the header, and unique_ptr needs
// the complete type to delete it.
ParamBuffersDedup::~ParamBuffersDedup() {
  if (lz4_state_ != nullptr) LZ4_freeStream(static_cast<LZ4_stream_t*>(lz4_state_));
  // The key copy is wiped before its memory goes back.
  if (!key_.empty()) {
    // Writing through volatile keeps the compiler from dropping stores to memory that is about to
    // be freed.
    volatile char* p = key_.data();
    for (std::size_t i = 0; i < key_.size(); ++i) p[i] = 0;
  }
}

bool ParamBuffersDedup::InsertKnownHashBinary(const HASH_ARRAY_UINT32* h) {
  std::unique_lock<std::shared_mutex> lock(known_guard_);
  if (known_full_ || h == nullptr) return false;
  // Insert also fails for a hash already present, so Full() tells the two cases apart.
  if (!known_.Insert(*h)) {
    if (known_.Full()) {
      // Blocs not in the set are simply sent in full from here on.
      known_full_ = true;
      LogError("[%s] Le dictionnaire de hashs connus a atteint sa taille maximale (%u hashs, %u Mo). Il ne "
               "sera plus alimente.",
               kInsertSig, static_cast<unsigned>(known_.Size()),
               static_cast<unsigned>(known_.MemoryBytes() >> 20));
    }
    return false;
  }
  // Reached after a successful insert only, so duplicates do not repeat the probe. The 100000th
  // hash is stored and answered with true even when it closes the set.
  if (known_.Size() % kMemoryCheckEvery == 0) {
    unsigned free_mb = g_free_memory_probe ? g_free_memory_probe() : GetFreeMemoryMb();
    if (free_mb <= kMinFreeMemoryMb) {
      known_full_ = true;
      LogError("[%s] La memoire libre (%i Mo) a atteint la limite (%i Mo). Le dictionnaire de "
               "hashs connus ne sera plus alimente.",
               kInsertSig, static_cast<int>(free_mb), static_cast<int>(kMinFreeMemoryMb));
    }
  }
  return true;
}

bool ReadHashListFromServer(Sock* sock, ParamBuffersDedup* params) {
  if (sock == nullptr) {
    LogError("[%s] Parametre invalide ((Sock*)client==NULL)", kListSig);
    return false;
  }
  if (params == nullptr) {
    LogError("[%s] Parametre invalide ((ParamBuffersDedup*)p_param_send_file_dedup==NULL)", kListSig);
    return false;
  }
  bool failed = false;
  unsigned read_count = 0;
  for (;;) {
    int n = sock->Read();
    if (n <= 0) break;
    const char* text = sock->receive_buffer();
    // Tested before parsing, since a length of 4 would otherwise count as a bad one.
    if (n == 4 && std::memcmp(text, "DONE", 4) == 0) {
      LogMessage("[%s] Fin de la reception des hash connus (%u / %u)", kListSig,
                 static_cast<unsigned>(params->KnownHashCount()), read_count);
      break;
    }
    // Reading goes on after a failure so that the rest of the list does not stay in the stream for
    // the next reader.
    if (failed) continue;
    KnownHashUnits r = ForEachKnownHashUnit(text, static_cast<std::size_t>(n),
                                            [&](const HASH_ARRAY_UINT32& h) {
                                              // Counts duplicates and refused hashes too, so the
                                              // logged total can exceed the size of the set.
                                              ++read_count;
                                              params->InsertKnownHashBinary(&h);
                                            });
    if (r == KnownHashUnits::kBadLength) {
      LogError("[%s] Un paquet de hash connus n'a pas une taille correcte. size_packet=%u "
               "(size_packet MODULO 32)==%u (!=0)",
               kListSig, static_cast<unsigned>(n), static_cast<unsigned>(n % 32));
      failed = true;
    } else if (r == KnownHashUnits::kBadUnit) {
      LogError("[%s] Au moins un hash de la liste des hashs connus n'est pas valide.", kListSig);
      failed = true;
    }
  }
  if (failed) {
    LogError("[%s] Suppression des hash inseres suite a erreur", kListSig);
    // Units ahead of the bad one were already inserted, so the whole set is emptied, including
    // hashes from before this call.
    params->ClearKnownHashes();
    return false;
  }
  return true;
}

}  // namespace nurak
