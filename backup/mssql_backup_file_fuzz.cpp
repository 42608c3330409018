// Fuzzes the reader of SQL Server backup files: any bytes as a ".bak", and
// the bloc grid that its answer gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "backup/mssql_backup_file.h"
#include "backup/mssql_backup_send.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  std::vector<std::uint8_t> bytes(data, data + size);
  FILE* file = fmemopen(bytes.data(), size, "rb");
  if (file == nullptr) return 0;
  long long offset = -1, length = -1;
  bool found = ParseMssqlBackupStream(file, "fuzz.bak", offset, length);
  std::fclose(file);
  const long long n = static_cast<long long>(size);
  if (!found) {
    if (offset != 0 || length != 0) __builtin_trap();
    return 0;
  }
  // The stream lies inside the file (its end aligned up to 4 at most) and
  // begins with 01 0F.
  if (offset < 0 || length < 0 || offset + 2 > n || offset + length > n + 3) __builtin_trap();
  if (bytes[offset] != 0x01 || bytes[offset + 1] != 0x0F) __builtin_trap();
  // Every bloc of the grid moves forward and is at most the session's bloc.
  for (long long pos = 0; pos < n;) {
    long long next = NextMssqlCut(pos, offset, length, 4096, 1024);
    if (next <= pos || next - pos > 4096) __builtin_trap();
    pos = next;
  }
  return 0;
}
