// The directory walk of the list of files to save.
//
// LocalListFilesToSaveFromDir scans one directory tree and appends one file
// entry per regular file or symbolic link that the rules let through.  It
// never follows a symbolic link: links are listed as files, and a
// directory is entered only when lstat says it is one and it is still the
// same directory when opened (device and inode).  A directory that is one
// of its own ancestors (a bind-mount loop), or whose path repeats itself
// (IsReentrantDirectory), ends with a "-9ERROR_TOO_DEEP|" line.  At most one
// directory is open at any time: each directory's entries are read and its
// descriptor closed before the walk goes below it, so depth costs memory,
// never descriptors.
#pragma once

#include "backup/list_files_to_save.h"

namespace nurak {

// Scans the directory of the neutral path `path` (empty: "/"; "SHARE" and
// "SHARE/...": under the data directory; otherwise behind the path prefix
// when there is one).  Directories below are entered when IsIncluded(child,
// rules, true, directory); files are listed when IsIncluded(child, rules,
// default_files, file).  A directory that cannot be opened adds a "-4" line
// unless optional.  Pending lines are sent through sink whenever a file
// entry brings them to options.batch_lines or more.  Returns -1 when it
// refuses the directory (too deep, or "/proc"), else 0.
int LocalListFilesToSaveFromDir(ListSink& sink, const char* path, ListLines& lines,
                                const IncludeView& rules, bool default_files, bool optional,
                                const ListOptions& options);

// The local path of a special object name, or "" when the name is a plain
// path: "SHARE|a|b" is data_dir + "share/a/b".
std::string GetObjectLocalPath(const char* name, const ListOptions& options);

// The text of a "-4", "-5" or "-9" line: a local path restored from a rule
// name could hold a newline ("%0A"), which must not split the line; it goes
// back to "%0A".
std::string WithoutNewlines(std::string_view text);

}  // namespace nurak
