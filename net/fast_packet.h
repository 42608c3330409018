// Fast packets: many small records (sub-packets) gathered in one framed
// packet of at most 4 MiB (docs/fast_packets.md).  The Sock operations are
// Sock::FastWrite, Sock::FastSend and Sock::FastRead (net/sock.h); this
// header holds the layout of one sub-packet, shared with the dedup layer
// whose records travel in the same packets.
//
//   sub-packet = sub-header(32) [payload(length)]
//   sub-header = "%i %i %lli" (code, length, value) and its NUL written over
//                "HEADER10HEADER20HEADER30HEADER4\0"
//
// Only codes 0 and above, except 2000000000 and 2147483647, carry a payload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nurak {

namespace fast_packet {

constexpr int kSubHeaderSize = 32;
constexpr int kOuterHeaderSize = 32;
// Largest payload of one sub-packet (4 MiB).
constexpr int kMaxPayload = 4194304;
// A packet is flushed once its fill (outer header included) reaches this.
constexpr int kFlushFill = 4194336;
// Send buffer room of an open packet: the largest record always fits.
constexpr int kPacketCapacity = 4194368;
// Seconds after which an open packet is sent anyway, so that the peer's
// time-out never fires while a slow producer fills it.
constexpr int kForcedSendSeconds = 60;

// Codes of this layer.
constexpr int kKeepWaiting = -9;      // keep-alive: flushed at once, skipped by readers
constexpr int kNothingParsed = -3;    // what a reader reports before it parsed anything
constexpr int kZeroBloc = 2000000000;
constexpr int kEndOfMessage = 2147483647;

// The filler of a sub-header, 31 characters and their NUL.
inline constexpr char kFiller[] = "HEADER10HEADER20HEADER30HEADER4";

// True when a record of this code is followed by `length` payload bytes.
constexpr bool CarriesPayload(int code) {
  return code >= 0 && code != kZeroBloc && code != kEndOfMessage;
}

// Writes the 32-byte sub-header of one record into out.  False (out left
// as filler) when the text of the three numbers does not fit in 31
// characters.
bool BuildSubHeader(char* out, int code, int length, std::int64_t value);

// Parses code, length and value from 32 bytes at in (need not be
// NUL-terminated), each as "%i" reads it (decimal, 0x hexadecimal or 0
// octal, optional sign), and returns how many of the three were read
// (a number out of its type's range ends the scan).
int ParseSubHeader(const char* in, int* code, int* length, std::int64_t* value);

}  // namespace fast_packet

}  // namespace nurak
