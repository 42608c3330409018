"""The handshake that opens every TCP connection with the agent, both roles.

Bare texts, no framing, no NUL; each message is read whole by one receive of
up to 10240 bytes, since the dialogue strictly alternates:

    client                          server
    "hello"                  ->
                             <-     "hello"
    <client name>            ->
                             <-     <server name>
    "login"                  ->
                             <-     "UNAUTHORIZED" | "connected" | <challenge c>
    <response r>             ->                      (only after a challenge)
                             <-     "connected"
    "key"                    ->
                             <-     <session key: 32 hexadecimal digits>

Challenge: x is a 20-bit random number (never 0 or 1);
    c = E_client(D_server(x))      (server's private key, then client's public)
the client recovers x = E_server(D_client(c)) and answers
    r = E_server(D_client(x))
which the server checks: E_client(D_server(r)) == x.  E/D are textbook RSA
(x^e mod n); a number above the modulus cannot go through a key.  When
D_client(x) is above the server's modulus (the client's modulus is the
larger) the client subtracts the server's modulus first, and the server also
accepts E_client(D_server(r) + n_server) == x (docs/handshake.md).

Keys come from key files (peer.keyfile layout) or, when either side lacks
one, from the names (peer.rsa.password_pair): the client then notices that
the recovered number is longer than 10 hexadecimal digits and tries again
with name-derived keys.  The server derives its own pair from the name it
sent.
"""

import os
import socket

from peer import keyfile, rsa

RECEIVE_SIZE = 10240
MAX_NUMBER_TEXT = 2047


class HandshakeError(Exception):
    """The dialogue could not go on (closed, timed out, refused)."""


class KeyStore:
    """Key files under a configuration directory (ending in "/"): the own
    private key at conf/priv (enciphered with key_text), peers' public keys
    at conf/<name>/pub (see peer.keyfile.key_path)."""

    def __init__(self, conf, key_text):
        self.conf = conf
        self.key_text = key_text

    def own_private(self):
        try:
            return keyfile.read_key(keyfile.key_path(self.conf, None, "priv"), self.key_text)
        except (OSError, keyfile.KeyFileError, keyfile.BadKey):
            return None

    def public_of(self, name):
        try:
            return keyfile.read_key(keyfile.key_path(self.conf, name, "pub"))
        except (OSError, keyfile.KeyFileError, keyfile.BadKey):
            return None


class NoKeys(KeyStore):
    def __init__(self):
        super().__init__("/nonexistent/", None)

    def own_private(self):
        return None

    def public_of(self, name):
        return None


def derived_keys(own_name, peer_name):
    """(own private, peer public) from the names."""
    return rsa.password_pair(own_name)[1], rsa.password_pair(peer_name)[0]


def draw_challenge():
    while True:
        x = int.from_bytes(os.urandom(4), "big") & 0xFFFFF
        if x > 1:
            return x


def _through(x, *keys):
    for k in keys:
        if x is None:
            return None
        x = k.crypt(x)
    return x


def make_challenge(x, own_priv, peer_pub):
    """c, or None when a step (or the reverse-order check) is refused."""
    c = _through(x, own_priv, peer_pub)
    if c is None or _through(x, peer_pub, own_priv) is None:
        return None
    return c


def recover_challenge(c, own_priv, peer_pub):
    return _through(c, own_priv, peer_pub)


def make_response(x, own_priv, peer_pub):
    y = own_priv.crypt(x)
    if y is None:
        return None
    if y > peer_pub.modulus:
        y -= peer_pub.modulus
    return peer_pub.crypt(y)


def check_response(r, x, own_priv, peer_pub):
    u = own_priv.crypt(r)
    if u is None:
        return False
    if peer_pub.crypt(u) == x:
        return True
    return peer_pub.crypt(u + own_priv.modulus) == x


class Result:
    def __init__(self):
        self.peer_name = None
        self.state = "refused"      # "refused", "connected" (no key) or "key"
        self.session_key = None
        self.anonymous = False
        self.events = []            # what happened, for tests

    def note(self, text):
        self.events.append(text)


def _hex(x):
    return format(x, "x").encode()


class Channel:
    """Bare texts over a socket, one receive per message."""

    def __init__(self, sock, timeout=60.0):
        self.sock = sock
        self.timeout = timeout

    def send(self, text):
        if isinstance(text, str):
            text = text.encode("latin-1")
        self.sock.sendall(text)

    def recv(self, timeout=None):
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        try:
            data = self.sock.recv(RECEIVE_SIZE)
        except socket.timeout:
            raise HandshakeError("timed out")
        if not data:
            raise HandshakeError("closed")
        return data

    def recv_exact(self, n):
        self.sock.settimeout(self.timeout)
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise HandshakeError("closed")
            data += chunk
        return data


def client(sock, own_name, store, first_text=b"hello", response_delta=0, timeout=60.0):
    """The client role (as the appliance opening a session, or an agent
    calling out).  response_delta is added to the response (a test of a
    wrong answer).  Returns a Result."""
    ch = Channel(sock, timeout)
    res = Result()
    ch.send(first_text)
    if ch.recv() != b"hello":
        res.note("no hello")
        return res
    ch.send(own_name)
    res.peer_name = ch.recv().decode("latin-1")
    ch.send(b"login")
    answer = ch.recv()
    if answer == b"UNAUTHORIZED":
        res.note("UNAUTHORIZED")
        return res
    if answer == b"connected":
        res.state = "connected"
        res.note("connected without challenge")
        return res
    res.note("challenged")
    try:
        c = int(answer.decode("ascii"), 16)
    except ValueError:
        ch.send(b"close")
        res.note("challenge is no number")
        return res
    own_priv, peer_pub = store.own_private(), store.public_of(res.peer_name)
    if own_priv is None or peer_pub is None:
        own_priv, peer_pub = derived_keys(own_name, res.peer_name)
        res.anonymous = True
    x = recover_challenge(c, own_priv, peer_pub)
    if (x is None or x >= 1 << 40) and not res.anonymous:
        own_priv, peer_pub = derived_keys(own_name, res.peer_name)
        res.anonymous = True
        res.note("retried with name-derived keys")
        x = recover_challenge(c, own_priv, peer_pub)
    r = make_response(x, own_priv, peer_pub) if x is not None else None
    if r is None:
        ch.send(b"close")
        res.note("cannot answer")
        return res
    ch.send(_hex(r + response_delta))
    try:
        if ch.recv() != b"connected":
            res.note("refused after response")
            return res
    except HandshakeError as e:
        res.note("refused after response (%s)" % e)
        return res
    ch.send(b"key")
    res.session_key = ch.recv_exact(32).decode("latin-1")
    res.state = "key"
    return res


def server(sock, own_name, store, mode="challenge", timeout=60.0):
    """The server role (as the appliance the agent identifies with).

    mode: "challenge" (the normal dialogue), "anonymous" (name-derived keys
    whatever the files hold), "unauthorized", "connected" (no challenge),
    "bad_key" (a session key that is not 32 hexadecimal digits)."""
    ch = Channel(sock, timeout)
    res = Result()
    if not ch.recv().startswith(b"hello"):
        res.note("no hello")
        return res
    ch.send(b"hello")
    res.peer_name = ch.recv().decode("latin-1")
    ch.send(own_name)
    if ch.recv() != b"login":
        res.note("no login")
        return res
    if mode == "unauthorized":
        ch.send(b"UNAUTHORIZED")
        return res
    if mode == "connected":
        ch.send(b"connected")
        res.state = "connected"
        return res
    own_priv, peer_pub = store.own_private(), store.public_of(res.peer_name)
    if mode == "anonymous" or own_priv is None or peer_pub is None:
        own_priv, peer_pub = derived_keys(own_name, res.peer_name)
        res.anonymous = True
    for _ in range(100):
        x = draw_challenge()
        c = make_challenge(x, own_priv, peer_pub)
        if c is not None:
            break
    else:
        res.note("no challenge fits")
        return res
    ch.send(_hex(c))
    try:
        r = int(ch.recv().decode("ascii"), 16)
    except (ValueError, UnicodeDecodeError):
        res.note("Challenge failed")
        return res
    if not check_response(r, x, own_priv, peer_pub):
        res.note("Challenge failed")
        return res
    ch.send(b"connected")
    if ch.recv() != b"key":
        res.note("no key asked")
        return res
    if mode == "bad_key":
        key = "zz" + os.urandom(15).hex()
    else:
        key = os.urandom(16).hex()
        while key[0] == "0":
            key = os.urandom(16).hex()
    ch.send(key)
    res.session_key = key
    res.state = "key"
    return res
