#include "backup/dedup_send.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/bloc_size.h"
#include "backup/dedup_bloc.h"
#include "backup/dedup_packet.h"
#include "backup/dedup_pipeline.h"
#include "backup/dedup_settings.h"
#include "backup/file_transfer.h"
#include "backup/list_spool.h"
#include "backup/metadata.h"
#include "backup/mssql_backup_send.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "net/aes_table_cipher.h"
#include "net/key_file.h"
#include "net/rsa_key.h"
#include "net/sock.h"

namespace nurak {

namespace {

const char kFileSig[] = "int MultiSendFileDedup(Sock*, char*, ParamBuffersDedup*, char*)";
const char kStringSig[] = "int MultiSendStringDedup(Sock*, char*, int, char*, ParamBuffersDedup*)";

constexpr int kMaxEncipheredKey = 2555;

void (*g_after_records)(const char*) = nullptr;
void (*g_after_open)(const char*) = nullptr;

// One read(2) asks for at most this much: copies of this size out of the
// page cache run several times faster than larger ones, and the bytes are
// still in the cache when the bloc is hashed.
constexpr long long kReadPiece = 65536;

// The thread registry's view of one file: state 16 (sending with dedup)
// for its whole send, its name and total, the bytes done after each bloc.
class RegistryFile {
 public:
  static constexpr int kSendingDedup = 16;
  RegistryFile(const char* name, long long total) : hooks_(GetTransferRegistryHooks()) {
    if (hooks_.push_state) hooks_.push_state(kSendingDedup);
    if (hooks_.set_file) hooks_.set_file(name, total);
  }
  ~RegistryFile() {
    if (hooks_.pop_state) hooks_.pop_state(kSendingDedup);
  }
  RegistryFile(const RegistryFile&) = delete;
  RegistryFile& operator=(const RegistryFile&) = delete;
  void Done(long long bytes) {
    if (hooks_.set_done) hooks_.set_done(bytes);
    if (hooks_.pause_point) hooks_.pause_point();
  }

 private:
  const TransferRegistryHooks& hooks_;
};

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

}  // namespace

long long ReadDedupPiece(int fd, char* buf, long long want, long long end, long long offset) {
  long long got = 0;
  while (got < want) {
    long long ask = want - got < kReadPiece ? want - got : kReadPiece;
    std::size_t n = static_cast<std::size_t>(ask);
    ssize_t r = offset < 0 ? read(fd, buf + got, n) : pread(fd, buf + got, n, offset + got);
    if (r > 0) {
      got += r;
      // A short read that reaches the expected end is the end of the file:
      // no further read just to be told 0.
      if (r < ask && end >= 0 && got >= end) break;
    } else if (r == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      break;
    } else {
      return -1;
    }
  }
  return got;
}

DedupBlocSender::DedupBlocSender(Sock* sock, ParamBuffersDedup* params, long long total,
                                 int first_index, const char* build_failure)
    : sock_(sock), params_(params), total_(total), index_(first_index),
      build_failure_(build_failure) {}

bool DedupBlocSender::Send(char* buffer, unsigned length, unsigned capacity, bool data) {
  if (index_ < 0 || index_ >= Packet_Fast_Read_Write::kZeroBloc) {
    LogError("[%s] Trop de blocs (%i) : le fichier ne peut pas etre envoye", kFileSig, index_);
    return false;
  }
  if (!Init_Packet_For_Fast_Write(&packet_, buffer, length, capacity, params_->GetWorkBuffer(),
                                  params_->GetWorkBufferSize(), params_->GetFlags(),
                                  params_->GetKey(), total_, index_, params_, data, nullptr)) {
    throw SocketError(build_failure_, SocketError::kSocket);
  }
  int r = FastWriteDedup(*sock_, &packet_);
  packet_.Reset();
  if (r < 0) {
    LogError("[%s] Le bloc %i n'a pas pu etre mis dans le paquet", kFileSig, index_);
    return false;
  }
  ++index_;
  return true;
}

void SetDedupSendHookForTesting(void (*after_records)(const char* local_path)) {
  g_after_records = after_records;
}

void SetDedupOpenHookForTesting(void (*after_open)(const char* local_path)) { g_after_open = after_open; }

namespace {

// The blocs and codes of one thread: straight onto the connection, every
// bloc in the session's own read buffer.
class DirectDedupOutput : public DedupFileOutput {
 public:
  DirectDedupOutput(Sock* sock, ParamBuffersDedup* params) : sock_(sock), params_(params) {}
  void BeginFile(long long total, const char*) override { sender_.emplace(sock_, params_, total); }
  char* Buffer() override { return params_->GetReadBuffer(); }
  unsigned Room() const override { return params_->GetReadBufferSize() + 16; }
  bool Bloc(unsigned length, unsigned capacity, bool data) override {
    return sender_->Send(params_->GetReadBuffer(), length, capacity, data);
  }
  int Index() const override { return sender_ ? sender_->index() : 0; }
  void Code(StreamCode code, long long total) override { sock_->FastWrite(ToWire(code), nullptr, 0, total); }
  void Flush() override {}

 private:
  Sock* sock_;
  ParamBuffersDedup* params_;
  std::optional<DedupBlocSender> sender_;
};

[[noreturn]] void RecordsFailure() {
  throw SocketError("MultiSendFileDedup : Il y a eu un probleme de tranfert des MetaData vers le buffer.",
                    SocketError::kSocket);
}

}  // namespace

SendResult MultiSendFileDedup(Sock* sock, const char* path, ParamBuffersDedup* params,
                              const char* fallback) {
  if (sock == nullptr) {
    LogError("[%s] Parametre invalide ((Sock*)client==NULL)", kFileSig);
    return SendResult::kParameterFailure;
  }
  if (path == nullptr || !IsOk::IsInitOk(params)) {
    LogError("[%s] Parametre invalide (chemin ou ParamBuffersDedup)", kFileSig);
    sock->FastWrite(ToWire(StreamCode::kParameterFailure), nullptr, 0, 0);
    return SendResult::kParameterFailure;
  }
  DirectDedupOutput out(sock, params);
  return SendFileDedup(&out, sock, path, params, fallback);
}

SendResult SendFileDedup(DedupFileOutput* out, Sock* sock, const char* path, ParamBuffersDedup* params,
                         const char* fallback) {
  MetaDataFile meta;
  if (!meta.Load(path, fallback ? fallback : path)) {
    bool missing = meta.GetErrorCode() == MetaDataFile::kMissing;
    out->BeginFile(0, path);
    out->Code(missing ? StreamCode::kNoSuchFile : StreamCode::kParameterFailure, 0);
    return missing ? SendResult::kMissing : SendResult::kParameterFailure;
  }
  const long long total = meta.GetTotalSize();
  RegistryFile registry(fallback ? fallback : path, total);
  const unsigned msize = meta.GetSizeOfMetaData();
  const long long listed = meta.GetFileSize();
  bool is_mssql = false;
  long long mdf_offset = 0, mdf_size = 0;
  unsigned bloc = GetSizeOfSavedBlocFromSizeOfFile(params->GetBlocSize(), &meta, is_mssql,
                                                   mdf_offset, mdf_size);
  if (bloc == 0 || bloc > kMaxDedupBlocSize) bloc = kDefaultDedupBlocSize;
  const char* local = meta.GetPath().c_str();
  out->BeginFile(total, local);

  // Opened without following a link that replaced the file since it was
  // described, and checked to be the object that was described.  Non-
  // blocking so that a pipe without writer cannot hang the session.
  if (g_after_records != nullptr) g_after_records(local);
  UniqueFd file;
  long long regular_size = -1;  // the size of a regular file when it was opened
  if (!meta.IsLink()) {
    file.reset(open(local, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    int open_errno = errno;
    struct stat st;
    if (file && (fstat(file.get(), &st) != 0 || !SameObject(st, meta.GetStat()))) {
      file.reset();
      open_errno = ESTALE;
      LogError("[%s] : (%s) a change depuis sa lecture", kFileSig, local);
    } else if (file && S_ISREG(st.st_mode)) {
      regular_size = st.st_size;
    }
    if (!file) {
      LogError("[%s] : (%s) is read-protected (%s)", kFileSig, local, std::strerror(open_errno));
      out->Code(StreamCode::kUnreadable, total);
      return SendResult::kUnreadable;
    }
  }
  if (file && g_after_open != nullptr) g_after_open(local);
  // Each bloc goes in the buffer that the output gives for it; the buffer
  // has 16 spare bytes so that a bloc of up to 4 MiB can be padded for
  // encryption in place.
  char* buf = out->Buffer();
  const unsigned buf_room = out->Room();
  auto corrupted = [&](const char* why) {
    LogError("[%s] (%s) : %s", kFileSig, local, why);
    out->Code(StreamCode::kReadError, total);
    return SendResult::kReadFailure;
  };

  if (is_mssql && file) {
    // A database backup: its records as blocs of their own, then its
    // content on the grid of its database stream, written by this thread.
    for (unsigned at = 0; at < msize;) {
      unsigned len = msize - at < bloc ? msize - at : bloc;
      if (!meta.WriteTo(buf, at, len)) RecordsFailure();
      if (!out->Bloc(len, len, false)) return corrupted("metadata bloc refused");
      buf = out->Buffer();
      at += len;
    }
    out->Flush();
    LogMessage("[%s] : (%s) is MSSQL backup", kFileSig, local);
    long long total_io = total, sent = msize;
    int index = out->Index();
    return SendBackupMSSQLDedupFromFd(sock, file.get(), local, params, mdf_offset, mdf_size, total_io, sent,
                                      index);
  }

  // Records first.  While they run beyond a piece, whole pieces go as
  // blocs; the rest goes alone when the file needs more than one bloc, else
  // it stays in the buffer and the content is appended to it.
  const unsigned piece = total < bloc ? static_cast<unsigned>(total) : bloc;
  unsigned offset = 0;
  while (msize - offset > piece) {
    if (!meta.WriteTo(buf, offset, piece)) RecordsFailure();
    if (!out->Bloc(piece, piece, false)) return corrupted("metadata bloc refused");
    buf = out->Buffer();
    offset += piece;
  }
  unsigned fill = msize - offset;
  if (fill > 0 && !meta.WriteTo(buf, offset, fill)) RecordsFailure();
  if (fill > 0 && total > bloc) {
    if (!out->Bloc(fill, fill, false)) return corrupted("metadata bloc refused");
    buf = out->Buffer();
    fill = 0;
  }

  auto read_failed = [&](int e) {
    LogError("MultiSendFile(%s): read == %i (errno : %i %s) (ferror: %i %s) file is corrupted, giving up",
             local, -1, e, std::strerror(e), 1, std::strerror(e));
    out->Code(StreamCode::kReadError, total);
    return SendResult::kReadFailure;
  };
  long long read_total = 0;
  if (file) {
    const long long limit = listed + kDedupGrowthBound;
    bool reading = true;
    if (regular_size >= 0 && total > bloc && out->BeginReads(file.get())) {
      // The reads go to the workers, in the rounds that the loop below
      // would make, up to the round that the size at opening says is the
      // last; the blocs keep the order of the rounds.
      long long planned = 0;
      for (;;) {
        long long want = bloc - fill;
        if (want > limit - planned) want = limit - planned;
        if (want <= 0) break;  // the growth bound: the loop below says so
        if (!out->ReadBloc(fill, planned, want, regular_size - planned, buf_room)) {
          out->FinishReads();
          return corrupted("bloc refused");
        }
        buf = out->Buffer();
        fill = 0;
        const bool last = planned + want > regular_size;
        planned += want;
        registry.Done(static_cast<long long>(msize) + planned);
        if (last || out->ReadEnded()) break;
      }
      DedupFileOutput::ReadOutcome got = out->FinishReads();
      read_total = got.bytes;
      registry.Done(static_cast<long long>(msize) + read_total);
      if (got.error != 0) return read_failed(got.error);
      if (got.ended) {
        reading = false;
      } else if (lseek(file.get(), read_total, SEEK_SET) < 0) {
        // Every read was whole: the file grew past its size at opening (or
        // reached the growth bound), and the loop below goes on from where
        // the workers stopped.
        return read_failed(errno);
      }
    }
    while (reading) {
      // One bloc per round (the first completes the bloc that holds the
      // records), hashed while its bytes are still in the cache.
      long long want = bloc - fill;
      if (want > limit - read_total) want = limit - read_total;
      if (want <= 0) {
        LogError("[%s] (%s) : lecture arretee a %lld octets (taille listee %lld)", kFileSig, local,
                 read_total, listed);
        break;
      }
      errno = 0;
      long long n = ReadDedupPiece(file.get(), buf + fill, want,
                                   regular_size >= 0 ? regular_size - read_total : -1);
      if (n < 0) {
        if (errno == EISDIR) {
          LogMessage("MultiSendFile(%s) : trying to read from a dir, exiting", local);
          break;
        }
        return read_failed(errno);
      }
      // The bloc is alone in its buffer, so padding it in place for
      // encryption touches nothing that is still to be hashed or sent.
      unsigned len = static_cast<unsigned>(fill + n);
      if (len > 0) {
        if (!out->Bloc(len, buf_room, true)) return corrupted("bloc refused");
        buf = out->Buffer();
      }
      fill = 0;
      read_total += n;
      registry.Done(static_cast<long long>(msize) + read_total);
      if (n < want) break;  // end of file
    }
  }
  if (fill > 0 && !out->Bloc(fill, fill, false)) return corrupted("metadata bloc refused");

  long long sent = static_cast<long long>(msize) + read_total;
  if (sent > total) {
    LogError("[%s] (%s) : File has grown by %lld bytes since i last met it (used to be %lld)",
             kFileSig, local, sent - total, total);
  } else if (sent < total) {
    LogError("[%s] (%s) : File has shrunk by %lld bytes since i last met it (used to be %lld)",
             kFileSig, local, total - sent, total);
  }
  out->Code(StreamCode::kEnd, total);
  return SendResult::kDone;
}

SendResult MultiSendStringDedup(Sock* sock, const char* text, int length, const char* name,
                                ParamBuffersDedup* params) {
  if (sock == nullptr) {
    LogError("[%s] Parametre invalide ((Sock*)client==NULL)", kStringSig);
    return SendResult::kParameterFailure;
  }
  if (length < 0) {
    SendResult result = SendResultOfLength(length);
    sock->FastWrite(ToWire(result), nullptr, 0, 0);
    return result;
  }
  if (text == nullptr || name == nullptr || !IsOk::IsInitOk(params)) {
    LogError("[%s] Parametre invalide (texte, nom ou ParamBuffersDedup)", kStringSig);
    sock->FastWrite(ToWire(StreamCode::kParameterFailure), nullptr, 0, 0);
    return SendResult::kParameterFailure;
  }
  unsigned bloc = params->GetBlocSize();
  DedupBlocSender blocs(sock, params, length);
  // The text is the caller's: capacity 0 keeps it from being enciphered in
  // place (the enciphered copy goes to the work buffer).
  char* bytes = const_cast<char*>(text);
  int at = 0;
  do {
    unsigned len = static_cast<unsigned>(length - at) < bloc ? static_cast<unsigned>(length - at) : bloc;
    if (!blocs.Send(bytes + at, len, 0, true)) {
      sock->FastWrite(ToWire(StreamCode::kReadError), nullptr, 0, length);
      return SendResult::kReadFailure;
    }
    at += static_cast<int>(len);
  } while (at < length);
  sock->FastWrite(ToWire(StreamCode::kEnd), nullptr, 0, length);
  return SendResult::kDone;
}

SendResult MultiSendStringDedup(Sock* sock, const std::string& text, ParamBuffersDedup* params) {
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
    LogError("[%s] Texte trop long (%zu)", kStringSig, text.size());
    if (sock != nullptr) sock->FastWrite(ToWire(StreamCode::kParameterFailure), nullptr, 0, 0);
    return SendResult::kParameterFailure;
  }
  return MultiSendStringDedup(sock, text.data(), static_cast<int>(text.size()), "string", params);
}

namespace {

// Strict "%u": one or more decimal digits and nothing else, no wrap.
bool ParseDecimal(const std::string& text, unsigned long long limit, unsigned long long* out) {
  if (text.empty() || text.size() > 19) return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > limit) return false;
  *out = v;
  return true;
}

}  // namespace

bool ParseSendFastDedupRequest(const char* message, SendFastDedupRequest* out) {
  static const char kWord[] = "send_fast_dedup ";
  if (message == nullptr || out == nullptr || std::strncmp(message, kWord, sizeof kWord - 1) != 0) {
    return false;
  }
  std::string_view rest(message + sizeof kWord - 1);
  std::string_view words[4];
  for (std::string_view& w : words) {
    if (!NextToken(&rest, " ", &w)) return false;
  }
  unsigned long long jds, flags, kb;
  if (!ParseDecimal(std::string(words[1]), 0xFFFFFFFFull, &jds) ||
      !ParseDecimal(std::string(words[2]), 0xFFFFFFFFull, &flags) ||
      !ParseDecimal(std::string(words[3]), kMaxDedupBlocSize / 1024, &kb)) {
    return false;
  }
  unsigned forced = CurrentDedupSettings().forced_dedup_size;
  if (forced > kMaxDedupBlocSize) return false;
  out->mid = std::string(words[0]);
  out->jds = static_cast<unsigned>(jds);
  out->flags = CLIENT_OUTPUT_FLAG(static_cast<std::uint32_t>(flags));
  out->bloc_size = kb == 0 ? kDefaultDedupBlocSize : static_cast<unsigned>(kb * 1024);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  out->enciphered_key.clear();
  if (out->flags.ClientCrypt()) {
    if (rest.empty() || rest.size() > kMaxEncipheredKey) return false;
    out->enciphered_key = std::string(rest);
  }
  return true;
}

bool DecipherDedupSessionKey(Sock* sock, const SendFastDedupRequest& request, std::string* key) {
  RSAKey priv;
  if (std::strcmp(sock->peer_address_text(), "127.0.0.1") == 0) {
    if (!IsPlainPathComponent(request.mid) || !ReadPrivKey(&priv, request.mid.c_str(), nullptr)) {
      LogError("[NELK DEDUP][%s] Client Box Introuvable. Impossible de recuperer sa cle prive. mid=%s",
               "send_fast_dedup", request.mid.c_str());
      return false;
    }
  } else if (!ReadPrivKey(&priv, nullptr, nullptr)) {
    return false;
  }
  std::string text = request.enciphered_key;
  bool ok = RSACrypt(&text, priv);
  priv.Clear();
  if (ok) key->swap(text);
  std::fill(text.begin(), text.end(), '\0');
  return ok;
}

int HandleSendFastDedup(Sock* sock, const char* message, const SessionKeyDecipher& decipher,
                        const DedupListSender& send) {
  SendFastDedupRequest request;
  std::string key;
  bool ok = ParseSendFastDedupRequest(message, &request);
  if (ok && request.flags.ClientCrypt()) {
    ok = decipher && decipher(sock, request, &key) && IsValidAesKey(key.c_str(), false);
  }
  if (!ok) {
    std::fill(key.begin(), key.end(), '\0');
    sock->Write("ERROR_INVALID_PARAMETERS", 0, 0, true);
    return -1;
  }
  try {
    sock->Write("SEND_OK", 0, 0, true);
    // The list waits in a spool, not in memory: it may name every file of
    // the machine.
    ListSpool list;
    list.Receive(sock);
    const char* k = key.empty() ? nullptr : key.c_str();
    if (send) {
      send(sock, list.Text(), request, k);
    } else {
      SendListWithMultiSendFiles(sock, list, request, k);
    }
  } catch (const SocketError& e) {
    std::fill(key.begin(), key.end(), '\0');
    LogError("send_fast_dedup Exception Caught: %s, rethrowing", e.text());
    throw SocketError(e);
  }
  std::fill(key.begin(), key.end(), '\0');
  return 0;
}

void HandleIsSendFastDedup2Ok(Sock* sock) { sock->Write("OK", 0, 0, true); }

}  // namespace nurak
