#include "net/line_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "net/sock.h"

namespace nurak {

namespace {

constexpr char kEmptyMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

void Say(Sock& sock, const std::string& text) { sock.Write(text.c_str(), static_cast<int>(text.size()), 0, true); }

std::string Received(Sock& sock, int n) { return std::string(sock.receive_buffer(), n > 0 ? std::strlen(sock.receive_buffer()) : 0); }

}  // namespace

int SendFileLine(Sock& sock, const std::string& path) {
  // Opened without blocking and checked on the descriptor: a FIFO or a
  // device would hold the session, a directory reads nothing.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    Say(sock, "FILE_ERROR not a regular file");
    LogError("SendFile(%s): not a regular file", path.c_str());
    return -1;
  }
  FILE* f = fd ? fdopen(fd.get(), "rb") : nullptr;
  if (!f) {
    fd.reset();
    Say(sock, StringPrintf("FILE_ERROR %s", std::strerror(errno)));
    return -1;
  }
  fd.release();  // the FILE owns it now
  std::int64_t size = static_cast<std::int64_t>(st.st_size);
  Say(sock, StringPrintf("FILE_OPEN %" PRId64, size));
  int n = sock.Read();
  if (Received(sock, n) != "FILE_OK") {
    CloseFILE(f);
    return -2;
  }
  std::unique_ptr<char[]> buf(new char[kLineFileChunk]);
  MD5 md5;
  std::int64_t left = size;
  bool short_read = false;
  while (left > 0) {
    size_t want = static_cast<size_t>(left < kLineFileChunk ? left : kLineFileChunk);
    size_t got = short_read ? 0 : std::fread(buf.get(), 1, want, f);
    // A file that shrank or failed while being sent is padded with zeros so
    // that the receiver gets the size it was promised and stays in step;
    // the MD5 covers only the bytes really read, so the copy never matches.
    if (got < want) {
      if (!short_read)
        LogError("SendFile(%s): only %" PRId64 " of %" PRId64 " bytes could be read", path.c_str(),
                 size - left + static_cast<std::int64_t>(got), size);
      short_read = true;
      std::memset(buf.get() + got, 0, want - got);
    }
    md5.Update(buf.get(), got);
    sock.Write(buf.get(), static_cast<int>(want), 0, true);
    left -= static_cast<std::int64_t>(want);
  }
  CloseFILE(f);
  Say(sock, "FILE_END " + md5.HexDigest());
  n = sock.Read();
  if (short_read) return -1;
  return Received(sock, n) == "FILE_OK" ? 0 : -3;
}

std::int64_t GetFileLine(Sock& sock, const std::string& path, const char* mode, MD5* md5,
                         std::int64_t max_size) {
  int n = sock.Read();
  std::string head = Received(sock, n);
  if (!StartsWith(head, "FILE_OPEN ")) return -1;
  std::int64_t size = ToInt64(head.c_str() + 10);
  if (size < 0 || size > max_size) {
    Say(sock, "FILE_ERROR size out of range");
    LogError("GetFile(%s): refusing a file of %" PRId64 " bytes", path.c_str(), size);
    return -3;
  }
  FILE* f = GetFILE(path, mode);
  if (!f) {
    Say(sock, StringPrintf("FILE_ERROR %s", std::strerror(errno)));
    return -2;
  }
  Say(sock, "FILE_OK");
  MD5 check;
  std::int64_t got = 0;
  bool write_failed = false;
  while (got < size) {
    n = sock.Read();
    if (n <= 0 || n > size - got) {
      CloseFILE(f);
      Unlink(path);
      LogError("GetFile(%s): packet of %i bytes beyond the announced size", path.c_str(), n);
      sock.MarkExceptionPending();
      return -3;
    }
    if (!write_failed && std::fwrite(sock.receive_buffer(), 1, n, f) != static_cast<size_t>(n)) write_failed = true;
    check.Update(sock.receive_buffer(), n);
    if (md5) md5->Update(sock.receive_buffer(), n);
    got += n;
  }
  if (CloseFILE(f) != 0) write_failed = true;
  n = sock.Read();
  std::string end = Received(sock, n);
  if (write_failed || end != "FILE_END " + check.HexDigest()) {
    Say(sock, write_failed ? "FILE_ERROR write failed" : "FILE_ERROR md5 mismatch");
    Unlink(path);
    return -4;
  }
  Say(sock, "FILE_OK");
  return got;
}

std::int64_t RefuseFileLine(Sock& sock, const std::string& reason) {
  int n = sock.Read();
  if (!StartsWith(Received(sock, n), "FILE_OPEN ")) return -1;
  Say(sock, "FILE_ERROR " + reason);
  return -2;
}

SyncResult SynchroniseFile(Sock& sock, const std::string& local_path, const std::string& remote_name, int download) {
  Say(sock, "md5sum " + remote_name);
  int n = sock.Read();
  std::string answer = Received(sock, n);
  if (answer == kEmptyMd5) return SyncResult::kNoRemoteFile;
  std::string remote = answer.substr(0, 32);
  std::string local = ToLocalPath(local_path, true);
  std::string mine = MD5::HashFile(local);
  if (mine == remote) return SyncResult::kAlreadyCurrent;
  if (!download) return SyncResult::kChanged;
  LogMessage("SynchroniseFile(%s, %s): must download new version", remote_name.c_str(), local.c_str());
  Say(sock, "send " + remote_name);
  std::string tmp = local + ".tmp";
  MD5 md5;
  std::int64_t r = GetFileLine(sock, tmp, "wb", &md5);
  if (r < 0 || md5.HexDigest() != remote) {
    LogError("SynchroniseFile(%s, %s): Downloaded version different from remote version", remote_name.c_str(),
             local.c_str());
    Unlink(tmp);
    return SyncResult::kDownloadMismatch;
  }
  SyncResult result = SyncResult::kChanged;
  if (Copy(tmp, local)) {
    LogMessage("SynchroniseFile(%s, %s): SUCCESS", remote_name.c_str(), local.c_str());
  } else {
    LogMessage("SynchroniseFile(%s, %s): Copy tmp file into original failed", remote_name.c_str(), local.c_str());
    result = SyncResult::kCopyFailed;
  }
  Unlink(tmp);
  return result;
}

}  // namespace nurak
