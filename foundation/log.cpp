/*
 * Formats log calls into text and appends them, stamped, to the message, error and event logs, or
 * to a journal file per name and day. The three shared logs pass through WriteStamped, which
 * echoes to standard output and opens the file when it is first needed; the handle then stays open
 * until RotateLogs, RewriteEventLog or CloseLogFiles closes it. Each handle is touched only under
 * the mutex of its log. Nothing is logged without g_mutexes, and no log file is opened without
 * g_resources.
 */
#include "foundation/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "foundation/config.h"
#include "foundation/files.h"
#include "foundation/mutex_table.h"
#include "foundation/resources.h"
#include "foundation/text.h"

namespace nurak {

namespace {

FILE* g_messages_file = nullptr;
FILE* g_errors_file = nullptr;
FILE* g_events_file = nullptr;
FILE* g_debug_file = nullptr;

bool Exists(const std::string& path) { return FileExists(path); }

FILE* OpenAppend(const std::string& path) { return GetFILE(path, "a", kPrivateDirMode); }

// Shared body of the message, error and event logs.
int WriteStamped(pthread_mutex_t& mutex, const char* prefix, FILE*& handle,
                 std::string Resources::*file, const char* source, const std::string& text) {
  if (g_mutexes == nullptr) return 0;
  // From here on each return has to go through MutexUnlock, because the lock is taken by hand.
  if (MutexLock(&mutex) != 0) return 0;
  std::printf("%s%s\n", prefix, text.c_str());
  std::tm tm;
  if (!LocalTimeCopy(GetWallTime(), &tm)) return MutexUnlock(&mutex);
  // A line logged before g_resources is set is only echoed, and a later one tries the open again.
  // The path is read here alone, so a changed path takes effect once the handle has been closed.
  if (handle == nullptr && g_resources != nullptr) handle = OpenAppend(g_resources->*file);
  if (handle == nullptr) return MutexUnlock(&mutex);
  std::string line = (source == nullptr ? FormatMessageStamp(tm, GetThreadId()) : FormatEventStamp(tm, source)) +
                     text + "\n";
  // One write per line, flushed at once: lines of one log never mix, and a
  // forked child holds no unwritten copy of them.
  std::fwrite(line.data(), 1, line.size(), handle);
  std::fflush(handle);
  return MutexUnlock(&mutex);
}

void CloseUnder(pthread_mutex_t& mutex, FILE*& handle) {
  MutexGuard guard(mutex);
  if (handle != nullptr) std::fclose(handle);
  handle = nullptr;
}

// Moves <path> to <path>.old, replacing an older one.
bool MoveAside(const std::string& path) {
  std::string old = path + ".old";
  if (Exists(old)) unlink(old.c_str());
  if (std::rename(path.c_str(), old.c_str()) == 0) return true;
  // When the rename fails the old text is given up: true means only that the path is free for a
  // new file.
  return unlink(path.c_str()) == 0 || !Exists(path);
}

}  // namespace

std::string FormatMessageStamp(const std::tm& tm, unsigned long thread_id) {
  // tm_mon counts from 0 and tm_year from 1900, so June 2026 is held as 5 and 126. The thread id
  // is padded to six hex digits but not cut.
  return StringPrintf("%02i/%02i/%i @ %02i:%02i:%02i (%06lx): ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, thread_id);
}

std::string FormatEventStamp(const std::tm& tm, const char* source) {
  return StringPrintf("%02i/%02i/%i @ %02i:%02i : (%s) ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                      tm.tm_min, source);
}

// Each variadic entry takes its own arguments; WriteStamped does the rest.
int LogMessage(const char* fmt, ...) {
  if (g_mutexes == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = StringPrintfV(fmt, ap);
  va_end(ap);
  return WriteStamped(g_mutexes->mutex_print_message, "MESSAGE: ", g_messages_file,
                      &Resources::messages, nullptr, text);
}

int LogError(const char* fmt, ...) {
  if (g_mutexes == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = StringPrintfV(fmt, ap);
  va_end(ap);
  return WriteStamped(g_mutexes->mutex_print_error, "ERROR: ", g_errors_file, &Resources::errors,
                      nullptr, text);
}

int LogEvent(const char* source, const char* fmt, ...) {
  if (g_mutexes == nullptr) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = StringPrintfV(fmt, ap);
  va_end(ap);
  // A null source would make WriteStamped choose the thread-id stamp, so it becomes an empty
  // string here.
  return WriteStamped(g_mutexes->mutex_print_event, "EVENT: ", g_events_file, &Resources::events,
                      source ? source : "", text);
}

void LogJournal(const char* name, const char* source, const char* fmt, ...) {
  if (g_mutexes == nullptr || g_resources == nullptr || name == nullptr) return;
  // A backup-set name is a single path component under conf/logs.
  if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = StringPrintfV(fmt, ap);
  va_end(ap);
  MutexGuard guard(g_mutexes->mutex_print_log);
  std::tm tm;
  if (!LocalTimeCopy(GetWallTime(), &tm)) return;
  // Day and month are not padded: web on 5 June 2026 gives web/5.6.2026, appended directly to
  // logs, which must itself end in a separator. Building the path for each line moves the journal
  // to a new file at midnight.
  std::string path = StringPrintf("%s%s%c%i.%i.%i", g_resources->logs.c_str(), name, g_resources->separator,
                                  tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
  FILE* f = OpenAppend(path);
  if (f == nullptr) return;
  std::string line = StringPrintf("%02i/%02i/%i @ %02i:%02i : ", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                                  tm.tm_hour, tm.tm_min);
  if (source != nullptr) line += StringPrintf("(%s) ", source);
  line += text + "\n";
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

void PrintProgress(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = StringPrintfV(fmt, ap);
  va_end(ap);
  // The fixed width lets a short text blot out a longer one left on the same console line.
  text.resize(90, ' ');
  if (g_mutexes == nullptr) {
    std::printf("\r%s", text.c_str());
    return;
  }
  // Shares the mutex of the messages, so a progress line cannot land inside an echoed message.
  MutexGuard guard(g_mutexes->mutex_print_message);
  std::printf("\r%s", text.c_str());
}

void LogDebug(const char*, ...) {}
void LogTrace(const char*) {}
void ShowMessageBox(const char*, ...) {}

void RotateLogs() {
  if (g_resources == nullptr) return;
  const Resources& r = *g_resources;
  // Tries for about five seconds, 50 times 0.1, then goes on even if the file is still there.
  for (int i = 0; i < 50 && Exists(r.update_executable); ++i) {
    if (unlink(r.update_executable.c_str()) == 0) break;
    SleepSeconds(0.1);
  }
  MakeDirs(r.data, kPrivateDirMode);
  MakeDirs(r.logs, kPrivateDirMode);
  MakeDirs(r.log_directory, kPrivateDirMode);
  if (g_mutexes == nullptr) return;
  if (Exists(r.messages)) {
    // Closing and renaming happen under one lock. A line written in between would reopen the old
    // file, and its handle would follow that file to its new name.
    MutexGuard guard(g_mutexes->mutex_print_message);
    if (g_messages_file != nullptr) std::fclose(g_messages_file);
    g_messages_file = nullptr;
    // The program ends only if this log can be neither moved nor deleted; for errors the result is
    // ignored.
    if (!MoveAside(r.messages)) {
      ShowMessageBox("Le logiciel %s\nn'a pas les droits suffisant pour fonctionner.\nIl sera maintenant terminé",
                     GetAppName().c_str());
      std::exit(0);
    }
  }
  if (Exists(r.errors)) {
    MutexGuard guard(g_mutexes->mutex_print_error);
    if (g_errors_file != nullptr) std::fclose(g_errors_file);
    g_errors_file = nullptr;
    MoveAside(r.errors);
  }
  if (Exists(r.debug)) {
    CloseUnder(g_mutexes->mutex_print_debug, g_debug_file);
    unlink(r.debug.c_str());
  }
}

void RewriteEventLog(const std::string& text) {
  if (g_mutexes == nullptr || g_resources == nullptr) return;
  MutexGuard guard(g_mutexes->mutex_print_event);
  // The open handle names the file being replaced; the next event opens
  // the new one.
  if (g_events_file != nullptr) std::fclose(g_events_file);
  g_events_file = nullptr;
  // Still under the mutex, so no event can open the file before the new text is in place.
  WriteFileAtomic(g_resources->events, text, 0644);
}

void CloseLogFiles() {
  // The mutex table must still exist here, or nothing is closed. The handles become null, so a
  // later line would open its file again.
  if (g_mutexes == nullptr) return;
  CloseUnder(g_mutexes->mutex_print_message, g_messages_file);
  CloseUnder(g_mutexes->mutex_print_error, g_errors_file);
  CloseUnder(g_mutexes->mutex_print_event, g_events_file);
  CloseUnder(g_mutexes->mutex_print_debug, g_debug_file);
}

}  // namespace nurak
