/*
 * Turns dedup packets into bytes and back, and moves them through the fast packets of a
 * connection. The writer appends header and payload to the open send buffer, flushing before a
 * record that would not fit and after one that should not wait. The reader refills the receive
 * buffer when it is used up, then tells dedup records from plain ones by their first byte. Both
 * work on the connection's own fast state (fill, read position, send count), so dedup and plain
 * records can alternate. Payloads that are read point into the receive buffer.
 */
#include "backup/dedup_packet.h"

#include <cctype>
#include <cstring>
#include <memory>

#include "backup/murmur_hash3.h"
#include "foundation/log.h"
#include "net/sock.h"

namespace nurak {

namespace {

const char kWriteSig[] = "int Sock::FastWriteDedup(Packet_Fast_Read_Write*)";
const char kReadSig[] = "int Sock::FastReadDedup(Packet_Fast_Read_Write*)";

// A forced flush after this many seconds keeps the peer's time-out from
// firing while the agent hashes known blocs.
constexpr std::int64_t kForcedSendSeconds = 10;
// The flush test is "greater than", so 999 pending records may wait and the 1000th sends the
// packet. That many headers take 86000 bytes, far too few to fill the buffer by themselves.
constexpr int kMaxPendingKnownHashes = 999;

// Shifts put the low byte first whatever the host's byte order: 2000000001 (0x77359401) becomes 01
// 94 35 77.
void Put32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t Get32(const char* p) {
  std::uint32_t v = 0;
  // The cast matters where char is signed: a byte such as 0x94 would otherwise extend to a
  // negative int and set the higher bits of v.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t Get64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

// Stops at the first character that is not a hex digit, a NUL included, so a shorter text is not
// read past its end. SetHashText relies on this before it looks at text[32].
bool IsHex32(const char* p) {
  for (int i = 0; i < 32; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
  }
  return true;
}

// text must be 32 hex digits followed by its NUL.
bool SetHashText(const char* text, char* field, bool* valid) {
  *valid = text != nullptr && IsHex32(text) && text[32] == '\0';
  if (*valid) {
    std::memcpy(field, text, 33);
  } else {
    // A rejected text also wipes the old one, so a stale hash cannot remain in the field.
    std::memset(field, 0, 33);
  }
  return *valid;
}

}  // namespace

// The constructor relies on this to give the plain fields their first values, so a new field must
// be cleared here too. data may point into owned_, so it is nulled once that buffer is released.
void Packet_Fast_Read_Write::Reset() {
  owned_.reset();
  data_owned = false;
  data = nullptr;
  data_capacity = 0;
  hash_brut_valid = false;
  hash_zip_crypt_valid = false;
  std::memset(hash_brut, 0, sizeof hash_brut);
  std::memset(hash_zip_crypt, 0, sizeof hash_zip_crypt);
  std::memset(header, 0, sizeof header);
  packet_nb_code = 0;
  brut_data_size = 0;
  zip_data_size = 0;
  file_size = 0;
  type_data.Clear();
}

bool Packet_Fast_Read_Write::SetHashBrut(const char* text) {
  return SetHashText(text, hash_brut, &hash_brut_valid);
}

bool Packet_Fast_Read_Write::SetHashZipCrypt(const char* text) {
  return SetHashText(text, hash_zip_crypt, &hash_zip_crypt_valid);
}

void Packet_Fast_Read_Write::SetHashBrut(const HASH_ARRAY_UINT32& words) {
  CreateStringHashFromArrayUInt32(words, hash_brut);
  hash_brut_valid = true;
}

void Packet_Fast_Read_Write::SetHashZipCrypt(const HASH_ARRAY_UINT32& words) {
  CreateStringHashFromArrayUInt32(words, hash_zip_crypt);
  hash_zip_crypt_valid = true;
}

// The old owned payload is freed on entry, so buffer must not be that same memory. A capacity of 0
// means the size is not stated, and FastWriteDedup then skips its capacity check.
void Packet_Fast_Read_Write::SetData(char* buffer, unsigned capacity, bool owned) {
  owned_.reset(owned ? buffer : nullptr);
  data = buffer;
  data_capacity = capacity;
  data_owned = owned && buffer != nullptr;
}

std::uint64_t Packet_Fast_Read_Write::GetPacketSize() const {
  std::uint64_t n = IsZip() ? zip_data_size : brut_data_size;
  // Adding 15 and clearing the low four bits rounds up: 100 gives 112, and 112 stays 112. A size
  // of 0xFFFFFFFF gives 0x100000000, which would be 0 in 32 bits.
  if (IsCrypt()) n = (n + 15) & ~std::uint64_t{15};
  return n;
}

// The numeric fields are stored before the hashes are checked, so after a false return they hold
// received values while both hashes are cleared. The payload pointer is left alone.
bool Packet_Fast_Read_Write::ParseHeader(const char* h) {
  if (h == nullptr || h[0] != 'D') return false;
  packet_nb_code = static_cast<std::int32_t>(Get32(h + 1));
  brut_data_size = Get32(h + 5);
  zip_data_size = Get32(h + 9);
  file_size = static_cast<std::int64_t>(Get64(h + 13));
  type_data.SetValue(static_cast<unsigned char>(h[21]));
  bool ok = IsHex32(h + 22) && IsHex32(h + 54);
  hash_brut_valid = hash_zip_crypt_valid = ok;
  if (ok) {
    std::memcpy(hash_brut, h + 22, 32);
    std::memcpy(hash_zip_crypt, h + 54, 32);
  } else {
    std::memset(hash_brut, 0, sizeof hash_brut);
    std::memset(hash_zip_crypt, 0, sizeof hash_zip_crypt);
  }
  // The wire form has no terminators, so they are added here for the getters and the log.
  hash_brut[32] = hash_zip_crypt[32] = '\0';
  return ok;
}

bool Packet_Fast_Read_Write::WriteHeader(char* out) const {
  // Checked before the first byte is written, so a refusal leaves out unchanged.
  if (!hash_brut_valid || (!IsBrut() && !hash_zip_crypt_valid)) return false;
  out[0] = 'D';
  Put32(out + 1, static_cast<std::uint32_t>(packet_nb_code));
  Put32(out + 5, brut_data_size);
  Put32(out + 9, zip_data_size);
  Put64(out + 13, static_cast<std::uint64_t>(file_size));
  out[21] = static_cast<char>(type_data.GetValue() & 0xFF);
  std::memcpy(out + 22, hash_brut, 32);
  std::memcpy(out + 54, IsBrut() ? hash_brut : hash_zip_crypt, 32);
  return true;
}

// The image lives in the packet itself, so the pointer shows the header as of the latest call and
// its content goes with Reset.
const char* Packet_Fast_Read_Write::GetHeader() {
  return WriteHeader(header) ? header : nullptr;
}

void Packet_Fast_Read_Write::Print() const {
  LogMessage("Packet_Fast_Read_Write : packet_nb_code=0x%08X", static_cast<unsigned>(packet_nb_code));
  LogMessage("Packet_Fast_Read_Write : brut_data_size=0x%08X", brut_data_size);
  LogMessage("Packet_Fast_Read_Write : zip_data_size=0x%08X", zip_data_size);
  LogMessage("Packet_Fast_Read_Write : file_size=0x%016llX", static_cast<unsigned long long>(file_size));
  LogMessage("Packet_Fast_Read_Write : type_data=0x%08X", type_data.GetValue());
  LogMessage("Packet_Fast_Read_Write : hash_brut=%s", hash_brut_valid ? hash_brut : "(invalide)");
  LogMessage("Packet_Fast_Read_Write : hash_zip_crypt=%s",
             hash_zip_crypt_valid ? hash_zip_crypt : "(invalide)");
  LogMessage("Packet_Fast_Read_Write : GetPacketSize()=0x%08llX",
             static_cast<unsigned long long>(GetPacketSize()));
}

namespace {

// FastWriteDedup's tally of one connection, attached to it so that it lives
// as long as the connection whichever sender writes the records.  Taken at
// a FastSend count: once the Sock counted another FastSend, the packet it
// tallied has left and the tally is stale (zero).
struct DedupWriterState final : SockAttachment {
  // The connection's send count when the tally was last brought up to date; a different count
  // there makes known_hashes stale.
  std::uint64_t send_count = 0;
  int known_hashes = 0;
};

// Null when nothing is attached or when the attachment is of another type.
DedupWriterState* WriterState(const Sock& sock) {
  return dynamic_cast<DedupWriterState*>(sock.fast_record_state());
}

// The known-hash tally of the open packet, made fresh when missing or stale.
int& KnownHashTally(Sock& sock) {
  DedupWriterState* state = WriterState(sock);
  if (state == nullptr) {
    auto made = std::make_unique<DedupWriterState>();
    // The raw pointer is taken before ownership moves to the connection, which keeps the object
    // alive from then on.
    state = made.get();
    sock.SetFastRecordState(std::move(made));
  }
  if (state->send_count != sock.fast().send_count) {
    state->send_count = sock.fast().send_count;
    state->known_hashes = 0;
  }
  return state->known_hashes;
}

}  // namespace

// Takes a const connection, so a stale tally is reported as 0 and left for the next KnownHashTally
// call to reset.
int DedupPacketCount(const Sock& sock) {
  const DedupWriterState* state = WriterState(sock);
  return state != nullptr && state->send_count == sock.fast().send_count ? state->known_hashes : 0;
}

// Works in a fixed order: check the payload, flush if there is no room, open a packet if none is
// open, append, then decide whether to send. The fill moves forward only once the header has been
// written.
int FastWriteDedup(Sock& sock, Packet_Fast_Read_Write* p) {
  if (p == nullptr) {
    throw SocketError(
        "[Int32 Sock::FastWriteDedup(Packet_Fast_Read_Write* p_fast_read_struct)] Parametre "
        "invalide (Packet_Fast_Read_Write* p_fast_read_struct==NULL)",
        SocketError::kSocket);
  }
  constexpr std::int64_t kLimit = Packet_Fast_Read_Write::kBufferCapacity;
  const std::int32_t code = p->packet_nb_code;
  // A zero bloc counts as sized, so its length goes into need and may cause a flush, but copies
  // stays false and just its header is written.
  const bool sized = code >= 0 && code != Packet_Fast_Read_Write::kKnownHash &&
                     code != Packet_Fast_Read_Write::kEndOfMessage;
  const std::uint64_t payload = sized ? p->GetPacketSize() : 0;
  const bool copies = Packet_Fast_Read_Write::CarriesPayload(code) && payload > 0;
  // Done before the connection is touched, so a record without its bytes leaves the open packet as
  // it was.
  if (copies && (p->data == nullptr || (p->data_capacity != 0 && payload > p->data_capacity))) {
    LogError("[%s] Le HeaderDedup est invalide !", kWriteSig);
    return -1;
  }
  // An oversized payload is capped at kLimit, which keeps need within int for the log. The sum
  // still exceeds the limit, so the record is refused below.
  const std::int64_t need = Packet_Fast_Read_Write::kHeaderSize + static_cast<std::int64_t>(
                                payload > static_cast<std::uint64_t>(kLimit) ? kLimit : payload);

  Sock::FastState& f = sock.fast();
  // A packet opened without any record in it (a refused FastWrite leaves
  // one) counts as empty, so that its buffer can be grown.
  if (f.write_fill <= Sock::kHeaderSize) f.write_fill = 0;
  // The buffer may have been opened by FastWrite with less room; it is only
  // grown when empty, since growing drops its content.
  if (f.write_fill > 0 && (f.write_fill + need > kLimit || f.write_fill + need > sock.send_capacity())) {
    sock.FastSend();
  }
  if (f.write_fill == 0) {
    // A 4194304-byte payload fills the limit exactly: 32 + 86 + 4194304 = 4194422. One byte more
    // is refused, and by then earlier records have already been flushed.
    if (Sock::kHeaderSize + need > kLimit || payload > static_cast<std::uint64_t>(kLimit)) {
      LogError("Packet is TOO BIG to transit this way: %i", static_cast<int>(need));
      return -1;
    }
    if (sock.send_capacity() < kLimit) sock.ReserveSendBuffer(static_cast<int>(kLimit));
    f.write_fill = Sock::kHeaderSize;
  }
  // WriteHeader and the copy below do no bounds checks of their own, so the room in the buffer as
  // it now stands is confirmed here.
  if (f.write_fill + need > sock.send_capacity()) {
    LogError("Packet is TOO BIG to transit this way: %i", static_cast<int>(need));
    return -1;
  }
  char* at = sock.send_buffer() + f.write_fill;
  // On failure the fill stays put and the next record overwrites this place. If the packet was
  // just opened, the next call sees it as empty.
  if (!p->WriteHeader(at)) {
    LogError("[%s] Le HeaderDedup est invalide !", kWriteSig);
    return -1;
  }
  f.write_fill += Packet_Fast_Read_Write::kHeaderSize;
  ++f.sub_packet_count;
  // Counted after the possible flush above, so the tally belongs to the packet that holds this
  // record. Counted earlier, it would go stale with that flush.
  if (code == Packet_Fast_Read_Write::kKnownHash) ++KnownHashTally(sock);
  if (copies) {
    std::memcpy(sock.send_buffer() + f.write_fill, p->data, payload);
    f.write_fill += static_cast<int>(payload);
  }

  // Measured after the record is appended, so a forced send carries it along. At 10 seconds the
  // packet still waits; at 11 it goes.
  std::int64_t idle = Sock::FastNow() - f.last_send;
  // A wait message is of use to the peer only if it arrives now, so it goes out whatever the fill.
  if (code == -9) {
    LogMessage("[%s] : sending please wait message", kWriteSig);
    sock.FastSend();
  } else if (idle > kForcedSendSeconds) {
    LogMessage("[%s] : forcing a send to prevent a timeout, last send was %li sec ago", kWriteSig,
               static_cast<long>(idle));
    sock.FastSend();
  } else if (f.write_fill >= kLimit || DedupPacketCount(sock) > kMaxPendingKnownHashes) {
    sock.FastSend();
  }
  return f.write_fill;
}

namespace {

// Logs what was received, up to 86 bytes, before marking the connection and throwing. It does not
// return, so the caller needs no error path after it.
[[noreturn]] void BadDedupHeader(Sock& sock, const char* h, int position, int length) {
  LogError("[%s] : Header is NO GOOD", kReadSig);
  LogError("[%s] : Pointer was %u, Max size is %u", kReadSig, static_cast<unsigned>(position),
           static_cast<unsigned>(length));
  // A truncated record has fewer bytes left than a header: with length 100 and position 40, just
  // 60 are dumped.
  int shown = length - position < Packet_Fast_Read_Write::kHeaderSize
                  ? length - position
                  : Packet_Fast_Read_Write::kHeaderSize;
  for (int i = 0; i < shown; ++i) {
    unsigned char c = static_cast<unsigned char>(h[i]);
    if (std::isprint(c)) {
      LogError("[%s] : Header [%02i] [%02x] [%c]", kReadSig, i, c, c);
    } else {
      LogError("[%s] : Header [%02i] [%02x]", kReadSig, i, c);
    }
  }
  LogError("[%s] : Throwing exception", kReadSig);
  // The rest of the stream cannot be framed any more.
  sock.MarkExceptionPending();
  throw SocketError("Incorrect Header", SocketError::kSocket);
}

}  // namespace

int ReadDedupRecord(char* buffer, int position, int length, Packet_Fast_Read_Write* p) {
  p->Reset();
  // The length test must come first, because ParseHeader reads 86 bytes without checking.
  if (length - position < Packet_Fast_Read_Write::kHeaderSize || !p->ParseHeader(buffer + position)) {
    return -1;
  }
  int after = position + Packet_Fast_Read_Write::kHeaderSize;
  if (Packet_Fast_Read_Write::CarriesPayload(p->packet_nb_code)) {
    std::uint64_t size = p->GetPacketSize();
    // Compared in 64 bits before the narrowing below. With 200 bytes received and the record at 0,
    // 114 remain: a raw payload of 114 fits, but enciphered it counts as 128 and is refused.
    if (size > static_cast<std::uint64_t>(length - after)) return -1;
    p->SetData(buffer + after, 0, false);
    after += static_cast<int>(size);
  }
  return after;
}

int FastReadDedup(Sock& sock, Packet_Fast_Read_Write* p) {
  if (p == nullptr) {
    throw SocketError("Parametre invalide (Packet_Fast_Read_Write*) p_fast_read_struct==NULL)",
                      SocketError::kSocket);
  }
  Sock::FastState& f = sock.fast();
  for (;;) {
    // Reset on each pass, so nothing of a skipped wait record reaches the caller.
    p->Reset();
    std::int32_t code = -3;
    // A new packet is read just when the last one is used up, since that read ends the life of
    // payloads handed out from the buffer.
    if (f.first_read || f.read_position >= f.packet_length) {
      int n = sock.Read();
      f.first_read = false;
      f.packet_length = n;
      f.read_position = 0;
    }
    char* buf = sock.receive_buffer();
    // The position is checked before the byte is looked at, so an empty read falls through to
    // FastRead.
    if (f.read_position < f.packet_length && buf[f.read_position] == 'D') {
      int after = ReadDedupRecord(buf, f.read_position, f.packet_length, p);
      if (after < 0) BadDedupHeader(sock, buf + f.read_position, f.read_position, f.packet_length);
      code = p->packet_nb_code;
      f.read_position = after;
    } else {
      char* data = nullptr;
      int length = 0;
      std::int64_t value = 0;
      code = sock.FastRead(&data, &length, &value, false);
      p->packet_nb_code = code;
      // A negative length becomes 0; converted directly, -1 would turn into 4294967295.
      p->brut_data_size = static_cast<std::uint32_t>(length < 0 ? 0 : length);
      p->file_size = value;
      if (data != nullptr) p->SetData(data, 0, false);
    }
    // Reached from both branches, since a wait message may come as a plain record or as a dedup
    // header with code -9.
    if (code == -9) {
      LogMessage("[%s] : other side says to keep waiting...", kReadSig);
      continue;
    }
    return code;
  }
}

}  // namespace nurak
