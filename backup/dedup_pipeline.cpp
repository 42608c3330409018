#include "backup/dedup_pipeline.h"

#include <fcntl.h>
#include <lz4.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <new>

#include "backup/dedup_bloc.h"
#include "backup/dedup_params.h"
#include "backup/dedup_send.h"
#include "backup/murmur_hash3.h"
#include "foundation/log.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

const char kSig[] = "int MultiSendFileDedup(Sock*, char*, ParamBuffersDedup*, char*)";
const char kBuildFailure[] = "MultiSendFileDedup : Le Header au format DEDUP n'a pas pu etre cree.";
constexpr unsigned kMaxWorkers = 16;
// Codes queued behind blocs still being prepared (files that fail before
// their first bloc) are written once this many wait.
constexpr std::size_t kMaxQueuedItems = 4096;
// Blocs shorter than this are prepared by the session's thread itself.
constexpr unsigned kInlineBloc = 16384;
// Blocs are handed to the workers this many at a time: waking a thread
// costs about as much as hashing a bloc of 64 KiB, so one wake-up serves a
// batch, which the woken worker takes bloc by bloc.
constexpr std::size_t kBatch = 4;
// How long a worker that ran out of blocs waits for more before it sleeps.
constexpr std::chrono::microseconds kLinger{200};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

unsigned DefaultDedupWorkers() {
  long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (cores < 2) return 1;
  return static_cast<unsigned>(std::min<long>(4, cores / 2));
}

unsigned DedupWorkersFor(unsigned setting) {
  if (setting == 0) return DefaultDedupWorkers();
  return std::min(setting, kMaxWorkers);
}

void PrepareDedupJob(DedupJob* job, const ParamBuffersDedup& params, void* lz4_state) {
  Packet_Fast_Read_Write& p = job->packet;
  job->hash = MurmurHashBloc(job->buffer, job->length);
  p.Reset();
  p.SetHashBrut(job->hash);
  p.file_size = job->total;
  p.brut_data_size = job->length;
  job->ok = true;
  job->known = params.IsKnownHashBinary(&job->hash);
  if (job->known) {
    p.packet_nb_code = Packet_Fast_Read_Write::kKnownHash;
    return;
  }
  p.SetData(job->buffer, job->capacity, false);
  p.packet_nb_code = job->index;
  CLIENT_OUTPUT_FLAG flags = params.GetFlags();
  if (flags.ClientZip() || flags.ClientCrypt()) {
    job->ok = FinalizeDedupPayload(&p, job->work, job->work_size, flags.ClientZip(), flags.ClientCrypt(),
                                   params.GetCipher(), lz4_state, params.GetLz4Acceleration());
  }
}

void ReadAndPrepareDedupJob(DedupJob* job, const ParamBuffersDedup& params, void* lz4_state) {
  if (job->fd < 0) {
    PrepareDedupJob(job, params, lz4_state);
    return;
  }
  errno = 0;
  job->got = ReadDedupPiece(job->fd, job->buffer + job->fill, job->want, job->end, job->offset);
  job->read_errno = job->got < 0 ? errno : 0;
  job->length = job->got < 0 ? 0 : job->fill + static_cast<unsigned>(job->got);
  job->ok = true;
  job->known = false;
  if (job->length > 0) PrepareDedupJob(job, params, lz4_state);
}

DedupPipeline::DedupPipeline(Sock* sock, ParamBuffersDedup* params, unsigned workers)
    : sock_(sock),
      params_(params),
      workers_(workers),
      slots_(2 * static_cast<std::size_t>(workers) + 2) {
  // Room for the largest bloc and its padding, as the session's own read
  // buffer has; the pages that a smaller bloc never touches cost nothing.
  read_room_ = params_->GetReadBufferSize() + 16;
  for (Slot& s : slots_) {
    s.read.reset(new char[read_room_]);
    if (params_->GetWorkBufferSize() > 0) s.work.reset(new char[params_->GetWorkBufferSize()]);
    s.job.work = s.work.get();
    s.job.work_size = params_->GetWorkBufferSize();
  }
  threads_.reserve(workers);
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  } catch (...) {
    Stop();  // the workers already started end before the object goes
    throw;
  }
}

DedupPipeline::~DedupPipeline() { Stop(); }

void DedupPipeline::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();  // blocs not started are dropped; those started finish
    queued_.store(0, std::memory_order_release);
  }
  work_ready_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void DedupPipeline::Work() {
  // Each worker has its own compressor state.
  std::unique_ptr<LZ4_stream_t, int (*)(LZ4_stream_t*)> lz4(nullptr, LZ4_freeStream);
  if (params_->UsesLz4()) lz4.reset(LZ4_createStream());
  std::unique_lock<std::mutex> lock(mutex_);
  ++awake_;
  for (;;) {
    if (queue_.empty() && !stop_ && !lingering_) {
      // One worker at a time waits a little on the CPU for the next batch,
      // so that the session's thread need not wake it.
      lingering_ = true;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kLinger;
      while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
        CpuRelax();
      }
      lock.lock();
      lingering_ = false;
    }
    if (queue_.empty() && !stop_) {
      --awake_;
      work_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      ++awake_;
    }
    if (stop_) return;
    Slot* slot = queue_.front();
    queue_.pop_front();
    queued_.store(queue_.size(), std::memory_order_release);
    // A whole batch still waits: another worker joins in (woken by a
    // worker, not by the session's thread).
    if (queue_.size() >= kBatch && awake_ < workers_) work_ready_.notify_one();
    lock.unlock();
    if (params_->UsesLz4() && lz4 == nullptr) {
      slot->job.ok = false;  // no state for the compressor: the bloc cannot be built
    } else {
      ReadAndPrepareDedupJob(&slot->job, *params_, lz4.get());
    }
    lock.lock();
    slot->done = true;
    job_done_.notify_all();
  }
}

void DedupPipeline::PrepareHere(Slot* slot) {
  if (params_->UsesLz4() && params_->GetLz4State() == nullptr) {
    slot->job.ok = false;
  } else {
    ReadAndPrepareDedupJob(&slot->job, *params_, params_->GetLz4State());
  }
  // No worker holds the slot and only this thread waits for blocs: no lock,
  // no one to wake.
  slot->here = true;
}

void DedupPipeline::BeginFile(long long total, const char*) {
  if (read_fd_) FinishReads();  // a file's reads always end before the next file
  read_ = ReadOutcome{};
  ++file_;
  total_ = total;
  index_ = 0;
  WriteReady();
}

char* DedupPipeline::Buffer() {
  if (current_ < 0) {
    // The ring is used in order, so the next slot is free once the item
    // that holds it has been written.
    while (slots_[next_slot_].busy) WriteOldest();
    current_ = static_cast<int>(next_slot_);
    next_slot_ = (next_slot_ + 1) % slots_.size();
  }
  return slots_[static_cast<std::size_t>(current_)].read.get();
}

unsigned DedupPipeline::Room() const { return read_room_; }

bool DedupPipeline::Bloc(unsigned length, unsigned capacity, bool) {
  if (!NumberLeft()) return false;
  Buffer();
  DedupJob& job = slots_[static_cast<std::size_t>(current_)].job;
  job.length = length;
  job.capacity = capacity;
  job.fd = -1;
  Queue(true);
  return true;
}

bool DedupPipeline::NumberLeft() const {
  if (index_ >= 0 && index_ < Packet_Fast_Read_Write::kZeroBloc) return true;
  LogError("[%s] Trop de blocs (%i) : le fichier ne peut pas etre envoye", kSig, index_);
  return false;
}

bool DedupPipeline::BeginReads(int fd) {
  read_fd_.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return read_fd_.valid();
}

bool DedupPipeline::ReadBloc(unsigned fill, long long offset, long long want, long long end, unsigned capacity) {
  if (!NumberLeft()) return false;
  Buffer();
  DedupJob& job = slots_[static_cast<std::size_t>(current_)].job;
  job.length = 0;
  job.capacity = capacity;
  job.fd = read_fd_.get();
  job.fill = fill;
  job.offset = offset;
  job.want = want;
  job.end = end;
  job.got = 0;
  job.read_errno = 0;
  // Reading is the work: never prepared here, however small.
  Queue(false);
  return true;
}

void DedupPipeline::Queue(bool inline_ok) {
  Slot& slot = slots_[static_cast<std::size_t>(current_)];
  slot.job.buffer = slot.read.get();
  slot.job.capacity = std::min(slot.job.capacity, read_room_);
  slot.job.total = total_;
  slot.job.index = index_++;
  slot.busy = true;
  items_.push_back(Item{current_, {}, total_, file_});
  if (inline_ok && slot.job.length < kInlineBloc) {
    // Waking a worker would cost more than the work: done here, in order.
    PrepareHere(&slot);
  } else {
    slot.here = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.done = false;
    }
    batch_.push_back(&slot);
    if (batch_.size() >= kBatch) Submit();
  }
  current_ = -1;
  WriteReady();
}

DedupFileOutput::ReadOutcome DedupPipeline::FinishReads() {
  Flush();
  read_fd_.reset();
  // Blocs were numbered as they were queued.  A dropped read comes only at
  // or after the end of the file, so every bloc sent has its number, and
  // no bloc of the file follows a dropped read.
  return read_;
}

bool DedupPipeline::KeepRead(const DedupJob& job) {
  if (read_.ended) return false;
  if (job.got < 0) {
    read_.ended = true;
    read_.error = job.read_errno != 0 ? job.read_errno : EIO;
    return false;
  }
  read_.bytes += job.got;
  if (job.got < job.want) read_.ended = true;
  return job.length > 0;
}

void DedupPipeline::Submit() {
  if (batch_.empty()) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.insert(queue_.end(), batch_.begin(), batch_.end());
    queued_.store(queue_.size(), std::memory_order_release);
    // A worker that is awake (working or waiting for more) takes them.
    wake = awake_ == 0;
  }
  batch_.clear();
  if (wake) work_ready_.notify_one();
}

void DedupPipeline::Code(StreamCode code, long long total) {
  items_.push_back(Item{-1, code, total, file_});
  if (items_.size() > kMaxQueuedItems) WriteOldest();
  WriteReady();
}

void DedupPipeline::Flush() {
  while (!items_.empty()) WriteOldest();
}

bool DedupPipeline::FrontReady() {
  if (items_.empty()) return false;
  const Item& it = items_.front();
  if (it.slot < 0) return true;
  const Slot& slot = slots_[static_cast<std::size_t>(it.slot)];
  if (slot.here) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return slot.done;
}

void DedupPipeline::WriteReady() {
  while (FrontReady()) WriteOldest();
}

void DedupPipeline::WriteOldest() {
  Item it = items_.front();
  items_.pop_front();
  const bool skip = have_failed_ && failed_file_ == it.file;
  if (it.slot < 0) {
    if (!skip) sock_->FastWrite(ToWire(it.code), nullptr, 0, it.total);
    if (ToWire(it.code) < 0 && skip) have_failed_ = false;
    return;
  }
  Slot& slot = slots_[static_cast<std::size_t>(it.slot)];
  // Blocs not yet handed over go now: this thread waits for them.
  if (!slot.here) Submit();
  if (!slot.here) {
    // While its bloc is not ready, this thread prepares queued blocs too
    // (that one first), with the session's own compressor state.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!slot.done && !slot.here) {
      if (queue_.empty()) {
        job_done_.wait(lock);
        continue;
      }
      auto mine = std::find(queue_.begin(), queue_.end(), &slot);
      if (mine == queue_.end()) mine = queue_.begin();
      Slot* job = *mine;
      queue_.erase(mine);
      queued_.store(queue_.size(), std::memory_order_release);
      lock.unlock();
      PrepareHere(job);
      lock.lock();
    }
  }
  // From here the slot is the session thread's again until it is handed
  // over anew.
  slot.busy = false;
  DedupJob& job = slot.job;
  if (job.fd >= 0 && job.ok && !KeepRead(job)) return;
  if (skip) return;
  if (!job.ok) throw SocketError(kBuildFailure, SocketError::kSocket);
  Packet_Fast_Read_Write& p = job.packet;
  // The decision of a single thread, taken here in the order of the stream.
  if (params_->IsKnownHashBinary(&job.hash)) {
    if (!job.known) {
      p.Reset();
      p.SetHashBrut(job.hash);
      p.file_size = job.total;
      p.brut_data_size = job.length;
      p.packet_nb_code = Packet_Fast_Read_Write::kKnownHash;
    }
  } else {
    if (job.known) {
      // Known when prepared and no longer (the set was emptied): built now.
      ParamBuffersDedup& params = *params_;
      job.known = false;
      PrepareDedupJob(&job, params, params.GetLz4State());
      if (!job.ok) throw SocketError(kBuildFailure, SocketError::kSocket);
    }
    params_->InsertKnownHashBinary(&job.hash);
  }
  int r = FastWriteDedup(*sock_, &p);
  p.Reset();
  if (r < 0) {
    LogError("[%s] Le bloc %i n'a pas pu etre mis dans le paquet", kSig, job.index);
    LogError("[%s] (bloc de fichier numero %u) : %s", kSig, it.file, "bloc refused");
    sock_->FastWrite(ToWire(StreamCode::kReadError), nullptr, 0, job.total);
    // The rest of this file is dropped up to its code.
    have_failed_ = true;
    failed_file_ = it.file;
  }
}

}  // namespace nurak
