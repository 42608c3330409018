/*
 * Carries database dumps from the outside program to the session and back. A save starts in
 * MultiSF, which sends a dump file already on disk or asks DumpDatabase for a new one; a restore
 * starts in MultiGF, which writes a file or hands the dump to RestoreDump. MSSQL and ORSQL work
 * through a local file, MYSQL and PGSQL through a FIFO. For a FIFO, a thread moves the bytes
 * between session and FIFO while the calling thread runs the engine's command. That thread must be
 * started before the command and joined before the FIFO is taken off the session, because it uses
 * the FIFO and a context on the caller's stack. On the restore side each refusal must also consume
 * the object's packets, or the next object would start in the middle of them.
 */
#include "backup/plugins/db_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "backup/dedup_bloc.h"
#include "backup/dedup_packet.h"
#include "backup/dedup_params.h"
#include "backup/dedup_send.h"
#include "backup/file_transfer.h"
#include "backup/plugins/database_plugin.h"
#include "backup/plugins/pipe.h"
#include "foundation/commands.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/threads.h"
#include "foundation/unique_fd.h"
#include "net/sock.h"
#include "net/socket_error.h"

namespace nurak {

namespace {

// Upper limit of one FIFO read, and so of one dump packet. A read may return less, and the packet
// then has that shorter length.
constexpr int kChunk = 65536;
// 1 MiB, room for 16 full chunks.
constexpr int kPipeBuffer = 1 << 20;
constexpr std::size_t kOutputShown = 400;

// These two tests decide the route of an object: through a FIFO or through a local file. MultiGF
// refuses an engine that is in neither group.
bool IsStreamedEngine(const std::string& e) { return e == "MYSQL" || e == "PGSQL"; }
bool IsFileEngine(const std::string& e) { return e == "MSSQL" || e == "ORSQL"; }

// One field of an object name inside a file name: it may not name another
// directory.
std::string FileNamePart(const std::string& s) {
  // For example "a/b" becomes "a_b", while ".." and an empty field become "_", so the name built
  // from the fields keeps its number of parts.
  std::string out = s;
  for (char& c : out)
    if (c == '/') c = '_';
  if (out.empty() || out == "." || out == "..") return std::string(1, '_');
  return out;
}

// True for text that can stand unquoted in a directive. A space would shift the parameters after
// it and a line break would end the directive. Bytes from 0x80 up pass, as the loop reads them
// unsigned.
bool IsDirectiveWord(const std::string& w) {
  if (w.empty()) return false;
  for (unsigned char c : w)
    if (c <= ' ' || c == '"' || c == 0x7f) return false;
  return true;
}

// The looser test for values sent between quotes: spaces and empty text are fine, but a quote or a
// control character would break the quoted part.
bool HasNoQuoteOrControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < ' ' || c == '"' || c == 0x7f) return false;
  return true;
}

int CountBars(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '|';
  return n;
}

// The error word of a plugin answer: "ERROR_..." up to the first "|", made
// only of capitals, digits and "_"; anything else is an unknown error.
std::string ErrorWord(const std::string& answer) {
  // Without a bar, find gives npos and the whole answer is taken. "ERROR_X|detail" gives
  // "ERROR_X", and a word with a small letter in it falls back to the unknown error.
  std::string w = answer.substr(0, answer.find('|'));
  if (w.size() > 64 || !StartsWith(w, "ERROR")) return "ERROR_DB_UNKNOWN_ERROR";
  for (char c : w)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return "ERROR_DB_UNKNOWN_ERROR";
  return w;
}

// A "|"-separated command line of the plugin program (program first).
std::unique_ptr<Command> CommandOf(const std::vector<std::string>& fields, std::size_t from) {
  // from is the index of the program and must not exceed the number of fields; both callers check
  // the count first.
  std::vector<std::string> argv(fields.begin() + static_cast<long>(from), fields.end());
  // Demanding an absolute path means that no search through PATH decides which program runs.
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return nullptr;
  auto cmd = std::make_unique<Command>(argv);
  cmd->exact_arguments = true;
  return cmd;
}

// Where a FIFO may be made, and for whom.  *owner gets the account that
// will own it:
//   - directly inside the private pipe directory (not the command socket's
//     name): the agent's own user;
//   - directly inside a folder that only its owner may enter (a real
//     directory, not a link, mode without any group or other bits, owned
//     by an account other than root), itself inside a real directory that
//     root owns and nobody else may write: that folder's owner.  The plugin
//     program prepares such a folder for an engine whose tools run as the
//     engine's own account, so that the account, and no other user, can
//     open the FIFO.
bool IsFifoPathAllowed(const std::string& path, const std::string& directory, uid_t* owner) {
  *owner = geteuid();
  std::size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return false;
  std::string base = path.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return false;
  std::string folder = path.substr(0, slash + 1);
  // A plain text comparison, so directory has to end with "/" just as folder does. Inside the
  // private directory only the name of the command socket is refused.
  if (folder == directory) return base != PIPE_NURAK_DB;
  if (folder.find("/./") != std::string::npos || folder.find("/../") != std::string::npos) return false;
  struct stat st, parent;
  std::string up = folder.substr(0, folder.size() - 1);
  // Cuts the last component to get the parent: "/srv/eng/" gives "/srv/". A FIFO directly under
  // the root leaves this empty and is refused below.
  up = up.substr(0, up.rfind('/') + 1);
  if (up.empty() || lstat(folder.c_str(), &st) != 0 || lstat(up.c_str(), &parent) != 0) return false;
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid == 0) return false;
  // The parent may be readable by others but not writable: 0755 passes, 0775 does not. Otherwise
  // another account could put a different folder in place of the checked one.
  if (!S_ISDIR(parent.st_mode) || parent.st_uid != 0 || (parent.st_mode & 022) != 0) return false;
  *owner = st.st_uid;
  return true;
}

void SendCode(Sock* session, StreamCode code, std::int64_t value = 0) {
  // The status travels in the field that otherwise holds the chunk number. The end code is
  // negative, so it cannot be taken for a chunk, which counts from 0.
  session->FastWrite(ToWire(code), nullptr, 0, value);
}

// Sends one local dump file and removes it.
SendResult SendDumpFile(Sock* session, const std::string& path, ParamBuffersDedup* dedup, const std::string& shown) {
  SendResult r = dedup != nullptr ? MultiSendFileDedup(session, path.c_str(), dedup)
                                  : MultiSendFile(session, path.c_str(), nullptr, 1);
  if (r != SendResult::kDone)
    LogError("DatabasePlugin::MultiSF(%s) : MultiSendFile failed on %s", shown.c_str(), path.c_str());
  // Removed after a failed send as well. MultiSF would otherwise find this file when the same
  // backup is tried again and send it instead of making a new dump.
  Unlink(path);
  return r;
}

// The dump as numbered chunks (code = chunk number, value = the announced
// size), in a plain and in a dedup session alike.  A reader thread takes
// the chunks from the FIFO into a short queue while this thread sends them,
// so that the dump program writes on while a packet goes out; only this
// thread uses the session.
DumpPipeResult DumpChunks(DumpStreamContext* c) {
  constexpr std::size_t kDepth = 32;  // chunks read ahead (2 MiB at most)
  // mu guards queue, reader_done, read_result, read_errno and stop. Both threads wait on the one
  // condition variable, hence notify_all at each change.
  std::mutex mu;
  std::condition_variable cv;
  // Each chunk: its bytes (left uninitialised until read) and its length.
  struct Chunk {
    std::unique_ptr<char[]> data;
    long size = 0;
  };
  std::deque<Chunk> queue;
  bool reader_done = false;
  long read_result = 0;
  int read_errno = 0;
  bool stop = false;
  // The lambda refers to locals of this function, so each way out has to join the thread first.
  // Destroying a joinable std::thread would also end the process.
  std::thread reader([&] {
    const int fd = c->fifo->descriptor();
    // A larger FIFO buffer lets the dump program write on while this thread
    // waits, and lets most reads take a whole chunk.  The default size
    // serves where the system refuses.
    fcntl(fd, F_SETPIPE_SZ, kPipeBuffer);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu);
        // A full queue stops the reading. The FIFO then fills up and the dump program blocks, so a
        // slow session limits the memory used instead of letting the queue grow.
        cv.wait(lock, [&] { return queue.size() < kDepth || stop; });
        if (stop) break;
      }
      // Bounded waits, so that a stop is seen while the FIFO is quiet.
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, 100);
      if (ready == 0 || (ready < 0 && errno == EINTR)) {
        std::lock_guard<std::mutex> lock(mu);
        if (stop) break;
        continue;
      }
      Chunk chunk{std::unique_ptr<char[]>(new char[kChunk]), 0};
      // Done without the lock, so that the sending thread can take chunks meanwhile.
      long r = read(fd, chunk.data.get(), kChunk);
      if (r < 0 && errno == EINTR) {
        LogMessage("DatabasePlugin::thread_dump_pipe() : pipe->read interrupted, trying again");
        continue;
      }
      std::lock_guard<std::mutex> lock(mu);
      // 0 is the end of the stream, once the writers have closed the FIFO; a negative value is an
      // error.
      if (r <= 0) {
        read_result = r;
        // errno belongs to this thread, so it is copied for the sending thread, which writes the
        // log line.
        read_errno = errno;
        break;
      }
      chunk.size = r;
      queue.push_back(std::move(chunk));
      cv.notify_all();
    }
    std::lock_guard<std::mutex> lock(mu);
    // Reached after the end, an error and a stop alike. Without it the sending thread would wait
    // forever on an empty queue.
    reader_done = true;
    cv.notify_all();
  });
  // Wakes a reader that waits on a full queue and joins it; a reader sitting in poll notices the
  // stop within about 100 ms. Call it once per run, since a second join would throw.
  auto end_reader = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
      cv.notify_all();
    }
    reader.join();
  };
  DumpPipeResult result = DumpPipeResult::kDone;
  try {
    for (int number = 0;; ++number) {
      Chunk chunk;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return !queue.empty() || reader_done; });
        // Tested on the queue and not on reader_done: chunks read before the end or an error are
        // still sent.
        if (queue.empty()) break;
        chunk = std::move(queue.front());
        queue.pop_front();
        cv.notify_all();
      }
      // The chunk's own byte count: a dump may hold NUL bytes.
      c->session->FastWrite(number, chunk.data.get(), static_cast<int>(chunk.size), c->size);
      c->sent += chunk.size;
    }
  } catch (...) {
    // A socket error comes through here. The reader is ended first, then the exception goes on to
    // thread_dump_pipe, which turns it into a result.
    end_reader();
    throw;
  }
  end_reader();
  if (read_result < 0) {
    LogError("DatabasePlugin::thread_dump_pipe() : pipe->read failed with %i (%s)", read_errno,
             std::strerror(read_errno));
    result = DumpPipeResult::kReadFailure;
  } else {
    LogMessage("DatabasePlugin::thread_dump_pipe() : Read DONE");
  }
  return result;
}

// Lets a thread blocked opening the FIFO for reading go on: the writer is
// gone, so the reader then sees the end of the stream.
void ReleaseFifoReader(const std::string& path) {
  // Without a reader a non-blocking open for writing fails at once, so this may be repeated before
  // the reader has reached its own open.
  UniqueFd writer(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));  // closed at once
}

// Makes the FIFO of one stream (mode 0600, owned by owner) and hangs it on
// the session.
Pipe* AttachFifo(Sock* session, const std::string& path, int mode, uid_t owner) {
  auto fifo = std::make_unique<Pipe>(path.c_str(), mode);
  struct stat st;
  // The constructor returns no status, so the path is looked at to learn whether a FIFO is really
  // there.
  if (lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return nullptr;
  if (owner != geteuid()) {
    // A group of -1 leaves the group as it is. If the change of owner fails, the engine's account
    // could not open the FIFO, so the stream is given up here.
    if (lchown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      LogError("DatabasePlugin : cannot give the pipe %s to its reader (%s)", path.c_str(), std::strerror(errno));
      return nullptr;
    }
    fifo->set_owner(owner);
  }
  // Taken before the move. The session owns the FIFO from now on, and this pointer is good until
  // SetPipe is called again.
  Pipe* raw = fifo.get();
  session->SetPipe(std::move(fifo));
  return raw;
}

std::string Shown(const std::string& output) {
  return output.size() > kOutputShown ? output.substr(0, kOutputShown) + "..." : output;
}

}  // namespace

// ---- LeadingRecordSkipper

int LeadingRecordSkipper::Skip(const char* data, int length) {
  // Returns how many bytes at the start of this packet belong to leading records; the caller
  // passes on the rest. State is kept between packets: a 32-byte record in a packet of 20 bytes
  // returns 20 and leaves 12 pending, and the next packet begins by skipping those 12.
  int at = 0;
  if (pending_ > 0) {
    std::int64_t take = pending_ < length ? pending_ : length;
    pending_ -= take;
    at = static_cast<int>(take);
  }
  auto hex = [&](int from, int digits, std::int64_t* out) {
    // The digits must lie inside this packet; if they don't, the size stays unknown and the bytes
    // count as data.
    if (at + from + digits > length) return false;
    std::uint32_t v = 0;
    std::string text(data + at + from, static_cast<std::size_t>(digits));
    for (char ch : text) {
      int d = (ch >= '0' && ch <= '9') ? ch - '0' : (ch >= 'a' && ch <= 'f') ? ch - 'a' + 10
              : (ch >= 'A' && ch <= 'F') ? ch - 'A' + 10 : -1;
      if (d < 0) return false;
      v = (v << 4) | static_cast<unsigned>(d);
    }
    *out = v;
    return true;
  };
  while (in_records_ && pending_ == 0 && at < length) {
    // Too short for a tag, so the remaining bytes are dump data and the search for records ends
    // for good.
    if (length - at < 6) {
      in_records_ = false;
      break;
    }
    std::string tag(data + at, 6);
    std::int64_t size = -1, a = 0, b = 0;
    // Sizes include the 6-byte tag. Where a length follows in 8 hex digits, 14 is tag plus digits:
    // "0000001F" adds 31 and gives 45. M_WADS has a second length of 4 digits, hence 18 plus both.
    if (tag == "M_UNIX") size = 32;
    else if (tag == "M_WFAT") size = 14;
    else if (tag == "M_FIFO") size = 42;
    else if (tag == "M_THIN") size = 6;
    else if (tag == "M_LINK" || tag == "M_XRSC" || tag == "M_WACL") size = hex(6, 8, &a) ? 14 + a : -1;
    else if (tag == "M_WADS") size = hex(6, 8, &a) && hex(14, 4, &b) ? 18 + a + b : -1;
    // No known tag here: the dump itself starts at this byte. Later packets are not searched
    // again, so dump bytes that look like a tag pass through.
    if (size < 0) {
      in_records_ = false;
      break;
    }
    std::int64_t here = length - at;
    if (size > here) {
      pending_ = size - here;
      at = length;
    } else {
      at += static_cast<int>(size);
    }
  }
  if (pending_ == 0 && at < length) in_records_ = false;
  return at;
}

// ---- Save

int DatabasePlugin::MultiSF(Sock* session, const char* jds, const char* object, ParamBuffersDedup* dedup, int) {
  LogMessage("DatabasePlugin::MultiSF()");
  // Without a session there is nobody to tell. The refusals further down send a read error first,
  // so that the other side learns this object is over.
  if (session == nullptr || object == nullptr) return ToWire(DbSaveError::kIncorrectName);
  std::string name = object;
  // This also refuses a name whose authentication field is empty, because such a name ends with a
  // bar too.
  if (!name.empty() && name.back() == '|') {
    LogError("DatabasePlugin::MultiSF() : The object is not a database");
    SendCode(session, StreamCode::kReadError);
    return ToWire(DbSaveError::kNotSaved);
  }
  DatabaseObject o;
  if (CountBars(name) < 5 || !ParseDatabaseObject(name, &o)) {
    LogError("DatabasePlugin::MultiSF() : Incorrect fullname");
    SendCode(session, StreamCode::kReadError);
    return ToWire(DbSaveError::kIncorrectName);
  }
  const std::string shown = o.Display();
  // An unknown word does not stop the save; the dump is asked for without a login.
  if (o.auth_word != "STANDARD" && o.auth_word != "AUTO") {
    LogError("DatabasePlugin::MultiSF(%s) : Authentication type not recognized", shown.c_str());
    o.login.reset();
    o.password.reset();
  }
  LogMessage("DatabasePlugin::MultiSF(%s)", shown.c_str());
  const int number = jds != nullptr ? ToInt(jds) : 0;
  SendResult result = SendResult::kDone;
  bool found = false;
  if (IsFileEngine(o.engine)) {
    std::vector<std::string> dirs;
    if (GetBackupDirectories(o.engine.c_str(), o.instance.c_str(), &dirs) != BackupDirectories::kListed) {
      LogError("DatabasePlugin::MultiSF(%s) : Failed to get the possibles backup directories", shown.c_str());
      SendCode(session, StreamCode::kReadError);
      return ToWire(DbSaveError::kNoBackupDirectories);
    }
    // A dump with this backup number, engine, instance, identity and database may already lie in
    // one of the directories. The first one found is sent, and no new dump is made.
    for (const std::string& d : dirs) {
      std::string path = StringPrintf("%s%cNURAKBACKUP_%d_%s_%s_%s_%s.bak", d.c_str(), '/', number,
                                      FileNamePart(o.engine).c_str(), FileNamePart(o.instance).c_str(),
                                      FileNamePart(o.Uid()).c_str(), FileNamePart(o.database).c_str());
      struct stat st;
      // lstat does not follow links, so a link with the dump's name is passed over.
      if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        found = true;
        result = SendDumpFile(session, path, dedup, shown);
        break;
      }
    }
  }
  if (!found) {
    std::string dump_path;
    std::int64_t sent = 0;
    std::optional<std::string> error = DumpDatabase(session, number, o, dedup, &dump_path, &sent);
    if (error) {
      LogError("DatabasePlugin::MultiSF(%s) : DumpDatabase failed (%s)", shown.c_str(), error->c_str());
      // Chunks of a streamed dump may be out already. This code in place of the end marks them as
      // an incomplete object.
      SendCode(session, StreamCode::kReadError);
      return ToWire(DbSaveError::kNotSaved);
    }
    if (IsFileEngine(o.engine)) {
      result = SendDumpFile(session, dump_path, dedup, shown);
    } else {
      // The end of the numbered chunks, in a plain and a dedup session.
      SendCode(session, StreamCode::kEnd, 0);
    }
  }
  if (result == SendResult::kDone) LogMessage("DatabasePlugin::MultiSF(%s) : Success", shown.c_str());
  return ToWire(result);
}

std::optional<std::string> DatabasePlugin::DumpDatabase(Sock* session, int backup_number, const DatabaseObject& o,
                                                        ParamBuffersDedup*, std::string* dump_path,
                                                        std::int64_t* sent) {
  const bool streamed = IsStreamedEngine(o.engine);
  // Checked before anything is sent. The password may hold spaces and quotes because it goes last
  // and bare; only a line break would cut it.
  if (!IsDirectiveWord(o.engine) || !IsDirectiveWord(o.instance) || !IsDirectiveWord(o.Uid()) ||
      (!o.SecondPart().empty() && !IsDirectiveWord(o.SecondPart())) || !HasNoQuoteOrControl(o.database) ||
      (o.login && !HasNoQuoteOrControl(*o.login)) || (o.password && o.password->find_first_of("\r\n") != std::string::npos)) {
    LogError("DatabasePlugin::DumpDatabase(%s|%s|%s) : the object name cannot be carried in a directive",
             o.engine.c_str(), o.instance.c_str(), o.database.c_str());
    return std::string("ERROR_DB_INCORRECT_FILENAME");
  }
  // With a login the whole line reads, for instance, DumpDatabase MYSQL main <uid> 3 FULL TRUE
  // "shop" "root" pw, where TRUE asks for a stream.
  std::string directive = StringPrintf("DumpDatabase %s %s %s %d %s %s", o.engine.c_str(), o.instance.c_str(),
                                       o.Uid().c_str(), backup_number,
                                       o.SecondPart().empty() ? "FULL" : o.SecondPart().c_str(),
                                       streamed ? "TRUE" : "FALSE");
  directive += " \"" + o.database + "\"";
  if (o.login) directive += " \"" + *o.login + "\" " + o.password.value_or("");
  std::optional<std::string> answer = Ask(directive, true, nullptr, session, true);
  // Overwrites the text with zeros of the same length, since it may contain the password.
  directive.assign(directive.size(), '\0');
  if (!answer) return std::string("ERROR_DB_PIPE_NO_RESPONSE");
  if (!StartsWith(*answer, "OK")) {
    // The rest after the bar is the engine's own code: "ERROR_ENGINE|1045" from MYSQL becomes
    // ERROR_DB_MYSQL_ACCESS_DENIED.
    if (StartsWith(*answer, "ERROR_ENGINE|"))
      return GetEngineError(o.engine.c_str(), answer->substr(std::strlen("ERROR_ENGINE|")).c_str());
    return ErrorWord(*answer);
  }
  std::vector<std::string> f = SplitString(*answer, '|');
  if (!streamed) {
    // "OK|<dump file>": a dump of ours, a plain file.
    struct stat st;
    std::string path = f.size() >= 2 ? f[1] : "";
    const char* base = std::strrchr(path.c_str(), '/');
    // The caller sends this file and then deletes it, so the answer is taken only if it names an
    // existing regular file whose name starts with the 12-character dump prefix.
    if (path.empty() || path[0] != '/' || base == nullptr || std::strncmp(base + 1, "NURAKBACKUP_", 12) != 0 ||
        lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      LogError("DatabasePlugin::DumpDatabase(%s|%s|%s) : no dump file in the answer", o.engine.c_str(),
               o.instance.c_str(), o.database.c_str());
      return std::string("ERROR_DB_LOCAL_FILE_DOESNOTEXIST");
    }
    *dump_path = path;
    LogMessage("DatabasePlugin::DumpDatabase(%s|%s|%s) : OK", o.engine.c_str(), o.instance.c_str(), o.database.c_str());
    return std::nullopt;
  }
  // "OK|<size>|<fifo>|<program>|<argument>|..."
  std::int64_t size = 0;
  std::unique_ptr<Command> cmd;
  // CommandOf runs last, after the count shows that field 3, the program, exists. The size must be
  // numeric because it is announced with each chunk.
  if (f.size() < 4 || !IsNumeric(f[1]) || !(cmd = CommandOf(f, 3))) {
    LogError("DatabasePlugin::DumpDatabase(%s|%s|%s) : incorrect answer", o.engine.c_str(), o.instance.c_str(),
             o.database.c_str());
    return std::string("ERROR_DB_UNKNOWN_ERROR");
  }
  size = ToInt64(f[1].c_str());
  uid_t owner = 0;
  if (!IsFifoPathAllowed(f[2], directory(), &owner)) {
    LogError("DatabasePlugin::DumpDatabase(%s|%s|%s) : refusing the pipe %s outside %s", o.engine.c_str(),
             o.instance.c_str(), o.database.c_str(), f[2].c_str(), directory().c_str());
    return std::string("ERROR_DB_PIPE_CREATION");
  }
  Pipe* fifo = AttachFifo(session, f[2], 1, owner);
  if (fifo == nullptr) return std::string("ERROR_DB_PIPE_CREATION");
  DumpStreamContext ctx;
  ctx.session = session;
  ctx.fifo = fifo;
  ctx.size = size;
  pthread_t thread;
  // Started before the command, because opening a FIFO for writing blocks until someone opens it
  // for reading.
  if (pthread_create(&thread, nullptr, &DatabasePlugin::thread_dump_pipe, &ctx) != 0) {
    session->SetPipe(nullptr);
    return std::string("ERROR_DB_THREAD_START");
  }
  int code = SuperExecute(cmd.get());
  // The reader may still wait for a writer that never came (or may not have
  // reached its open yet): release it until it is done.
  while (!ctx.done) {
    // Bytes still in the FIFO are not lost: opening and closing it once more only lets the reader
    // see the end after them.
    ReleaseFifoReader(f[2]);
    SleepSeconds(0.01);
  }
  pthread_join(thread, nullptr);
  // Only after the join, as the thread works on the FIFO that this call releases.
  session->SetPipe(nullptr);
  if (sent != nullptr) *sent = ctx.sent;
  // No database dump is empty: nothing at all means the dump program never
  // wrote to the FIFO (the reader was only released).
  if (ctx.result == DumpPipeResult::kDone && ctx.sent == 0) {
    LogError("DatabasePlugin::DumpDatabase(%s|%s|%s) : nothing came through the pipe", o.engine.c_str(),
             o.instance.c_str(), o.database.c_str());
    ctx.result = DumpPipeResult::kNotConnected;
  }
  // Both are needed. A dump program that dies halfway closes the FIFO just like one that has
  // finished, and only its exit code tells the difference.
  if (ctx.result == DumpPipeResult::kDone && code == 0) {
    LogMessage("DatabasePlugin::DumpDatabase(%s|%s|%s) : OK", o.engine.c_str(), o.instance.c_str(), o.database.c_str());
    return std::nullopt;
  }
  LogError("DatabasePlugin::DumpDatabase(%s|%s|%s) : MySQL Error output (%d) = %s", o.engine.c_str(),
           o.instance.c_str(), o.database.c_str(), code, Shown(cmd->output).c_str());
  if (ctx.result == DumpPipeResult::kNotConnected) return std::string("ERROR_DB_PIPE_CONNECTION");
  if (ctx.result == DumpPipeResult::kReadFailure) return std::string("ERROR_DB_PIPE_READ");
  return std::string("ERROR_DB_THRID_PARTY_SOFTWARE_EXECUTION");
}

void* DatabasePlugin::thread_dump_pipe(void* context) {
  auto* c = static_cast<DumpStreamContext*>(context);
  // Each way out of this function has to set done, or DumpDatabase would go on releasing the
  // reader forever.
  if (c->fifo->Connect(10, nullptr) != 0) {
    LogError("DatabasePlugin::thread_dump_pipe() : Failed connection on pipe %s = %s", c->fifo->name(),
             std::strerror(errno));
    c->result = DumpPipeResult::kNotConnected;
    c->done = true;
    return nullptr;
  }
  try {
    c->result = DumpChunks(c);
  } catch (SocketError& e) {
    e.End();
    LogError("thread_dump_pipe() : Socket Exception Caught (%s)", e.text());
    c->result = DumpPipeResult::kReadFailure;
  }
  // With the read end closed, a dump program that is still writing gets an error instead of
  // blocking, so SuperExecute can return.
  c->fifo->Close();
  c->done = true;
  return nullptr;
}

// ---- Restore

std::optional<std::string> DatabasePlugin::MultiGF(Sock* session, const char* object, const char* place, const char*) {
  LogMessage("DatabasePlugin::MultiGF()");
  if (session == nullptr || object == nullptr) return std::string("ERROR_DB_INCORRECT_FILENAME");
  std::string name = object;
  // For refusals made before a packet of this object was read: the other side sends its data
  // regardless, so it is read and dropped here.
  auto refuse = [&](const char* error) {
    DrainObjectStream(session);
    return std::optional<std::string>(error);
  };
  if (!name.empty() && name.back() == '|') {
    LogError("DatabasePlugin::MultiGF() : The object is not a database");
    return refuse("ERROR_DB_LOCAL_FILE_DOESNOTEXIST");
  }
  // There are three kinds of destination: null restores to the database's own instance,
  // "DB|engine|instance|" to another one, and anything else is a directory that receives the dump
  // as a file.
  const bool to_db = place != nullptr && StartsWith(place, "DB|");
  const bool file_mode = place != nullptr && !to_db;
  std::string engine, instance;
  if (to_db) {
    std::vector<std::string> d = SplitString(place, '|');
    // "DB|MYSQL|main|" has exactly three bars. The check comes before the fields are used, so d[1]
    // and d[2] exist.
    if (CountBars(place) != 3) {
      LogError("DatabasePlugin::MultiGF() : Incorrect relative_dir");
      return refuse("ERROR_DB_INCORRECT_RELATIVE_DIR");
    }
    engine = d[1];
    instance = d[2];
  }
  const int bars = CountBars(name);
  // A file restore may name the object without its authentication field.
  if ((file_mode && bars < 4) || (!file_mode && bars < 5)) {
    LogError("DatabasePlugin::MultiGF() : Incorrect filename");
    return refuse("ERROR_DB_INCORRECT_FILENAME");
  }
  DatabaseObject o;
  // With four bars the missing field is added as empty, since ParseDatabaseObject needs five. The
  // empty word then counts as unknown below and leaves no login.
  ParseDatabaseObject(bars == 4 ? name + "|" : name, &o);
  if (o.auth_word != "STANDARD" && o.auth_word != "AUTO") {
    LogError("DatabasePlugin::MultiGF() : Authentication type not recognized = %s", o.auth_word.c_str());
    o.login.reset();
    o.password.reset();
  }
  const std::string shown = o.Display();
  const std::string where = place != nullptr ? place : "";
  LogMessage("DatabasePlugin::MultiGF(%s, %s)", shown.c_str(), where.c_str());
  if (!to_db) {
    engine = o.engine;
    instance = o.instance;
  }
  std::optional<std::string> error;
  // Receives the object into a file. A negative result is translated into an error word; zero or
  // more means success.
  auto receive = [&](const std::string& path) -> std::optional<std::string> {
    std::int64_t r = MultiGetFile(session, path.c_str(), shown.c_str(), nullptr, 1, 0);
    if (r >= 0) return std::nullopt;
    switch (RestoreErrorOf(r)) {
      case RestoreError::kPeerUnreadable: return std::string("ERROR_REMOTE_FILE_UNREADABLE");
      case RestoreError::kPeerMissing: return std::string("ERROR_REMOTE_FILE_DOESNOTEXIST");
      case RestoreError::kUnwritable: return std::string("ERROR_LOCAL_FILE_UNWRITABLE");
      default: return std::string("ERROR_REMOTE_FILE_CORRUPTED");
    }
  };
  if (file_mode) {
    std::string dir = where;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string identity = o.identity;
    for (char& c : identity)
      if (c == '/') c = '_';
    // The whole identity goes into the name, not just its first 32 characters, so dumps that
    // differ in the later parts get separate files: "/out" gives
    // /out/MYSQL_main_<identity>_shop.bak.
    error = receive(StringPrintf("%s%s_%s_%s_%s.bak", dir.c_str(), FileNamePart(o.engine).c_str(),
                                 FileNamePart(o.instance).c_str(), FileNamePart(identity).c_str(),
                                 FileNamePart(o.database).c_str()));
  } else if (engine != o.engine) {
    LogError("DatabasePlugin::MultiGF(%s, %s) : The engine of the backuped database does not match the engine of "
             "the restore destination", shown.c_str(), where.c_str());
    return refuse("ERROR_DB_ENGINES_DOES_NOT_MATCH");
  } else if (IsFileEngine(engine)) {
    std::string dir = StringPrintf("%sdatabase%cbackups", g_resources != nullptr ? g_resources->plugins.c_str() : "plugins/", '/');
    if (!MakeDirs(dir, 0700)) {
      LogError("DatabasePlugin::MultiGF(%s, %s) : cannot create %s", shown.c_str(), where.c_str(), dir.c_str());
      return refuse("ERROR_LOCAL_FILE_UNWRITABLE");
    }
    std::string file = StringPrintf("%s%cNURAKBACKUP_RESTOREFILE_%s_%s_%s_%s", dir.c_str(), '/',
                                    FileNamePart(engine).c_str(), FileNamePart(instance).c_str(),
                                    FileNamePart(o.Uid()).c_str(), FileNamePart(o.database).c_str());
    error = receive(file);
    if (!error) {
      // An empty file is never offered to the engine. RestoreDump needs no draining here, because
      // receive has already read the object's stream.
      if (!IsRegularFile(file) || GetFileSize(file) <= 0) error = std::string("ERROR_DB_NO_RESTORE_FILE");
      else error = RestoreDump(session, o, engine, instance, "FULL", file);
    }
    // Reached after success, a failed transfer and a failed restore alike, so no partial or used
    // dump stays behind.
    Unlink(file);
  } else if (IsStreamedEngine(engine)) {
    // No file is given: RestoreDump reads the object's packets itself, or drops them when it
    // refuses.
    error = RestoreDump(session, o, engine, instance, "FULL", "");
  } else {
    LogError("DatabasePlugin::MultiGF(%s, %s) : unknown engine", shown.c_str(), where.c_str());
    return refuse("ERROR_DB_INCORRECT_FILENAME");
  }
  if (!error)
    LogMessage("DatabasePlugin::MultiGF(%s, %s) : Success", shown.c_str(), where.c_str());
  else
    LogMessage("DatabasePlugin::MultiGF(%s, %s) : Returns %s", shown.c_str(), where.c_str(), error->c_str());
  return error;
}

std::optional<std::string> DatabasePlugin::RestoreDump(Sock* session, const DatabaseObject& o, const std::string& engine,
                                                       const std::string& instance, const char* type,
                                                       const std::string& file) {
  const bool streamed = IsStreamedEngine(engine);
  // Until the stream thread runs, the object's stream is still in the
  // session: a refusal drops it so that the next object starts in step.
  auto fail = [&](std::string error) -> std::optional<std::string> {
    if (streamed) DrainObjectStream(session);
    return error;
  };
  if (!IsDirectiveWord(engine) || !IsDirectiveWord(instance) || !IsDirectiveWord(o.Uid()) ||
      !HasNoQuoteOrControl(file)) {
    LogError("DatabasePlugin::RestoreDump(%s|%s|%s) : the object name cannot be carried in a directive",
             engine.c_str(), instance.c_str(), o.database.c_str());
    return fail("ERROR_DB_INCORRECT_FILENAME");
  }
  // The restore is asked for only after this directive was answered with OK.
  std::optional<std::string> clean =
      Ask(StringPrintf("CleanDatabase %s %s %s", engine.c_str(), instance.c_str(), o.Uid().c_str()), true, nullptr,
          nullptr, false);
  if (!clean) return fail("ERROR_DB_PIPE_NO_RESPONSE");
  if (!StartsWith(*clean, "OK")) return fail(ErrorWord(*clean));
  // ENGINE INSTANCE UID NUMBER TYPE "LOCATION" STREAM (docs/database_plugin.md):
  // a restore belongs to no backup number (0).
  std::string directive = StringPrintf("RestoreDump %s %s %s %d %s \"%s\" %s", engine.c_str(), instance.c_str(),
                                       o.Uid().c_str(), 0, type, file.c_str(), streamed ? "TRUE" : "FALSE");
  std::optional<std::string> answer = Ask(directive, true, nullptr, streamed ? nullptr : session, true);
  if (!answer) return fail("ERROR_DB_PIPE_NO_RESPONSE");
  if (!StartsWith(*answer, "OK")) {
    if (StartsWith(*answer, "ERROR_ENGINE|"))
      return fail(GetEngineError(engine.c_str(), answer->substr(std::strlen("ERROR_ENGINE|")).c_str()));
    return fail(ErrorWord(*answer));
  }
  // For a file engine the OK ends the exchange. For a streamed one it only brings the FIFO and the
  // command that still has to run.
  if (!streamed) return std::nullopt;
  // "OK|<fifo>|<program>|<argument>|..."
  std::vector<std::string> f = SplitString(*answer, '|');
  // This answer has no size field, so the program stands at index 2, one earlier than in the
  // answer to a dump.
  std::unique_ptr<Command> cmd = f.size() >= 3 ? CommandOf(f, 2) : nullptr;
  if (!cmd) return fail("ERROR_DB_UNKNOWN_ERROR");
  uid_t owner = 0;
  if (!IsFifoPathAllowed(f[1], directory(), &owner)) {
    LogError("DatabasePlugin::RestoreDump(%s|%s|%s) : refusing the pipe %s outside %s", engine.c_str(),
             instance.c_str(), o.database.c_str(), f[1].c_str(), directory().c_str());
    return fail("ERROR_DB_PIPE_CREATION");
  }
  Pipe* fifo = AttachFifo(session, f[1], 2, owner);
  if (fifo == nullptr) return fail("ERROR_DB_PIPE_CREATION");
  RestoreStreamContext ctx;
  ctx.session = session;
  ctx.fifo = fifo;
  // Lets the stream thread end the command when the stream fails.
  ctx.command = cmd.get();
  pthread_t thread;
  if (pthread_create(&thread, nullptr, &DatabasePlugin::thread_restore_pipe, &ctx) != 0) {
    session->SetPipe(nullptr);
    return fail("ERROR_DB_THREAD_START");
  }
  // From here on errors return without fail(): the thread reads the object's stream, and draining
  // it a second time would eat packets of the next object.
  int code = SuperExecute(cmd.get());
  pthread_join(thread, nullptr);
  session->SetPipe(nullptr);
  // The stream's result comes before the exit code, because a command killed for a broken stream
  // fails as well and its code would hide the cause.
  switch (ctx.result) {
    case RestorePipeResult::kDone: break;
    case RestorePipeResult::kEmptyFile: return std::string("ERROR_REMOTE_FILE_EMPTY");
    case RestorePipeResult::kNotFound: return std::string("ERROR_REMOTE_FILE_NOT_FOUND");
    case RestorePipeResult::kUnreadable: return std::string("ERROR_FILE_UNREADABLE");
    case RestorePipeResult::kMissing: return std::string("ERROR_FILE_DOES_NOT_EXIST");
    case RestorePipeResult::kCorrupted: return std::string("ERROR_FILE_CORRUPTED");
    default: return std::string("ERROR_DB_PIPE_CONNECTION");
  }
  if (code == 0) return std::nullopt;
  LogError("DatabasePlugin::RestoreDump(%s|%s|%s) : Error output (%d) = %s", engine.c_str(), instance.c_str(),
           o.database.c_str(), code, Shown(cmd->output).c_str());
  if (engine == "MYSQL")
    return GetEngineError("MYSQL", cmd->output.find("ERROR 1045") != std::string::npos ? "1045" : "0");
  if (engine == "PGSQL") return std::string("ERROR_DB_PGSQL_UNKNOWN_ERROR");
  return std::string("ERROR_DB_THIRD_PARTY_SOFTWARE_ERROR");
}

void* DatabasePlugin::thread_restore_pipe(void* context) {
  auto* c = static_cast<RestoreStreamContext*>(context);
  // A reader that went away must give EPIPE here, not end the process.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  if (!c->failed && c->fifo->Connect(10, nullptr) != 0) {
    LogError("DatabasePlugin::thread_restore_pipe() : Failed connection on pipe %s = %s", c->fifo->name(),
             std::strerror(errno));
    // The loop below still runs after this. It reads the object's packets to their end and writes
    // nothing, which keeps the session in step for the next object.
    c->failed = true;
  }
  LeadingRecordSkipper records;
  std::vector<char> zeros;
  bool first = true;
  RestorePipeResult result = RestorePipeResult::kDone;
  auto write = [&](const char* data, std::size_t n) {
    // After the first failure later data is dropped silently, so the log gets one line and not one
    // for each packet.
    if (c->failed || n == 0) return;
    if (!c->fifo->WriteAll(data, n)) {
      LogError("DatabasePlugin::thread_restore_pipe() : Failed writing on pipe %s = %s", c->fifo->name(),
               std::strerror(errno));
      c->failed = true;
    }
  };
  try {
    for (;;) {
      char* data = nullptr;
      int length = 0;
      std::int64_t value = 0;
      int code = c->session->FastRead(&data, &length, &value);
      // As the very first packet and with value 0, this code means the file was not found; in
      // other cases it means the file could not be opened.
      if (first && code == ToWire(StreamCode::kUnreadable) && value == 0) {
        LogError("DatabasePlugin::thread_restore_pipe() : Other side cannot find file to restore, exiting");
        result = RestorePipeResult::kNotFound;
        c->failed = true;
        break;
      }
      // A negative code ends the object's stream, so nothing is left to drain. Only kEnd leaves
      // the result at kDone.
      if (code < 0) {
        if (code == ToWire(StreamCode::kUnreadable)) {
          LogError("DatabasePlugin::thread_restore_pipe() : Client could not open file for reading");
          result = RestorePipeResult::kUnreadable;
        } else if (code == ToWire(StreamCode::kNoSuchFile)) {
          LogError("DatabasePlugin::thread_restore_pipe() : Client says file doesn't exist");
          result = RestorePipeResult::kMissing;
        } else if (code != ToWire(StreamCode::kEnd)) {
          LogError("DatabasePlugin::thread_restore_pipe() : Client says file is corrupted");
          result = RestorePipeResult::kCorrupted;
        }
        if (result != RestorePipeResult::kDone) c->failed = true;
        break;
      }
      // The first packet has number 0, announces size 0 and carries no bytes. A dump cannot be
      // empty, so the rest of the object is dropped and the restore fails.
      if (first && code == 0 && value == 0 && length == 0) {
        LogError("DatabasePlugin::thread_restore_pipe() : Dealing with a totally empty file...not acceptable for "
                 "database, exiting");
        c->failed = true;
        result = RestorePipeResult::kEmptyFile;
        DrainObjectStream(c->session);
        break;
      }
      first = false;
      if (code == ToWire(StreamCode::kZeroBloc)) {
        // A bloc of zeros travels as its length alone.
        if (length < 0 || length > kMaxStreamPacket) {
          result = RestorePipeResult::kCorrupted;
          c->failed = true;
          DrainObjectStream(c->session);
          break;
        }
        zeros.assign(static_cast<std::size_t>(length), '\0');
        write(zeros.data(), zeros.size());
        continue;
      }
      // A packet may consist wholly of records. from then equals length, and write ignores the
      // empty rest.
      int from = records.Skip(data, length);
      write(data + from, static_cast<std::size_t>(length - from));
    }
  } catch (SocketError& e) {
    e.End();
    LogError("DatabasePlugin::thread_restore_pipe() : Socket Exception Caught (%s)", e.text());
    c->failed = true;
    result = RestorePipeResult::kFailed;
  }
  if (c->failed) {
    // Set before the FIFO is closed: the end of input alone would look to the command like a
    // complete dump. It also frees RestoreDump, which waits in SuperExecute.
    if (c->command != nullptr) c->command->kill_request = true;
    // A failed connection or write leaves the result at kDone although the session's stream ended
    // well, so it is corrected here.
    if (result == RestorePipeResult::kDone) result = RestorePipeResult::kFailed;
  } else {
    LogMessage("DatabasePlugin::thread_restore_pipe() : Done");
  }
  // Closing the write end gives the command its end of input. RestoreDump joins this thread only
  // after the command has ended, so without this both would wait on each other.
  c->fifo->Close();
  c->result = result;
  return nullptr;
}

}  // namespace nurak
