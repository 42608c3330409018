#include "backup/bloc_size.h"

#include <cstring>
#include <string>

#include "backup/dedup_settings.h"
#include "backup/metadata.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace {

const char kSig[] =
    "unsigned int GetSizeOfSavedBlocFromSizeOfFile(unsigned int, MetaDataFile*, bool&, long long "
    "int&, long long int&)";

bool EndsWithIgnoreCase(const char* path, const char* suffix) {
  std::size_t n = std::strlen(path), m = std::strlen(suffix);
  return n >= m && CompareIgnoreCase(std::string_view(path + n - m, m), suffix) == 0;
}

}  // namespace

unsigned MinimumBlocSizeForFile(std::int64_t file_size) {
  constexpr std::int64_t kTiB = std::int64_t{1} << 40;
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
  if (bloc_size < minimum) {
    LogMessage("[%s] Fichier trop volumineux %s : taille de bloc utilisee=%s", kSig, path,
               FormatSize(minimum).c_str());
    return minimum;
  }
  if (bloc_size <= 65536) return bloc_size;
  if (EndsWithIgnoreCase(path, ".dbf") || EndsWithIgnoreCase(path, ".pst") ||
      EndsWithIgnoreCase(path, ".mdf") || EndsWithIgnoreCase(path, ".ldf")) {
    LogMessage("[%s] Fichier identifiee comme base de donnee %s : taille de bloc utilisee=%s", kSig,
               path, FormatSize(65536).c_str());
    return 65536;
  }
  return bloc_size;
}

unsigned GetSizeOfSavedBlocFromSizeOfFile(unsigned int bloc_size, MetaDataFile* file, bool&,
                                          long long int&, long long int&) {
  std::int64_t size = file ? file->GetFileSize() : 0;
  const char* path = file ? file->GetPath().c_str() : "";
  return ChooseBlocSize(bloc_size, CurrentDedupSettings().forced_dedup_size, size < 0 ? 0 : size,
                        path);
}
