// libFuzzer target of the frame and sub-packet reader: the input is what a
// hostile peer sends on a connection (after one mode byte), read with
// Sock::FastRead until the connection fails.  Any read outside the received
// packet, crash or hang is a finding; SocketError is the expected end.
//
//   mode byte: bit 0 footers on, bit 1 session cipher set, bit 2 keep-alives
//              returned
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/aes_table_cipher.h"
#include "net/fast_packet.h"
#include "net/sock.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Everything is written before reading starts: stay below the socket's
  // buffer so the write never blocks.
  if (size < 1 || size > 65536) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int bytes = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fds[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  // A small frame limit keeps each run fast; the bound is what is tested.
  Sock::SetMaxFrameLength(1 << 20);
  {
    Sock s(AF_UNIX, SOCK_STREAM, 0, fds[0], nullptr);
    s.SetTimeout(1);
    s.set_footer(mode & 1);
    if (mode & 2) s.SetCipher(std::make_unique<AesTableCipher>("000102030405060708090a0b0c0d0e0f"));
    char* payload = nullptr;
    int length = 0;
    std::int64_t value = 0;
    try {
      for (int i = 0; i < 100000; ++i) {
        int code = s.FastRead(&payload, &length, &value, (mode & 4) != 0);
        if (fast_packet::CarriesPayload(code) && length > 0) {
          // Touch the payload: it must lie inside the receive buffer.
          volatile char sink = payload[0];
          sink = payload[length - 1];
          (void)sink;
        }
      }
    } catch (const SocketError&) {
    }
  }
  close(fds[1]);
  return 0;
}
