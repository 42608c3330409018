// Fuzzes the reader of received fast packets that hold dedup packets: the
// 86-byte header parser and the bounds of each record and its payload, with
// plain sub-packets in between (as FastReadDedup walks them).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "backup/dedup_packet.h"
#include "net/fast_packet.h"

using namespace nurak;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 22)) return 0;
  // An exact-size copy, so any read past the received bytes is caught.
  std::vector<char> packet(data, data + size);
  const int length = static_cast<int>(size);
  int pos = 0;
  Packet_Fast_Read_Write p;
  while (pos < length) {
    if (packet[pos] == 'D') {
      int after = ReadDedupRecord(packet.data(), pos, length, &p);
      if (after < 0) return 0;
      if (p.GetData() != nullptr && p.GetPacketSize() > 0) {
        volatile char last = p.GetData()[p.GetPacketSize() - 1];
        (void)last;
      }
      char out[Packet_Fast_Read_Write::kHeaderSize];
      // A parsed header writes back the same fields and first hash.
      if (!p.WriteHeader(out) || std::memcmp(out, packet.data() + pos, 54) != 0) __builtin_trap();
      pos = after;
      continue;
    }
    if (length - pos < fast_packet::kSubHeaderSize) return 0;
    int code = 0, len = 0;
    std::int64_t value = 0;
    if (fast_packet::ParseSubHeader(packet.data() + pos, &code, &len, &value) < 3) return 0;
    pos += fast_packet::kSubHeaderSize;
    if (fast_packet::CarriesPayload(code)) {
      if (len < 0 || len > length - pos) return 0;
      pos += len;
    }
  }
  return 0;
}
