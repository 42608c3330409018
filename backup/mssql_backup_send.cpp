/*
 * Cuts a backup file into blocs on a three-part grid and sends them. SendBackupMSSQLDedup checks
 * its arguments, opens the file and hands the descriptor to SendBackupMSSQLDedupFromFd, which asks
 * NextMssqlCut for each cut, reads up to it and gives the piece to a DedupBlocSender. Every ending
 * with a socket writes one final stream code, which closes the object for the receiver. The test
 * override of the bloc size is process-wide state without a lock.
 */
#include "backup/mssql_backup_send.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "backup/bloc_size.h"
#include "backup/dedup_params.h"
#include "backup/dedup_send.h"
#include "backup/file_transfer.h"
#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "foundation/unique_fd.h"
#include "net/sock.h"

namespace nurak {

namespace {

// Prefix of the log lines of both senders.
const char kSig[] =
    "int SendBackupMSSQLDedup(Sock*, char*, ParamBuffersDedup*, long long int, long long int, long "
    "long int&, long long int&, int&)";

// Empty means no override. A held 0 is an override too, and falls back to the default just as a
// configured 0 does.
std::optional<unsigned> g_dump_bloc_override;

}  // namespace

void SetMssqlDumpBlocSizeForTesting(const unsigned* size) {
  if (size) {
    g_dump_bloc_override = *size;
  } else {
    g_dump_bloc_override.reset();
  }
}

unsigned MssqlDatabaseBlocSize(unsigned session_bloc) {
  if (session_bloc == 0) session_bloc = kDefaultDedupBlocSize;
  // Under an override the configuration is not consulted; a null snapshot counts as a configured
  // 0.
  ConfigSnapshot cfg = g_dump_bloc_override ? nullptr : ConfigView();
  unsigned db = g_dump_bloc_override ? *g_dump_bloc_override : cfg != nullptr ? cfg->size_of_dump_mssql_bloc : 0;
  if (db == 0) db = kDefaultDedupBlocSize;
  return db < session_bloc ? db : session_bloc;
}

long long NextMssqlCut(long long pos, long long offset, long long size, unsigned bloc,
                       unsigned db_bloc) {
  if (bloc == 0) bloc = kDefaultDedupBlocSize;
  if (db_bloc == 0 || db_bloc > bloc) db_bloc = bloc;
  // Testing offset for a negative value first keeps the subtraction in range, and subtracting
  // avoids the overflow that offset + size could cause. With both at 0, every position falls in
  // the tail and the grid is plain.
  if (offset < 0 || size < 0 || size > INT64_MAX - offset) offset = size = 0;
  const long long end = offset + size;
  if (pos < offset) {
    // With blocs of 65,536 and offset 200,000, position 65,536 gives 131,072, while 196,608 would
    // give 262,144 and is cut at 200,000.
    long long next = (pos / bloc + 1) * static_cast<long long>(bloc);
    return next < offset ? next : offset;
  }
  // Comparing the distance left avoids adding db_bloc to a position near the top of the range.
  if (pos < end) return end - pos > db_bloc ? pos + db_bloc : end;
  return pos > INT64_MAX - bloc ? INT64_MAX : pos + bloc;
}

SendResult SendBackupMSSQLDedupFromFd(Sock* sock, int fd, const char* path, ParamBuffersDedup* params,
                                      long long offset, long long size, long long& total,
                                      long long& sent, int& index) {
  const char* name = path ? path : "";
  const unsigned bloc = params->GetBlocSize() ? params->GetBlocSize() : kDefaultDedupBlocSize;
  const unsigned db_bloc = MssqlDatabaseBlocSize(bloc);
  const TransferRegistryHooks& hooks = GetTransferRegistryHooks();
  char* buf = params->GetReadBuffer();
  // The read buffer has 16 spare bytes: a bloc is padded for encryption in
  // place, and it is alone in the buffer.
  const unsigned room = params->GetReadBufferSize() + 16;
  DedupBlocSender blocs(sock, params, total, index,
                        "SendBackupMSSQLDedup : Le Header au format DEDUP n'a pas pu etre cree.");
  // The way out for every return below: index is copied back from the sender here and nowhere
  // else, so a return that went round it would leave the caller with a stale index.
  auto end_object = [&](StreamCode code, SendResult answer) {
    index = blocs.index();
    sock->FastWrite(ToWire(code), nullptr, 0, total);
    return answer;
  };

  // A file that grows while it is sent is read at most this far.
  const long long listed = total - sent > 0 ? total - sent : 0;
  // The records are already counted in sent, so total - sent is the content size: 150,040 - 40
  // gives 150,000.
  const long long limit = listed + kDedupGrowthBound;
  long long pos = 0;
  for (;;) {
    long long want = NextMssqlCut(pos, offset, size, bloc, db_bloc) - pos;
    if (want > limit - pos) want = limit - pos;
    if (want <= 0) {
      LogError("[%s] (%s) : lecture arretee a %lld octets (taille listee %lld)", kSig, name, pos,
               listed);
      break;
    }
    // Cleared so that the error logged below cannot be left over from an earlier call.
    errno = 0;
    long long n = ReadDedupPiece(fd, buf, want);
    if (n < 0) {
      // Saved before lstat, which may overwrite errno.
      int e = errno;
      struct stat st;
      if (path != nullptr && lstat(path, &st) != 0 && errno == ENOENT) {
        LogError("[%s] (%s) does not exist anymore", kSig, name);
      } else {
        LogError("[%s] file_name=%s read == 0 (ferror: %i %s)", kSig, name, e, std::strerror(e));
      }
      return end_object(StreamCode::kReadError, SendResult::kReadFailure);
    }
    // A short read marks the end of the file. When the file ends exactly on a cut, n is 0: nothing
    // is sent and the loop stops below.
    if (n < want) {
      LogMessage("[%s] (%s) read %i instead of %i (%i).  Send so far %lld / %lld", kSig, name,
                 static_cast<int>(n), static_cast<int>(want), 0, sent + n, total);
    }
    if (n > 0 && !blocs.Send(buf, static_cast<unsigned>(n), room, true)) {
      LogError("[%s] (%s) : bloc refused", kSig, name);
      return end_object(StreamCode::kReadError, SendResult::kReadFailure);
    }
    // Counted after the send, so a refused bloc is not in sent.
    sent += n;
    pos += n;
    if (hooks.set_done) hooks.set_done(sent);
    if (hooks.pause_point) hooks.pause_point();
    if (n < want) break;  // end of file
  }
  return end_object(StreamCode::kEnd, SendResult::kDone);
}

SendResult SendBackupMSSQLDedup(Sock* sock, const char* path, ParamBuffersDedup* params, long long offset,
                                long long size, long long& total, long long& sent, int& index) {
  if (sock == nullptr || path == nullptr || !IsOk::IsInitOk(params)) {
    LogError("[%s] Parametre invalide (socket, chemin ou ParamBuffersDedup)", kSig);
    if (sock != nullptr) sock->FastWrite(ToWire(StreamCode::kParameterFailure), nullptr, 0, total);
    return SendResult::kParameterFailure;
  }
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the type check below then
  // turns it away.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  int open_errno = errno;
  struct stat st;
  // Checks the opened descriptor, not the name, so the file checked is the file read.
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    open_errno = EINVAL;
  }
  if (!fd) {
    LogError("[%s] : (%s) is read-protected (%s)", kSig, path, std::strerror(open_errno));
    sock->FastWrite(ToWire(StreamCode::kUnreadable), nullptr, 0, total);
    return SendResult::kUnreadable;
  }
  return SendBackupMSSQLDedupFromFd(sock, fd.get(), path, params, offset, size, total, sent, index);
}

}  // namespace nurak
