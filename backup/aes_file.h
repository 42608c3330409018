// The AES file container (a file's blocks, optionally zlib-compressed, always
// enciphered with AES-128) and in-place gzip compression of files.
//
// Container, as written:
//   "aes2 <count> <block size> "  or  "aes_zip2 <count> <block size> "
//   32 bytes: the key text enciphered with itself
//   per block: " <len> " + block padded to 16 and enciphered        (aes2)
//              " <stored> <len> " + zlib stream padded and enciphered (aes_zip2)
// The older forms "aes <count> " and "aes_zip <count> " are still read.  A
// container may be split into numbered parts inside a directory.  See
// docs/aes_container.md for the grammar.
//
// None of these functions throws; every failure is a false result with a line
// in the error log.  Key texts are never logged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nurak {

class MD5;

// Default size of a container block, and the one used for database tape files.
constexpr unsigned int kAesBlockSize = 0x10000;
constexpr unsigned int kAesTapeBlockSize = 8192;

// Plans the blocks of the file at path, of the given size: a leading block for
// the metadata records (and a database tape header) when the file holds them,
// then blocks of *block_size (which the plan may change to 8192 for a tape
// file), the last one shorter.  A file shorter than *block_size is one block.
std::vector<unsigned int> CreateHeaderV2(const char* path, std::int64_t size, unsigned int* block_size);

// Turns the file at path into the container path + ".aes".  On success path is
// rewritten to the container's name and, when delete_source is set, the file is
// removed.  md5, when given, is updated with every enciphered block as written.
// On failure the source is untouched and no container is left.
// REQUIRES: key is a valid 32-hexadecimal-digit key text.
bool CryptAES(std::string& path, const char* key, bool delete_source, bool compress, MD5* md5 = nullptr);

// Turns the container at path (or the split container held in the directory
// path) back into the file out.  A wrong key creates no output.  A container
// that is truncated or damaged is a failure; what was written before the damage
// was found is left in out.  delete_source removes the container (all of its
// parts) after a full success.
bool DecryptAES(const char* path, const char* out, const char* key, bool delete_source);

// Name of part number n of a split container held in the directory dir.
std::string AesPartName(const std::string& dir, int n);

// Compresses the file at path into path + ".gz" (gzip, default level).  On
// success path is rewritten to the new name and the source removed when
// delete_source is set.  An AES container is refused.
bool Zip(std::string& path, bool delete_source);

// Decompresses the gzip file at path (which must end in ".gz") into the same
// name without ".gz".  On success path is rewritten to that name and the
// source removed when delete_source is set.  A file that is not gzip, or a
// damaged one, is refused and leaves any existing output file as it was.
bool Unzip(std::string& path, bool delete_source);

}  // namespace nurak
