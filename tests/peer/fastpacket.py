"""Fast packets of the agent's protocol, for the test appliance.

Written from the published wire format (docs/fast_packets.md); shares no
code with the agent.

    fast packet = one frame (framing.py) with flag 0 whose body is a run of
                  sub-packets; the header is enciphered when the connection
                  has a key, the body never as a whole
    sub-packet  = sub-header(32) [payload(length)]
    sub-header  = "HEADER10HEADER20HEADER30HEADER4\\0", with the text
                  "%i %i %lli" of (code, length, value) and its NUL written
                  over its start (the filler after that NUL stays)
    payload     = present only when code >= 0 and code is neither 2000000000
                  nor 2147483647

Writer rules: a payload is at most 4194304 bytes; a packet is flushed when a
record would take its fill (the 32-byte outer header counted) past 4194336,
when its fill reaches 4194336, and at once after a -9 record (keep-alive).
Readers skip -9 unless asked for keep-alives.
"""

from . import framing

SUB_HEADER_SIZE = 32
OUTER_HEADER_SIZE = 32
FILLER = b"HEADER10HEADER20HEADER30HEADER4\0"
MAX_PAYLOAD = 4194304
FLUSH_FILL = 4194336
KEEP_WAITING = -9
ZERO_BLOC = 2000000000
END_OF_MESSAGE = 2147483647

assert len(FILLER) == SUB_HEADER_SIZE


class FastPacketError(Exception):
    """A sub-header that does not parse or a record that runs past its packet."""


def carries_payload(code):
    return code >= 0 and code not in (ZERO_BLOC, END_OF_MESSAGE)


def sub_header(code, length, value):
    text = b"%d %d %d" % (code, length, value) + b"\0"
    if len(text) > SUB_HEADER_SIZE:
        raise ValueError("sub-header text too long")
    return text + FILLER[len(text):]


def _scan_int(text, i):
    """One "%i" conversion at text[i:]: blanks, sign, then 0x hexadecimal,
    0 octal or decimal digits.  Returns (value, next index) or None."""
    n = len(text)
    while i < n and text[i:i + 1] in b" \t\n\r\v\f":
        i += 1
    sign = 1
    if i < n and text[i:i + 1] in b"+-":
        sign = -1 if text[i:i + 1] == b"-" else 1
        i += 1
    if i >= n or not text[i:i + 1].isdigit():
        return None
    if text[i:i + 2] in (b"0x", b"0X") and i + 2 < n and text[i + 2:i + 3] in b"0123456789abcdefABCDEF":
        base, digits, i = 16, b"0123456789abcdefABCDEF", i + 2
    elif text[i:i + 1] == b"0":
        base, digits = 8, b"01234567"
    else:
        base, digits = 10, b"0123456789"
    start = i
    while i < n and text[i:i + 1] in digits:
        i += 1
    return sign * int(text[start:i], base), i


def parse_sub_header(raw):
    """(count, code, length, value) read from 32 bytes; count is how many of
    the three numbers could be read."""
    raw = bytes(raw[:SUB_HEADER_SIZE])
    nul = raw.find(b"\0")
    text = raw if nul < 0 else raw[:nul]
    values = []
    i = 0
    limits = ((-2 ** 31, 2 ** 31 - 1), (-2 ** 31, 2 ** 31 - 1), (-2 ** 63, 2 ** 63 - 1))
    while len(values) < 3:
        got = _scan_int(text, i)
        if got is None:
            break
        value, i = got
        low, high = limits[len(values)]
        if not low <= value <= high:
            break
        values.append(value)
    count = len(values)
    values += [0] * (3 - count)
    return (count,) + tuple(values)


def parse_body(body):
    """Every record of one fast packet body: a list of (code, length, value,
    payload or None).  Raises FastPacketError for a bad sub-header or a
    payload that runs past the body."""
    records = []
    pos = 0
    while pos < len(body):
        if len(body) - pos < SUB_HEADER_SIZE:
            raise FastPacketError("sub-header cut at %d of %d" % (pos, len(body)))
        count, code, length, value = parse_sub_header(body[pos:pos + SUB_HEADER_SIZE])
        pos += SUB_HEADER_SIZE
        if count < 3:
            raise FastPacketError("sub-header has %d numbers" % count)
        payload = None
        if carries_payload(code):
            if length < 0 or pos + length > len(body):
                raise FastPacketError("payload of %d bytes runs past the packet" % length)
            payload = bytes(body[pos:pos + length])
            pos += length
        records.append((code, length, value, payload))
    return records


class FastWriter:
    """Gathers sub-packets and sends them as fast packets on a connection."""

    def __init__(self, conn):
        self.conn = conn
        self.records = []
        self.fill = 0            # 0: no packet open; else 32 + records
        self.packets_sent = []   # body lengths of the packets flushed

    def write(self, code, payload=b"", value=0, length=None):
        """Appends one record; returns the fill after it (0 after a flush),
        or -1 for a payload above 4 MiB."""
        payload = bytes(payload) if carries_payload(code) else b""
        if length is None:
            length = len(payload)
        if len(payload) > MAX_PAYLOAD:
            return -1
        if self.fill and self.fill + len(payload) > FLUSH_FILL:
            self.flush()
        if not self.fill:
            self.fill = OUTER_HEADER_SIZE
        self.records.append(sub_header(code, length, value) + payload)
        self.fill += SUB_HEADER_SIZE + len(payload)
        if code == KEEP_WAITING or self.fill >= FLUSH_FILL:
            self.flush()
        return self.fill

    def flush(self):
        """Sends the open packet; returns the bytes sent (0 when none)."""
        if self.fill <= OUTER_HEADER_SIZE:
            return 0
        body = b"".join(self.records)
        self.records = []
        self.fill = 0
        self.conn.write(body, encipher=False)
        self.packets_sent.append(len(body))
        return OUTER_HEADER_SIZE + len(body)


class FastReader:
    """Takes the records out of the fast packets a connection receives."""

    def __init__(self, conn):
        self.conn = conn
        self.pending = []
        self.packets = []  # body lengths of the packets read

    def next(self, return_keepalive=False):
        """(code, length, value, payload or None) of the next record."""
        while True:
            while not self.pending:
                frame = self.conn.read()
                self.packets.append(len(frame.body))
                self.pending = parse_body(frame.body)
                if not self.pending:
                    raise FastPacketError("empty fast packet")
            record = self.pending.pop(0)
            if record[0] == KEEP_WAITING and not return_keepalive:
                continue
            return record
