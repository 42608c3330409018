// The result codes of the file transfer, one scoped type per use:
//
//   StreamCode    what a stream says about one object, as the code of a fast
//                 packet (written by the senders, read by the receivers);
//   SendResult    what a sender answers its caller for one object;
//   RestoreError  why the receiver of one object failed (MultiGetFile's
//                 negative results).
//
// Each converts to its integer in one place, ToWire, where the value goes
// on the wire, into a log line or through an int interface; everything
// else compares named values.  The integers are fixed by the appliance and
// the Windows agents: never renumber them.
#pragma once

#include <cstdint>

#include "net/fast_packet.h"

namespace nurak {

// Per-object codes of a stream (the code of a fast packet).  Codes 0 and
// above (but kZeroBloc) number the object's data packets.
enum class StreamCode : int {
  kUnreadable = -1,         // could not be opened for reading (after the records)
  kNoSuchFile = -2,         // does not exist (sent alone)
  kEnd = -3,                // end of the object
  kReadError = -4,          // read failure or a failed object (after what was already sent)
  kLocalSystemFat = -40,    // a Windows object that cannot be restored here
  kParameterFailure = -51,  // dedup: its metadata or the parameters failed
  kZeroBloc = fast_packet::kZeroBloc,  // a bloc of zeros: its length, no payload
};
constexpr int ToWire(StreamCode code) { return static_cast<int>(code); }
// A Windows agent ends an object with its own error codes, all below -9.
constexpr bool IsWindowsAgentCode(int code) { return code < -9; }

// What a sender answers for one object.  The appliance judges the object by
// the StreamCode in the stream; these tell the caller.
enum class SendResult : int {
  kDone = 0,                // sent (also after growth or shrinkage)
  kNoData = -1,             // MultiSendBuffer without data (the code -1 sent alone)
  kUnreadable = -5,         // could not be opened (StreamCode::kUnreadable sent)
  kMissing = -7,            // does not exist (StreamCode::kNoSuchFile sent)
  kReadFailure = -8,        // read failure (StreamCode::kReadError sent)
  kParameterFailure = -51,  // metadata or parameter failure (dedup)
};
constexpr int ToWire(SendResult result) { return static_cast<int>(result); }
// A negative length given to a text sender is itself the code that it
// sends and answers (a failure reported by the caller).
constexpr SendResult SendResultOfLength(int negative_length) { return static_cast<SendResult>(negative_length); }

// Why one object could not be restored.  A Windows agent's own code (below
// -9) is passed through as it came.
enum class RestoreError : int {
  kPeerUnreadable = -1,   // the peer could not read it (StreamCode::kUnreadable)
  kPeerMissing = -3,      // the peer says it does not exist (StreamCode::kNoSuchFile)
  kDamaged = -4,          // damaged stream, or the peer's read error
  kUnwritable = -6,       // could not be written here
  kLocalSystemFat = -40,  // a Windows object that cannot be restored here
  kNotEncrypted = -41,    // RestoreEncryptedFile: not an enciphered-file stream (never returned by MultiGetFile)
};
constexpr int ToWire(RestoreError error) { return static_cast<int>(error); }
// MultiGetFile's negative result as an error (result < 0).
constexpr RestoreError RestoreErrorOf(std::int64_t result) { return static_cast<RestoreError>(result); }
// A peer's own code below -9 (a Windows agent's error), kept as it came.
constexpr RestoreError PeerRestoreError(int code) { return static_cast<RestoreError>(code); }

}  // namespace nurak
