// The agent's logs: messages, errors, events, per-backup-set daily journals,
// a console printer and a progress line.
//
// Messages, errors and events echo to standard output and append stamped
// lines to the files named by Resources; each log serialises on its own
// named mutex.  Stamps use GetWallTime (threads.h), which tests can fix.  Nothing is logged before the mutex table exists, and logging
// never fails its caller.  Never pass a secret (key, password, session key,
// credential) to any of these.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

#include "foundation/threads.h"

namespace nurak {

#define NURAK_PRINTF(a, b) __attribute__((format(printf, a, b)))

int LogMessage(const char* fmt, ...) NURAK_PRINTF(1, 2);
int LogError(const char* fmt, ...) NURAK_PRINTF(1, 2);
int LogEvent(const char* source, const char* fmt, ...) NURAK_PRINTF(2, 3);
// Appends to conf/logs/<name>/<d>.<m>.<yyyy>; source may be null.
void LogJournal(const char* name, const char* source, const char* fmt, ...) NURAK_PRINTF(3, 4);
// "\r" + the text padded with blanks (or cut) to 90 characters.
void PrintProgress(const char* fmt, ...) NURAK_PRINTF(1, 2);
void LogDebug(const char* fmt, ...) NURAK_PRINTF(1, 2);
void LogTrace(const char* text);
void ShowMessageBox(const char* fmt, ...) NURAK_PRINTF(1, 2);

// Daemon start-up: deletes a left-over update executable, creates data/ and
// logs/, and moves messages and errors aside to "<name>.old".
void RotateLogs();

// Replaces the whole event log with text (the appliance's "clear_logs"):
// under the event log's mutex, so that later events go to the new file.
void RewriteEventLog(const std::string& text);

// Closes the open log files (shutdown).  Children started by SuperExecute
// need not call it: every log file is close-on-exec.
void CloseLogFiles();

// The stamps of the message/error lines and of the event lines.
std::string FormatMessageStamp(const std::tm& tm, unsigned long thread_id);
std::string FormatEventStamp(const std::tm& tm, const char* source);

}  // namespace nurak
