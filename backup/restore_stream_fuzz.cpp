// Fuzzes the restore of one object's plain stream: the input becomes a run
// of fast sub-packets (codes, records, data, zero blocs, end and failure
// codes) fed to MultiGetFile over a socket pair.  The restore must never
// crash, never write outside its directory and never hang: the writing side
// is closed after the input, so a stream that never ends raises a SocketError.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "backup/file_transfer.h"
#include "foundation/files.h"
#include "net/sock.h"
#include "net/socket_error.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 32768) return 0;
  static const int kEndCodes[] = {-3, -1, -2, -4, -6, -12, -40};
  static const char* kTags[] = {"M_UNIX", "M_LINK", "M_THIN", "M_WFAT", "M_FIFO", "M_XRSC", "M_WADS", "M_WACL"};
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int buf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  Sock writer(AF_UNIX, SOCK_STREAM, 0, fds[0]);
  Sock reader(AF_UNIX, SOCK_STREAM, 0, fds[1]);
  writer.set_footer(0);
  reader.set_footer(0);
  reader.SetTimeout(5);
  try {
    std::size_t pos = 0;
    int index = 0;
    while (pos + 3 <= size) {
      std::uint8_t sel = data[pos];
      std::size_t len = (static_cast<std::size_t>(data[pos + 1]) << 8 | data[pos + 2]) % 4096;
      pos += 3;
      std::size_t take = len < size - pos ? len : size - pos;
      std::string payload(reinterpret_cast<const char*>(data + pos), take);
      pos += take;
      switch (sel % 5) {
        case 0:
          writer.FastWrite(kEndCodes[(sel / 5) % 7], nullptr, 0, 0);
          break;
        case 1:
          writer.FastWrite((sel & 0x80) ? 2147483647 : 2000000000, nullptr, static_cast<int>(len * 64), 0);
          ++index;
          break;
        case 2:  // a record tag followed by the fuzzed bytes
          payload = kTags[(sel / 5) % 8] + payload;
          [[fallthrough]];
        default:
          writer.FastWrite(index++, payload.data(), static_cast<int>(payload.size()), 0);
      }
    }
    writer.FastSend();
  } catch (const SocketError&) {
  }
  shutdown(fds[0], SHUT_WR);
  char tmpl[] = "/tmp/nurak_restore_fuzz_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 0;
  RestoreTarget target;
  target.base = std::string(tmpl) + "/place";
  target.relative = "sub/object";
  try {
    MultiGetFile(&reader, target, "object", nullptr, 1, 0);
  } catch (const SocketError&) {
  }
  RemoveTree(tmpl);
  return 0;
}
