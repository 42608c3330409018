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

class Command;
class ParamBuffersDedup;
class Pipe;
class Sock;

// Context of thread_dump_pipe, owned by DumpDatabase.
struct DumpStreamContext {
  Sock* session = nullptr;
  Pipe* fifo = nullptr;                 // mode 1, hangs on the session
  std::int64_t size = 0;                // announced by the plugin program
  std::int64_t sent = 0;                // bytes read from the FIFO and sent
  int result = 0;                       // 0, -1 FIFO not connected, -2 read or session failure
  std::atomic<bool> done{false};        // set by the thread as it ends
};

// Context of thread_restore_pipe, owned by RestoreDump.
struct RestoreStreamContext {
  Sock* session = nullptr;
  Pipe* fifo = nullptr;                 // mode 2, hangs on the session
  Command* command = nullptr;           // the restore command, or null
  std::atomic<bool> failed{false};      // shared with the starter
  int result = 0;                       // 0, -2 to -7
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
