// The dedup send on several cores: while the session's thread reads the
// next files, a small pool of workers hashes, compresses and enciphers
// their blocs, and the session's thread alone writes the packets, in the
// order in which the files were read.
//
// The stream is byte for byte the one of a single thread: whether a bloc
// goes as a header alone is decided by the writer, in order, against the
// session's known-hash set (a worker that finds a hash already known only
// skips the compression, and the set never loses a hash during a send).
//
// Memory: a fixed ring of bloc slots (read buffer and work buffer each),
// two per worker and two more, allocated once per session.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backup/dedup_packet.h"
#include "backup/dedup_types.h"
#include "backup/transfer_codes.h"
#include "foundation/unique_fd.h"

namespace nurak {

class ParamBuffersDedup;
class Sock;

// Where the blocs and codes of the files of one session go: straight onto
// the connection (one thread), or through the workers (DedupPipeline).
// One file at a time: BeginFile, its blocs (each in the buffer that
// Buffer() gave), then one negative code that ends it.
class DedupFileOutput {
 public:
  virtual ~DedupFileOutput() = default;
  virtual void BeginFile(long long total, const char* name) = 0;
  // The buffer for the next bloc (Room() bytes); the same until Bloc().
  virtual char* Buffer() = 0;
  virtual unsigned Room() const = 0;
  // Queues Buffer()[0..length) as the file's next bloc; capacity as for
  // Init_Packet_For_Fast_Write.  False when the bloc number would reach the
  // reserved codes (the caller ends the file with -4).  A bloc that cannot
  // be built throws SocketError.
  virtual bool Bloc(unsigned length, unsigned capacity, bool data) = 0;
  // The number the next bloc gets.
  virtual int Index() const = 0;
  // A per-file code (negative: ends the file).
  virtual void Code(StreamCode code, long long total) = 0;
  // Writes everything queued; afterwards the caller may write on the
  // connection itself.
  virtual void Flush() = 0;

  // Reads by the workers, for the content of a regular file: BeginReads
  // takes the file (false: this output cannot, the caller reads itself);
  // each ReadBloc queues a bloc whose Buffer()[0..fill) already holds
  // records and whose next `want` bytes a worker reads at `offset` (`end`:
  // the bytes the file had from offset on when it was opened, for the
  // short-read rule of ReadDedupPiece).  The blocs are those of reads made
  // in turn: from the first read that comes up short or fails, the file's
  // later reads are dropped, and a read that gave nothing sends no bloc.
  // FinishReads writes everything queued and tells what the reads gave;
  // the file may then be read on by the caller (from `bytes` on).
  struct ReadOutcome {
    long long bytes = 0;  // content bytes of the reads kept
    bool ended = false;   // a read came up short: the end of the file
    int error = 0;        // errno of a read that failed (the file ends there)
  };
  virtual bool BeginReads(int /*fd*/) { return false; }
  virtual bool ReadBloc(unsigned /*fill*/, long long /*offset*/, long long /*want*/, long long /*end*/,
                        unsigned /*capacity*/) {
    return false;
  }
  // True once a read written so far came up short or failed.
  virtual bool ReadEnded() const { return false; }
  virtual ReadOutcome FinishReads() { return {}; }
};

// The default number of workers on this machine: half its cores, at most 4
// (1 means no worker threads).
unsigned DefaultDedupWorkers();
// The workers for a setting: 0 the default, else the value (at most 16).
unsigned DedupWorkersFor(unsigned setting);

// One bloc being prepared.  The fields up to `done` are set by the session
// thread before the bloc is handed over and read-only afterwards; the
// results are written by one worker and read by the session thread only
// after `done` was seen under the pool's guard.
struct DedupJob {
  char* buffer = nullptr;
  unsigned length = 0;
  unsigned capacity = 0;
  long long total = 0;
  int index = 0;
  char* work = nullptr;
  unsigned work_size = 0;
  // A bloc read by the one who prepares it: fd >= 0, `fill` bytes of
  // records already in the buffer, `want` bytes at `offset` to append.
  int fd = -1;
  unsigned fill = 0;
  long long offset = 0;
  long long want = 0;
  long long end = -1;
  // Results.
  long long got = 0;  // bytes read (-1: the read failed with read_errno)
  int read_errno = 0;
  HASH_ARRAY_UINT32 hash{};
  bool known = false;  // known when prepared: no payload was built
  bool ok = false;
  Packet_Fast_Read_Write packet;
};

// Hashes job's bloc and, unless its hash is known now, builds its payload as
// the session's flags ask (compressor state lz4_state, null for zlib).
void PrepareDedupJob(DedupJob* job, const ParamBuffersDedup& params, void* lz4_state);
// The same, for a bloc that is read first (job->fd >= 0) after reading it:
// sets got, read_errno and length, and prepares it when it holds anything.
void ReadAndPrepareDedupJob(DedupJob* job, const ParamBuffersDedup& params, void* lz4_state);

class DedupPipeline : public DedupFileOutput {
 public:
  // workers >= 2.  params must be OK and outlive the pipeline.  Throws
  // std::bad_alloc or std::system_error when its buffers or threads
  // cannot be had.
  DedupPipeline(Sock* sock, ParamBuffersDedup* params, unsigned workers);
  ~DedupPipeline() override;
  DedupPipeline(const DedupPipeline&) = delete;
  DedupPipeline& operator=(const DedupPipeline&) = delete;

  void BeginFile(long long total, const char* name) override;
  char* Buffer() override;
  unsigned Room() const override;
  bool Bloc(unsigned length, unsigned capacity, bool data) override;
  int Index() const override { return index_; }
  void Code(StreamCode code, long long total) override;
  void Flush() override;
  bool BeginReads(int fd) override;
  bool ReadBloc(unsigned fill, long long offset, long long want, long long end, unsigned capacity) override;
  bool ReadEnded() const override { return read_.ended; }
  ReadOutcome FinishReads() override;

 private:
  struct Slot {
    std::unique_ptr<char[]> read;
    std::unique_ptr<char[]> work;
    DedupJob job;
    bool done = false;  // set by a worker, guarded by mutex_
    bool here = false;  // prepared by the session thread itself (that thread only)
    bool busy = false;  // handed over, not yet written (session thread)
  };
  struct Item {
    int slot = -1;  // a bloc, or -1: a code
    StreamCode code{};  // a code's value (unused for a bloc)
    long long total = 0;
    unsigned file = 0;
  };

  void Work();
  // Hands the blocs of batch_ to the workers (one wake-up).
  void Submit();
  // Ends the workers (a bloc being prepared is finished first).
  void Stop();
  // Prepares a bloc on the session's thread (with the session's own
  // compressor state) and marks it done.
  void PrepareHere(Slot* slot);
  // Queues the bloc of the slot that Buffer() gave, as the file's next.
  void Queue(bool inline_ok);
  // Whether the file's next bloc can still be numbered (else logged).
  bool NumberLeft() const;
  // Takes the read result of a written bloc; false when the bloc is dropped.
  bool KeepRead(const DedupJob& job);
  // Writes the oldest queued item, waiting for its bloc when needed.
  void WriteOldest();
  // Writes the queued items that are ready without waiting.
  void WriteReady();
  bool FrontReady();

  Sock* sock_;
  ParamBuffersDedup* params_;
  const std::size_t workers_;  // the threads asked for (threads_ grows while they start)
  std::vector<Slot> slots_;
  unsigned read_room_ = 0;
  std::size_t next_slot_ = 0;
  int current_ = -1;  // slot handed out by Buffer()
  std::deque<Item> items_;
  std::vector<Slot*> batch_;  // prepared by no one yet, not in queue_
  // The file being read (its number, total and next bloc number), and the
  // file whose blocs failed while they were written (the rest of it is
  // dropped up to its code).
  unsigned file_ = 0;
  long long total_ = 0;
  int index_ = 0;
  bool have_failed_ = false;
  unsigned failed_file_ = 0;
  // The file being read by the workers (its own descriptor, so that it
  // stays open while a worker reads it), and what its reads gave so far.
  UniqueFd read_fd_;
  ReadOutcome read_;

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable job_done_;
  std::deque<Slot*> queue_;  // guarded by mutex_
  bool stop_ = false;        // guarded by mutex_
  std::size_t awake_ = 0;    // workers not asleep (guarded by mutex_)
  bool lingering_ = false;   // a worker waits for work on the CPU (guarded by mutex_)
  // queue_.size(), written under mutex_, read without it by the lingering worker.
  std::atomic<std::size_t> queued_{0};
  std::vector<std::thread> threads_;
};

}  // namespace nurak
