"""Independent test appliance: the two roles the halvik appliance plays
towards an agent.

* ``IdentifyServer``: the server the agent calls when it identifies
  (``IdentifyWithServer``).  It runs the server side of the handshake, then
  answers the agent's words from a script: "version", "config time
  retrieve", "config client getv2 all <name>" / "config client get all
  <name>", "update_software" (a plain file stream of fast packets),
  "md5sum <name>" and "send <name>" (file synchronisation over the line file
  protocol).  Every word received is recorded in ``server.received``.

* ``Session``: the client the appliance uses to reach the agent's listener:
  it runs the client side of the handshake and sends command words
  (``session.command("this_version")``).

Both are written from the wire formats (framed packets, fast packets,
handshake texts, key files), not from the agent's code.  Only the standard
library and Debian's python3-cryptography are used.

Wire summary (see docs/identification.md and docs/dispatcher.md):

  framed packet  = header(32) body [footer(32) sent back by the reader]
  header         = "%u %u %u %u " (len, len, 0, enciphered) zero-filled to 32,
                   AES-ECB enciphered whole when the connection has a key
  body           = len bytes, whole 16-byte blocks enciphered when flag is 1
  fast packet    = framed packet (flag 0) holding sub-packets
  sub-packet     = sub-header(32: "%i %i %lli" over "HEADER10HEADER20HEADER30HEADER4")
                   payload (codes >= 0 except 2000000000 / 2147483647)
"""

import hashlib
import os
import random
import socket
import threading
import time

from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

__all__ = [
    "Aes", "Conn", "RsaKey", "generate_key", "write_key_file", "read_key_file",
    "IdentifyServer", "Session", "PeerError", "free_port", "PLUGIN_PROGRAMS",
]


class PeerError(Exception):
    """A protocol failure seen by the test appliance."""


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port(host="127.0.0.1"):
    """A TCP port that was free on ``host`` and on every address a moment
    ago.  It is drawn below the kernel's ephemeral range: a server of
    another test that binds port 0, or an outgoing connection, never gets
    it in the time between this choice and the bind of whoever uses it."""
    low = _ephemeral_low()
    rng = random.SystemRandom()
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        try:
            for address in (host, "0.0.0.0"):
                s = socket.socket()
                try:
                    s.bind((address, port))
                finally:
                    s.close()
        except OSError:
            continue
        return port
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


# ---------------------------------------------------------------- AES (ECB)

class Aes:
    """AES-128 ECB over the whole 16-byte blocks of a buffer; a tail
    shorter than a block is left as it is."""

    def __init__(self, key_text):
        if len(key_text) != 32:
            raise ValueError("AES key text must be 32 hex digits")
        self.key = bytes.fromhex(key_text)

    def _run(self, data, enc):
        n = len(data) - len(data) % 16
        if n == 0:
            return bytes(data)
        c = Cipher(algorithms.AES(self.key), modes.ECB())
        op = c.encryptor() if enc else c.decryptor()
        return op.update(bytes(data[:n])) + op.finalize() + bytes(data[n:])

    def encrypt(self, data):
        return self._run(data, True)

    def decrypt(self, data):
        return self._run(data, False)


# ---------------------------------------------------------------- RSA keys

class RsaKey:
    """One half of a key pair: exponent and modulus."""

    def __init__(self, exponent, modulus):
        self.e = exponent
        self.n = modulus

    def crypt(self, x):
        if x > self.n:
            raise PeerError("number larger than modulus")
        return pow(x, self.e, self.n)


def generate_key():
    """A fresh 1024-bit pair as (public, private) RsaKey objects."""
    k = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    nums = k.private_numbers()
    n = nums.public_numbers.n
    return RsaKey(nums.public_numbers.e, n), RsaKey(nums.d, n)


def write_key_file(path, key, key_text=None):
    """Key file: "%i %i\\n" (lengths), modulus hex, exponent hex; each text
    enciphered by itself with ``key_text`` for a private-key file."""
    mod = format(key.n, "x").encode()
    exp = format(key.e, "x").encode()
    if key_text:
        a = Aes(key_text)
        mod, exp = a.encrypt(mod), a.encrypt(exp)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"%d %d\n" % (len(mod), len(exp)) + mod + exp)


def read_key_file(path, key_text=None):
    with open(path, "rb") as f:
        data = f.read()
    head, _, rest = data.partition(b"\n")
    lm, le = (int(x) for x in head.split())
    mod, exp = rest[:lm], rest[lm:lm + le]
    if len(mod) != lm or len(exp) != le:
        raise PeerError("short key file")
    if key_text:
        a = Aes(key_text)
        mod, exp = a.decrypt(mod), a.decrypt(exp)
    return RsaKey(int(exp, 16), int(mod, 16))


# ---------------------------------------------------------------- connection

FILLER = b"HEADER10HEADER20HEADER30HEADER4\0"
NO_PAYLOAD = (2000000000, 2147483647)


class Conn:
    """A TCP connection speaking the framed-packet protocol."""

    def __init__(self, sock, timeout=30.0):
        self.sock = sock
        self.sock.settimeout(timeout)
        self.aes = None
        self.footer = True
        self._fast = b""
        self._fast_pos = 0
        self._fast_out = []

    # raw bytes
    def send_raw(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def recv_raw(self):
        """One receive of up to 10240 bytes (a handshake message)."""
        data = self.sock.recv(10240)
        if not data:
            raise PeerError("connection closed")
        return data

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise PeerError("connection closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return bytes(buf)

    def _head(self, a, b, flag):
        h = (b"%u %u %u %u " % (a, b, 0, flag)).ljust(32, b"\0")
        return self.aes.encrypt(h) if self.aes else h

    def _unhead(self, raw):
        h = self.aes.decrypt(raw) if self.aes else raw
        text = h.split(b"\0", 1)[0].decode("latin-1")
        parts = text.split()
        if len(parts) < 4:
            raise PeerError("bad header %r" % text)
        return [int(x) for x in parts[:4]], h

    # framed packets
    def write(self, body, encipher=True):
        if isinstance(body, str):
            body = body.encode()
        flag = 1 if encipher else 0
        self.sock.sendall(self._head(len(body), len(body), flag))
        if flag and self.aes:
            body = self.aes.encrypt(body)
        self.sock.sendall(body)
        if self.footer:
            self.recv_exact(32)

    def read(self, hook=None):
        """One framed packet's body (bytes); hook(body), when given, runs
        before the footer goes back, while the sender still waits."""
        nums, _ = self._unhead(self.recv_exact(32))
        length, flag = nums[1], nums[3]
        body = self.recv_exact(length) if length else b""
        if flag and self.aes:
            body = self.aes.decrypt(body)
        if hook:
            hook(body)
        if self.footer:
            self.sock.sendall(self._head(nums[0], nums[1], nums[3]))
        return body

    def read_text(self):
        return self.read().split(b"\0", 1)[0].decode("latin-1")

    # fast packets
    def fast_write(self, code, data=b"", value=0, length=None):
        """Append one sub-packet; codes without payload announce ``length``."""
        carries = code >= 0 and code not in NO_PAYLOAD
        if length is None:
            length = len(data) if carries else 0
        head = b"%d %d %d\0" % (code, length, value)
        self._fast_out.append((head + FILLER[len(head):])[:32])
        if carries:
            self._fast_out.append(bytes(data))

    def fast_send(self):
        body = b"".join(self._fast_out)
        self._fast_out = []
        if body:
            self.write(body, encipher=False)

    def fast_read(self):
        """Next sub-packet as (code, length, value, payload)."""
        if self._fast_pos >= len(self._fast):
            self._fast = self.read()
            self._fast_pos = 0
        if self._fast_pos + 32 > len(self._fast):
            raise PeerError("short sub-header")
        sub = self._fast[self._fast_pos:self._fast_pos + 32]
        self._fast_pos += 32
        parts = sub.split(b"\0", 1)[0].split()
        if len(parts) < 3:
            raise PeerError("bad sub-header %r" % sub)
        code, length, value = int(parts[0]), int(parts[1]), int(parts[2])
        payload = b""
        if code >= 0 and code not in NO_PAYLOAD:
            payload = self._fast[self._fast_pos:self._fast_pos + length]
            if len(payload) != length:
                raise PeerError("payload runs past the packet")
            self._fast_pos += length
        return code, length, value, payload

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------- handshake

def _hex(x):
    return format(x, "x").encode()


_DERIVED = {}


def derived_pair(name):
    """The name-derived (public, private) pair of the anonymous fallback,
    from the independent key code of peer.rsa; cached per name."""
    if name not in _DERIVED:
        from peer import rsa as peer_rsa
        pub, priv = peer_rsa.password_pair(name)
        _DERIVED[name] = (RsaKey(pub.exponent, pub.modulus), RsaKey(priv.exponent, priv.modulus))
    return _DERIVED[name]


def server_handshake(conn, own_name, own_priv=None, peer_pub_for=None, mode="keys"):
    """Server side, as the appliance answering an agent.

    mode "connected": answer "connected" right after "login" (no session key).
    mode "keys": RSA challenge with ``own_priv`` and ``peer_pub_for(name)``
    (when either is missing, both sides' name-derived keys: an anonymous
    session); then a fresh session key.  mode "unauthorized": answer
    "UNAUTHORIZED".  Returns the peer's name; raises PeerError on refusal.
    ``conn.anonymous`` tells whether name-derived keys were used."""
    conn.anonymous = False
    if not conn.recv_raw().startswith(b"hello"):
        raise PeerError("no hello")
    conn.send_raw(b"hello")
    peer = conn.recv_raw().decode("latin-1")
    conn.send_raw(own_name)
    first = conn.recv_raw()
    if first != b"login":
        raise PeerError("expected login, got %r" % first)
    if mode == "unauthorized":
        conn.send_raw(b"UNAUTHORIZED")
        raise PeerError("refused by design")
    if mode == "connected":
        conn.send_raw(b"connected")
        return peer
    pub = peer_pub_for(peer) if peer_pub_for else None
    if pub is None or own_priv is None:
        own_priv, pub = derived_pair(own_name)[1], derived_pair(peer)[0]
        conn.anonymous = True
    while True:
        x = int.from_bytes(os.urandom(3), "big") & 0xFFFFF
        if x < 2:
            continue
        inner = own_priv.crypt(x)
        if inner > pub.n:
            continue
        c = pub.crypt(inner)
        break
    conn.send_raw(_hex(c))
    r = int(conn.recv_raw().decode(), 16)
    # A client whose modulus is the larger may have reduced its answer by
    # our modulus (docs/handshake.md): both readings are tried.
    t = own_priv.crypt(r) if r <= own_priv.n else None
    ok = False
    for cand in ((t, t + own_priv.n) if t is not None else ()):
        if cand <= pub.n and pub.crypt(cand) == x:
            ok = True
    if not ok:
        raise PeerError("challenge failed")
    conn.send_raw(b"connected")
    if conn.recv_raw() != b"key":
        raise PeerError("expected key")
    key = os.urandom(16).hex()
    conn.send_raw(key)
    conn.aes = Aes(key)
    return peer


def _recover(c, priv, pub):
    a = priv.crypt(c) if c <= priv.n else None
    if a is None or a > pub.n:
        return None
    return pub.crypt(a)


def client_handshake(conn, own_name, own_priv=None, peer_pub=None):
    """Client side, as the appliance opening a session to an agent.
    Without keys (or when the agent used name-derived keys) the name-derived
    pairs are used, as an unconfigured appliance would.  Returns (peer name,
    True when a session key was installed); ``conn.anonymous`` tells which
    keys proved it."""
    conn.anonymous = False
    conn.send_raw(b"hello")
    if conn.recv_raw() != b"hello":
        raise PeerError("no hello back")
    conn.send_raw(own_name)
    peer = conn.recv_raw().decode("latin-1")
    conn.send_raw(b"login")
    ans = conn.recv_raw()
    if ans == b"UNAUTHORIZED":
        raise PeerError("UNAUTHORIZED")
    if ans == b"connected":
        return peer, False
    c = int(ans.decode(), 16)
    if own_priv is None or peer_pub is None:
        own_priv, peer_pub = derived_pair(own_name)[1], derived_pair(peer)[0]
        conn.anonymous = True
    x = _recover(c, own_priv, peer_pub)
    if (x is None or x >= 1 << 40) and not conn.anonymous:
        own_priv, peer_pub = derived_pair(own_name)[1], derived_pair(peer)[0]
        conn.anonymous = True
        x = _recover(c, own_priv, peer_pub)
    if x is None:
        conn.send_raw(b"close")
        raise PeerError("cannot answer the challenge")
    y = own_priv.crypt(x)
    if y > peer_pub.n:
        y -= peer_pub.n
    r = peer_pub.crypt(y)
    conn.send_raw(_hex(r))
    if conn.recv_raw() != b"connected":
        raise PeerError("challenge refused")
    conn.send_raw(b"key")
    key = conn.recv_exact(32).decode()
    conn.aes = Aes(key)
    return peer, True


# ---------------------------------------------------------------- file streams

def send_plain_file(conn, data, mode=0o100755):
    """Plain file stream: M_UNIX record, data packets, -3."""
    total = len(data) + 32
    rec = b"M_UNIX%08x.%08x.%08x" % (os.getuid(), os.getgid(), mode)
    conn.fast_write(0, rec, total)
    idx = 1
    for off in range(0, len(data), 1 << 20):
        conn.fast_write(idx, data[off:off + (1 << 20)], total)
        idx += 1
    conn.fast_write(-3, b"", total)
    conn.fast_send()


def line_send_file(conn, data):
    """Line file protocol, sending side (see docs/dispatcher.md)."""
    if data is None:
        conn.write("FILE_ERROR no such file")
        return False
    conn.write("FILE_OPEN %d" % len(data))
    if conn.read_text() != "FILE_OK":
        return False
    for off in range(0, len(data), 1 << 20):
        conn.write(data[off:off + (1 << 20)])
    conn.write("FILE_END %s" % hashlib.md5(data).hexdigest())
    return conn.read_text() == "FILE_OK"


def line_get_file(conn):
    """Line file protocol, receiving side: returns the bytes or None."""
    head = conn.read_text()
    if not head.startswith("FILE_OPEN "):
        return None
    size = int(head.split()[1])
    conn.write("FILE_OK")
    buf = bytearray()
    while len(buf) < size:
        buf += conn.read()
    end = conn.read_text()
    ok = end == "FILE_END " + hashlib.md5(bytes(buf)).hexdigest()
    conn.write("FILE_OK" if ok else "FILE_ERROR")
    return bytes(buf) if ok else None


# ---------------------------------------------------------------- roles

# Where an appliance keeps the database plugin program of each architecture
# that it hands out to agents ("|" is the path separator of the wire).
PLUGIN_PROGRAMS = {"x86": "conf|exe|database|DB_Plugin-lin-x86",
                   "x64": "conf|exe|database|DB_Plugin-lin-x64"}


class IdentifyServer:
    """The appliance's server role, listening on ``host`` (127.0.0.2).

    Script attributes, change them before the agent calls:
      name           the appliance name sent in the handshake (its licence)
      mode           "keys", "connected" or "unauthorized"
      version        the answer to "version"
      version_script answers to the first "version" words, in order (then
                     ``version``)
      times          the answer to "config time retrieve"
      sets           list of backup-set lines for "config client getv2"
      old_form_only  answer "UNKNOWN_COMMAND" to getv2, serve "get" instead
      update_data    bytes served to "update_software"
      files          {remote name: bytes} for "md5sum" and "send"; the
                     database plugin programs sit at PLUGIN_PROGRAMS[arch]
                     (``hold_plugin_program``), as on a real appliance
    ``received`` lists (peer name, word) pairs; ``sessions`` counts
    handshakes; ``keyed`` counts sessions that got a session key."""

    def __init__(self, name="H12345", host="127.0.0.2", own_priv=None, peer_pub_for=None, port=0):
        self.name = name
        self.host = host
        self.mode = "connected"
        self.own_priv = own_priv
        self.peer_pub_for = peer_pub_for
        self.version = "0.0.0.1"
        self.version_script = []
        self.times = "3 4"
        self.sets = []
        self.old_form_only = False
        self.update_data = None
        self.files = {}
        self.received = []
        self.sessions = 0
        self.keyed = 0
        self.errors = []
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, port))
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.port = self.listener.getsockname()[1]
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def hold_plugin_program(self, data, archs=("x86", "x64")):
        """Serve ``data`` as the plugin program of each architecture."""
        for arch in archs:
            self.files[PLUGIN_PROGRAMS[arch]] = data

    def words(self):
        with self.lock:
            return [w for _, w in self.received]

    def wait_for(self, word, timeout=30.0, count=1):
        """Wait until ``word`` (a prefix) has been received ``count`` times."""
        end = time.time() + timeout
        while time.time() < end:
            if sum(1 for w in self.words() if w.startswith(word)) >= count:
                return True
            time.sleep(0.05)
        return False

    def stop(self):
        self._stop = True
        self._thread.join(5)
        self.listener.close()

    # As a block: the server stops when the block ends, however it ends.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _run(self):
        while not self._stop:
            try:
                s, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s):
        conn = Conn(s)
        kept = False
        try:
            peer = server_handshake(conn, self.name, self.own_priv, self.peer_pub_for, self.mode)
            with self.lock:
                self.sessions += 1
                if conn.aes:
                    self.keyed += 1
            while True:
                word = conn.read_text()
                with self.lock:
                    self.received.append((peer, word))
                if word == "close":
                    break
                # An answer of "keep" hands the connection over (the relay's
                # links): it is neither read nor closed here any more.
                if self._answer(conn, word) == "keep":
                    kept = True
                    return
        except (PeerError, OSError, ValueError) as e:
            with self.lock:
                self.errors.append(str(e))
        finally:
            if not kept:
                conn.close()

    def _answer(self, conn, word):
        if word == "version":
            with self.lock:
                answer = self.version_script.pop(0) if self.version_script else self.version
            conn.write(answer)
        elif word == "config time retrieve":
            conn.write(self.times)
        elif word.startswith("config client getv2 all "):
            if self.old_form_only:
                conn.write("UNKNOWN_COMMAND")
            else:
                conn.write("%d\n%s" % (len(self.sets), "".join(l + "\n" for l in self.sets)))
        elif word.startswith("config client get all "):
            conn.write("%d\n%s" % (len(self.sets), "".join(l + "\n" for l in self.sets)))
        elif word == "update_software":
            if self.update_data is None:
                conn.fast_write(-2, b"", 0)
                conn.fast_send()
            else:
                send_plain_file(conn, self.update_data)
        elif word.startswith("md5sum "):
            data = self.files.get(word[7:], b"")
            conn.write(hashlib.md5(data).hexdigest())
        elif word.startswith("send "):
            line_send_file(conn, self.files.get(word[5:]))
        else:
            conn.write("UNKNOWN_COMMAND")


class Session:
    """The appliance's client role: one session to the agent's listener.

    ``Session(port, name)`` connects to 127.0.0.1 and runs the client
    handshake.  With the agent's own name from 127.0.0.1 the agent answers
    "connected" at once (local rule, no session key); give ``own_priv`` and
    ``peer_pub`` for a real key exchange.  ``command(word)`` sends one
    enciphered message and returns the answer text; ``send``/``recv`` are the
    single steps for words that answer nothing or answer twice."""

    def __init__(self, port, name, host="127.0.0.1", own_priv=None, peer_pub=None, timeout=30.0, source=None):
        s = socket.create_connection((host, port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
        self.conn = Conn(s, timeout)
        self.peer, self.keyed = client_handshake(self.conn, name, own_priv, peer_pub)
        self.anonymous = self.conn.anonymous

    @classmethod
    def over(cls, conn, peer):
        """A session on a connection whose handshake is already done (a
        temporary relay connection that the agent opened)."""
        self = cls.__new__(cls)
        self.conn = conn
        self.peer = peer
        self.keyed = conn.aes is not None
        self.anonymous = getattr(conn, "anonymous", False)
        return self

    def send(self, word, encipher=True):
        self.conn.write(word, encipher)

    def recv(self):
        return self.conn.read_text()

    def recv_bytes(self):
        return self.conn.read()

    def command(self, word):
        self.send(word)
        return self.recv()

    def close(self, say_close=True):
        if say_close:
            try:
                self.conn.write("close")
            except (OSError, PeerError):
                pass
        self.conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def closed_by_peer(self, timeout=5.0):
        """True when the agent closes the connection within ``timeout``."""
        self.conn.sock.settimeout(timeout)
        try:
            return self.conn.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True
