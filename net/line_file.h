// The line file protocol: one whole file carried in framed packets inside a
// command session, and the file synchronisation built on it.
//
// Wire (docs/dispatcher.md, "Line file protocol"), every message one framed
// packet, enciphered when the connection has a cipher:
//
//   sender   -> "FILE_OPEN <size>"        or "FILE_ERROR <reason>" (and stop)
//   receiver -> "FILE_OK"                 or "FILE_ERROR <reason>" (and stop)
//   sender   -> data packets, 1 .. 1 MiB each, exactly <size> bytes in all
//   sender   -> "FILE_END <md5>"          (32 lower-case hex digits)
//   receiver -> "FILE_OK" when the MD5 of what it wrote matches, else
//               "FILE_ERROR <reason>"
//
// Transport failures are SocketError (net/socket_error.h) and pass to the
// caller; everything else is a result code.
#pragma once

#include <cstdint>
#include <string>

namespace nurak {

class Sock;
class MD5;

constexpr int kLineFileChunk = 1 << 20;
// Largest file a receiver accepts unless told otherwise: 4 GiB.
constexpr std::int64_t kLineFileMaxSize = std::int64_t{4} << 30;

// Sends the file at local path.  Returns 0 when the receiver confirmed it,
// -1 when the file cannot be read (the receiver was told: FILE_ERROR for
// what cannot be opened or is not a regular file; a file that shrinks or
// fails mid-way is padded to its announced size and ends with the MD5 of
// the bytes really read, which the padded copy never matches), -2 when the
// receiver refused it, -3 when the receiver reported a damaged copy.
int SendFileLine(Sock& sock, const std::string& path);

// Receives one file into path, opened with mode ("wb" or "ab"; missing
// parent directories are created).  The MD5 of the received bytes is fed to
// md5 when given.  Returns the byte count, or -1 when the sender had no
// file, -2 when the target cannot be opened (the sender was told), -3 for a
// size beyond max_size or a packet beyond the announced size, -4 when the
// copy does not match the sender's MD5 (the partial file is removed).
std::int64_t GetFileLine(Sock& sock, const std::string& path, const char* mode, MD5* md5 = nullptr,
                         std::int64_t max_size = kLineFileMaxSize);

// Takes the sender's opening message and refuses the file ("FILE_ERROR
// <reason>"), so that the session stays in step.  Returns -2 (or -1 when
// the sender had no file).
std::int64_t RefuseFileLine(Sock& sock, const std::string& reason);

// What SynchroniseFile found or did.  ToWire gives the integer that the
// logs and callers of the int form know.
enum class SyncResult : int {
  kChanged = 0,            // downloaded and installed, or (download 0) the copies differ
  kNoRemoteFile = -1,      // the appliance has no such file (MD5 of no data)
  kDownloadMismatch = -2,  // the download does not match the announced MD5
  kCopyFailed = -3,        // the copy over the local file failed
  kAlreadyCurrent = -4,    // the local copy already matches
};
constexpr int ToWire(SyncResult result) { return static_cast<int>(result); }

// Keeps local_path equal to the appliance's remote_name: asks "md5sum
// <remote>", and when the copies differ and download is set, "send
// <remote>" into local_path + ".tmp", checked and then copied over the local
// file.
SyncResult SynchroniseFile(Sock& sock, const std::string& local_path, const std::string& remote_name,
                    int download);

}  // namespace nurak
