// ParamBuffersDedup: everything one dedup send session keeps between blocs
// (bloc size, flags, session key and its cipher, the read and work buffers,
// the compressor's state and the set of hashes the appliance already
// knows), and ReadHashListFromServer, which fills that set.
//
// Buffers are allocated once per session; nothing is allocated per bloc.
// A session object belongs to the one thread that runs the session; only
// the known-hash lookups may also come from that session's workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "backup/dedup_types.h"
#include "backup/known_hash_set.h"

namespace nurak {

class AesTableCipher;
class Sock;

class ParamBuffersDedup : public IsOk {
 public:
  static constexpr unsigned kReadBufferSize = 4194304;
  // The set stops growing when the free memory probe reports this or less.
  static constexpr unsigned kMinFreeMemoryMb = 50;
  static constexpr std::size_t kMemoryCheckEvery = 100000;

  // bloc_size 0 means 65,536.  Not OK when encryption is asked and key is
  // null or empty, when the key is not 32 hex digits, when bloc_size is above
  // 4 MiB, or when a buffer cannot be allocated.
  ParamBuffersDedup(unsigned bloc_size, CLIENT_OUTPUT_FLAG flags, const char* key);
  ~ParamBuffersDedup() override;
  ParamBuffersDedup(const ParamBuffersDedup&) = delete;
  ParamBuffersDedup& operator=(const ParamBuffersDedup&) = delete;

  // The known-hash set has its own guard: the workers of a session look
  // hashes up while the session's thread adds them.
  // False when the set is full or h is null.
  bool InsertKnownHashBinary(const HASH_ARRAY_UINT32* h);
  bool IsKnownHashBinary(const HASH_ARRAY_UINT32* h) const {
    if (h == nullptr) return false;
    std::shared_lock<std::shared_mutex> lock(known_guard_);
    return known_.Contains(*h);
  }
  void ClearKnownHashes() {
    std::unique_lock<std::shared_mutex> lock(known_guard_);
    known_.Clear();
  }
  std::size_t KnownHashCount() const {
    std::shared_lock<std::shared_mutex> lock(known_guard_);
    return known_.Size();
  }
  bool IsKnownSetFull() const {
    std::shared_lock<std::shared_mutex> lock(known_guard_);
    return known_full_;
  }

  unsigned GetBlocSize() const { return bloc_size_; }
  CLIENT_OUTPUT_FLAG GetFlags() const { return flags_; }
  // The private copy of the session key, or null.
  const char* GetKey() const { return key_.empty() ? nullptr : key_.c_str(); }
  // The cipher built once from the key; null without a key.
  const AesTableCipher* GetCipher() const { return cipher_.get(); }
  char* GetReadBuffer() const { return read_buffer_.get(); }
  unsigned GetReadBufferSize() const { return read_buffer_ ? kReadBufferSize : 0; }
  char* GetWorkBuffer() const { return work_buffer_.get(); }
  unsigned GetWorkBufferSize() const { return work_size_; }
  // LZ4's state (LZ4_stream_t), or null when zlib is the compressor.
  void* GetLz4State() const { return lz4_state_; }
  bool UsesLz4() const { return lz4_state_ != nullptr; }
  int GetLz4Acceleration() const { return lz4_acceleration_; }

  // Tests: replaces the free memory probe (megabytes); null restores it.
  static void SetFreeMemoryProbeForTesting(unsigned (*probe)());

 private:
  unsigned bloc_size_;
  mutable std::shared_mutex known_guard_;  // guards known_ and known_full_
  bool known_full_ = false;
  std::unique_ptr<char[]> read_buffer_;
  std::unique_ptr<char[]> work_buffer_;
  unsigned work_size_ = 0;
  CLIENT_OUTPUT_FLAG flags_;
  std::string key_;
  std::unique_ptr<AesTableCipher> cipher_;
  KnownHashSet known_;
  void* lz4_state_ = nullptr;
  int lz4_acceleration_ = 1;
};

// Free memory in megabytes (MemAvailable of /proc/meminfo); 0 when unknown.
unsigned GetFreeMemoryMb();

// Reads the appliance's known-hash lists: framed packets of consecutive
// 32-hex-digit hashes, ended by a packet "DONE" (or an empty one), each
// parsed in one pass.  A packet whose length is not a multiple of 32, or a
// unit that is not 32 hex digits, marks the list failed: the rest is read up
// to "DONE" unparsed, then the whole set is emptied and false answered.
bool ReadHashListFromServer(Sock* sock, ParamBuffersDedup* params);

}  // namespace nurak
