// The browse listing of the "list" command: what one directory of this
// machine holds, for the appliance's file picker.  Format (docs/listing.md):
//
//   <count>
//   <kind> <size> <mtime> "<name>"        one line per entry, "\n" between
//
// kind "dir" (size 0), "file" (regular files and symbolic links, their own
// lstat size) or "object" (a plugin's family at the root).  Names are
// single components with "%", "|" and newline escaped as in neutral paths,
// then '"' and '\' escaped with a backslash.  No trailing newline.
#pragma once

#include <string>

#include "backup/list_files_to_save.h"

namespace nurak {

// The path argument of "list you ...": the first quoted text when the
// argument begins with a quote, else the argument without surrounding
// blanks.
std::string BrowsePathOf(const std::string& argument);

// The listing of the neutral path: "" or "|" is the root ("/" and every
// loaded plugin's name), a directory its entries (links not followed), a
// file or link its one entry, anything else "0".
std::string BrowseListing(const std::string& neutral, const ListOptions& options);

}  // namespace nurak
