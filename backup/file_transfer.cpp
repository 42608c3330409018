// Sending side of the file transfer sessions, and the session words that
// the dispatcher hands over.
#include "backup/file_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backup/dedup_params.h"
#include "backup/dedup_pipeline.h"
#include "backup/dedup_settings.h"
#include "backup/dedup_send.h"
#include "backup/dedup_types.h"
#include "backup/file_scan.h"
#include "backup/list_files_to_save.h"
#include "backup/list_spool.h"
#include "backup/plugins/plugin.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

constexpr int kBufferPacketSize = 153600;
constexpr int kSubRecordSize = 32;  // M_UNIX
constexpr int kLinkHeadSize = 14;   // M_LINK + 8 digits
constexpr int kThinSize = 6;

TransferRegistryHooks g_registry;

// Pushes an activity on the thread registry for one object and pops it on
// every way out.
class RegistryScope {
 public:
  explicit RegistryScope(int activity) : activity_(activity) {
    if (g_registry.push_state) g_registry.push_state(activity_);
  }
  ~RegistryScope() {
    if (g_registry.pop_state) g_registry.pop_state(activity_);
  }
  RegistryScope(const RegistryScope&) = delete;
  RegistryScope& operator=(const RegistryScope&) = delete;

 private:
  int activity_;
};

void RegistryFile(const char* name, std::int64_t total) {
  if (g_registry.set_file) g_registry.set_file(name, total);
}
void RegistryDone(std::int64_t done) {
  if (g_registry.set_done) g_registry.set_done(done);
  if (g_registry.pause_point) g_registry.pause_point();
}

void (*g_after_stat)(const char*) = nullptr;
long (*g_read)(int, void*, unsigned long) = nullptr;

// Reads until n bytes, end of file or an error; errno is kept for the
// caller when nothing could be read.
ssize_t ReadSome(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = g_read ? g_read(fd, buf + got, n - got) : read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return got > 0 ? static_cast<ssize_t>(got) : -1;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Opens a regular file for reading without following a link and without
// blocking on a FIFO or a device that lstat did not show (the object may
// have been swapped since).  Empty with errno set when it cannot be read.
UniqueFd OpenForReading(const std::string& path, const struct stat& described) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    fd.reset();
    errno = EINVAL;
    return fd;
  }
  // The records already sent describe the object of the earlier status; a
  // file put in its place since then is not sent under them.
  if (st.st_dev != described.st_dev || st.st_ino != described.st_ino ||
      (st.st_mode & S_IFMT) != (described.st_mode & S_IFMT)) {
    fd.reset();
    errno = ESTALE;
    return fd;
  }
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string UnixRecordOf(const struct stat& st) {
  char record[64];
  std::snprintf(record, sizeof record, "M_UNIX%08x.%08x.%08x", static_cast<unsigned>(st.st_uid),
                static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode));
  return record;
}

SendResult SendFileStream(Sock* sock, const char* original, const std::string& local, const char* list_name,
                            int check_thin) {
  struct stat st;
  std::string path = local;
  if (lstat(path.c_str(), &st) != 0) {
    LogError("MultiSendFile(%s): File does not exist", path.c_str());
    bool found = false;
    if (list_name && std::strcmp(list_name, original) != 0 && StartsWith(original, "\\\\?\\GLOBALROOT")) {
      std::string fallback = ToLocalPath(list_name, true);
      if (lstat(fallback.c_str(), &st) == 0) {
        LogMessage("MultiSendFile(%s): Original file found", fallback.c_str());
        path = fallback;
        found = true;
      } else {
        LogError("MultiSendFile(%s): File does not exist", fallback.c_str());
      }
    }
    if (!found) {
      sock->FastWrite(ToWire(StreamCode::kNoSuchFile), nullptr, 0, 0);
      return SendResult::kMissing;
    }
  }
  if (g_after_stat) g_after_stat(path.c_str());
  const bool is_link = S_ISLNK(st.st_mode);
  std::int64_t total = static_cast<std::int64_t>(st.st_size) + kSubRecordSize;
  std::string link_target;
  if (is_link) {
    // The link may have changed since lstat: the record carries what
    // readlink gives now, and the total follows it.
    std::size_t n = static_cast<std::size_t>(st.st_size);
    std::vector<char> buf(n + 24, 0);
    ssize_t r = readlink(path.c_str(), buf.data(), n + 10);
    if (r < 0 || static_cast<std::size_t>(r) >= n + 10) {
      // Gone, no longer a link, or a target that may not have fitted: an
      // empty or cut target would be restored as if it were the link.
      LogError("MultiSendFile(%s): readlink failed or the link changed (%s)", path.c_str(),
               r < 0 ? std::strerror(errno) : "target longer than listed");
      sock->FastWrite(0, UnixRecordOf(st).data(), kSubRecordSize, total + kLinkHeadSize);
      sock->FastWrite(ToWire(StreamCode::kReadError), nullptr, 0, total + kLinkHeadSize);
      return SendResult::kReadFailure;
    }
    link_target.assign(buf.data(), static_cast<std::size_t>(r));
    total = static_cast<std::int64_t>(link_target.size()) + kSubRecordSize + kLinkHeadSize;
  }
  int index = 0;
  if (check_thin && path[0] == '/' && !is_link && S_ISREG(st.st_mode) &&
      static_cast<std::int64_t>(st.st_blocks) * 512 < st.st_size) {
    total += kThinSize;
    sock->FastWrite(index++, "M_THIN", kThinSize, total);
  }
  sock->FastWrite(index++, UnixRecordOf(st).data(), kSubRecordSize, total);
  std::int64_t sent = total - static_cast<std::int64_t>(is_link ? link_target.size() : st.st_size);
  if (is_link) {
    char head[32];
    std::snprintf(head, sizeof head, "M_LINK%08x", static_cast<unsigned>(link_target.size()));
    std::string record = std::string(head, kLinkHeadSize) + link_target;
    sock->FastWrite(index++, record.data(), static_cast<int>(record.size()), total);
    sock->FastWrite(ToWire(StreamCode::kEnd), nullptr, 0, total);
    return SendResult::kDone;
  }
  if (sent >= total) {
    sock->FastWrite(ToWire(StreamCode::kEnd), nullptr, 0, total);
    return SendResult::kDone;
  }
  UniqueFd file = OpenForReading(path, st);
  if (!file) {
    LogError("MultiSendFile(%s): is read-protected (%s)", path.c_str(), std::strerror(errno));
    sock->FastWrite(ToWire(StreamCode::kUnreadable), nullptr, 0, total);
    return SendResult::kUnreadable;
  }
  RegistryFile(path.c_str(), total);
  std::int64_t packet_size = std::min<std::int64_t>(total, kMaxStreamPacket);
  std::unique_ptr<char[]> buffer;
  try {
    buffer.reset(new char[static_cast<std::size_t>(packet_size) + 1]());
  } catch (const std::bad_alloc&) {
    LogError("MultiSendFile: Could not allocate buffer (%i bytes + 1)", static_cast<int>(packet_size));
    throw SocketError("MultiSendFile: Memory allocation exception", 1);
  }
  std::int64_t grown = 0;
  for (;;) {
    std::int64_t remaining = total - sent;
    std::int64_t want = packet_size;
    if (remaining <= 0) {
      // The stream stops at the size its packets announce: a restore refuses
      // a stream that does not add up, so bytes appended since the status
      // are left for the next backup (and logged below) rather than making
      // this copy unrestorable.
      struct stat now {};
      if (fstat(file.get(), &now) == 0 && now.st_size > st.st_size) grown = now.st_size - st.st_size;
      break;
    }
    if (remaining < packet_size) {
      packet_size = remaining;
      want = remaining;
    }
    errno = 0;
    ssize_t got = ReadSome(file.get(), buffer.get(), static_cast<std::size_t>(want));
    if (got > 0) {
      if (IsZeroBlock(buffer.get(), static_cast<std::size_t>(got)))
        sock->FastWrite(ToWire(StreamCode::kZeroBloc), nullptr, static_cast<int>(got), total);
      else
        sock->FastWrite(index, buffer.get(), static_cast<int>(got), total);
      ++index;
      sent += got;
      RegistryDone(sent);
      continue;
    }
    if (got == 0) break;  // end of file
    if (errno == EISDIR) {
      LogError("MultiSendFile(%s) : trying to read from a dir, exiting", path.c_str());
      break;
    }
    if (errno == ENOMEM && packet_size > 1024) {
      LogError("MultiSendFile(%s): read == 0 (errno : ENOMEM) (packet_size : %li), trying with a smaller packet_size",
               path.c_str(), static_cast<long>(packet_size));
      packet_size /= 2;
      continue;
    }
    int e = errno;
    LogError("MultiSendFile(%s): read == %i (errno : %i %s) (ferror: %i %s) file is corrupted, giving up", path.c_str(),
             static_cast<int>(got), e, std::strerror(e), 1, std::strerror(e));
    sock->FastWrite(ToWire(StreamCode::kReadError), nullptr, 0, total);
    return SendResult::kReadFailure;
  }
  if (sent < total)
    LogError("MultiSendFile(%s): File has shrunk by %" PRId64 " bytes since i last met it (used to be %" PRId64 ")",
             path.c_str(), total - sent, total);
  else if (grown > 0)
    LogError("MultiSendFile(%s): File has grown by %" PRId64 " bytes since i last met it (used to be %" PRId64 ")",
             path.c_str(), grown, total);
  sock->FastWrite(ToWire(StreamCode::kEnd), nullptr, 0, total);
  return SendResult::kDone;
}

// Reads the jds number that follows the command word.
int ArgumentNumber(const char* message, std::size_t word_length) {
  std::string_view rest(message);
  rest.remove_prefix(std::min(rest.size(), word_length));
  std::string_view token;
  if (!NextToken(&rest, " ", &token)) return 0;
  return ToInt(std::string(token).c_str());
}

}  // namespace

SendResult MultiSendFile(Sock* sock, const char* path, const char* list_name, int check_thin) {
  std::string local = ToLocalPath(path ? path : "", true);
  RegistryScope scope(0x10);
  try {
    return SendFileStream(sock, path ? path : "", local, list_name, check_thin);
  } catch (const SocketError& e) {
    LogError("MultiSendFile(%s): Exception Caught: %s, rethrowing...", local.c_str(), e.text());
    throw SocketError(e);
  }
}

SendResult MultiSendBuffer(Sock* sock, const char* data, int length) {
  if (!data || length < 0) {
    SendResult result = data ? SendResultOfLength(length) : SendResult::kNoData;
    sock->FastWrite(ToWire(result), nullptr, 0, 0);
    return result;
  }
  // length / 153600 full packets, then the rest (empty when the length is a
  // multiple of the packet size).
  for (int i = 0, off = 0; i <= length / kBufferPacketSize; ++i, off += kBufferPacketSize)
    sock->FastWrite(i, data + off, std::min(kBufferPacketSize, length - off), length);
  sock->FastWrite(ToWire(StreamCode::kEnd), nullptr, 0, length);
  return SendResult::kDone;
}

int MultiSendFiles(Sock* sock, std::string_view list, int jds, bool dedup, unsigned bloc_size, unsigned flags,
                   const char* key) {
  StringLines lines(list);
  return MultiSendFiles(sock, lines, jds, dedup, bloc_size, flags, key);
}

int MultiSendFiles(Sock* sock, LineSource& lines, int jds, bool dedup, unsigned bloc_size, unsigned flags,
                   const char* key) {
  InstallPluginSenders();
  std::unique_ptr<ParamBuffersDedup> params;
  CLIENT_OUTPUT_FLAG flag(flags);
  if (dedup) params = std::make_unique<ParamBuffersDedup>(bloc_size, flag, key);
  LogMessage("MultiSendFiles(jds=%i, dedup=%s, bloc_size=%s, client_zip=%i, client_crypt=%i)", jds,
             dedup ? "yes" : "no", FormatSize(bloc_size).c_str(), flag.ClientZip() ? 1 : 0, flag.ClientCrypt() ? 1 : 0);
  if (dedup) ReadHashListFromServer(sock, params.get());
  // The files of a dedup session go through the workers when there are
  // several; plugins write on the connection themselves, so whatever is
  // queued is written before one is called.
  std::unique_ptr<DedupPipeline> pipeline;
  if (dedup && IsOk::IsInitOk(params.get())) {
    unsigned workers = DedupWorkersFor(CurrentDedupSettings().workers);
    if (workers > 1) {
      try {
        pipeline = std::make_unique<DedupPipeline>(sock, params.get(), workers);
      } catch (const std::exception& e) {
        // No memory or no thread for the workers: one thread does it all.
        LogError("MultiSendFiles: the %u dedup workers cannot be started (%s), one thread sends", workers,
                 e.what());
        pipeline.reset();
      }
    }
  }
  auto send_dedup = [&](const char* path, const char* fallback) {
    if (pipeline)
      SendFileDedup(pipeline.get(), sock, path, params.get(), fallback);
    else
      MultiSendFileDedup(sock, path, params.get(), fallback);
  };
  const std::string jds_text = std::to_string(jds);
  ListOptions options = DefaultListOptions();
  int count = 0;
  // The list is walked one line at a time.
  std::string line;
  while (lines.Next(&line)) {
    if (line.empty()) continue;
    ++count;
    std::string local = GetObjectLocalPath(line.c_str(), options);
    if (!local.empty()) {
      if (dedup)
        send_dedup(local.c_str(), line.c_str());
      else
        MultiSendFile(sock, local.c_str(), line.c_str(), 1);
      continue;
    }
    if (std::shared_ptr<Plugin> plugin = GetPlugin(line.c_str())) {
      if (pipeline) pipeline->Flush();
      plugin->MultiSF(sock, jds_text.c_str(), line.c_str(), params.get(), 0);
      continue;
    }
    if (dedup)
      send_dedup(line.c_str(), nullptr);
    else
      MultiSendFile(sock, line.c_str(), nullptr, 1);
  }
  if (pipeline) pipeline->Flush();
  LogMessage("NO MORE TO DO: sent %i files", count);
  sock->FastSend();
  LogMessage("Sent last packet");
  pipeline.reset();
  params.reset();
  ReleaseFreedMemory();
  return 0;
}

void SetTransferRegistryHooks(const TransferRegistryHooks& hooks) { g_registry = hooks; }
const TransferRegistryHooks& GetTransferRegistryHooks() { return g_registry; }

void SetSendFileHookForTesting(void (*after_stat)(const char*)) { g_after_stat = after_stat; }
void SetSendReadForTesting(long (*read_fn)(int, void*, unsigned long)) { g_read = read_fn; }

void InstallPluginSenders() {
  // Every send session calls this; the senders are set once, and every
  // caller returns only after they are set (the plugins read them without
  // a lock from then on).
  static std::once_flag once;
  std::call_once(once, [] {
    PluginSenders& senders = GetPluginSenders();
    if (!senders.send_file) {
      senders.send_file = [](Sock* s, const char* object, ParamBuffersDedup* dedup) {
        return dedup ? MultiSendFileDedup(s, object, dedup, nullptr) : MultiSendFile(s, object, nullptr, 1);
      };
    }
    if (!senders.send_text) {
      senders.send_text = [](Sock* s, const std::string& text, ParamBuffersDedup* dedup) {
        return dedup ? MultiSendStringDedup(s, text, dedup)
                     : MultiSendBuffer(s, text.data(), static_cast<int>(text.size()));
      };
    }
  });
}

int SendListWithMultiSendFiles(Sock* sock, const std::string& list, const SendFastDedupRequest& request,
                               const char* key) {
  StringLines lines(list);
  return SendListWithMultiSendFiles(sock, lines, request, key);
}

int SendListWithMultiSendFiles(Sock* sock, LineSource& list, const SendFastDedupRequest& request,
                               const char* key) {
  return MultiSendFiles(sock, list, static_cast<int>(request.jds), true, request.bloc_size,
                        request.flags.GetValue(), key);
}

void SessionSendFast(Sock* sock, const char* message) {
  int jds = ArgumentNumber(message, std::strlen("send_fast "));
  sock->Write("SEND_OK", 0, 0, true);
  ListSpool list;
  list.Receive(sock);
  try {
    MultiSendFiles(sock, list, jds, false, 0, 0, nullptr);
  } catch (const SocketError& e) {
    LogError("send_fast Exception Caught: %s, rethrowing", e.text());
    throw SocketError(e);
  }
}

void SessionGetFast(Sock* sock, const char* message) {
  std::string_view rest(message);
  std::string_view word;
  NextToken(&rest, " ", &word);
  const bool answer_result = word == "get_fast_3";
  std::string_view mode;
  bool relative = false;
  std::string place;
  bool has_place = false;
  if (NextToken(&rest, " ", &mode) && mode == "relative") {
    relative = true;
    std::string p = Trim(rest);
    if (!p.empty()) {
      place = p;
      has_place = true;
      LogMessage("Restauration a l'emplacement (%s)", place.c_str());
    }
  }
  sock->Write("GET_OK", 0, 0, true);
  ListSpool list;
  list.Receive(sock);
  if (list.empty()) {
    // Nothing to restore: the result text of an empty list.
    if (answer_result) sock->Write("0", 1, 0, true);
    return;
  }
  std::string result = MultiGetFiles(sock, list, relative ? 1 : 0, has_place ? place.c_str() : nullptr);
  if (answer_result) sock->Write(result.c_str(), static_cast<int>(result.size()), 0, true);
}

}  // namespace nurak
