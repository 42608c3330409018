/*
 * Packs many small records into one framed packet and takes them apart again. FastWrite appends a
 * sub-header and payload to the send buffer and calls FastSend when the packet is full, too old or
 * ends in a keep-alive; otherwise the caller must call FastSend to get the last records out.
 * FastRead fetches a packet when the current one is used up and returns one record per call. Both
 * directions keep their position in the Sock's fast_ state, so an open packet and a half-read one
 * survive between calls.
 */
#include "net/fast_packet.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "net/aes_table_cipher.h"
#include "net/sock.h"

namespace nurak {

namespace fast_packet {

bool BuildSubHeader(char* out, int code, int length, std::int64_t value) {
  static_assert(sizeof kFiller == kSubHeaderSize, "filler is the whole sub-header");
  // The filler goes first so that the bytes behind the text and its NUL have fixed contents.
  std::memcpy(out, kFiller, kSubHeaderSize);
  char text[64];
  int n = std::snprintf(text, sizeof text, "%i %i %" PRId64, code, length, value);
  if (n < 0 || n > kSubHeaderSize - 1) return false;
  std::memcpy(out, text, static_cast<std::size_t>(n) + 1);
  return true;
}

int ParseSubHeader(const char* in, int* code, int* length, std::int64_t* value) {
  char text[kSubHeaderSize + 1];
  // The copy gets its own NUL, because strtoll would run past 32 bytes that hold only digits.
  std::memcpy(text, in, kSubHeaderSize);
  text[kSubHeaderSize] = '\0';
  const char* p = text;
  long long numbers[3];
  int count = 0;
  while (count < 3) {
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(p, &end, 0);
    if (end == p || errno == ERANGE) break;
    // Code and length must fit an int; only the third number may use all 64 bits.
    if (count < 2 && (v < INT_MIN || v > INT_MAX)) break;
    numbers[count++] = v;
    p = end;
  }
  if (count > 0) *code = static_cast<int>(numbers[0]);
  if (count > 1) *length = static_cast<int>(numbers[1]);
  if (count > 2) *value = static_cast<std::int64_t>(numbers[2]);
  return count;
}

}  // namespace fast_packet

using namespace fast_packet;

int Sock::FastWrite(int code, const void* data, int length, std::int64_t value) {
  const int payload = CarriesPayload(code) ? length : 0;
  // A record that fits in no packet is refused before anything moves, so
  // the open packet stays as it was.
  if (payload > kFlushFill - kOuterHeaderSize) {
    LogError("Packet is TOO BIG to transit this way: %i", length);
    return -1;
  }
  if (payload < 0 || (payload > 0 && data == nullptr)) {
    LogError("Sock::FastWrite: invalid payload (code %i, length %i)", code, length);
    return -1;
  }
  char sub_header[kSubHeaderSize];
  if (!BuildSubHeader(sub_header, code, length, value)) {
    LogError("Sock::FastWrite: sub-header does not fit (%i %i %" PRId64 ")", code, length, value);
    return -1;
  }
  FastState& f = fast_;
  // The sum leaves out the new sub-header, and the buffer has room for it: at most 4194336 + 32 =
  // 4194368 bytes, which is kPacketCapacity.
  if (f.write_fill > 0 && f.write_fill + payload > kFlushFill) FastSend();
  if (f.write_fill == 0) {
    ReserveSendBuffer(kPacketCapacity);
    // The outer header's place is only reserved here; FastSend fills it in once the body length is
    // known.
    f.write_fill = kOuterHeaderSize;
  }
  char* out = send_buffer_.get();
  std::memcpy(out + f.write_fill, sub_header, kSubHeaderSize);
  ++f.sub_packet_count;
  f.write_fill += kSubHeaderSize;
  if (payload > 0) {
    std::memcpy(out + f.write_fill, data, static_cast<std::size_t>(payload));
    f.write_fill += payload;
  }
  if (f.write_fill > send_capacity_) LogError("%i > %i", f.write_fill, send_capacity_);
  if (code == kKeepWaiting) {
    LogMessage("Sock::FastWrite : sending please wait message");
    FastSend();
    return f.write_fill;
  }
  const std::int64_t since = FastNow() - f.last_send;
  if (f.write_fill > 0 && since > kForcedSendSeconds) {
    LogMessage("Sock::FastWrite : forcing a send to prevent a timeout, last send was %li sec ago",
               static_cast<long>(since));
    FastSend();
  }
  // A record of 4194304 bytes brings the fill to 32 + 32 + 4194304, past the limit, so it leaves
  // at once and the function returns 0.
  if (f.write_fill >= kFlushFill) FastSend();
  return f.write_fill;
}

int Sock::FastSend() {
  FastState& f = fast_;
  ++f.send_count;
  if (f.write_fill == 0 || f.write_fill == kOuterHeaderSize) {
    LogMessage("Sock::FastSend(%i): Not doing anything...", f.write_fill);
    return 0;
  }
  const int fill = f.write_fill;
  // The packet is gone whatever happens below: a failed flush must not
  // leave its records to be sent again in front of later ones.
  f.write_fill = 0;
  f.sub_packet_count = 0;
  if (exception_pending_) {
    LogError("Sock::Write: Sock has an exception pending already");
    throw SocketError("Dead Socket", SocketError::kSocket);
  }
  char* out = send_buffer_.get();
  const unsigned body = static_cast<unsigned>(fill - kOuterHeaderSize);
  char header[64];
  // Clearing gives the bytes after the text a known value before the whole header is encrypted.
  std::memset(out, 0, kOuterHeaderSize);
  int n = std::snprintf(header, sizeof header, "%u %u %u %u ", body, body, 0u, 0u);
  std::memcpy(out, header, static_cast<std::size_t>(n));
  if (cipher_) cipher_->Encrypt(out, kOuterHeaderSize);
  f.last_send = FastNow();
  int sent = Send(fill);
  if (footer_ == 1) {
    f.last_send = FastNow();
    ReceiveFooter();
  }
  // Stamped again after the footer, so that time spent waiting for the peer does not count towards
  // the forced send in FastWrite.
  f.last_send = FastNow();
  return sent;
}

// The payload is not copied: data points into the receive buffer, so use it before a later call
// reads the next packet. For a code without payload, data is left untouched.
int Sock::FastRead(char** data, int* length, std::int64_t* value, bool return_keepalive) {
  FastState& f = fast_;
  for (;;) {
    if (f.first_read || f.read_position >= f.packet_length) {
      int n = Read();
      f.first_read = false;
      f.packet_length = n;
      f.read_position = 0;
    }
    const char* base = receive_buffer_.get();
    const int available = f.packet_length - f.read_position;
    int code = kNothingParsed;
    int len = 0;
    std::int64_t val = 0;
    int count = 0;
    const char* h = base + f.read_position;
    const int header_bytes = available < kSubHeaderSize ? available : kSubHeaderSize;
    // With fewer than 32 bytes left nothing is parsed and count stays 0, so a cut sub-header or an
    // empty packet ends in "Incorrect Header".
    if (available >= kSubHeaderSize) count = ParseSubHeader(h, &code, &len, &val);
    f.read_position += header_bytes;
    const bool payload = count == 3 && CarriesPayload(code);
    // The length is compared with the bytes left, not added to the position, because a sum with a
    // length near INT_MAX would overflow.
    const bool runs_past =
        payload && (len < 0 || len > f.packet_length - f.read_position);
    if (count < 3 || runs_past) {
      if (count < 3)
        LogError("Sock::FastRead : Header is NO GOOD, only got %i results", count);
      else
        LogError("Sock::FastRead : payload of %i bytes runs past the packet", len);
      LogError("Sock::FastRead : Pointer was %u, Max size is %u",
               static_cast<unsigned>(f.read_position), static_cast<unsigned>(f.packet_length));
      for (int i = 0; i < header_bytes; ++i) {
        unsigned char c = static_cast<unsigned char>(h[i]);
        if (std::isprint(c))
          LogError("Sock::FastRead : Header [%02i] [%02x] [%c]", i, c, c);
        else
          LogError("Sock::FastRead : Header [%02i] [%02x]", i, c);
      }
      LogError("Sock::FastRead : Throwing exception");
      // The rest of this packet cannot be followed: the next read starts
      // with a new one.
      f.read_position = f.packet_length;
      throw SocketError("Incorrect Header", SocketError::kSocket);
    }
    *length = len;
    *value = val;
    if (payload) {
      *data = receive_buffer_.get() + f.read_position;
      f.read_position += len;
    }
    // A skipped keep-alive has already overwritten length and value; the next record replaces
    // them.
    if (code == kKeepWaiting && !return_keepalive) {
      LogMessage("Sock::FastRead() : other side says to keep waiting...");
      continue;
    }
    return code;
  }
}

}  // namespace nurak
