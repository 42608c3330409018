"""Framed packets of the agent's TCP protocol, for the test appliance.

Written from the published wire format (docs/framing.md), with Python's own
AES (python3-cryptography); it shares no code with the agent.

    frame  = header body [footer]
    header = "%u %u %u %u " of (length, length, 0, flag), zero-filled to 32
             bytes; the whole 32 bytes AES-ECB enciphered when the
             connection has a session key, whatever the flag
    body   = length bytes; when flag is 1 and there is a key, its whole
             16-byte blocks are enciphered and the last length % 16 bytes
             travel in clear.  No NUL is added.
    footer = sent back by the reader while footers are on: 32 bytes,
             zero-filled, "%u %u %u %u " of the numbers it parsed (first
             length, second length, 0, flag), enciphered like a header.
             The writer waits for it and does not compare it.

Both roles are here: FramedConnection.write (the writer, which waits for the
footer) and FramedConnection.read (the reader, which sends it).
"""

import socket

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEADER_SIZE = 32
BLOCK = 16


class ConnectionClosed(Exception):
    """The peer closed the connection before the bytes asked for came."""


class FrameError(Exception):
    """A header that does not hold four numbers."""


class EcbCipher:
    """AES-128 in ECB over whole 16-byte blocks; a shorter tail stays clear."""

    def __init__(self, key_text):
        key = bytes.fromhex(key_text)
        if len(key) != 16:
            raise ValueError("the session key is 32 hexadecimal digits")
        self._cipher = Cipher(algorithms.AES(key), modes.ECB())

    def _run(self, worker, data):
        whole = len(data) - len(data) % BLOCK
        if whole == 0:
            return bytes(data)
        return worker.update(bytes(data[:whole])) + worker.finalize() + bytes(data[whole:])

    def encipher(self, data):
        return self._run(self._cipher.encryptor(), data)

    def decipher(self, data):
        return self._run(self._cipher.decryptor(), data)


def header_bytes(first, second, third, flag):
    """The 32 clear bytes of a header or footer."""
    text = b"%u %u %u %u " % (first, second, third, flag)
    if len(text) > HEADER_SIZE:
        raise ValueError("numbers too long for a header")
    return text + b"\0" * (HEADER_SIZE - len(text))


def header_text(raw):
    """The text of 32 header bytes: up to the first NUL."""
    raw = bytes(raw[:HEADER_SIZE])
    nul = raw.find(b"\0")
    return raw if nul < 0 else raw[:nul]


def parse_header(raw):
    """Up to four unsigned numbers read from the header text, as a list.

    The reading follows "%u %u %u %u": blanks, an optional '+', decimal
    digits; it stops at the first thing that is not such a number.
    """
    text = header_text(raw)
    numbers = []
    i = 0
    while len(numbers) < 4:
        while i < len(text) and text[i:i + 1] in b" \t\n\r\v\f":
            i += 1
        if i < len(text) and text[i:i + 1] == b"+":
            i += 1
        start = i
        while i < len(text) and text[i:i + 1].isdigit():
            i += 1
        if i == start:
            break
        value = int(text[start:i])
        if value > 0xFFFFFFFF:
            break
        numbers.append(value)
    return numbers


class Frame:
    """One frame as the reader saw it."""

    def __init__(self, numbers, header_clear, body, wire):
        self.first, self.second, self.third, self.flag = numbers
        self.header_clear = header_clear  # the 32 header bytes, deciphered
        self.body = body                  # deciphered when it was enciphered
        self.wire = wire                  # the body bytes as they travelled


class FramedConnection:
    """A TCP connection carrying frames; cipher is an EcbCipher or None."""

    def __init__(self, sock, cipher=None, footer=True):
        self.sock = sock
        self.cipher = cipher
        self.footer = footer
        self.last_footer = None       # clear footer bytes of the last write
        self.last_header_wire = None  # header bytes of the last write, as sent

    # -- raw transfer
    def recv_exact(self, n):
        chunks = []
        left = n
        while left > 0:
            chunk = self.sock.recv(min(left, 1 << 20))
            if not chunk:
                raise ConnectionClosed("closed after %d of %d bytes" % (n - left, n))
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks)

    def send_all(self, data):
        self.sock.sendall(data)

    def seal_header(self, clear):
        """32 clear header (or footer) bytes as they travel."""
        return self.cipher.encipher(clear) if self.cipher else clear

    def open_header(self, wire):
        """32 header (or footer) bytes as received, deciphered."""
        return self.cipher.decipher(wire) if self.cipher else wire

    # -- writer
    def write(self, body, encipher=False, header=None):
        """Sends one frame; returns the clear footer (None without footers).

        header, when given, replaces the four numbers of the header (a list
        of four), so that a test can announce a length it does not send.
        """
        body = bytes(body)
        flag = 1 if encipher else 0
        numbers = header if header is not None else (len(body), len(body), 0, flag)
        clear = header_bytes(*numbers)
        self.last_header_wire = self.seal_header(clear)
        if encipher and self.cipher:
            wire = self.cipher.encipher(body)
        else:
            wire = body
        self.send_all(self.last_header_wire + wire)
        self.last_footer = None
        if self.footer:
            self.last_footer = self.open_header(self.recv_exact(HEADER_SIZE))
        return self.last_footer

    # -- reader
    def read_header(self):
        clear = self.open_header(self.recv_exact(HEADER_SIZE))
        numbers = parse_header(clear)
        if len(numbers) < 4:
            raise FrameError("header is no good: %r" % header_text(clear))
        return numbers, clear

    def read(self, footer_numbers=None, max_length=1 << 30):
        """Receives one frame and sends its footer; returns a Frame.

        footer_numbers, when given, replaces what the footer says (a test
        of a mismatched footer).
        """
        numbers, clear = self.read_header()
        length = numbers[1]
        if length > max_length:
            raise FrameError("announced length %d above %d" % (length, max_length))
        wire = self.recv_exact(length) if length else b""
        if numbers[3] and self.cipher:
            body = self.cipher.decipher(wire)
        else:
            body = wire
        if self.footer:
            answer = footer_numbers or (numbers[0], numbers[1], 0, numbers[3])
            self.send_all(self.seal_header(header_bytes(*answer)))
        return Frame(numbers, clear, body, wire)


def connect(port, host="127.0.0.1", timeout=20.0, **kwargs):
    s = socket.create_connection((host, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return FramedConnection(s, **kwargs)
