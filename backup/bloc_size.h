// The bloc size policy: how big the dedup blocs of one file are, from the
// session's bloc size, the configuration's forced size, the file's size and
// its name.
#pragma once

#include <cstdint>

namespace nurak {

class MetaDataFile;

// Largest bloc the dedup path handles: one bloc must fit in one fast packet
// with its header.
constexpr unsigned kMaxDedupBlocSize = 4u * 1024 * 1024;
constexpr unsigned kDefaultDedupBlocSize = 65536;

// The minimum bloc for a file of `file_size` bytes: 64 KiB up to 1 TiB, then
// doubling at each of the 1, 2, 4 and 8 TiB edges, 1 MiB above 8 TiB.
unsigned MinimumBlocSizeForFile(std::int64_t file_size);

// The policy on plain values; logs its decisions to the message log.
// forced: the configured forced size (used when it is 1 .. 4 MiB; a value
// above that is refused by the session before any file is sent).
unsigned ChooseBlocSize(unsigned bloc_size, unsigned forced, std::int64_t file_size,
                        const char* path);

// True when the policy reads the file as a database backup: its name ends
// with ".bak" (any case), no forced size is in force and the file's size
// does not raise the session's bloc size.
bool TakesBackupFileRoad(unsigned bloc_size, unsigned forced, std::int64_t file_size,
                         const char* path);

// The bloc size in bytes for a loaded file.  On the ".bak" road (see
// TakesBackupFileRoad) is_mssql is set to whether the file is a database
// backup (a link never is), and for one offset_mdf_file and sizeof_mdf_file
// to its database stream; off that road the three are left as they are.
unsigned GetSizeOfSavedBlocFromSizeOfFile(unsigned int bloc_size, MetaDataFile* file,
                                          bool& is_mssql, long long int& offset_mdf_file,
                                          long long int& sizeof_mdf_file);

}  // namespace nurak
