/*
 * Runs both ends of the connection handshake: the client goes through Identify and then
 * AnswerChallenge, the server through Authenticate and then SendChallenge. Each side combines its
 * own private key with the peer's public key, and both can fall back on pairs derived from the two
 * names. The order of messages is fixed, because each side waits for the text the other sends
 * next, and a cipher is set only once the session key has crossed. On the server a single
 * deadline, kept in handshake_deadline_, bounds the waits of both methods.
 */
#include "net/handshake.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "foundation/config.h"
#include "foundation/config_guard.h"
#include "foundation/log.h"
#include "net/aes_table_cipher.h"
#include "net/handshake_gate.h"
#include "net/key_file.h"
#include "net/sock.h"

namespace nurak {

namespace handshake {

namespace {

// Client waits for each answer at most this long.
constexpr int kClientWaitSeconds = 60;

// Stricter than mpz_set_str, which takes a minus sign and skips white space: both are refused
// here, so a parsed number is never negative.
bool IsHex(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// GMP integer with its own lifetime; cleared to zero before release.
class Number {
 public:
  Number() { mpz_init(v_); }
  explicit Number(unsigned long x) { mpz_init_set_ui(v_, x); }
  ~Number() {
    mpz_set_ui(v_, 0);
    mpz_clear(v_);
  }
  // A member-wise copy would share one GMP buffer, and the two destructors would free it twice.
  Number(const Number&) = delete;
  Number& operator=(const Number&) = delete;
  mpz_ptr get() { return v_; }
  mpz_srcptr get() const { return v_; }
  // The length is tested first, so that an oversized text is neither scanned nor converted.
  bool SetHex(const std::string& hex) {
    return hex.size() <= kMaxNumberText && IsHex(hex) && mpz_set_str(v_, hex.c_str(), 16) == 0;
  }
  std::string Hex() const {
    // mpz_sizeinbase counts neither a sign nor the closing NUL, hence the 2 extra. For 255 it
    // gives 2, the buffer gets 4 characters and the resize cuts it to "ff".
    std::string out(mpz_sizeinbase(v_, 16) + 2, '\0');
    mpz_get_str(out.data(), 16, v_);
    out.resize(std::strlen(out.c_str()));
    return out;
  }

 private:
  mpz_t v_;
};

// One /proc/net/tcp{,6} line of an established connection: local address
// and port, remote address and port, uid.  Addresses of tcp6 lines count
// only when IPv4-mapped.  Other states are skipped: a TIME_WAIT entry is
// listed with uid 0 whoever made it, so it names no owner.
bool ParseProcLine(const std::string& line, bool v6, std::uint32_t* local_addr, int* local_port,
                   std::uint32_t* remote_addr, int* remote_port, long* uid) {
  std::istringstream in(line);
  std::string sl, local, remote, st, queues, timer, retr;
  // The uid is the eighth field, as the queue pair and the timer pair are joined by colons and
  // read as one field each. A line that ends too early is refused.
  if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> *uid)) return false;
  if (st != "01") return false;  // TCP_ESTABLISHED
  // Turns a hexadecimal "address:port" into numbers: "0100007F:1F90" gives 0x0100007F and 8080.
  // The kernel prints the network-order word as a plain integer, so the result compares directly
  // with an s_addr.
  auto split = [v6](const std::string& field, std::uint32_t* addr, int* port) {
    std::size_t colon = field.find(':');
    if (colon == std::string::npos) return false;
    std::string a = field.substr(0, colon);
    if (v6) {
      // ::ffff:a.b.c.d as four host-order words: 0, 0, 0xffff0000, a.b.c.d.
      if (a.size() != 32 || a.compare(0, 24, "0000000000000000FFFF0000") != 0) return false;
      // Drops the three fixed words of 8 digits each; the 8 digits left have the same form as an
      // address in a tcp line.
      a = a.substr(24);
    } else if (a.size() != 8) {
      return false;
    }
    *addr = static_cast<std::uint32_t>(std::stoul(a, nullptr, 16));
    *port = static_cast<int>(std::stoul(field.substr(colon + 1), nullptr, 16));
    return true;
  };
  // std::stoul throws when it finds no digits or the value is out of range. A malformed line then
  // counts as no match instead of ending the caller's search.
  try {
    return split(local, local_addr, local_port) && split(remote, remote_addr, remote_port);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::uint32_t DrawChallenge() {
  for (;;) {
    std::uint32_t x = 0;
    if (!GetRandomBytes(&x, sizeof x)) return 0;
    // The mask is 0xFFFFF, so 0xABC12345 becomes 0x12345. Keeping whole bits leaves the values
    // equally likely, and drawing again below, rather than replacing 0 or 1, keeps that true for 2
    // to 1048575.
    x &= (1u << kChallengeBits) - 1;
    if (x > 1) return x;
  }
}

// The second read is made even if the first fails, so that the caller can report each key
// separately. After false one key may be filled and the other not; the callers here then pass the
// same Keys to DeriveKeys.
bool ReadKeys(const char* peer_name, Keys* keys, bool* public_read, bool* private_read) {
  bool pub = ReadPubKey(&keys->peer_public, peer_name);
  bool priv = ReadPrivKey(&keys->own_private, nullptr, nullptr);
  if (public_read) *public_read = pub;
  if (private_read) *private_read = priv;
  keys->anonymous = false;
  return pub && priv;
}

// Each name yields a whole pair, of which a side keeps one half: its own private key and the
// peer's public key. The other side calls this with the names swapped and gets the matching halves
// without any exchange.
void DeriveKeys(const char* own_name, const char* peer_name, Keys* keys) {
  RSAKey own_pub, peer_priv;
  GeneratePasswordKey(&own_pub, &keys->own_private, own_name);
  GeneratePasswordKey(&keys->peer_public, &peer_priv, peer_name);
  peer_priv.Clear();
  keys->anonymous = true;
}

bool MakeChallenge(std::uint32_t x, const Keys& keys, std::string* challenge_hex) {
  Number n(x), c, check;
  if (!RSACrypt(c.get(), n.get(), keys.own_private) || !RSACrypt(c.get(), c.get(), keys.peer_public)) return false;
  // The number left in check is not used; what counts is that RSACrypt refuses neither step in
  // this order. *challenge_hex is written only when both orders went through.
  if (!RSACrypt(check.get(), n.get(), keys.peer_public) || !RSACrypt(check.get(), check.get(), keys.own_private))
    return false;
  *challenge_hex = c.Hex();
  return true;
}

// Takes off the layers of MakeChallenge from the outside in: this side's private key undoes the
// outer one, the server's public key the inner one. Wrong keys are not noticed here and may simply
// give another number, which AnswerChallenge recognises by its length.
bool RecoverChallenge(const std::string& challenge_hex, const Keys& keys, std::string* x_hex) {
  Number c;
  if (!c.SetHex(challenge_hex)) return false;
  if (!RSACrypt(c.get(), c.get(), keys.own_private) || !RSACrypt(c.get(), c.get(), keys.peer_public)) return false;
  *x_hex = c.Hex();
  return true;
}

bool MakeResponse(const std::string& x_hex, const Keys& keys, std::string* response_hex) {
  Number y;
  if (!y.SetHex(x_hex) || !RSACrypt(y.get(), y.get(), keys.own_private)) return false;
  // With toy moduli of 1003 here and 899 at the peer, a value of 950 becomes 51, and CheckResponse
  // gets 950 back as 51 + 899. One subtraction is enough as long as this modulus is below twice
  // the peer's.
  if (mpz_cmp(y.get(), keys.peer_public.modulus()) > 0) mpz_sub(y.get(), y.get(), keys.peer_public.modulus());
  if (!RSACrypt(y.get(), y.get(), keys.peer_public)) return false;
  *response_hex = y.Hex();
  return true;
}

bool CheckResponse(const std::string& response_hex, std::uint32_t x, const Keys& keys, std::string* v_hex) {
  Number u, v;
  // Preset so that the caller's failure line has a number to print even when the text does not
  // parse or the first step is refused.
  if (v_hex) v_hex->assign(1, '0');
  if (!u.SetHex(response_hex) || !RSACrypt(u.get(), u.get(), keys.own_private)) return false;
  // The result goes to v and not back into u, because the second form below starts again from u.
  if (RSACrypt(v.get(), u.get(), keys.peer_public)) {
    if (v_hex) *v_hex = v.Hex();
    if (mpz_cmp_ui(v.get(), x) == 0) return true;
  }
  // The answer of a client whose modulus is the larger (see MakeResponse).
  mpz_add(u.get(), u.get(), keys.own_private.modulus());
  return RSACrypt(v.get(), u.get(), keys.peer_public) && mpz_cmp_ui(v.get(), x) == 0;
}

bool LocalPeerIsTrusted(int peer_port, int local_port) {
  return LocalPeerIsTrusted(htonl(INADDR_LOOPBACK), peer_port, local_port);
}

bool LocalPeerIsTrusted(std::uint32_t peer_address, int peer_port, int local_port) {
  // Both ends of a loopback connection are listed, so the direction matters: the mirrored line
  // describes our own socket and says nothing of the peer's owner. Both tables are searched
  // because a peer using an IPv6 socket is listed in tcp6. A table that cannot be opened yields no
  // lines and so no match.
  const long me = static_cast<long>(geteuid());
  for (bool v6 : {false, true}) {
    std::ifstream in(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
      std::uint32_t la = 0, ra = 0;
      int lp = 0, rp = 0;
      long uid = -1;
      if (!ParseProcLine(line, v6, &la, &lp, &ra, &rp, &uid)) continue;
      // The peer's end: its local side is peer_address:peer_port and its
      // remote side is our port.
      if (la == peer_address && lp == peer_port && rp == local_port) return uid == 0 || uid == me;
    }
  }
  return false;
}

// The path is built only to learn whether the name can form one, and is then dropped. Identify and
// Authenticate call this before SetPeerName, since the name later selects a key file.
bool IsAcceptablePeerName(const char* name) {
  if (!name) return false;
  std::size_t len = std::strlen(name);
  if (len == 0 || len > 255) return false;
  std::string path;
  return GetKeyPathFromName(&path, name, "pub");
}

std::string OwnName() {
  ConfigSnapshot cfg = ConfigView();
  return cfg ? cfg->name : std::string("anonymous");
}

}  // namespace handshake

using namespace handshake;

namespace {

// Wall-clock time, used for log lines only; the handshake limit is measured with FastNow.
long SecondsSince(std::time_t start) { return static_cast<long>(std::time(nullptr) - start); }

// The name the server gives a peer: "admin" or "visu" to the administration
// GUI's "pelmor_admin" and "pelmor_visu", its own name to everyone else (the
// agent holds no backup set that another "pelmor_" name could pick).  The
// name-derived keys of the server are those of this name.
std::string NameShownTo(const std::string& peer) {
  // rfind from position 0 matches a prefix only. "pelmor_admin" gives "admin", while "pelmor_x"
  // and a name without the prefix both give OwnName().
  if (peer.rfind("pelmor_", 0) == 0) {
    std::string part = peer.substr(peer.find('_') + 1);
    if (part == "admin" || part == "visu") return part;
  }
  return OwnName();
}

}  // namespace

// ---------------------------------------------------------------- client

bool Sock::Identify() {
  // The client speaks first, as Authenticate starts by waiting for this text. Each answer is
  // awaited with IsReadable before Receive, so a silent server ends the attempt with its own log
  // line.
  SendRaw("hello");
  if (!IsReadable(kClientWaitSeconds, 0, false)) {
    LogError("Sock::Identify(%s) : timed-out waiting for hello", peer_address_text());
    return false;
  }
  Receive(0);
  if (std::strcmp(receive_buffer(), "hello") != 0) {
    LogError("Sock::Identify(): Received '%.64s' instead of 'hello'.", receive_buffer());
    return false;
  }
  const std::string own = OwnName();
  SendRaw(own.c_str());
  if (!IsReadable(kClientWaitSeconds, 0, false)) {
    LogError("Sock::Identify(%s) : timed-out waiting for name", peer_address_text());
    return false;
  }
  Receive(0);
  std::string peer = receive_buffer();
  if (!IsAcceptablePeerName(peer.c_str())) {
    LogError("Sock::Identify(%s) : refused the peer's name (not usable in a key path)", peer_address_text());
    return false;
  }
  // Must come before AnswerChallenge, which reads the name back to find or derive the server's
  // public key.
  SetPeerName(peer);
  return AnswerChallenge();
}

bool Sock::AnswerChallenge() {
  set_anonymous(false);
  SendRaw("login");
  auto wait_answer = [this]() {
    if (IsReadable(kClientWaitSeconds, 0, false)) return true;
    LogError("Sock::AnswerChallenge(%s,%s) : timed-out waiting for challenge", peer_address_text(),
             peer_name_or_nobody());
    return false;
  };
  if (!wait_answer()) return false;
  Receive(0);
  const std::string answer = receive_buffer();
  if (answer == "UNAUTHORIZED") {
    LogError("Sock::AnswerChallenge: Not autorized to connect to server");
    return false;
  }
  // Sent in place of a challenge when the server's local rule applies. No key exchange follows,
  // and neither side sets a cipher.
  if (answer == "connected") return true;

  const std::string own = OwnName();
  const std::string peer = peer_name_or_nobody();
  auto keys = std::make_unique<Keys>();
  if (!ReadKeys(peer.c_str(), keys.get())) {
    DeriveKeys(own.c_str(), peer.c_str(), keys.get());
    LogMessage("Connecting as anonymous");
  }
  // Stops here on a text that is no number; otherwise the failed recovery below would set off a
  // pointless second try with derived keys.
  if (answer.size() > kMaxNumberText || !IsHex(answer)) {
    LogError("Sock::AnswerChallenge(%s,%s) : the challenge is no number", peer_address_text(), peer.c_str());
    SendRaw("close");
    return false;
  }
  std::string x;
  bool recovered = RecoverChallenge(answer, *keys, &x);
  // A server without our key files answers with name-derived keys: the
  // number comes out far longer than a challenge.
  if ((!recovered || x.size() > 10) && !keys->anonymous) {
    DeriveKeys(own.c_str(), peer.c_str(), keys.get());
    LogMessage("Connecting as anonymous");
    recovered = RecoverChallenge(answer, *keys, &x);
  }
  // Set only now, because the retry above may have switched to derived keys.
  set_anonymous(keys->anonymous);
  std::string response;
  if (!recovered || !MakeResponse(x, *keys, &response)) {
    LogError("Sock::AnswerChallenge(%s,%s) : cannot answer the challenge", peer_address_text(), peer.c_str());
    SendRaw("close");
    return false;
  }
  // The keys are not needed again, so they are destroyed before the network waits that follow.
  keys.reset();
  SendRaw(response.c_str());
  if (!wait_answer()) return false;
  Receive(0);
  if (std::strcmp(receive_buffer(), "connected") != 0) return false;
  SendRaw("key");
  if (!IsReadable(kClientWaitSeconds, 0, false)) {
    LogError("Sock::AnswerChallenge(%s,%s) : timed-out waiting for challenge", peer_address_text(),
             peer.c_str());
    return false;
  }
  Receive(32);
  if (!IsValidAesKey(receive_buffer(), true)) {
    LogError("Sock::AnswerChallenge(%s,%s) : the session key received is not 32 hexadecimal digits",
             peer_address_text(), peer.c_str());
    std::memset(receive_buffer(), 0, 32);
    return false;
  }
  // The cipher reads the key from the receive buffer, so it has to be built before the buffer is
  // wiped.
  SetCipher(std::make_unique<AesTableCipher>(receive_buffer()));
  std::memset(receive_buffer(), 0, 32);
  return true;
}

// ---------------------------------------------------------------- server

void Sock::BoundWaitByHandshakeDeadline() {
  // A deadline of 0 means that no handshake is running and leaves the time-out alone. Otherwise
  // each wait gets only what is left: with a deadline of 1060, a call at 1045 sets 15 seconds. A
  // fixed time-out per message would let a slow peer stretch the whole exchange.
  if (handshake_deadline_ == 0) return;
  std::int64_t left = handshake_deadline_ - FastNow();
  // Past the deadline the next wait is the shortest one: a peer that has
  // its answer on the way still gets it read, a silent one is dropped.
  SetTimeout(left < 1 ? 1 : static_cast<int>(left));
}

bool Sock::Authenticate() {
  LogMessage("Sock::Authenticate(%s)", peer_address_text());
  const std::time_t start = std::time(nullptr);
  // The whole handshake is bounded by its own limit, far below the
  // session's time-out: a peer that proved nothing holds its descriptor
  // and thread no longer than that.
  const int limit = GetHandshakeLimits().seconds;
  // Saved because BoundWaitByHandshakeDeadline overwrites the time-out; it is put back once the
  // handshake is over.
  const int session_timeout = timeout();
  handshake_deadline_ = FastNow() + limit;
  try {
    BoundWaitByHandshakeDeadline();
    Receive(0);
    if (std::strncmp(receive_buffer(), "hello", 5) == 0) {
      SendRaw("hello");
      BoundWaitByHandshakeDeadline();
      Receive(0);
      std::string peer = receive_buffer();
      if (!IsAcceptablePeerName(peer.c_str())) {
        LogError("Sock::Authenticate(%s) : refused the peer's name (not usable in a key path)",
                 peer_address_text());
      } else {
        SetPeerName(peer);
        if (peer.rfind("pelmor_", 0) == 0) set_gui_peer(true);
        SendRaw(NameShownTo(peer).c_str());
        SendChallenge();
      }
    }
  } catch (const SocketError& e) {
    LogError("Sock::Authenticate: Socket Exception Caught: %s", e.text());
    // Tells a limit that ran out from other socket errors, which get only the line above.
    if (FastNow() >= handshake_deadline_)
      LogError("Sock::Authenticate(%s) : no handshake within %i s (handshake_seconds), connection closed",
               peer_address_text(), limit);
  }
  // Reached after success, a refusal or a SocketError alike, so the session gets its own time-out
  // back and the connection stops counting as a handshake in each case.
  handshake_deadline_ = 0;
  SetTimeout(session_timeout);
  ReleaseHandshakeSlot();
  LogMessage("Sock::Authenticate(%s,%s) challenged in %li sec", peer_address_text(), peer_name_or_nobody(),
             SecondsSince(start));
  // The result of SendChallenge is not used: it calls set_connected(true) on both of its success
  // paths, and other ways out do not set the flag.
  return connected();
}

bool Sock::SendChallenge() {
  const std::string peer = peer_name_or_nobody();
  try {
    LogMessage("SendChallenge to %s @ %s...", peer.c_str(), peer_address_text());
    set_anonymous(false);
    const std::time_t start = std::time(nullptr);
    BoundWaitByHandshakeDeadline();
    Receive(0);
    LogMessage("SendChallenge to %s @ %s received %.64s", peer.c_str(), peer_address_text(), receive_buffer());
    if (std::strcmp(receive_buffer(), "login") != 0) return false;

    // Has to be the name that Authenticate sent, since a client falling back on derived keys
    // computes the server's public key from that one.
    const std::string own = NameShownTo(peer);
    // A local process giving our own name may skip the challenge only when
    // it runs as root or as our own user; other local users are challenged.
    if (std::strcmp(peer_address_text(), "127.0.0.1") == 0 && peer == OwnName()) {
      if (LocalPeerIsTrusted(peer_port(), LocalPort())) {
        SendRaw("connected");
        set_connected(true);
        return true;
      }
      LogMessage("SendChallenge to %s @ %s: local peer of another user, challenged", peer.c_str(),
                 peer_address_text());
    }

    auto keys = std::make_unique<Keys>();
    LogMessage("SendChallenge(Reading keys): %li", SecondsSince(start));
    bool pub = false, priv = false;
    ReadKeys(peer.c_str(), keys.get(), &pub, &priv);
    LogMessage("SendChallenge(ReadPub): %li", SecondsSince(start));
    if (!pub) LogError("Sock::SendChallenge(): Impossible de lire la clef publique de %s", peer.c_str());
    if (!priv) LogError("Sock::SendChallenge(): Impossible de lire ma clef privee");
    // One unread key replaces both, because the client's fallback also swaps both and a mixed set
    // would not match it.
    if (!pub || !priv) {
      DeriveKeys(own.c_str(), peer.c_str(), keys.get());
      LogMessage("Connecting as anonymous");
    }
    set_anonymous(keys->anonymous);

    std::uint32_t x = 0;
    std::string challenge;
    // Every round draws a new number, as one that a step refuses would be refused again. A failed
    // random source (x is 0) uses up attempts too.
    for (int attempt = 1;; ++attempt) {
      x = DrawChallenge();
      if (x != 0 && MakeChallenge(x, *keys, &challenge)) break;
      LogError("RSACrypt failed, trying again (%i)", attempt);
      if (attempt >= kChallengeAttempts) return false;
    }
    SendRaw(challenge.c_str());
    BoundWaitByHandshakeDeadline();
    Receive(0);
    std::string v;
    if (!CheckResponse(receive_buffer(), x, *keys, &v)) {
      LogError("Challenge failed: %s != %x", v.c_str(), x);
      return false;
    }
    keys.reset();
    SendRaw("connected");
    BoundWaitByHandshakeDeadline();
    Receive(0);
    if (std::strcmp(receive_buffer(), "key") != 0) return false;
    std::string session_key = GenerateRandomHexId();
    // The client accepts nothing but 32 hexadecimal digits, so an id of another length ends the
    // handshake before anything is sent.
    if (session_key.size() != 32) return false;
    // Has to go out before SetCipher: the client reads the key as plain text and sets its own
    // cipher only afterwards.
    SendRaw(session_key.c_str());
    SetCipher(std::make_unique<AesTableCipher>(session_key.c_str()));
    std::fill(session_key.begin(), session_key.end(), '\0');
    std::memset(send_buffer(), 0, 32);
    set_connected(true);
    return true;
  } catch (const SocketError& e) {
    LogError("Sock::SendChallenge: Socket Exception Caught, rethrowing: %s", e.text());
    // Passed on so that Authenticate can check the deadline and do its clean-up.
    throw SocketError(e);
  }
}

}  // namespace nurak
