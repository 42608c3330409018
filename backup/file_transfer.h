// File transfer sessions: whole files between the agent and the appliance,
// as fast packets of one command session (docs/file_transfer.md).
//
// Plain file stream, one fast packet each (value = announced stream size:
// file size + 32, +14 for a link, +6 when sparse):
//
//   [0 "M_THIN"] next "M_UNIX%08x.%08x.%08x" [next "M_LINK%08x"<target>]
//   next <1..4 MiB data> | 2000000000 <length, no payload: a zero bloc> ...
//   -3                      end of the file
//
// A failure code replaces the rest: -2 missing (alone), -1 not readable
// (after the records), -4 read error (after the data already sent); a code
// below -9 comes from a Windows agent (-40: cannot be restored here).
//
// Restores (`MultiGetFiles`) write every object through a temporary file
// beside its target and rename it into place, never follow a link they did
// not create inside the restore place, and give ".." no way out of it.
//
// Transport failures are SocketError exceptions of the connection; a
// missing, unreadable or damaged file never ends the session.  Everything
// here runs in the one thread that serves the session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backup/transfer_codes.h"

namespace nurak {

class LineSource;
class MD5;
class Sock;
class ParamBuffersDedup;
struct SendFastDedupRequest;

// The per-object codes are StreamCode, SendResult and RestoreError
// (backup/transfer_codes.h).
constexpr int kMaxStreamPacket = 4194304;  // largest data packet

// Sends the files of one backup (the list message of "send_fast" or
// "send_fast_dedup", lines separated by "\n", empty lines skipped), each
// through a plugin that claims it, the dedup sender (dedup set) or
// MultiSendFile.  bloc_size in bytes; flags the backup set's
// CLIENT_OUTPUT_FLAG value; key the AES key text of the blocs or null (never
// logged).  Dedup files go through the session's workers (the
// `dedup_workers` setting).  Flushes the fast buffer at the end.  Returns 0.
int MultiSendFiles(Sock* sock, std::string_view list, int jds, bool dedup, unsigned bloc_size,
                   unsigned flags, const char* key);
// The same for a list read one line at a time (backup/list_spool.h).
int MultiSendFiles(Sock* sock, LineSource& list, int jds, bool dedup, unsigned bloc_size, unsigned flags,
                   const char* key);

// Sends one file as a plain stream.  path: appliance form ('|') or local;
// list_name: the list line when path is a temporary local copy (else null);
// check_thin: detect sparse files.  Returns kDone (sent, also after growth
// or shrinkage), kMissing, kUnreadable or kReadFailure.
SendResult MultiSendFile(Sock* sock, const char* path, const char* list_name, int check_thin);

// Sends a memory buffer as packets 0, 1, ... of 153600 bytes (an empty last
// packet when the length is a multiple of it), then -3.  Returns kDone;
// kNoData (-1 sent alone) when data is null; a negative length is sent
// alone and returned (SendResultOfLength).
SendResult MultiSendBuffer(Sock* sock, const char* data, int length);

// Receives the files of one restore.  list: "<name>\t<time>" lines (names in
// appliance form).  relative: the command said "relative"; place: where to
// restore (null: the restore directory for relative restores).  Returns the
// result text: one "0\n" or error line per object in list order, then the
// plugin's post-restore text or "0".
std::string MultiGetFiles(Sock* sock, const std::string& list, int relative, const char* place);
// The same for a list read one line at a time: it is walked twice (first
// for the plugins that claim its names), and nothing is kept per object
// unless a plugin needs the names for its pre- and post-restore.
std::string MultiGetFiles(Sock* sock, LineSource& list, int relative, const char* place);

// Where one restored object goes: `base` is the directory that the restore
// may not leave (links inside it are never followed), `relative` the rest
// below it ('/'-separated).  An empty base means an absolute target whose
// existing parent directories are the system's own (followed).
struct RestoreTarget {
  std::string base;
  std::string relative;
  std::string Path() const;
};

// Maps one list name to its target the way MultiGetFiles does.  False when
// the name is empty or would leave the base ("..").  root_dir: the
// configured prefix (empty: none); restore_dir: the restore directory of the
// install; install_root: the install root (both end with '/').
bool MapRestoreTarget(const std::string& name, bool relative, const char* place,
                      const std::string& root_dir, const std::string& restore_dir,
                      const std::string& install_root, RestoreTarget* target);

// Receives one object's stream into target.  display: the name for the
// logs; md5, when given, is fed every data byte written (zeros for a zero
// bloc); with_records: the stream begins with metadata records; mtime: the
// modification time to set (0: none).  Returns the data bytes received (0 or
// more) or a negative RestoreError (RestoreErrorOf): kPeerUnreadable,
// kPeerMissing, kDamaged, kUnwritable, kLocalSystemFat or the peer's code
// below -9.  On failure any previous object at the target is left as it
// was.
std::int64_t MultiGetFile(Sock* sock, const RestoreTarget& target, const char* display, MD5* md5,
                          int with_records, std::int64_t mtime);
// The same for a local path, restored as an absolute target.
std::int64_t MultiGetFile(Sock* sock, const char* path, const char* display, MD5* md5,
                          int with_records, std::int64_t mtime);

// Reads the rest of an object's stream from the session and drops it (so
// that the next object starts in step).  Returns the stream's closing
// negative code.
int DrainObjectStream(Sock* sock);

// ---- Session words (called by the dispatcher with the whole message).

// "send_fast <jds>": answers "SEND_OK", reads the list, sends it plainly.
void SessionSendFast(Sock* sock, const char* message);
// The list sender of "send_fast_dedup" (HandleSendFastDedup's send
// argument): MultiSendFiles in dedup mode, so that plugins and special
// objects are served too.
int SendListWithMultiSendFiles(Sock* sock, const std::string& list, const SendFastDedupRequest& request,
                               const char* key);
int SendListWithMultiSendFiles(Sock* sock, LineSource& list, const SendFastDedupRequest& request,
                               const char* key);
// "get_fast", "get_fast_2", "get_fast_3" <mode> [<place>]: answers "GET_OK",
// reads the list and restores it; "get_fast_3" then answers the result text.
void SessionGetFast(Sock* sock, const char* message);

// Installs the plain and dedup senders that plugins use, once: every send
// session calls it first, at the same time as others (thread-safe).
void InstallPluginSenders();

// Thread activity registry hooks.  Builds with the reporting option install
// them at start-up (before any session runs); while a hook is null nothing
// is recorded.  The senders push activity 0x10 (sending a file) and the
// receivers 0x20 (receiving one) for the time of each object, name the file
// with its announced size, report the bytes done after every packet and
// call the pause point between packets.
struct TransferRegistryHooks {
  void (*push_state)(int activity) = nullptr;
  void (*pop_state)(int activity) = nullptr;
  void (*set_file)(const char* name, std::int64_t total) = nullptr;
  void (*set_done)(std::int64_t done) = nullptr;
  void (*pause_point)() = nullptr;
};
void SetTransferRegistryHooks(const TransferRegistryHooks& hooks);
const TransferRegistryHooks& GetTransferRegistryHooks();

// Tests only (not thread-safe against running sessions): a hook called by
// MultiSendFile after it took a file's status and before it opens it, and a
// replacement of read(2) for its data reads.  Null restores the default.
void SetSendFileHookForTesting(void (*after_stat)(const char* local_path));
void SetSendReadForTesting(long (*read_fn)(int fd, void* buffer, unsigned long size));

}  // namespace nurak
