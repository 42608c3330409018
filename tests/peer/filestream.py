"""The plain file stream, as the test appliance reads and writes it.

One file travels as a run of fast packets (code, payload, value):

    [0 "M_THIN"]                        only for a sparse file
    next "M_UNIX%08x.%08x.%08x"         uid, gid, st_mode (32 bytes)
    [next "M_LINK%08x" + target]        symbolic link only
    next <up to 4 MiB of data>          one more index per data packet
    2000000000 (no payload)             a bloc of zeros, value = its length
    -3                                  end of the file

The value of every packet is the announced stream size: the file size + 32
(+14 for a link, +6 with M_THIN).  A failure code replaces the rest: -2 the
file does not exist (alone), -1 not readable, -4 read error; a code below -9
is a Windows agent's error (-40: cannot be restored here).

Written from the stream's published layout (docs/file_transfer.md); shares
no code with the agent.
"""

import os
import re
import stat

ZERO_BLOC = 2000000000
END = -3
MAX_DATA = 4194304

EFS_SIGNATURE = (b"\x00\x01\x00\x00" + "ROBS".encode("utf-16-le") + b"\x00" * 8
                 + b"\x1e\x00\x00\x00" + "NTFS".encode("utf-16-le"))


class StreamError(Exception):
    pass


class FileObject:
    """One object rebuilt from the stream."""

    def __init__(self):
        self.uid = self.gid = self.mode = None
        self.link = None
        self.thin = False
        self.chunks = []     # (offset, bytes) of data; zero blocs are holes
        self.size = 0        # bytes of data received (zero blocs included)
        self.total = None    # announced stream size
        self.code = 0        # 0, or the failure code that ended the stream
        self.records = b""

    def data(self):
        out = bytearray(self.size)
        for off, chunk in self.chunks:
            out[off:off + len(chunk)] = chunk
        return bytes(out)


def unix_record(uid, gid, mode):
    return ("M_UNIX%08x.%08x.%08x" % (uid, gid, mode)).encode()


def link_record(target):
    return ("M_LINK%08x" % len(target)).encode() + target


def parse_records(payload, obj):
    """Records at the start of a packet, while no data was seen.  Returns
    (the data that follows, whether the records are over).  Each kind comes
    once; M_LINK only for what M_UNIX says is a link; after the M_UNIX of
    anything else, and after M_LINK, the records end with the packet."""
    pos = 0
    over = False
    while len(payload) - pos >= 6:
        tag = payload[pos:pos + 6]
        if tag == b"M_THIN" and not obj.thin:
            obj.thin = True
            pos += 6
        elif tag == b"M_UNIX" and obj.mode is None:
            m = re.fullmatch(rb"M_UNIX([0-9a-fA-F]{8})\.([0-9a-fA-F]{8})\.([0-9a-fA-F]{8})", payload[pos:pos + 32])
            if not m:
                raise StreamError("bad M_UNIX record %r" % payload[pos:pos + 32])
            obj.uid, obj.gid, obj.mode = (int(g, 16) for g in m.groups())
            pos += 32
            over = over or not stat.S_ISLNK(obj.mode)
        elif tag == b"M_LINK" and obj.link is None and (obj.mode is None or stat.S_ISLNK(obj.mode)):
            n = int(payload[pos + 6:pos + 14], 16)
            obj.link = payload[pos + 14:pos + 14 + n]
            if len(obj.link) != n:
                raise StreamError("M_LINK runs past its packet")
            pos += 14 + n
            over = True
        else:
            break
    obj.records += payload[:pos]
    rest = payload[pos:]
    return rest, over or bool(rest)


def read_object(read_packet):
    """Reads one object; read_packet() returns (code, payload, length, value)."""
    obj = FileObject()
    records_open = True
    expect = 0
    while True:
        code, payload, length, value = read_packet()
        if code < 0:
            obj.code = 0 if code == END else code
            return obj
        if obj.total is None:
            obj.total = value
        elif value != obj.total:
            raise StreamError("packet total %d differs from %d" % (value, obj.total))
        if code == ZERO_BLOC:
            records_open = False
            expect += 1
            obj.size += length
            continue
        if code != expect:
            raise StreamError("packet index %d instead of %d" % (code, expect))
        expect += 1
        if records_open:
            payload, over = parse_records(payload, obj)
            records_open = not over
        if payload:
            obj.chunks.append((obj.size, bytes(payload)))
            obj.size += len(payload)


def _all_zero(n, piece):
    return bool(piece) and piece.count(0) == len(piece)


def _packets(records, pieces, total, zero=_all_zero, end=END):
    """The packets of one stream: the records, then each data piece (a zero
    bloc where zero(n, piece) says so), then the code end."""
    packets = [(i, r, len(r), total) for i, r in enumerate(records)]
    index = len(records)
    for n, piece in enumerate(pieces):
        if zero(n, piece):
            packets.append((ZERO_BLOC, b"", len(piece), total))
        else:
            packets.append((index, piece, len(piece), total))
        index += 1
    packets.append((end, b"", 0, total))
    return packets


def _file_chunks(path, chunk):
    with open(path, "rb") as f:
        while True:
            data = f.read(chunk)
            if not data:
                return
            yield data


def stream_of(path, check_thin=True, chunk=MAX_DATA):
    """The packets (code, payload, length, value) that send the file at path,
    built from its lstat like the agent does."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return [(-2, b"", 0, 0)]
    is_link = stat.S_ISLNK(st.st_mode)
    records = []
    total = st.st_size + 32
    if is_link:
        total += 14
    thin = (check_thin and path.startswith("/") and not is_link
            and st.st_blocks * 512 < st.st_size)
    if thin:
        total += 6
        records.append(b"M_THIN")
    records.append(unix_record(st.st_uid, st.st_gid, st.st_mode))
    if is_link:
        records.append(link_record(os.fsencode(os.readlink(path))))
    pieces = [] if is_link or stat.S_ISDIR(st.st_mode) else _file_chunks(path, chunk)
    return _packets(records, pieces, total)


def stream_from_parts(uid, gid, mode, data=b"", link=None, thin=False, zero_blocs=(), fail=None,
                      chunk=MAX_DATA):
    """Builds a stream by hand (for tests of the receiver).  zero_blocs holds
    indexes of data chunks that are sent as zero blocs; fail, when given, is a
    code sent after the records (and data) instead of -3."""
    records = []
    total = len(data) + 32 + (14 if link is not None else 0) + (6 if thin else 0)
    if link is not None:
        total = len(link) + 46
    if thin:
        records.append(b"M_THIN")
    records.append(unix_record(uid, gid, mode))
    if link is not None:
        records.append(link_record(link))
    pieces = [data[off:off + chunk] for off in range(0, len(data), chunk)]
    return _packets(records, pieces, total, zero=lambda n, piece: n in zero_blocs,
                    end=fail if fail is not None else END)


def replay(obj, chunk=MAX_DATA):
    """The packets that send a received object back (a restore): the same
    records, the data in chunks, all-zero chunks as zero blocs."""
    records = []
    if obj.thin:
        records.append(b"M_THIN")
    if obj.mode is not None:
        records.append(unix_record(obj.uid, obj.gid, obj.mode))
    if obj.link is not None:
        records.append(link_record(obj.link))
    total = sum(len(r) for r in records) + (obj.size if obj.link is None else len(obj.link))
    data = obj.data() if obj.link is None else b""
    return _packets(records, [data[off:off + chunk] for off in range(0, len(data), chunk)], total)


def replay_blocs(blocs):
    """A restore stream as the appliance replays a file it holds as dedup
    blocs (records and content, in order): one packet per bloc, all-zero
    blocs as zero blocs, then -3."""
    return _packets([], blocs, sum(len(b) for b in blocs))


def send_packets(conn, packets, flush_at=MAX_DATA):
    """Writes packets (code, payload, length, value) as fast packets of a
    peer.appliance.Conn, flushing whenever about 4 MiB are pending."""
    pending = 0
    for code, payload, length, value in packets:
        if pending and pending + 32 + len(payload) > flush_at:
            conn.fast_send()
            pending = 0
        conn.fast_write(code, payload, value, length=length)
        pending += 32 + len(payload)
    conn.fast_send()


def reader_of(conn):
    """read_packet() for read_object over a peer.appliance.Conn."""
    def read_packet():
        code, length, value, payload = conn.fast_read()
        return code, payload, length, value
    return read_packet


def neutral(path):
    """Local path -> the appliance's form: '%', '|' and newline escaped,
    then '/' -> '|'."""
    return path.replace("%", "%25").replace("|", "%7C").replace("\n", "%0A").replace("/", "|")


def rebuild(obj, dest):
    """Writes a received object at dest (holes for zero blocs, mode applied)."""
    if obj.link is not None:
        os.symlink(obj.link, dest)
        return
    with open(dest, "wb") as f:
        for off, chunk in obj.chunks:
            f.seek(off)
            f.write(chunk)
        f.truncate(obj.size)
    if obj.mode is not None:
        os.chmod(dest, stat.S_IMODE(obj.mode))


def restore_list(entries):
    """The list that follows "GET_OK": "<name>\\t<time>" lines, names in the
    appliance's form ('|' for '/')."""
    return "\n".join("%s\t%d" % (name.replace("/", "|"), int(t)) for name, t in entries)
