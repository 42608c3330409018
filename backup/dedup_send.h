// Dedup sending: the files of one "send_fast_dedup" session cut into blocs,
// each bloc named by its MurmurHash3 value and sent as a header alone when
// the appliance already holds it, else compressed and enciphered as the
// backup set asks; and the two command words of the session.
//
// Per-file codes on the wire (plain fast sub-packets after the file's
// blocs): -3 done, -1 unreadable, -2 missing, -4 read failure (the file's
// blocs must be dropped), -51 metadata or parameter failure.  A failing file
// never ends the session; transport failures throw SocketError.
#pragma once

#include <functional>
#include <string>

#include "backup/dedup_packet.h"
#include "backup/dedup_params.h"
#include "backup/dedup_types.h"
#include "backup/transfer_codes.h"

namespace nurak {

class Sock;

// A file that grows while it is sent is read at most this far past its
// listed size (a device or a pipe would otherwise be read for ever).
constexpr long long kDedupGrowthBound = 64LL * 1024 * 1024;

// Sends the blocs of one file or text: one packet object reused for every
// bloc, the session's buffers and the running bloc index (from first_index
// on).  A bloc that cannot be built throws SocketError(build_failure, 1).
class DedupBlocSender {
 public:
  DedupBlocSender(Sock* sock, ParamBuffersDedup* params, long long total, int first_index = 0,
                  const char* build_failure =
                      "MultiSendFileDedup : Le Header au format DEDUP n'a pas pu etre cree.");
  DedupBlocSender(const DedupBlocSender&) = delete;
  DedupBlocSender& operator=(const DedupBlocSender&) = delete;

  // Queues buffer[0..length) as the next bloc (capacity as for
  // Init_Packet_For_Fast_Write).  False when the bloc could not be queued or
  // the index would reach the reserved codes: the caller ends the object
  // with -4 so that no partial file is taken for whole.
  bool Send(char* buffer, unsigned length, unsigned capacity, bool data);
  // The index the next bloc gets.
  int index() const { return index_; }

 private:
  Sock* sock_;
  ParamBuffersDedup* params_;
  long long total_;
  int index_;
  const char* build_failure_;
  Packet_Fast_Read_Write packet_;
};

// Reads from fd until want bytes, end of file or an error, in pieces of at
// most 64 KiB.  A descriptor with nothing to give right now (a pipe or
// device opened non-blocking) counts as ended.  end >= 0: the bytes that
// the file is expected to hold from here (its size when it was opened); a
// short read that reaches them ends the piece without one more read.
// offset >= 0: read there (pread), leaving the file's position alone.
// Returns the bytes read, or -1 with errno set.
long long ReadDedupPiece(int fd, char* buf, long long want, long long end = -1, long long offset = -1);

// Sends one file: its metadata records and content as dedup blocs, then its
// per-file code.  fallback (a list name, may be null) is tried when path is
// a shadow-copy name that is missing.  Returns kDone, kUnreadable,
// kMissing, kReadFailure or kParameterFailure (metadata or parameters).
SendResult MultiSendFileDedup(Sock* sock, const char* path, ParamBuffersDedup* params,
                       const char* fallback = nullptr);

// The same through an output (the connection, or the workers of
// backup/dedup_pipeline.h); params must be OK.  Every code of the file goes
// through out, so that it keeps its place among the blocs.
class DedupFileOutput;
SendResult SendFileDedup(DedupFileOutput* out, Sock* sock, const char* path, ParamBuffersDedup* params,
                  const char* fallback);

// Tests only (not thread-safe against running sessions): called by
// MultiSendFileDedup after it built a file's records and before it opens the
// file.  Null restores the default (nothing).
void SetDedupSendHookForTesting(void (*after_records)(const char* local_path));
// Tests only, as above: called once the file is open and checked, before
// its content is read.
void SetDedupOpenHookForTesting(void (*after_open)(const char* local_path));

// Sends a text as dedup blocs of the session's bloc size (no records), then
// -3.  A negative length is itself the code sent and answered
// (SendResultOfLength).  The text is never modified.
SendResult MultiSendStringDedup(Sock* sock, const char* text, int length, const char* name,
                                ParamBuffersDedup* params);
// The same for a whole string (at most INT_MAX bytes).
SendResult MultiSendStringDedup(Sock* sock, const std::string& text, ParamBuffersDedup* params);

// ---- The command words.

// The arguments of "send_fast_dedup <mid> <jds> <flags> <bloc KB> [<key>]".
struct SendFastDedupRequest {
  std::string mid;
  unsigned jds = 0;
  CLIENT_OUTPUT_FLAG flags;
  unsigned bloc_size = 0;      // bytes, 1 .. 4 MiB (0 KB gives 64 KiB)
  std::string enciphered_key;  // the rest of the line (RSA, hexadecimal)
};

// Parses the message (the word included).  False when a value is missing,
// jds, flags or bloc KB is not a plain decimal number, the bloc size is
// above 4 MiB, the configured forced bloc size is above 4 MiB, or encryption
// is asked and the key text is empty or longer than 2555 characters.
bool ParseSendFastDedupRequest(const char* message, SendFastDedupRequest* out);

// Turns the enciphered session key into its 32-hex-digit text; false when it
// cannot.  The default deciphers with the private key of <mid> for a peer at
// 127.0.0.1 and with the agent's own private key otherwise.
using SessionKeyDecipher =
    std::function<bool(Sock* sock, const SendFastDedupRequest& request, std::string* key)>;
bool DecipherDedupSessionKey(Sock* sock, const SendFastDedupRequest& request, std::string* key);

// Sends the received file list (it reads the known-hash lists first).  The
// default (null) is the file-transfer session's MultiSendFiles in dedup mode
// (SendListWithMultiSendFiles, backup/file_transfer.h), which also serves
// plugins and special objects and walks the list from its spool (it is
// never held whole in memory); a sender given here gets it as one text.
using DedupListSender = std::function<int(Sock* sock, const std::string& list,
                                          const SendFastDedupRequest& request, const char* key)>;

// The whole "send_fast_dedup" command: answers "ERROR_INVALID_PARAMETERS"
// for bad arguments or a key that does not decipher to 32 hex digits, else
// "SEND_OK", reads the file list (one message) and hands it to send, which
// reads the known-hash lists and sends the files.  A SocketError is logged
// ("send_fast_dedup Exception Caught: %s, rethrowing") and rethrown.
// Returns 0, or -1 after the refusal.  The key is never logged.
int HandleSendFastDedup(Sock* sock, const char* message,
                        const SessionKeyDecipher& decipher = DecipherDedupSessionKey,
                        const DedupListSender& send = nullptr);

// "is_send_fast_dedup_2_ok": answers "OK".
void HandleIsSendFastDedup2Ok(Sock* sock);

}  // namespace nurak
