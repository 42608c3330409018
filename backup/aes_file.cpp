/*
 * Converts files to and from AES containers and gzip files. CryptAES gets a list of block lengths
 * from CreateHeaderV2, then writes a text header, an enciphered copy of the key text as a check,
 * and one record per block made by PackBlock. DecryptAES reads the container through
 * ContainerReader twice, first to parse the header and then from the start to check the key and
 * decode the records. Zip and Unzip build their result in a TempOutput beside the target and
 * rename it when complete. Failures are logged and reported as false, and a path passed by
 * reference is rewritten only on success.
 */
#include "backup/aes_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "backup/metadata.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/md5.h"
#include "foundation/resources.h"
#include "foundation/unique_fd.h"
#include "net/aes_table_cipher.h"

namespace nurak {

namespace {

// Largest block length (full or stored) that the reader accepts.  The writer
// never makes blocks above 64 KiB plus a 16 KiB tape header; the bound only
// keeps a damaged length from asking for an absurd buffer.
constexpr std::uint64_t kMaxBlockLength = 64ull << 20;
// How much of the start of a file CreateHeaderV2 examines. Metadata records that reach past it are
// not counted, and a file with less than this is not tested for a tape header.
constexpr std::size_t kHeaderRead = 65536;
// Both directions read this many characters straight from the key text, so the key must have been
// validated first. It is a multiple of 16 and needs no padding.
constexpr std::size_t kKeyCheckSize = 32;

// The result of fclose is lost here, which is fine for files being read. Writers that must know
// whether the last buffered bytes reached the file release the pointer and call fclose themselves.
struct FileCloser {
  void operator()(FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Rounds up to whole 16-byte cipher blocks: 0 stays 0, 16 stays 16 and 17 becomes 32.
std::size_t Pad16(std::size_t n) { return (n + 15) & ~static_cast<std::size_t>(15); }

bool IsHexDigit(unsigned char c) { return std::isxdigit(c) != 0; }

bool ValidKeyText(const char* key) { return key && IsValidAesKey(key, true); }

// Reads exactly n bytes unless the file ends or fails first.
std::size_t ReadFully(FILE* f, unsigned char* buf, std::size_t n) {
  // A short count does not tell the end of the file from an error; callers that care ask ferror
  // afterwards.
  std::size_t got = 0;
  while (got < n) {
    std::size_t r = std::fread(buf + got, 1, n - got, f);
    if (r == 0) break;
    got += r;
  }
  return got;
}

// Length of the run of metadata records at the start of buf (0 when none).
// Each record is taken only when it lies wholly within buf.
std::size_t MetadataRunLength(const unsigned char* buf, std::size_t n) {
  std::size_t off = 0;
  // Six bytes are needed to compare a tag. The subtraction cannot wrap, because off advances only
  // by lengths already checked against what is left.
  while (n - off >= 6) {
    const unsigned char* p = buf + off;
    const char* q = reinterpret_cast<const char*>(p);
    std::size_t left = n - off;
    std::uint64_t len = 0, a = 0, b = 0;
    auto tag = [&](const char* t) { return std::memcmp(p, t, 6) == 0; };
    if (tag("M_UNIX")) {
      len = 32;
    } else if (tag("M_WFAT")) {
      len = 14;
    } else if (tag("M_FIFO")) {
      len = 42;
    } else if (tag("M_XRSC") || tag("M_LINK") || tag("M_WACL")) {
      // The 14 fixed bytes are the 6-byte tag and an 8-digit hexadecimal length. With 0000000a in
      // that field the record takes 14 + 10 = 24 bytes.
      if (left < 14 || !ScanHexField(q + 6, 8, &a)) break;
      len = 14 + a;
    } else if (tag("M_WADS")) {
      // Two lengths follow the tag here, of 8 and 4 hexadecimal digits, which gives 18 fixed bytes
      // before the two variable parts.
      if (left < 18 || !ScanHexField(q + 6, 8, &a) || !ScanHexField(q + 14, 4, &b)) break;
      len = 18 + a + b;
    } else {
      break;
    }
    // A record cut off by the end of the buffer ends the run and is left out of the length, so the
    // result covers whole records.
    if (len > left) break;
    off += static_cast<std::size_t>(len);
  }
  return off;
}

void Encipher(AesTableCipher& aes, unsigned char* buf, std::size_t n) {
  aes.Encrypt(buf, n);
}
void Decipher(AesTableCipher& aes, unsigned char* buf, std::size_t n) {
  aes.Decrypt(buf, n);
}

const char* ZlibErrorText(int rc) { return zError(rc); }

// ---- writing ---------------------------------------------------------------

bool SampleIsZippable(FILE* src, const char* path) {
  // Compresses 10240 bytes from offset 90000 and calls the file zippable if they shrink to 10000
  // bytes or fewer. The caller asks only for files above 102400 bytes, so the sample, which ends
  // at 100240, lies inside the file. Failure to seek, or another zlib error, leaves compression
  // on.
  unsigned char sample[10240];
  unsigned char packed[11276];
  if (std::fseek(src, 90000, SEEK_SET) != 0) return true;
  std::size_t got = ReadFully(src, sample, sizeof sample);
  uLongf packed_len = sizeof packed;
  int rc = compress2(packed, &packed_len, sample, got, 1);
  bool zippable = true;
  if (rc == Z_BUF_ERROR || (rc == Z_OK && packed_len > 10000)) {
    LogMessage("File %s is not zippable (%lu > %i)", path, static_cast<unsigned long>(packed_len), 10000);
    zippable = false;
  }
  // CryptAES goes on to read its blocks from this same FILE and must start at the first byte.
  std::rewind(src);
  return zippable;
}

// Compresses, pads and enciphers one block; returns the record header and the
// stored bytes in out (false after a zlib error, logged).
bool PackBlock(AesTableCipher& aes, const unsigned char* data, std::size_t len, bool compress,
               std::string* head, std::vector<unsigned char>* out) {
  char text[64];
  // The record announces the true length, not the padded one, and the reader works out the padding
  // again. A block of 500 bytes gives the head " 1f4 " and 512 stored bytes.
  if (!compress) {
    out->assign(Pad16(len), 0);
    if (len > 0) std::memcpy(out->data(), data, len);
    Encipher(aes, out->data(), out->size());
    std::snprintf(text, sizeof text, " %x ", static_cast<unsigned>(len));
    *head = text;
    return true;
  }
  // compress2 needs compressBound bytes of room to be sure of fitting its output, so the buffer
  // must not be made smaller than that.
  uLongf room = std::max<uLongf>(compressBound(len), static_cast<uLongf>(len * 1.1 + 12));
  out->assign(Pad16(room) + 16, 0);
  uLongf packed = room;
  int rc = compress2(out->data(), &packed, data, len, 1);
  if (rc != Z_OK) {
    if (rc == Z_BUF_ERROR)
      LogError("CryptAES: Z_BUF_ERROR (size_source=%u / size_dest=%u)", static_cast<unsigned>(len),
               static_cast<unsigned>(room));
    else if (rc == Z_MEM_ERROR)
      LogError("CryptAES: Z_MEM_ERROR (size_source=%u / size_dest=%u)", static_cast<unsigned>(len),
               static_cast<unsigned>(room));
    else
      LogError("CryptAES: Z_UNKNOWN_ERROR: %s", ZlibErrorText(rc));
    return false;
  }
  out->resize(Pad16(packed));
  // The bytes after the compressed data are enciphered and stored with it, so they are given a
  // fixed value.
  std::fill(out->begin() + static_cast<std::ptrdiff_t>(packed), out->end(), 0);
  Encipher(aes, out->data(), out->size());
  // Compressed length first, then the full length, both in hexadecimal. A block of 65536 bytes
  // packed into 1000 gives " 3e8 10000 " and 1008 stored bytes.
  std::snprintf(text, sizeof text, " %lx %x ", static_cast<unsigned long>(packed), static_cast<unsigned>(len));
  *head = text;
  return true;
}

// An empty write succeeds without touching data, which may be null for an empty vector. Success
// means the bytes were accepted by the stream; a failure to flush them can still appear at fclose.
bool WriteAll(FILE* f, const void* data, std::size_t n) { return n == 0 || std::fwrite(data, 1, n, f) == n; }

// ---- reading ---------------------------------------------------------------

// Sequential reader over a container, whole or split into numbered parts: the
// parts are read as one stream.  Part names are found before reading so that
// every length can be checked against what is really there.
class ContainerReader {
 public:
  // In a directory the parts are counted from 000 up to the first missing number, so parts after a
  // gap are not read. The sizes are added up here, once, and Remaining depends on that total.
  bool Open(const char* path) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      for (int i = 0; i < (1 << 20); ++i) {
        std::string part = AesPartName(path, i);
        struct stat ps;
        if (stat(part.c_str(), &ps) != 0) break;
        parts_.push_back(part);
        sizes_.push_back(static_cast<std::uint64_t>(ps.st_size));
      }
      // Without any part, the name of the first is entered anyway, so that OpenPart fails on it
      // and logs the name. It also keeps parts_ from being empty.
      if (parts_.empty()) parts_.push_back(AesPartName(path, 0)), sizes_.push_back(0);
    } else {
      parts_.push_back(path);
      sizes_.push_back(stat(path, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
    }
    for (auto s : sizes_) total_ += s;
    return OpenPart(0, true);
  }

  // Bytes of the container not read yet.
  std::uint64_t Remaining() const { return total_ - position_; }
  bool Failed() const { return failed_; }
  const std::vector<std::string>& Parts() const { return parts_; }

  // EOF stands for both the end of the container and a failure; Failed tells them apart.
  int Get() {
    unsigned char c;
    return Read(&c, 1) == 1 ? c : EOF;
  }

  std::size_t Read(unsigned char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n && file_) {
      std::size_t r = std::fread(buf + got, 1, n - got, file_.get());
      got += r;
      position_ += r;
      // Leaves before looking at the end of the part, so the next part is opened only when more
      // bytes are really wanted.
      if (got == n) break;
      if (std::ferror(file_.get())) {
        LogError("DecryptAES: read error in %s: %s", parts_[index_].c_str(), std::strerror(errno));
        failed_ = true;
        // With file_ gone, every later Read returns 0 instead of going on after a gap in the data.
        file_.reset();
        break;
      }
      if (index_ + 1 >= parts_.size()) break;
      if (!OpenPart(index_ + 1, false)) break;
    }
    return got;
  }

  void Close() { file_.reset(); }

 private:
  bool OpenPart(std::size_t i, bool first) {
    // The old part is closed first and file_ is set again only on full success, so after a failure
    // Read finds no file. An empty part counts as a failure, even when others follow it.
    file_.reset();
    index_ = i;
    const std::string& name = parts_[i];
    File f(std::fopen(name.c_str(), "rb"));
    if (!f) {
      if (first)
        LogError("DecryptAES: Could not open file %s for reading: %s", name.c_str(), std::strerror(errno));
      else
        LogError("DecryptAES: Could not open file (%s) for reading, aborting decryption", name.c_str());
      failed_ = true;
      return false;
    }
    if (sizes_[i] == 0) {
      LogError("DecryptAES: File is empty (%s)", name.c_str());
      failed_ = true;
      return false;
    }
    file_ = std::move(f);
    return true;
  }

  std::vector<std::string> parts_;
  std::vector<std::uint64_t> sizes_;
  std::size_t index_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t position_ = 0;
  File file_;
  bool failed_ = false;
};

// Reads the blanks and one hexadecimal number of a block record.
bool ScanHex(ContainerReader& in, std::uint64_t* out) {
  // Leading blanks are skipped, but exactly one is consumed after the number. The stored bytes
  // begin right after it, and one that happens to look like a blank must stay in the stream.
  int c = in.Get();
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = in.Get();
  std::uint64_t v = 0;
  int digits = 0;
  while (c != EOF && IsHexDigit(static_cast<unsigned char>(c))) {
    // Sixteen hexadecimal digits fill the 64-bit value; one more would overflow it.
    if (++digits > 16) return false;
    char d = static_cast<char>(std::tolower(c));
    // For "1f4" the value goes 1, then 1 * 16 + 15 = 31, then 31 * 16 + 4 = 500.
    v = v * 16 + static_cast<std::uint64_t>(d <= '9' ? d - '0' : d - 'a' + 10);
    c = in.Get();
  }
  if (digits == 0) return false;
  // The character after the number must be the record's separating blank;
  // scanning the second number starts after it.
  if (c != ' ') return false;
  *out = v;
  return true;
}

// The form is the first word of the header. kAes and kAesZip have no block size there, and one
// unenciphered byte stands between their blocks. CryptAES writes the other two; all four can be
// read.
enum class Form { kAes, kAesZip, kAes2, kAesZip2 };

bool Compressed(Form f) { return f == Form::kAesZip || f == Form::kAesZip2; }
bool FirstForm(Form f) { return f == Form::kAes || f == Form::kAesZip; }

void RemoveContainer(const char* path, const ContainerReader& in) {
  struct stat st;
  bool dir = stat(path, &st) == 0 && S_ISDIR(st.st_mode);
  // The list of parts outlives Close, so the reader may be closed by now. rmdir succeeds on an
  // empty directory only, so one that holds other files stays.
  for (const auto& p : in.Parts()) unlink(p.c_str());
  if (dir) rmdir(path);
}

// Copy destination beside target, renamed over it once complete.
struct TempOutput {
  // Non-empty while there may be a temporary file to remove. Install clears it after the rename,
  // and Discard once it has unlinked the file.
  std::string name;
  UniqueFd fd;  // until a gzFile or FILE takes it
  bool Create(const std::string& target) {
    // The copy lies in the target's directory, so the rename stays within one file system and
    // replaces the target in a single step. mkstemp writes the final name into this string.
    name = target + ".XXXXXX";
    fd.reset(mkstemp(name.data()));
    return fd.valid();
  }
  // When ok, gives the finished copy the source's permission bits and renames
  // it over target, then removes the source when asked and rewrites path to
  // target.  Otherwise (or when the rename fails) the copy is removed and
  // everything else left as it was.
  bool Install(bool ok, mode_t mode, const std::string& target, const char* who, std::string& path,
               bool delete_source) {
    if (ok) {
      // mkstemp creates the file for its owner alone, so the source's permissions must be set
      // before it takes its final name.
      chmod(name.c_str(), mode & 07777);
      if (rename(name.c_str(), target.c_str()) != 0) {
        LogError("%s(%s): could not rename into %s: %s", who, path.c_str(), target.c_str(), std::strerror(errno));
        ok = false;
      }
    }
    if (!ok) {
      Discard();
      return false;
    }
    name.clear();
    // The source goes only after the rename has succeeded, so a complete copy exists under one of
    // the two names at any moment.
    if (delete_source) unlink(path.c_str());
    path = target;
    return true;
  }
  void Discard() {
    fd.reset();
    if (!name.empty()) unlink(name.c_str());
    name.clear();
  }
};

}  // namespace

std::string AesPartName(const std::string& dir, int n) {
  // Falls back to '/' so that names can be built before g_resources exists. Numbers are padded to
  // three digits, giving 007, while 1000 simply becomes longer.
  char sep = g_resources ? g_resources->separator : '/';
  char num[16];
  std::snprintf(num, sizeof num, "%03i", n);
  std::string out = dir;
  out += sep;
  out += num;
  return out;
}

std::vector<unsigned int> CreateHeaderV2(const char* path, std::int64_t size, unsigned int* block_size) {
  std::vector<unsigned int> plan;
  if (size < 0) size = 0;
  if (*block_size == 0) *block_size = kAesBlockSize;
  // A file shorter than one block is a single entry. An empty file therefore yields one block of
  // length 0, not an empty plan.
  if (static_cast<std::uint64_t>(size) < *block_size) {
    plan.push_back(static_cast<unsigned int>(size));
    return plan;
  }
  std::uint64_t head = 0;
  std::vector<unsigned char> buf(kHeaderRead);
  std::size_t got = 0;
  // If the file cannot be opened, got stays 0, no leading block is found and the plan falls back
  // to equal blocks.
  if (File f{std::fopen(path, "rb")}) got = ReadFully(f.get(), buf.data(), buf.size());
  std::size_t off = MetadataRunLength(buf.data(), got);
  head = off;
  if (got == kHeaderRead && got - off >= 4 && std::memcmp(buf.data() + off, "TAPE", 4) == 0) {
    // Offsets count from the end of the metadata, and the bound keeps the comparison inside the
    // bytes actually read.
    auto mqda_at = [&](std::size_t d) { return off + d + 4 <= got && std::memcmp(buf.data() + off + d, "MQDA", 4) == 0; };
    // The mark begins 24 bytes before the boundary: 8680 + 24 = 8704 = 0x2200. Metadata and tape
    // header then form the first block, and the new block size goes back to the caller, who writes
    // it into the header.
    if (mqda_at(8680)) {
      head = off + 0x2200;
      *block_size = kAesTapeBlockSize;
      LogMessage("CreateHeaderV2(%s) : TAPE detected, MDF is @ 0x2200", path);
    } else if (mqda_at(16360)) {
      head = off + 0x4000;
      *block_size = kAesTapeBlockSize;
      LogMessage("CreateHeaderV2(%s) : TAPE detected, MDF is @ 0x4000", path);
    } else {
      LogMessage("CreateHeaderV2(%s) : TAPE detected, MDF could not be found", path);
    }
  }
  std::uint64_t left = static_cast<std::uint64_t>(size);
  // The size was taken before this read, so the file may have grown since. The limit keeps the sum
  // of the plan equal to size.
  head = std::min(head, left);
  if (head > 0) {
    plan.push_back(static_cast<unsigned int>(head));
    left -= head;
  }
  // Without a leading block, 150000 bytes in blocks of 65536 become 65536, 65536 and 18928.
  while (left > 0) {
    std::uint64_t n = std::min<std::uint64_t>(left, *block_size);
    plan.push_back(static_cast<unsigned int>(n));
    left -= n;
  }
  return plan;
}

bool CryptAES(std::string& path, const char* key, bool delete_source, bool compress, MD5* md5) {
  if (!ValidKeyText(key)) {
    LogError("CryptAES(%s) : invalid key text", path.c_str());
    return false;
  }
  const std::string container = path + ".aes";
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    LogError("CryptAES: Could not open file %s for reading", path.c_str());
    return false;
  }
  unsigned int block_size = kAesBlockSize;
  std::vector<unsigned int> plan = CreateHeaderV2(path.c_str(), st.st_size, &block_size);

  File src(std::fopen(path.c_str(), "rb"));
  if (!src) {
    LogError("CryptAES: Could not open file %s for reading", path.c_str());
    return false;
  }
  struct stat cs;
  // lstat also sees a symbolic link whose target is missing. Unlinking removes the link itself, so
  // the container is not written through it to another file.
  if (lstat(container.c_str(), &cs) == 0) {
    LogMessage("%s existed already", container.c_str());
    unlink(container.c_str());
  }
  // Must be settled before the header is written, because the answer selects the form word and the
  // record layout for the whole container.
  if (compress && st.st_size > 102400 && !SampleIsZippable(src.get(), path.c_str())) compress = false;

  File out(std::fopen(container.c_str(), "wb"));
  if (!out) {
    LogError("CryptAES: Could not open file %s for writing: %s", container.c_str(), std::strerror(errno));
    return false;
  }
  // For failures while the container is open: it is closed and removed, while the source and path
  // stay as they were.
  auto fail = [&](const char* why) {
    LogError("CryptAES(%s) : failed with %s", path.c_str(), why);
    out.reset();
    unlink(container.c_str());
    return false;
  };

  AesTableCipher aes(key);
  char header[64];
  std::snprintf(header, sizeof header, "%s %x %x ", compress ? "aes_zip2" : "aes2",
                static_cast<unsigned>(plan.size()), block_size);
  unsigned char check[kKeyCheckSize];
  // Stored enciphered so that DecryptAES can recognise a wrong key before it decodes any block.
  std::memcpy(check, key, kKeyCheckSize);
  Encipher(aes, check, sizeof check);
  if (!WriteAll(out.get(), header, std::strlen(header)) || !WriteAll(out.get(), check, sizeof check))
    return fail(std::strerror(errno));

  std::vector<unsigned char> block;
  std::vector<unsigned char> stored;
  std::string head;
  for (unsigned int len : plan) {
    block.assign(static_cast<std::size_t>(len) + 17, 0);
    // Cleared so that an error reported below comes from this read and not from an earlier call.
    errno = 0;
    if (ReadFully(src.get(), block.data(), len) != len) {
      // A short read means the file changed or failed under us; a container
      // padded with zeros in its place would restore wrong data.
      return fail(std::ferror(src.get()) ? std::strerror(errno) : "file shrank while being read");
    }
    if (!PackBlock(aes, block.data(), len, compress, &head, &stored)) return fail("zlib error");
    // The digest covers the enciphered, padded bytes of the blocks; the container header, the key
    // check and the record heads are left out.
    if (md5) md5->Update(stored.data(), stored.size());
    if (!WriteAll(out.get(), head.data(), head.size()) || !WriteAll(out.get(), stored.data(), stored.size()))
      return fail(std::strerror(errno));
  }
  // Closing flushes the last buffered bytes, so a full disk may show up only here. The source must
  // not be deleted before this has succeeded.
  if (std::fclose(out.release()) != 0) {
    int e = errno;
    LogError("CryptAES(%s) : failed with %s", path.c_str(), std::strerror(e));
    unlink(container.c_str());
    return false;
  }
  src.reset();
  if (delete_source) unlink(path.c_str());
  path = container;
  return true;
}

bool DecryptAES(const char* path, const char* out_path, const char* key, bool delete_source) {
  if (!ValidKeyText(key)) {
    LogError("DecryptAES(%s) : invalid key text", path);
    return false;
  }
  ContainerReader in;
  if (!in.Open(path)) return false;

  unsigned char first[26] = {};
  std::size_t got = in.Read(first, 26);
  // One byte longer than what is read and filled with zeros, so sscanf finds an end even in binary
  // data.
  char text[27] = {};
  std::memcpy(text, first, got);
  char word[16] = {};
  unsigned int count = 0, block_size = 0;
  int fields = std::sscanf(text, "%15s %x %x ", word, &count, &block_size);
  if (fields < 2) {
    LogError("DecryptAES : Could not read file type from file");
    return false;
  }
  Form form;
  if (std::strcmp(word, "aes") == 0) form = Form::kAes;
  else if (std::strcmp(word, "aes_zip") == 0) form = Form::kAesZip;
  else if (std::strcmp(word, "aes2") == 0) form = Form::kAes2;
  else if (std::strcmp(word, "aes_zip2") == 0) form = Form::kAesZip2;
  else {
    LogError("Unknown file type: %s", word);
    return false;
  }
  // For the first two forms the third field means nothing: enciphered bytes follow the count there
  // and may look like a hexadecimal number by chance.
  if (!FirstForm(form) && fields < 3) {
    LogError("DecryptAES : Could not read file type from file");
    return false;
  }
  char header[64];
  if (FirstForm(form))
    std::snprintf(header, sizeof header, "%s %x ", word, count);
  else
    std::snprintf(header, sizeof header, "%s %x %x ", word, count, block_size);
  // The length comes from printing the header again, since a blank in the sscanf format can
  // swallow several bytes, including enciphered ones. "aes2 3 10000 " gives 13. This relies on the
  // header having been written in the same format.
  std::size_t header_len = std::strlen(header);

  // Start again after the header (the reader is sequential).
  in.Close();
  ContainerReader body;
  if (!body.Open(path)) return false;
  std::vector<unsigned char> skip(header_len);
  unsigned char check[kKeyCheckSize];
  if (body.Read(skip.data(), header_len) != header_len || body.Read(check, sizeof check) != sizeof check) {
    LogError("DecryptAES(%s): container is truncated", path);
    return false;
  }
  AesTableCipher aes(key);
  Decipher(aes, check, sizeof check);
  if (std::memcmp(check, key, kKeyCheckSize) != 0) {
    // The key and what the container holds are secrets: neither is logged.
    LogError("DecryptAES: Invalid key %s/%s for decrypting %s", "********", "********", path);
    return false;
  }

  // Opened only after the key has matched, so a wrong key leaves an existing output file
  // untouched. Failures from here on leave the partial output in place, and the caller must not
  // use it.
  File out(std::fopen(out_path, "wb"));
  if (!out) {
    LogError("DecryptAES: Could not open file %s for writing: %s", out_path, std::strerror(errno));
    return false;
  }
  auto corrupted = [&](unsigned int at) {
    LogError("DecryptAES: aborting uncryption, corrupted file ;( was @ %u / %u", at, count);
    return false;
  };
  std::vector<unsigned char> stored;
  std::vector<unsigned char> plain;
  for (unsigned int i = 0; i < count; ++i) {
    const int expected = Compressed(form) ? 2 : 1;
    std::uint64_t stored_len = 0, full_len = 0;
    int scanned = 0;
    if (ScanHex(body, &stored_len)) {
      ++scanned;
      if (Compressed(form) && ScanHex(body, &full_len)) ++scanned;
    }
    if (scanned != expected) {
      LogError("DecryptAES(%s): scanned %i elements instead of %i", path, scanned, expected);
      return corrupted(i);
    }
    if (!Compressed(form)) full_len = stored_len;
    std::uint64_t read_len = FirstForm(form) ? stored_len + stored_len % 16 : Pad16(stored_len);
    // Checked before the buffer is allocated, since the lengths come from the container itself and
    // may be damaged.
    if (stored_len > kMaxBlockLength || full_len > kMaxBlockLength || read_len > body.Remaining()) {
      LogError("DecryptAES(%s): block %u announces %" PRIu64 " bytes, the container holds %" PRIu64, path, i,
               read_len, body.Remaining());
      return corrupted(i);
    }
    stored.assign(read_len, 0);
    if (body.Read(stored.data(), stored.size()) != stored.size()) {
      LogError("DecryptAES(%s): container is truncated", path);
      return corrupted(i);
    }
    Decipher(aes, stored.data(), stored.size());
    const unsigned char* data = stored.data();
    std::size_t data_len = stored_len;
    if (Compressed(form)) {
      // At least one byte, so that data() is a valid pointer even for a block whose full length is
      // 0.
      plain.assign(full_len ? full_len : 1, 0);
      uLongf dest = full_len;
      int rc = uncompress(plain.data(), &dest, stored.data(), stored_len);
      unsigned padding = static_cast<unsigned>(read_len - stored_len);
      if (rc == Z_DATA_ERROR) {
        LogError("DecryptAES: Z_DATA_ERROR (%s) (size_source=%u / size_dest=%lu / padding=%i)", path,
                 static_cast<unsigned>(stored_len), static_cast<unsigned long>(full_len), padding);
        return corrupted(i);
      }
      if (rc == Z_BUF_ERROR) {
        LogError("DecryptAES: Z_BUF_ERROR (%s) (size_source=%u / size_dest=%lu / padding=%i)", path,
                 static_cast<unsigned>(stored_len), static_cast<unsigned long>(full_len), padding);
        return corrupted(i);
      }
      if (rc != Z_OK) {
        LogError("DecryptAES: Z_UNKNOWN_ERROR (%s): %s", path, ZlibErrorText(rc));
        return corrupted(i);
      }
      // uncompress also succeeds when the data is shorter than the room given, so the length has
      // to be compared with the announced one.
      if (dest != full_len) {
        LogError("DecryptAES(%s): block %u holds %lu bytes instead of %lu", path, i, static_cast<unsigned long>(dest),
                 static_cast<unsigned long>(full_len));
        return corrupted(i);
      }
      data = plain.data();
      data_len = full_len;
    }
    if (!WriteAll(out.get(), data, data_len)) {
      LogError("DecryptAES(%s): could not write %s: %s", path, out_path, std::strerror(errno));
      return false;
    }
    // The byte between two blocks belongs to the content and is copied as it stands. None follows
    // the last block.
    if (FirstForm(form) && i + 1 < count) {
      int c = body.Get();
      if (c == EOF) {
        LogError("DecryptAES(%s): container is truncated", path);
        return corrupted(i);
      }
      unsigned char b = static_cast<unsigned char>(c);
      if (!WriteAll(out.get(), &b, 1)) {
        LogError("DecryptAES(%s): could not write %s: %s", path, out_path, std::strerror(errno));
        return false;
      }
    }
  }
  if (body.Failed()) return corrupted(count);
  if (std::fclose(out.release()) != 0) {
    LogError("DecryptAES(%s): could not write %s: %s", path, out_path, std::strerror(errno));
    return false;
  }
  body.Close();
  // Comes after the output has been closed without error, so the container is not removed while
  // decoded data could still be lost.
  if (delete_source) RemoveContainer(path, body);
  return true;
}

bool Zip(std::string& path, bool delete_source) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    LogMessage("Zip: %s does not exist", path.c_str());
    return false;
  }
  if (IsAesFile(path)) {
    LogError("Zip(%s): is an AES container, not compressed", path.c_str());
    return false;
  }
  File src(std::fopen(path.c_str(), "rb"));
  if (!src) {
    LogMessage("Zip: %s does not exist", path.c_str());
    return false;
  }
  const std::string target = path + ".gz";
  TempOutput tmp;
  gzFile gz = nullptr;
  // On success gzdopen takes over the descriptor, which gzclose then closes. On failure it still
  // belongs to tmp, and Discard closes it.
  if (tmp.Create(target)) gz = gzdopen(tmp.fd.get(), "wb");
  if (!gz) {
    LogMessage("Zip: Cannot open %s for writing", target.c_str());
    tmp.Discard();
    return false;
  }
  tmp.fd.release();  // owned by gz from here on
  std::vector<unsigned char> piece(8192);
  bool ok = true;
  for (;;) {
    std::size_t n = ReadFully(src.get(), piece.data(), piece.size());
    if (n > 0) {
      int w = gzwrite(gz, piece.data(), static_cast<unsigned>(n));
      if (w != static_cast<int>(n)) {
        int zerr = 0;
        const char* msg = gzerror(gz, &zerr);
        LogError("Zip(%s): gzwrite returns %i (%i) (%s)", path.c_str(), w, static_cast<int>(n), msg);
        ok = false;
        break;
      }
    }
    // A short piece means the end or an error, and ferror decides which. A file of exactly 8192
    // bytes takes a second pass that reads nothing.
    if (n < piece.size()) {
      if (std::ferror(src.get())) {
        LogError("Zip(%s): read error: %s", path.c_str(), std::strerror(errno));
        ok = false;
      }
      break;
    }
  }
  // Called after a failed write too, because it frees gz and closes the descriptor. Its own error
  // is logged only if nothing failed earlier.
  int rc = gzclose(gz);
  if (ok && rc != Z_OK) {
    if (rc == Z_STREAM_ERROR) LogError("Zip(%s) : gzclose failed with Z_STREAM_ERROR", path.c_str());
    else if (rc == Z_MEM_ERROR) LogError("Zip(%s) : gzclose failed with Z_MEM_ERROR", path.c_str());
    else if (rc == Z_ERRNO) LogError("Zip(%s) : gzclose failed with Z_ERRNO", path.c_str());
    else LogError("Zip(%s) : gzclose failed with %i", path.c_str(), rc);
    ok = false;
  }
  src.reset();
  return tmp.Install(ok, st.st_mode, target, "Zip", path, delete_source);
}

bool Unzip(std::string& path, bool delete_source) {
  if (path.size() < 3 || path.compare(path.size() - 3, 3, ".gz") != 0) {
    LogError("Unzip(%s): name does not end in .gz", path.c_str());
    return false;
  }
  struct stat st;
  File raw(std::fopen(path.c_str(), "rb"));
  if (!raw || fstat(fileno(raw.get()), &st) != 0) {
    LogMessage("%s does not exist", path.c_str());
    return false;
  }
  unsigned char magic[2] = {};
  // gzread hands over data that is not gzip unchanged, so without this test an ordinary file with
  // this ending would be copied and reported as unpacked.
  if (ReadFully(raw.get(), magic, 2) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) {
    LogError("Unzip(%s): not a gzip file", path.c_str());
    return false;
  }
  raw.reset();
  gzFile gz = gzopen(path.c_str(), "rb");
  if (!gz) {
    LogMessage("%s does not exist", path.c_str());
    return false;
  }
  const std::string target = path.substr(0, path.size() - 3);
  TempOutput tmp;
  File out;
  if (tmp.Create(target)) {
    out.reset(fdopen(tmp.fd.get(), "wb"));
    // fdopen owns the descriptor only when it succeeds; otherwise tmp keeps it and Discard closes
    // it.
    if (out) tmp.fd.release();
  }
  if (!out) {
    LogMessage("Cannot open %s for writing", target.c_str());
    gzclose(gz);
    tmp.Discard();
    return false;
  }
  std::vector<unsigned char> piece(65536);
  bool ok = true;
  for (;;) {
    int n = gzread(gz, piece.data(), static_cast<unsigned>(piece.size()));
    if (n < 0) {
      LogError("Dezip (%s): gzread %i, exiting...", path.c_str(), n);
      ok = false;
      break;
    }
    if (n > 0 && !WriteAll(out.get(), piece.data(), static_cast<std::size_t>(n))) {
      LogError("Unzip(%s): could not write %s: %s", path.c_str(), target.c_str(), std::strerror(errno));
      ok = false;
      break;
    }
    if (n < static_cast<int>(piece.size())) break;
  }
  if (ok) {
    // A gzip file that stops too early can end the loop with a short count and no negative result.
    // gzerror is what reveals it.
    int zerr = Z_OK;
    const char* msg = gzerror(gz, &zerr);
    if (zerr != Z_OK) {
      LogError("Dezip (%s): gzread %i, exiting... (%s)", path.c_str(), zerr, msg);
      ok = false;
    }
  }
  int rc = gzclose(gz);
  if (ok && rc != Z_OK) {
    LogError("Dezip (%s): gzread %i, exiting...", path.c_str(), rc);
    ok = false;
  }
  // fclose stands first in the condition so that the file is closed even when ok is already false.
  if (std::fclose(out.release()) != 0 && ok) {
    LogError("Unzip(%s): could not write %s: %s", path.c_str(), target.c_str(), std::strerror(errno));
    ok = false;
  }
  return tmp.Install(ok, st.st_mode, target, "Unzip", path, delete_source);
}

}  // namespace nurak
