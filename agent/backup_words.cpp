// One function per word of the backup layer.  To wire a word, replace the
// body of its function with the call into backup/ (and include the header
// there); nothing else in the dispatcher needs to change.
#include "agent/backup_words.h"

#include "agent/self_tests.h"
#include "agent/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backup/dedup_send.h"
#include "backup/file_transfer.h"
#include "backup/list_files_to_save.h"
#include "backup/plugins/database_plugin.h"
#include "backup/plugins/plugin_loader.h"
#include "foundation/flags.h"
#include "foundation/log.h"
#include "foundation/resources.h"
#include "foundation/text.h"
#include "foundation/unique_fd.h"
#include "net/sock.h"

namespace nurak {

namespace {
void Unwired(Session& s) { s.Answer("UNKNOWN_COMMAND"); }

// Creates path, or opens it when it is an existing regular file, and empties
// it.  A final symbolic link, a FIFO, a device or a directory is refused
// (errno set) and left as it was.
UniqueFd OpenReportFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd) return fd;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    fd.reset();
    errno = EINVAL;
    return fd;
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    int e = errno;
    fd.reset();
    errno = e;
  }
  return fd;
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LogError("bench_send_fast_dedup: writing the report: %s", std::strerror(errno));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Sends zeroed blocks of kThroughputBlock bytes until the send fails (the
// peer closed, or stopped reading for longer than the time-out) or the kill
// code is set; logs the figures about once a second and at the end.
constexpr int kThroughputBlock = 4194304;

void LogThroughput(long long total, std::chrono::steady_clock::time_point start) {
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = seconds > 0 ? static_cast<double>(total) / 1024.0 / seconds : 0.0;
  LogMessage("Packet size: %i // %lli octets // %2.2fsec // %2.2f Ko/s", kThroughputBlock, total, seconds, rate);
}

void RunThroughput(Session& s, bool fast) {
  Sock& sock = s.sock();
  std::vector<char> zeros;
  if (fast) {
    zeros.assign(kThroughputBlock, 0);
  } else {
    sock.ReserveSendBuffer(kThroughputBlock);
    std::memset(sock.send_buffer(), 0, kThroughputBlock);
  }
  auto start = std::chrono::steady_clock::now();
  auto last_log = start;
  long long total = 0;
  try {
    while (get_kill() == 0) {
      if (fast) {
        sock.FastWrite(0, zeros.data(), kThroughputBlock, total);
        sock.FastSend();
      } else {
        sock.Send(kThroughputBlock);
      }
      total += kThroughputBlock;
      auto now = std::chrono::steady_clock::now();
      if (now - last_log >= std::chrono::seconds(1)) {
        LogThroughput(total, start);
        last_log = now;
      }
    }
  } catch (const SocketError&) {
    LogThroughput(total, start);
    throw;
  }
  LogThroughput(total, start);
  s.end_of_connection = true;
}
}  // namespace

// ---- benchmarks (bench engineer)
// "bench_send_fast_dedup <name> <total size> <generate-hash flag> <path>":
// checks the arguments, creates (or empties) the report file, answers "OK",
// runs the dedup packet exchange and writes its report into the file
// (docs/bench_words.md).  The path is the rest of the line, so it may hold
// blanks; it is opened without following a final link and only a regular
// file is ever emptied.
void WordBenchSendFastDedup(Session& s) {
  std::string_view rest(s.message());
  rest.remove_prefix(std::min(rest.size(), std::strlen("bench_send_fast_dedup ")));
  std::string_view name, size_text, flag_text;
  NextToken(&rest, " ", &name);
  NextToken(&rest, " ", &size_text);
  NextToken(&rest, " ", &flag_text);
  unsigned flag = 0;
  long long total_size = 0;
  if (std::sscanf(std::string(flag_text).c_str(), "%u", &flag) != 1) {
    LogError("bench_send_fast_dedup: bad generate-hash flag '%.*s'", static_cast<int>(flag_text.size()),
             flag_text.data());
    s.Answer("ERROR_PARAMETER_FLAG_GENERATE_HASH");
    return;
  }
  if (std::sscanf(std::string(size_text).c_str(), "%lli", &total_size) != 1) {
    LogError("bench_send_fast_dedup: bad total size '%.*s'", static_cast<int>(size_text.size()),
             size_text.data());
    s.Answer("ERROR_PARAMETER_TOTAL_SIZE");
    return;
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::string path(rest);
  UniqueFd fd = OpenReportFile(path);
  if (!fd) {
    int e = errno;
    LogError("bench_send_fast_dedup: cannot open '%s': %s", path.c_str(), std::strerror(e));
    s.AnswerFormat("ERROR_OPEN_FILE '%s' (error:%s)", path.c_str(), std::strerror(e));
    return;
  }
  s.Answer("OK");
  std::string report = StringPrintf("name=%s total_size=%lli generate_hash=%u\n", std::string(name).c_str(),
                                    total_size, flag);
  try {
    report += Bench_FastDedup_Client(&s.sock());
  } catch (const SocketError&) {
    WriteAll(fd.get(), report + "connection lost\n");
    throw;
  }
  WriteAll(fd.get(), report);
}

// "boulegue": zeroed 4 MiB blocks sent unframed until the connection (or the
// daemon) ends; "bouleguefast": the same blocks as fast sub-packets.
void WordBoulegue(Session& s) { RunThroughput(s, false); }
void WordBoulegueFast(Session& s) { RunThroughput(s, true); }
void WordBenchFastDedup(Session& s) {
  s.Answer("ok_bench_fast_dedup");
  Bench_FastDedup_Client(&s.sock());
}

// ---- database plugin (backup/plugins)
// "db_plugin <directive>": the directive goes to the loaded plugin.
void WordDbPlugin(Session& s) {
  // Held for the whole exchange: a replacement of the plugin waits for it.
  std::shared_ptr<DatabasePlugin> plugin = GetDatabasePlugin();
  if (plugin == nullptr || !plugin->Check()) {
    Unwired(s);
    return;
  }
  std::optional<std::string> answer = plugin->ExecuteCommand(s.message().c_str() + std::strlen("db_plugin "));
  s.Answer(answer ? *answer : std::string("ERROR_DB_PLUGIN"));
}

// ---- listing (backup/list_files_to_save.h, backup/plugins)
void WordEndOfBackup(Session& s) {
  EndOfBackupCommand(&s.sock(), s.message().c_str() + std::strlen("end_of_backup "));
}
void WordList(Session& s) { ListCommand(&s.sock(), s.message().c_str() + std::strlen("list ")); }
void WordListFilesToSave(Session& s) {
  ListFilesToSaveCommand(&s.sock(), s.message().c_str() + std::strlen("list_files_to_save "));
}

// ---- restore and plain sending (backup/file_transfer.h)
void WordGetFast(Session& s) { SessionGetFast(&s.sock(), s.message().c_str()); }
void WordSendFast(Session& s) { SessionSendFast(&s.sock(), s.message().c_str()); }

// ---- dedup sending (backup/dedup_send.h)
void WordSendFastDedup(Session& s) {
  // The default sender: the file list is walked from its spool.
  HandleSendFastDedup(&s.sock(), s.message().c_str(), DecipherDedupSessionKey, nullptr);
}

}  // namespace nurak
