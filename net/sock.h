// Sock: the agent's one connection class.
//
// A TCP (or UDP, or raw IP) socket with its own receive and send buffers, the
// session cipher that the handshake installs, the fast-packet state, the
// time-out, and the peer's address and name.  On top of plain sends and
// receives it carries the framed packet of the agent's protocol
// (docs/framing.md):
//
//   header(32)  "%u %u %u %u " = length, length, 0, enciphered flag; zero
//               filled; enciphered whole when the connection has a cipher
//   body        length bytes; with the flag set and a cipher, its whole
//               16-byte blocks are enciphered (a tail of length % 16 stays
//               clear)
//   footer(32)  sent back by the reader while footer() is 1: the header it
//               parsed, rebuilt; the writer waits for it
//
// and the fast packets (docs/fast_packets.md) that gather many records in
// one framed packet of at most 4 MiB.
//
// Threads and locks: a Sock belongs to the one thread that runs its session
// and takes no lock of its own; socket() and close() run under mutex_socket.
// Failures: every transport failure throws SocketError (net/socket_error.h,
// code 1) and marks the connection "exception pending"; from then on Write,
// WriteVector, FormatWrite, WriteInt, Echo and FastSend throw "Dead Socket" at
// once and CloseConnection sends nothing.  Setup failures (Connect, Bind,
// Listen, options) are false results with a log line; Accept returns null.
//
// A Sock whose socket could not be created is dead(): Connect, Bind and
// Listen return false, Accept null, and every send or receive throws "Dead
// Socket".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/socket_error.h"

namespace nurak {

class AesTableCipher;
class HandshakeSlot;  // net/handshake_gate.h

// Something a layer above attaches to its connection and that dies with it
// (the database pipe channel, the state of a record format that rides in
// the fast packets).
class SockAttachment {
 public:
  virtual ~SockAttachment() = default;
};

// Live Sock objects (the appliance's "objects" command reports it).
extern std::atomic<int> sock_count;

class Sock {
 public:
  static constexpr int kHeaderSize = 32;            // frame header and footer
  static constexpr int kSocketBufferSize = 262144;  // SO_RCVBUF / SO_SNDBUF asked for
  static constexpr int kChunkLimit = 4194304;       // largest single send/receive
  static constexpr int kRawReceiveSize = 10240;     // Receive(0): whatever has arrived
  static constexpr int kDefaultTimeout = 1200;      // seconds, without a configuration
  // Default bound of an announced frame length: 1 GiB, room for the largest
  // legitimate message (a list of millions of files).
  static constexpr std::uint32_t kDefaultMaxFrameLength = 1u << 30;

  // descriptor 0: a new socket(domain, type, protocol) is made (under
  // mutex_socket); otherwise the descriptor is taken over (and closed by the
  // destructor).  peer, when given, is copied.  Stream sockets get
  // TCP_NODELAY; socket buffers of 256 KiB are asked for (not in fork
  // mode); the time-out comes from the configuration (1200 s without one).
  explicit Sock(int domain = AF_INET, int type = SOCK_STREAM, int protocol = 0,
                int descriptor = 0, const sockaddr_in* peer = nullptr);
  // Logs "Terminating connection with ..." when connected, closes the
  // descriptor, frees the cipher, buffers and attachment.
  ~Sock();
  Sock(const Sock&) = delete;
  Sock& operator=(const Sock&) = delete;

  // close() under mutex_socket; a second call does nothing.
  void Close();
  // Unless an exception is pending, writes the framed text "close"
  // (enciphered when a cipher is set).  Never throws: a failure is logged
  // and its exception ended.
  void CloseConnection();

  // ---- Socket options: true on success, else a log line and false.
  bool SetRecvBuffer(int bytes);  // SO_RCVBUF (does nothing in fork mode)
  bool SetSendBuffer(int bytes);  // SO_SNDBUF (does nothing in fork mode)
  bool SetTcpNodelay(bool on);
  bool SetBroadcast(bool on);
  bool SetReuseAddress(bool on);
  bool SetNonBlocking();
  bool SetBlocking();
  // Bound of every wait for readability or writability; returns the
  // previous one.
  int SetTimeout(int seconds);

  // ---- Server side.
  // SO_REUSEADDR, bind to INADDR_ANY:port (port 0: an ephemeral port, see
  // LocalPort()).
  bool Bind(int port);
  bool Bind(const char* address, int port);  // a given local IPv4 address
  bool Listen();                             // backlog 10
  // The next connection, or null.  With watch_kill the kill code is looked
  // at every 100 ms and null returned (logging "Accept() get_kill,
  // returning NULL") as soon as it is set.  A peer of 0.0.0.0 with port 0
  // is refused.
  std::unique_ptr<Sock> Accept(bool watch_kill);
  // The locally bound port (after Bind), 0 when unknown.
  int LocalPort() const;

  // ---- Client side.  Clears connected, resolves host (IPv4), connects.
  // bounded: waits at most seconds + milliseconds for the connection.
  // Returns connected().  In quiet mode no failure is logged.
  bool Connect(const char* host, int port, bool bounded = false, int seconds = 0,
               int milliseconds = 0);
  // The same for probes, with fewer log lines.
  bool ConnectLite(const char* host, int port, bool bounded = false, int seconds = 0,
                   int milliseconds = 0);

  // ---- Raw transfer.  Throw SocketError on failure (see top).
  // Sends the first n bytes of the send buffer; returns n.
  int Send(int n, bool verbose = false);
  // n > 0: exactly n bytes into the receive buffer; n == 0: one receive of
  // up to 10240 bytes (whatever has arrived).  Unless no_wait each round
  // first waits for readability with the time-out.  The buffer is
  // NUL-terminated after the bytes; returns the byte count.
  int Receive(int n, bool no_wait = false);
  // The text without its NUL, unframed (the handshake); returns its length.
  int SendRaw(const char* text);
  // Buffer helpers: capacity only grows (growing drops the old content);
  // a negative n frees the buffer.  The allocation is n + 10 bytes.  A send
  // buffer that cannot be allocated fails the connection (SocketError).
  void CopyToSendBuffer(const void* bytes, int n);
  void ReserveSendBuffer(int n);
  void ReserveReceiveBuffer(int n);

  // ---- Framed packets.
  // One framed packet of length bytes of text (0: strlen(text)); reserved is
  // not read.  With encipher and a cipher the body's whole blocks are
  // enciphered.  Waits for the footer while footer() is 1.  Returns length.
  // An open fast packet is flushed first, so records and packets keep their
  // order.  Throws "Dead Socket" when an exception is pending.
  int Write(const char* text, int length = 0, int reserved = 0, bool encipher = false);
  // Receives one framed packet into the receive buffer (NUL-terminated) and
  // returns its announced length.  Throws "incorrect header" for a header
  // that does not parse, and for one whose two lengths differ or exceed
  // MaxFrameLength() (those also mark the connection: the stream is lost).
  // A footer that differs from the header is logged; the packet is kept.
  int Read();
  // The same for a body that need not be held whole (a long file list): it
  // goes to sink in deciphered pieces of at most 64 KiB, and the receive
  // buffer is left as it was.  Returns the announced length.
  int ReadTo(const std::function<void(const char*, std::size_t)>& sink);
  // Read, then true when the received text equals text.
  bool ReadExpect(const char* text);
  // One framed packet whose body is the concatenation of lines (no
  // separators added).  Returns the body length.
  int WriteVector(const std::vector<std::string>& lines, bool encipher);
  // The decimal text of value, enciphered.
  int WriteInt(int value);
  // Formats, pads with NULs to a multiple of 16 and writes that many bytes
  // enciphered, so that no byte of the text travels in clear.  Returns the
  // padded length.
  int FormatWrite(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Writes the text last received back, enciphered (a command word's
  // acknowledgement).
  int Echo();

  // ---- Readiness.  seconds = -1: no limit.
  bool IsReadable(int seconds, int milliseconds = 0, bool quiet = false);
  bool IsWritable(int seconds, int milliseconds = 0);
  // True when the socket is writable and reports nothing to read (a live
  // idle connection).
  bool IsConnected(int seconds, int microseconds);
  // Receives whatever has arrived, while input is readable at once.
  void Drain();

  // ---- Broadcast (UDP; the caller sets SO_BROADCAST first).
  int SendBroadcast(const char* data, int length, int port);
  // On a raw IP socket for UDP: the payload of the next datagram sent to
  // port, at the start of the receive buffer; -1 on time-out or failure.
  int ReceiveBroadcast(int port);

  // ---- Fast packets (net/fast_packet.cpp, docs/fast_packets.md).
  // Appends one sub-packet; returns the fill after the call (0 after a
  // flush), or -1 when the record can fit in no packet (payload above
  // 4 MiB, negative, or a sub-header that cannot be written).  Codes that
  // carry no payload (negative, 2000000000, 2147483647) copy none.
  int FastWrite(int code, const void* data, int length, std::int64_t value);
  // Flushes the open fast packet; returns the bytes sent, 0 when nothing
  // was open.  Throws "Dead Socket" when an exception is pending.
  int FastSend();
  // The next sub-packet's code; sets *length and *value, and *data (into
  // the receive buffer, valid until the next read) for codes that carry a
  // payload.  Code -9 is consumed unless return_keepalive.  Throws
  // "Incorrect Header" for a sub-header that does not parse or a record
  // that would reach past the packet.
  int FastRead(char** data, int* length, std::int64_t* value, bool return_keepalive = false);

  // ---- Handshake (net/handshake.cpp, docs/handshake.md).
  bool Identify();         // client
  bool AnswerChallenge();  // client, called by Identify
  bool Authenticate();     // server
  bool SendChallenge();    // server, called by Authenticate
  // The listener's count of this connection as "in its handshake"
  // (net/handshake_gate.h); Authenticate releases it when it ends, the
  // destructor otherwise.
  void SetHandshakeSlot(std::unique_ptr<HandshakeSlot> slot);
  void ReleaseHandshakeSlot();

  // ---- State.
  bool dead() const { return dead_; }
  int descriptor() const { return descriptor_; }
  int type() const { return type_; }
  bool connected() const { return connected_; }
  void set_connected(bool on) { connected_ = on; }
  bool exception_pending() const { return exception_pending_; }
  // Marks the connection as failed (a caller that lost it another way).
  void MarkExceptionPending() { exception_pending_ = true; }
  int timeout() const { return timeout_; }
  int footer() const { return footer_; }
  void set_footer(int on) { footer_ = on ? 1 : 0; }
  bool quiet() const { return quiet_; }
  void set_quiet(bool on) { quiet_ = on; }
  bool anonymous() const { return anonymous_; }
  void set_anonymous(bool on) { anonymous_ = on; }
  bool gui_peer() const { return gui_peer_; }
  void set_gui_peer(bool on) { gui_peer_ = on; }

  // The session cipher (owned); null until the handshake's key step.
  AesTableCipher* cipher() const { return cipher_.get(); }
  void SetCipher(std::unique_ptr<AesTableCipher> cipher);

  // Peer: dotted quad ("0.0.0.0" until known), port (host order), the name
  // it gave in the handshake ("NOBODY" in logs while it gave none).
  const char* peer_address_text() const { return peer_address_text_; }
  int peer_port() const { return peer_port_; }
  const sockaddr_in& peer_address() const { return peer_address_; }
  bool has_peer_name() const { return peer_name_.has_value(); }
  const char* peer_name_or_nobody() const {
    return peer_name_ ? peer_name_->c_str() : "NOBODY";
  }
  void SetPeerName(const std::string& name) { peer_name_ = name; }

  // The receive buffer: the last received bytes, NUL-terminated.
  char* receive_buffer() { return receive_buffer_.get(); }
  const char* receive_buffer() const { return receive_buffer_.get(); }
  int receive_capacity() const { return receive_capacity_; }
  char* send_buffer() { return send_buffer_.get(); }
  int send_capacity() const { return send_capacity_; }

  int send_chunk_limit() const { return send_chunk_limit_; }
  int receive_chunk_limit() const { return receive_chunk_limit_; }

  // The database stream attached to the session (owned).
  SockAttachment* pipe() const { return pipe_.get(); }
  void SetPipe(std::unique_ptr<SockAttachment> pipe) { pipe_ = std::move(pipe); }

  // State that a record format of the layer above, written into the fast
  // packets next to FastWrite's records, keeps for this connection (owned).
  SockAttachment* fast_record_state() const { return fast_record_state_.get(); }
  void SetFastRecordState(std::unique_ptr<SockAttachment> state) {
    fast_record_state_ = std::move(state);
  }

  // Process-wide bound of announced frame lengths (default 1 GiB, at most
  // INT_MAX).  A larger announced length is refused before anything is
  // allocated or read.
  static void SetMaxFrameLength(std::uint32_t bytes);
  static std::uint32_t MaxFrameLength();

 private:
  // Frame writer shared by Write, WriteVector, FormatWrite: body is either
  // the caller's bytes (sent straight from there) or already in the send
  // buffer (enciphered there in place when asked).
  int WriteFrame(const char* body, int length, bool encipher, bool body_in_send_buffer);
  // The checked header of the next frame (text and its four numbers), and
  // the footer that answers it.
  void ReadFrameHeader(char* header, std::uint32_t* v);
  void SendFrameFooter(const char* header, const std::uint32_t* v);
  void FlushOpenFastPacket();
  void CheckNotDead(const char* who);
  [[noreturn]] void Fail(const char* text);
  int SendIov(struct iovec* iov, int count, int total, bool verbose);
  int ReceiveRound(char* dst, int max, int asked, bool no_wait);
  void ReceiveExact(char* dst, int n);
  void ReceiveFooter();
  void GrowReceiveKeeping(int n, int keep);
  bool ConnectImpl(const char* host, int port, bool bounded, int seconds, int milliseconds,
                   bool lite);
  void ResetFastRead() {
    fast_.read_position = 0;
    fast_.packet_length = 0;
  }
  bool PollFor(short events, int seconds, int milliseconds, short* revents, int* retval);

 public:
  // ---- Fast state, shared with record formats of the layer above that
  // travel in the same packets (the dedup reader and writer of backup/).
  // Writing: a packet is open while write_fill > 0; the first 32 bytes of
  // the send buffer are kept for the outer header (FastSend writes it).
  // Reading: the current packet is the receive buffer [0, packet_length),
  // read_position the next record; a new packet is read when first_read or
  // the position reached the length.  A plain Read clears the reading state
  // (its body is no fast packet).
  struct FastState {
    bool first_read = true;
    int read_position = 0;
    int packet_length = 0;
    int write_fill = 0;
    int sub_packet_count = 0;
    std::int64_t last_send = 0;  // Sock::FastNow() seconds
    // FastSend calls so far, counted as each begins: a writer that tallies
    // its records of the open packet knows from a change that the packet
    // has left (or was dropped).
    std::uint64_t send_count = 0;
  };
  FastState& fast() { return fast_; }
  const FastState& fast() const { return fast_; }
  // Monotonic clock in seconds (for FastState::last_send).
  static std::int64_t FastNow();

 private:
  std::unique_ptr<AesTableCipher> cipher_;
  std::unique_ptr<char[]> receive_buffer_;
  int receive_capacity_ = 0;
  std::unique_ptr<char[]> send_buffer_;
  int send_capacity_ = 0;
  bool dead_ = false;
  char peer_address_text_[16] = "0.0.0.0";
  std::optional<std::string> peer_name_;
  int peer_port_ = 0;
  int type_ = SOCK_STREAM;
  sockaddr_in peer_address_{};
  bool anonymous_ = false;
  bool exception_pending_ = false;
  std::uint64_t created_ticks_ = 0;
  bool gui_peer_ = false;
  bool quiet_ = false;
  int timeout_ = kDefaultTimeout;
  bool connected_ = false;
  int receive_chunk_limit_ = kChunkLimit;
  int footer_ = 1;
  int descriptor_ = -1;
  std::unique_ptr<SockAttachment> pipe_;
  int send_chunk_limit_ = kChunkLimit;
  std::unique_ptr<SockAttachment> fast_record_state_;
  FastState fast_;
  std::unique_ptr<HandshakeSlot> handshake_slot_;
  // Monotonic second (FastNow) at which the server handshake gives up; 0
  // outside Authenticate.  Every wait of the handshake is bounded by it.
  std::int64_t handshake_deadline_ = 0;
  void BoundWaitByHandshakeDeadline();
};

}  // namespace nurak
