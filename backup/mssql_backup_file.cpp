#include "backup/mssql_backup_file.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/unique_fd.h"

namespace nurak {

namespace {

const char kParseSig[] = "bool ParseMssqlBackupFile(char*, long long int&, long long int&)";
const char kStreamsSig[] =
    "bool ParseMssqlReadStreamsFile(FILE*, long long int&, bool&, long long int&, long long int&)";

constexpr long long kDescriptorSize = 52;
constexpr long long kStreamHeaderSize = 22;
constexpr std::uint16_t kDatabaseMagic = 0x0F01;  // the bytes 01 0F

const char* const kWalkedDescriptors[] = {"SFMB", "SSET", "VOLB", "MSCI", "MSDA"};
const char* const kSkippedStreams[] = {"RAID", "SPAD", "MQCI", "APAD", "MQSS"};

bool IsOneOf(const unsigned char* id, const char* const* list, int n) {
  for (int i = 0; i < n; ++i) {
    if (std::memcmp(id, list[i], 4) == 0) return true;
  }
  return false;
}

long long AlignUp4(long long v) { return (v + 3) & ~3LL; }

std::uint16_t Le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint64_t Le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The size of the stream's file, by seeking to its end; -1 when unknown.
long long SizeOfStream(FILE* file) {
  if (fseeko(file, 0, SEEK_END) != 0) return -1;
  off_t end = ftello(file);
  return end < 0 ? -1 : static_cast<long long>(end);
}

bool SeekTo(FILE* file, long long pos, long long file_size, const char* sig) {
  if (pos < 0 || pos > file_size || fseeko(file, static_cast<off_t>(pos), SEEK_SET) != 0) {
    int e = pos < 0 || pos > file_size ? EINVAL : errno;
    LogError("[%s] Impossible de placer la position demandee dans le fichier de backup MSSQL "
             "(errno:%d message:%s)",
             sig, e, std::strerror(e));
    return false;
  }
  return true;
}

bool ReadExactly(FILE* file, unsigned char* out, std::size_t n) {
  return std::fread(out, 1, n, file) == n;
}

// The stream walk on a file of known size; budget counts the headers that
// may still be read.
bool WalkStreams(FILE* file, long long file_size, int& budget, long long& pos, bool& found,
                 long long& offset, long long& size) {
  found = false;
  for (;;) {
    if (--budget < 0) {
      LogError("[%s] Trop d'entetes dans le fichier de backup MSSQL (%d)", kStreamsSig,
               kMaxMssqlHeaders);
      return false;
    }
    if (!SeekTo(file, pos, file_size, kStreamsSig)) return false;
    unsigned char h[kStreamHeaderSize];
    if (!ReadExactly(file, h, sizeof h)) return false;
    const bool database = std::memcmp(h, "MQDA", 4) == 0;
    // Anything else is the next descriptor, whose bytes 8.. are no length.
    if (!database && !IsOneOf(h, kSkippedStreams, 5)) return true;
    const long long body = pos + kStreamHeaderSize;
    const std::uint64_t length = Le64(h + 8);
    // A length that runs past the end of the file is a lie: the walk stops
    // rather than trust it (and it could not be added without overflow).
    if (length > static_cast<std::uint64_t>(file_size - body)) {
      LogError("[%s] Le flux '%.4s' a la position %lld annonce %llu octets, au-dela de la fin du "
               "fichier (%lld octets)",
               kStreamsSig, reinterpret_cast<const char*>(h), pos,
               static_cast<unsigned long long>(length), file_size);
      return false;
    }
    const long long end = AlignUp4(body + static_cast<long long>(length));
    if (database) {
      const long long data = AlignUp4(body);
      unsigned char magic[2];
      if (!SeekTo(file, data, file_size, kStreamsSig) || !ReadExactly(file, magic, 2) ||
          Le16(magic) != kDatabaseMagic) {
        return false;
      }
      offset = data;
      size = end - data;
      found = true;
      return true;
    }
    pos = end;
  }
}

}  // namespace

bool ParseMssqlReadStreamsFile(FILE* file, long long int& pos, bool& found, long long int& offset,
                               long long int& size) {
  found = false;
  if (file == nullptr) {
    LogError("[%s] Parametre invalide ((FILE*)file_read==NULL)", kStreamsSig);
    return false;
  }
  long long file_size = SizeOfStream(file);
  if (file_size < 0) return false;
  int budget = kMaxMssqlHeaders;
  return WalkStreams(file, file_size, budget, pos, found, offset, size);
}

bool ParseMssqlBackupStream(FILE* file, const char* name, long long int& offset,
                            long long int& size) {
  offset = size = 0;
  if (file == nullptr) return false;
  if (name == nullptr) name = "";
  const long long file_size = SizeOfStream(file);
  unsigned char d[kDescriptorSize];
  if (file_size < kDescriptorSize || !SeekTo(file, 0, file_size, kParseSig) ||
      !ReadExactly(file, d, sizeof d) || std::memcmp(d, "TAPE", 4) != 0) {
    return false;
  }
  int budget = kMaxMssqlHeaders;
  bool found = false;
  long long pos = AlignUp4(Le16(d + 8));
  long long at = 0;  // the descriptor being walked
  long long o = 0, s = 0;
  for (;;) {
    // Streams lie after their descriptor's header: an offset inside the
    // header would read the descriptor again for ever.
    if (pos < at + kDescriptorSize) {
      LogError("[%s] %s : le descripteur '%.4s' a la position %lld donne un premier flux a %u", kParseSig,
               name, reinterpret_cast<const char*>(d), at, static_cast<unsigned>(Le16(d + 8)));
      break;
    }
    if (!WalkStreams(file, file_size, budget, pos, found, o, s) || found) break;
    if (--budget < 0 || !SeekTo(file, pos, file_size, kParseSig)) break;
    if (!ReadExactly(file, d, sizeof d)) break;
    if (!IsOneOf(d, kWalkedDescriptors, 5)) {
      LogMessage("ParseMssqlBackupFile(%s) bloc with %i entries @ position %lld contains no bloc "
                 "descriptor, exiting",
                 name, 5, pos);
      break;
    }
    at = pos;
    pos = AlignUp4(pos + Le16(d + 8));
  }
  if (found) {
    offset = o;
    size = s;
  }
  return found;
}

bool ParseMssqlBackupFile(const char* path, long long int& offset, long long int& size) {
  offset = size = 0;
  if (path == nullptr) {
    LogError("[%s] Parametre invalide ((char*)buffer_header==NULL)", kParseSig);
    return false;
  }
  // Never through a link, and never a pipe or device: opening a FIFO for
  // reading would wait for a writer, and reading a device would not end.
  UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    LogError("[%s] : (%s) is read-protected (%s)", kParseSig, path, std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  FILE* file = fdopen(fd.get(), "rb");
  if (file == nullptr) return false;
  fd.release();  // the FILE owns it now
  bool found = ParseMssqlBackupStream(file, path, offset, size);
  std::fclose(file);
  return found;
}

}  // namespace nurak
