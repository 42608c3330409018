// Reading a SQL Server backup file (".bak", a tape-format file): finding the
// position and size of its database stream, so that the stream can be cut
// into dedup blocs on a grid of its own.
//
// Only this much of the tape format is read (integers little-endian):
//   descriptor block header, 52 bytes: type (4 ASCII) at 0, offset of its
//     first stream (16-bit) at 8;
//   stream header, 22 bytes: identifier (4 ASCII) at 0, length (64-bit) at 8.
// Positions are aligned up to 4 after every header and stream.  The file is
// outside input: every offset and length is checked against the file's size
// before it is used, and the walk always moves forward.
#pragma once

#include <cstdio>

namespace nurak {

// The walk stops (the file is taken for no backup) after this many headers.
constexpr int kMaxMssqlHeaders = 100000;

// True when path is a regular file (a link is never followed) that begins
// with a "TAPE" descriptor and holds an "MQDA" stream whose data begins with
// the bytes 01 0F; offset then is the stream's first data byte and size its
// data length (aligned up to 4).  offset and size are 0 otherwise.
bool ParseMssqlBackupFile(const char* path, long long int& offset, long long int& size);

// The same on an open stream positioned anywhere (read from its start);
// name is only used in the logs.
bool ParseMssqlBackupStream(FILE* file, const char* name, long long int& offset,
                            long long int& size);

// Walks the stream headers from pos.  Answers false on a failure (a seek or
// read that fails, a stream that runs past the end of the file); true with
// found set at the "MQDA" stream (offset and size filled), or true with found
// false at the first identifier that is neither "MQDA" nor a padding stream
// ("RAID", "SPAD", "MQCI", "APAD", "MQSS"): pos then points at it, that is at
// the next descriptor.
bool ParseMssqlReadStreamsFile(FILE* file, long long int& pos, bool& found, long long int& offset,
                               long long int& size);

}  // namespace nurak
