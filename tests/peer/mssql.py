"""SQL Server backup files (".bak") for the test appliance: where the
database stream of a backup lies, and the bloc grid on which the agent must
send such a file.

Written from the published description of the file (docs/mssql_backup_file.md);
it shares no code with the agent.

    descriptor  = type:4 ASCII ... first-stream-offset:uint16 at 8 ... (52 bytes)
    stream      = id:4 ASCII ... length:uint64 at 8 ... (22 bytes), then
                  length bytes; every position aligned up to 4 after a
                  header or a stream
    file        = "TAPE" descriptor, its streams, then descriptors of type
                  SFMB, SSET, VOLB, MSCI or MSDA, each followed by its streams
    streams     = ("RAID" | "SPAD" | "MQCI" | "APAD" | "MQSS")* ["MQDA"]
    database    = the "MQDA" stream: data from the first aligned byte after
                  its header, beginning with 01 0F, up to its end aligned up
                  to 4

The grid of a backup's content (after its records, which go as blocs of at
most the session's bloc size): the session's bloc size from 0 up to the
stream, cut at the stream's start; the database bloc size from there, cut
at the stream's end; then the session's bloc size from the stream's end.
"""

import struct

WALKED = (b"SFMB", b"SSET", b"VOLB", b"MSCI", b"MSDA")
SKIPPED = (b"RAID", b"SPAD", b"MQCI", b"APAD", b"MQSS")
DESCRIPTOR = 52
STREAM_HEADER = 22


def _align(n):
    return (n + 3) // 4 * 4


def find_database_stream(data):
    """(offset, size) of the database stream of a backup's bytes, or None
    when they are no backup (or lie about a length)."""
    data = bytes(data)
    if len(data) < DESCRIPTOR or data[:4] != b"TAPE":
        return None
    at = 0
    first = struct.unpack_from("<H", data, 8)[0]
    while True:
        pos = _align(at + first)
        if pos < at + DESCRIPTOR:
            return None
        # the streams of the descriptor at `at`
        while True:
            if pos + STREAM_HEADER > len(data):
                return None
            ident = data[pos:pos + 4]
            if ident != b"MQDA" and ident not in SKIPPED:
                break
            length = struct.unpack_from("<Q", data, pos + 8)[0]
            body = pos + STREAM_HEADER
            if length > len(data) - body:
                return None
            end = _align(body + length)
            if ident == b"MQDA":
                start = _align(body)
                if data[start:start + 2] != b"\x01\x0f":
                    return None
                return start, end - start
            pos = end
        if pos + DESCRIPTOR > len(data) or data[pos:pos + 4] not in WALKED:
            return None
        at = pos
        first = struct.unpack_from("<H", data, at + 8)[0]


def grid(length, offset, size, bloc, db_bloc):
    """The bloc lengths of a content of `length` bytes."""
    db_bloc = min(db_bloc, bloc)
    end = offset + size
    out = []
    pos = 0
    while pos < length:
        if pos < offset:
            nxt = min(offset, (pos // bloc + 1) * bloc)
        elif pos < end:
            nxt = min(end, pos + db_bloc)
        else:
            nxt = pos + bloc
        nxt = min(nxt, length)
        out.append(nxt - pos)
        pos = nxt
    return out


def expected_bloc_sizes(records_length, content, bloc, db_bloc):
    """The bloc lengths of a whole backup file as the agent sends it, or
    None when content is no backup."""
    found = find_database_stream(content)
    if found is None:
        return None
    sizes = []
    rest = records_length
    while rest > 0:
        sizes.append(min(rest, bloc))
        rest -= sizes[-1]
    return sizes + grid(len(content), found[0], found[1], bloc, db_bloc)


def check_grid(path, received, bloc, db_bloc):
    """Problems with the bloc cut of a received ".bak" (empty when it is on
    the database grid, or when the file is no backup)."""
    from peer import dedup

    with open(path, "rb") as fh:
        content = fh.read()
    want = expected_bloc_sizes(dedup.records_length(path), content, bloc, db_bloc)
    if want is None:
        return []
    got = [len(b) for b in received.blocs]
    if got != want:
        return ["blocs %s, expected the database grid %s" % (got[:12], want[:12])]
    return []


# ---------------------------------------------------------------- fixtures

def descriptor(kind, first_stream=64):
    out = bytearray(max(first_stream, DESCRIPTOR))
    out[0:4] = kind
    struct.pack_into("<H", out, 8, first_stream)
    return bytes(out) + b"\0" * (-len(out) % 4)


def stream(ident, body, length=None):
    length = len(body) if length is None else length
    out = ident + b"\0" * 4 + struct.pack("<Q", length) + b"\0" * 6 + body
    return out + b"\0" * (-len(out) % 4)


def make_backup(db, head_pad=100):
    """(bytes, offset, size) of a synthetic backup around database bytes."""
    out = descriptor(b"TAPE", 96) + stream(b"SPAD", b"\0" * head_pad)
    out += descriptor(b"SSET", 80) + stream(b"MQCI", b"c" * 40)
    out += descriptor(b"MSDA", 60) + stream(b"APAD", b"\0" * 3)
    offset = len(out) + 24
    out += stream(b"MQDA", b"\0\0\x01\x0f" + db)
    size = len(out) - offset
    out += descriptor(b"SFMB", 52) + stream(b"SPAD", b"\0" * 100)
    return out, offset, size
