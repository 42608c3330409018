// The dump and restore streams of the database plugin: how a database
// object travels between the plugin program's FIFO and the appliance
// session (docs/database_plugin.md, "Streams").
//
// Dump (MYSQL, PGSQL): the plugin program answers "DumpDatabase" with the
// dump size, a FIFO path in the agent's private pipe directory and the dump
// command; the agent makes the FIFO, a thread (thread_dump_pipe) reads it
// and sends each chunk on the session, the command runs in the calling
// thread, the thread is joined.  Each chunk is one fast packet (code =
// chunk number 0, 1, ..., value = the announced size), in a plain and in a
// dedup session alike; the fast packet -3 with value 0 ends the dump.
//
// Restore (MYSQL, PGSQL): "RestoreDump" answers a FIFO path and the restore
// command; a thread (thread_restore_pipe) reads the object's stream from
// the session, skips its leading metadata records and writes the rest to
// the FIFO while the command reads it.
//
// While a stream thread runs, only it uses the session; the starter only
// runs the command (without keep-alive) and joins the thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace nurak {

class Command;
class ParamBuffersDedup;
class Pipe;
class Sock;

// DatabasePlugin::MultiSF's own failures.  Otherwise it answers the
// sender's SendResult (backup/transfer_codes.h); both go through the int of
// the Plugin interface.
enum class DbSaveError : int {
  kIncorrectName = -1,        // no session or object, or an incorrect full name
  kNotSaved = -2,             // not a database object, or its dump failed
  kNoBackupDirectories = -3,  // the backup directories could not be had
};
constexpr int ToWire(DbSaveError error) { return static_cast<int>(error); }

// How thread_dump_pipe ended.
enum class DumpPipeResult : int {
  kDone = 0,
  kNotConnected = -1,  // the FIFO could not be opened (or nothing came through it)
  kReadFailure = -2,   // reading the FIFO or writing the session failed
};

// How thread_restore_pipe ended.
enum class RestorePipeResult : int {
  kDone = 0,
  kEmptyFile = -2,   // the object was a totally empty file
  kNotFound = -3,    // the peer cannot find the object
  kFailed = -4,      // the FIFO or the session failed
  kUnreadable = -5,  // the peer could not open it for reading
  kMissing = -6,     // the peer says it does not exist
  kCorrupted = -7,   // the peer says it is damaged, or its stream is
};

// Context of thread_dump_pipe, owned by DumpDatabase.
struct DumpStreamContext {
  Sock* session = nullptr;
  Pipe* fifo = nullptr;                 // mode 1, hangs on the session
  std::int64_t size = 0;                // announced by the plugin program
  std::int64_t sent = 0;                // bytes read from the FIFO and sent
  DumpPipeResult result = DumpPipeResult::kDone;
  std::atomic<bool> done{false};        // set by the thread as it ends
};

// Context of thread_restore_pipe, owned by RestoreDump.
struct RestoreStreamContext {
  Sock* session = nullptr;
  Pipe* fifo = nullptr;                 // mode 2, hangs on the session
  Command* command = nullptr;           // the restore command, or null
  std::atomic<bool> failed{false};      // shared with the starter
  RestorePipeResult result = RestorePipeResult::kDone;
};

// Skips the leading metadata records of a stream, packet by packet (a
// record's content may run on into the following packets).  Feed each data
// packet; the bytes from the offset it returns on are data.
class LeadingRecordSkipper {
 public:
  // Returns the offset in data where the object's own bytes begin (length
  // when the whole packet was metadata).
  int Skip(const char* data, int length);

 private:
  bool in_records_ = true;
  std::int64_t pending_ = 0;  // bytes of a record still to skip
};

}  // namespace nurak
