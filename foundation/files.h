// File, directory, path and lock-file helpers.
//
// Every descriptor and FILE* opened here is close-on-exec, so no child
// program inherits it.  Directories are created private (0700) unless the
// caller asks for another mode; nothing here creates a world-writable
// directory.  Safe from any thread (lock files take mutex_fs_locks).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace nurak {

// Mode of the directories the agent creates for itself: conf/, lock/, key
// folders, logs, data.
constexpr mode_t kPrivateDirMode = 0700;
// Mode of directories that other users must be able to read and enter.
constexpr mode_t kSharedDirMode = 0755;

// True when something exists at path (lstat: a dangling link counts).
bool FileExists(const std::string& path);
// True when path is a directory (stat: links followed).
bool IsDirectory(const std::string& path);
// True when path is a regular file (stat).
bool IsRegularFile(const std::string& path);

// Creates path and every missing parent with mode (a trailing '/' allowed).
// True when the directory exists afterwards.  Existing directories keep
// their mode.
bool MakeDirs(const std::string& path, mode_t mode = kPrivateDirMode);
// Creates the missing parent directories of a file path.
bool MakeParentDirs(const std::string& file_path, mode_t mode = kPrivateDirMode);

// fopen with the parents created and close-on-exec set ("e" is added to
// mode).  Append modes start at the end.  Null on failure (errno set).
FILE* GetFILE(const std::string& path, const char* mode, mode_t dir_mode = kPrivateDirMode);
// fclose and null the handle; returns fclose's result (0 for a null handle).
int CloseFILE(FILE*& file);

// Lines of a text file without their "\n" (a final line without newline
// counts).  A line longer than max_line characters makes the whole read
// fail, so a long line is never taken as several lines.  max_line 0: no
// limit.  False when the file cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines, std::size_t max_line = 0);
// Whole file into *out; false when it cannot be read or is larger than
// max_bytes.
bool ReadFileText(const std::string& path, std::string* out, std::size_t max_bytes = 64u << 20);
// Writes text to path through path + ".tmp" and a rename, so a reader
// never sees a half-written file.
// Writes all n bytes to fd, going on after short writes and EINTR; false on
// the first failure (errno tells why) or when write returns 0.
bool WriteAll(int fd, const char* p, std::size_t n);

bool WriteFileAtomic(const std::string& path, std::string_view text, mode_t mode = 0600);

// Removes a file (or an empty directory); true when nothing is left there.
bool Unlink(const std::string& path);
// Removes a directory tree without following links; true when gone.
bool RemoveTree(const std::string& path);
// rename(); across file systems, a copy then an unlink of the source.
bool Move(const std::string& from, const std::string& to);
// Copies a regular file's bytes and mode over to (replaced through a
// temporary file beside it).
bool Copy(const std::string& from, const std::string& to);
// Makes path, a program that root runs, mode 0755 and (when the process is
// root) owned by root:root, so that no other user may rewrite it.  Works on
// the file itself, never through a symbolic link; false when path is not a
// regular file or a step fails (errno tells why).
bool MakeRootProgram(const std::string& path);
// Opens path for writing as a new file of mode 0700: whatever was there
// (a file of another owner, a link) is removed first, and a file that
// appears meanwhile makes it fail.  Null on failure.
FILE* CreateFreshFILE(const std::string& path);

// True when every byte is zero (an empty block is zero).
bool IsZeroBlock(const void* data, std::size_t size);
// True when the file has fewer allocated 512-byte blocks than its size
// needs (a sparse file).  Links are not followed.
bool IsFileThinProvisioned(const std::string& path);
// Size in bytes (lstat), -1 when it cannot be read.
std::int64_t GetFileSize(const std::string& path);
// Number of entries of a directory, "." and ".." left out; -1 on failure.
int GetFileCount(const std::string& dir);
// Sets the modification (and access) time; links are not followed.
bool SetFileModifyDate(const std::string& path, std::time_t mtime);
// True when the file begins with "aes" (an AES file container).
bool IsAesFile(const std::string& path);

// Paths: the appliance's neutral form uses "|" between components; the
// local form uses '/'.  A file name may itself hold "|" or a newline: the
// neutral form carries them escaped as "%7C" and "%0A" ("%" itself as
// "%25"), so that a path survives the round trip.
//
// Escapes "%", "|" and newline of a local path (no separator change).
std::string ConvertSpecialChars(std::string_view local);
// Undoes ConvertSpecialChars; other "%" sequences are kept as they are.
std::string RestoreSpecialChars(std::string_view escaped);
// Local path -> neutral: escapes the special characters, then '/' -> "|".
std::string ToNeutralPath(std::string_view local);
// Neutral path -> local: "|" -> '/', then, when restore_special is true,
// the escapes are undone.
std::string ToLocalPath(std::string_view neutral, bool restore_special = true);

// Lock files in the lock directory of Resources (lock/<name>), created
// exclusively and holding the owner's pid.  A lock whose owner process is
// gone is stale and is taken over.  Names are single path components
// (no '/', not "." or ".."); anything else is refused.
bool TakeLockFile(const std::string& name);
bool ReleaseLockFile(const std::string& name);
bool IsLockFileTaken(const std::string& name);

}  // namespace nurak
