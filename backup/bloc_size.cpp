/*
 * Chooses the dedup bloc size of a file from plain values, and recognises database backups on the
 * way. GetSizeOfSavedBlocFromSizeOfFile gathers the size, path and forced setting, asks
 * TakesBackupFileRoad whether to parse the file as a backup, then leaves the size itself to
 * ChooseBlocSize. The backup result goes out through the reference parameters and has no effect on
 * the bloc size.
 */
#include "backup/bloc_size.h"

#include <cstring>
#include <string>

#include "backup/dedup_settings.h"
#include "backup/metadata.h"
#include "backup/mssql_backup_file.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace nurak {

namespace {

const char kSig[] =
    "unsigned int GetSizeOfSavedBlocFromSizeOfFile(unsigned int, MetaDataFile*, bool&, long long "
    "int&, long long int&)";

bool EndsWithIgnoreCase(const char* path, const char* suffix) {
  // The length test must come first: with a path shorter than the suffix, path + n - m would point
  // before the string.
  std::size_t n = std::strlen(path), m = std::strlen(suffix);
  return n >= m && CompareIgnoreCase(std::string_view(path + n - m, m), suffix) == 0;
}

}  // namespace

unsigned MinimumBlocSizeForFile(std::int64_t file_size) {
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
  // The edges are inclusive: exactly 1 TiB keeps 65536, and one byte more gives 131072.
  if (file_size <= kTiB) return 65536;
  if (file_size <= 2 * kTiB) return 131072;
  if (file_size <= 4 * kTiB) return 262144;
  if (file_size <= 8 * kTiB) return 524288;
  return 1048576;
}

unsigned ChooseBlocSize(unsigned bloc_size, unsigned forced, std::int64_t file_size,
                        const char* path) {
  if (forced != 0 && forced <= kMaxDedupBlocSize) return forced;
  if (path == nullptr) path = "";
  if (bloc_size == 0) bloc_size = kDefaultDedupBlocSize;
  unsigned minimum = MinimumBlocSizeForFile(file_size);
  // This also raises a small session size on a small file: 4096 with a 10-byte file becomes 65536,
  // with the same log line.
  if (bloc_size < minimum) {
    LogMessage("[%s] Fichier trop volumineux %s : taille de bloc utilisee=%s", kSig, path,
               FormatSize(minimum).c_str());
    return minimum;
  }
  // Past the minimum test the size is at least 65536, so this returns exactly 65536 and larger
  // sizes go on to the name test.
  if (bloc_size <= 65536) return bloc_size;
  if (EndsWithIgnoreCase(path, ".dbf") || EndsWithIgnoreCase(path, ".pst") ||
      EndsWithIgnoreCase(path, ".mdf") || EndsWithIgnoreCase(path, ".ldf")) {
    LogMessage("[%s] Fichier identifiee comme base de donnee %s : taille de bloc utilisee=%s", kSig,
               path, FormatSize(65536).c_str());
    // A database name wins over the minimum too: 4 MiB blocs on a 3 TiB .mdf give 65536, though
    // the minimum there is 262144.
    return 65536;
  }
  return bloc_size;
}

bool TakesBackupFileRoad(unsigned bloc_size, unsigned forced, std::int64_t file_size,
                         const char* path) {
  if (forced != 0 && forced <= kMaxDedupBlocSize) return false;
  if (path == nullptr || !EndsWithIgnoreCase(path, ".bak")) return false;
  // The same default as in ChooseBlocSize, so both functions agree on whether the file's size
  // raises the bloc.
  if (bloc_size == 0) bloc_size = kDefaultDedupBlocSize;
  return bloc_size >= MinimumBlocSizeForFile(file_size);
}

unsigned GetSizeOfSavedBlocFromSizeOfFile(unsigned int bloc_size, MetaDataFile* file,
                                          bool& is_mssql, long long int& offset_mdf_file,
                                          long long int& sizeof_mdf_file) {
  std::int64_t size = file ? file->GetFileSize() : 0;
  if (size < 0) size = 0;
  const char* path = file ? file->GetPath().c_str() : "";
  const unsigned forced = CurrentDedupSettings().forced_dedup_size;
  if (TakesBackupFileRoad(bloc_size, forced, size, path)) {
    // A link named ".bak" is sent as a link: it is never read as a backup.
    long long offset = 0, length = 0;
    // The file pointer is not null here, since a null file gives the path "", which does not end
    // with ".bak". Parsing into locals keeps the caller's offset and size untouched when the file
    // is no backup.
    is_mssql = !file->IsLink() && ParseMssqlBackupFile(path, offset, length);
    if (is_mssql) {
      offset_mdf_file = offset;
      sizeof_mdf_file = length;
      LogMessage("[%s] Fichier identifier comme backup de MSSQL %s : offset_mdf_file=0x%016llX "
                 "sizeof_mdf_file=0x%016llX",
                 kSig, path, static_cast<unsigned long long>(offset),
                 static_cast<unsigned long long>(length));
    } else {
      LogMessage("[%s] %s : Le fichier n'est pas un backup MSSQL", kSig, path);
    }
  }
  return ChooseBlocSize(bloc_size, forced, size, path);
}

}  // namespace nurak
