// Sending the content of a SQL Server backup file as dedup blocs on a grid
// that starts at its database stream, so that unchanged database pages give
// the same blocs whatever lies before the stream in this backup.
//
// The grid, in content positions (the file's records went before):
//   head   [0, offset):            blocs of the session's bloc size from 0,
//                                  the last one cut at offset;
//   stream [offset, offset+size):  blocs of the database bloc size from
//                                  offset, the last one cut at the end;
//   tail   [offset+size, EOF):     blocs of the session's bloc size from the
//                                  stream's end.
// The bytes sent are the file's bytes in order whatever the grid: a grid
// from a stale or lying parse only cuts the blocs elsewhere.
#pragma once

#include "backup/transfer_codes.h"

namespace nurak {

class ParamBuffersDedup;
class Sock;

// The size of the database stream's blocs for a session bloc size
// (65,536 when 0): the configuration's size_of_dump_mssql_bloc (65,536 when
// 0), at most the session's bloc size.
unsigned MssqlDatabaseBlocSize(unsigned session_bloc);

// Tests only: replaces the configured size_of_dump_mssql_bloc until cleared
// (null).  Not thread-safe against running sessions.
void SetMssqlDumpBlocSizeForTesting(const unsigned* size);

// The end of the bloc that starts at content position pos (pos itself on
// the grid), for the grid above.  offset and size are taken as given when
// they describe a range of non-negative positions, else there is no stream.
long long NextMssqlCut(long long pos, long long offset, long long size, unsigned bloc,
                       unsigned db_bloc);

// Sends the content of path after its records: blocs with file_size =
// total and indices from index on; sent (the bytes already sent, the
// records) and index grow with every bloc.  Ends the object with its
// per-file code: kEnd (answer kDone), kUnreadable when it cannot be
// opened (answer kUnreadable), kReadError on a read failure or a refused
// bloc (answer kReadFailure).  The file is
// opened without following a link and must be a regular file.  The caller
// holds the thread registry's state of the file and pops it; this reports
// the bytes done after each read.
SendResult SendBackupMSSQLDedup(Sock* sock, const char* path, ParamBuffersDedup* params, long long offset,
                                long long size, long long& total, long long& sent, int& index);

// The same on a descriptor the caller opened and checked (it stays open);
// path names the file in the logs and is looked at after a failed read.
SendResult SendBackupMSSQLDedupFromFd(Sock* sock, int fd, const char* path, ParamBuffersDedup* params,
                                      long long offset, long long size, long long& total,
                                      long long& sent, int& index);

}  // namespace nurak
