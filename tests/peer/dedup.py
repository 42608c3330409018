"""Dedup packets and the dedup send session, for the test appliance.

Written from the published wire formats (docs/dedup.md, docs/metadata.md);
it shares no code with the agent and uses its own MurmurHash3 (murmur3.py),
AES (aes.py, python3-cryptography), LZ4 (python3-lz4) and zlib.

    fast packet body = record*
    record           = dedup-packet | sub-packet (fastpacket.py)
                       -- a dedup packet is the record whose first byte is 'D'
    dedup-packet     = header(86) [payload(packet_size)]
    header           = 'D' code:int32 brut:uint32 zip:uint32 file_size:int64
                       type:uint8 hash_brut:32 hex hash_zip_crypt:32 hex
                       (integers little-endian)
    payload          present for codes 0 .. 1999999999: zip (when type bit 0)
                     else brut bytes, rounded up to 16 when type bit 1
    zip payload      "lz4_" + LZ4 block, or a zlib stream
    crypt payload    AES-128 ECB of the (compressed or raw) bytes zero-padded
                     to 16, under the session key
    hash_zip_crypt   MurmurHash3 text of the payload as sent; hash_brut again
                     for a raw bloc

A file is: its blocs in order (records first, then content), each either a
new bloc with its index as code or a known one (code 2000000001, header
only), then one plain sub-packet with the per-file code (-3 done, -1
unreadable, -2 missing, -4 read failure, -51 metadata failure).

The session ("send_fast_dedup <mid> <jds> <flags> <bloc KB> [<key>]"): the
agent answers "SEND_OK", the appliance sends the file list (one message),
then its known-hash lists (messages of concatenated 32-hex-digit hashes)
and "DONE"; then the agent sends the files.

Run as ``python3 -m peer.dedup session ...`` it plays the appliance's side of
one session against an agent listening on a port and prints a report (used
by the C++ session tests).
"""

import argparse
import json
import os
import secrets
import socket
import stat
import struct
import sys
import zlib

import lz4.block

from peer import murmur3
from peer.aes import AesEcb
from peer.fastpacket import parse_sub_header

HEADER_SIZE = 86
ZERO_BLOC = 2000000000
KNOWN_HASH = 2000000001
END_OF_MESSAGE = 0x7FFFFFFF
TYPE_ZIP = 0x1
TYPE_CRYPT = 0x2
LZ4_SIGNATURE = b"lz4_"

FILE_DONE = -3
FILE_CODES = {-1: "unreadable", -2: "missing", -3: "done", -4: "corrupted", -51: "metadata"}

_HEX = frozenset(b"0123456789abcdefABCDEF")


class DedupError(Exception):
    """A dedup header or payload that breaks the format."""


def carries_payload(code):
    return 0 <= code and code not in (ZERO_BLOC, KNOWN_HASH, END_OF_MESSAGE)


class DedupHeader:
    def __init__(self, code, brut_size, zip_size, file_size, type_data, hash_brut, hash_zip_crypt):
        self.code = code
        self.brut_size = brut_size
        self.zip_size = zip_size
        self.file_size = file_size
        self.type_data = type_data
        self.hash_brut = hash_brut
        self.hash_zip_crypt = hash_zip_crypt

    @property
    def zip(self):
        return bool(self.type_data & TYPE_ZIP)

    @property
    def crypt(self):
        return bool(self.type_data & TYPE_CRYPT)

    def packet_size(self):
        n = self.zip_size if self.zip else self.brut_size
        if self.crypt:
            n = (n + 15) // 16 * 16
        return n

    def pack(self):
        return build_header(self.code, self.brut_size, self.zip_size, self.file_size,
                            self.type_data, self.hash_brut, self.hash_zip_crypt)

    def __repr__(self):
        return ("DedupHeader(code=%d brut=%d zip=%d file=%d type=%d %s %s)"
                % (self.code, self.brut_size, self.zip_size, self.file_size, self.type_data,
                   self.hash_brut, self.hash_zip_crypt))


def build_header(code, brut_size, zip_size, file_size, type_data, hash_brut, hash_zip_crypt=None):
    if hash_zip_crypt is None or type_data == 0:
        hash_zip_crypt = hash_brut
    hb, hz = hash_brut.encode("ascii"), hash_zip_crypt.encode("ascii")
    if len(hb) != 32 or len(hz) != 32:
        raise ValueError("hash texts are 32 hex digits")
    return (b"D" + struct.pack("<iIIqB", code, brut_size, zip_size, file_size, type_data & 0xFF)
            + hb + hz)


def parse_header(raw):
    """The 86-byte header at the start of raw; DedupError when it is not one."""
    raw = bytes(raw[:HEADER_SIZE])
    if len(raw) < HEADER_SIZE:
        raise DedupError("header cut: %d bytes" % len(raw))
    if raw[0:1] != b"D":
        raise DedupError("marker %r is not 'D'" % raw[0:1])
    code, brut, zsize, fsize, tdata = struct.unpack_from("<iIIqB", raw, 1)
    hb, hz = raw[22:54], raw[54:86]
    if not set(hb) <= _HEX or not set(hz) <= _HEX:
        raise DedupError("hash field holds a non-hex character")
    return DedupHeader(code, brut, zsize, fsize, tdata, hb.decode(), hz.decode())


def parse_body(body):
    """Every record of one fast packet body, in order: ("D", header, payload
    or None) or ("F", code, length, value, payload or None)."""
    body = bytes(body)
    records = []
    pos = 0
    while pos < len(body):
        if body[pos:pos + 1] == b"D":
            head = parse_header(body[pos:pos + HEADER_SIZE])
            pos += HEADER_SIZE
            payload = None
            if carries_payload(head.code):
                n = head.packet_size()
                if pos + n > len(body):
                    raise DedupError("payload of %d bytes runs past the packet" % n)
                payload = body[pos:pos + n]
                pos += n
            records.append(("D", head, payload))
            continue
        if len(body) - pos < 32:
            raise DedupError("sub-header cut at %d of %d" % (pos, len(body)))
        count, code, length, value = parse_sub_header(body[pos:pos + 32])
        if count < 3:
            raise DedupError("sub-header has %d numbers" % count)
        pos += 32
        payload = None
        if code >= 0 and code not in (ZERO_BLOC, END_OF_MESSAGE):
            if length < 0 or pos + length > len(body):
                raise DedupError("sub-packet payload runs past the packet")
            payload = body[pos:pos + length]
            pos += length
        records.append(("F", code, length, value, payload))
    return records


def decode_payload(head, payload, key_text=None, kinds=None):
    """The raw bloc of a new dedup packet, checked against both hashes.
    kinds (a set), when given, gets "lz4" or "zlib" for a compressed bloc."""
    if len(payload) != head.packet_size():
        raise DedupError("payload is %d bytes, header says %d" % (len(payload), head.packet_size()))
    if murmur3.hash_text(payload) != head.hash_zip_crypt.upper():
        raise DedupError("hash of the payload as sent does not match hash_zip_crypt")
    data = payload
    if head.crypt:
        if key_text is None:
            raise DedupError("enciphered bloc and no key")
        data = AesEcb(key_text).decrypt(data)
    if head.zip:
        z = data[:head.zip_size]
        if z[:4] == LZ4_SIGNATURE:
            data = lz4.block.decompress(z[4:], uncompressed_size=head.brut_size)
            kind = "lz4"
        else:
            data = zlib.decompress(z)
            kind = "zlib"
        if kinds is not None:
            kinds.add(kind)
    else:
        if head.crypt and any(data[head.brut_size:]):
            raise DedupError("padding of an enciphered bloc is not zero")
        data = data[:head.brut_size]
    if len(data) != head.brut_size:
        raise DedupError("bloc is %d bytes, header says %d" % (len(data), head.brut_size))
    if murmur3.hash_text(data) != head.hash_brut.upper():
        raise DedupError("hash of the raw bloc does not match hash_brut")
    return data


def split_records(data):
    """(records, content) of a rebuilt file: records is a dict of what the
    M_UNIX / M_LINK / M_THIN records say; the content is the rest."""
    out = {}
    pos = 0
    while True:
        tag = data[pos:pos + 6]
        if tag == b"M_UNIX" and "unix" not in out and len(data) - pos >= 32:
            text = data[pos + 6:pos + 32].decode("ascii")
            uid, gid, mode = text.split(".")
            out["unix"] = (int(uid, 16), int(gid, 16), int(mode, 16))
            pos += 32
        elif tag == b"M_LINK" and "link" not in out and len(data) - pos >= 14:
            n = int(data[pos + 6:pos + 14], 16)
            out["link"] = data[pos + 14:pos + 14 + n]
            pos += 14 + n
        elif tag == b"M_THIN" and "thin" not in out:
            out["thin"] = True
            pos += 6
        else:
            break
    return out, data[pos:]


class ReceivedFile:
    def __init__(self):
        self.blocs = []          # raw bytes of every bloc, in order
        self.codes = []          # code of every dedup packet
        self.headers = []
        self.known = 0
        self.new = 0
        self.zip_kinds = set()   # "lz4" / "zlib" seen in this file
        self.final = None        # the per-file code
        self.value = None        # the 64-bit value of the per-file code

    @property
    def data(self):
        return b"".join(self.blocs)

    def records_and_content(self):
        return split_records(self.data)


class SessionReceiver:
    """Rebuilds the files of a dedup session from the fast packets that
    ``read_body()`` returns, one frame body per call.  ``store`` maps bloc
    hash texts to raw blocs (what the appliance holds); new blocs join it."""

    def __init__(self, read_body, key_text=None, store=None):
        self.read_body = read_body
        self.key_text = key_text
        self.store = {} if store is None else store
        self.pending = []
        self.packets = []        # (dedup packet count, known count, body length) per frame

    def _next(self):
        while not self.pending:
            body = self.read_body()
            recs = parse_body(body)
            known = sum(1 for r in recs if r[0] == "D" and r[1].code == KNOWN_HASH)
            dedup = sum(1 for r in recs if r[0] == "D")
            self.packets.append((dedup, known, len(body)))
            self.pending = recs
        return self.pending.pop(0)

    def receive_file(self):
        f = ReceivedFile()
        while True:
            rec = self._next()
            if rec[0] == "F":
                code, _, value, _ = rec[1:]
                if code == -9:
                    continue
                f.final, f.value = code, value
                return f
            head, payload = rec[1], rec[2]
            f.headers.append(head)
            f.codes.append(head.code)
            if head.code == KNOWN_HASH:
                bloc = self.store.get(head.hash_brut.upper())
                if bloc is None:
                    raise DedupError("known hash %s that the store does not hold" % head.hash_brut)
                if len(bloc) != head.brut_size:
                    raise DedupError("known bloc size differs")
                f.known += 1
            elif carries_payload(head.code):
                if head.code != len(f.blocs):
                    raise DedupError("bloc index %d at position %d" % (head.code, len(f.blocs)))
                if not head.zip and not head.crypt and head.hash_zip_crypt != head.hash_brut:
                    raise DedupError("a raw bloc must carry hash_brut twice")
                bloc = decode_payload(head, payload, self.key_text, f.zip_kinds)
                self.store[head.hash_brut.upper()] = bloc
                f.new += 1
            else:
                raise DedupError("unexpected code %d in a dedup header" % head.code)
            if head.file_size != (f.headers[0].file_size):
                raise DedupError("file_size changes inside a file")
            f.blocs.append(bloc)


def known_hash_messages(hashes, per_message=1000):
    """The known-hash list as message bodies, "DONE" last."""
    hashes = list(hashes)
    out = []
    for i in range(0, len(hashes), per_message):
        out.append("".join(hashes[i:i + per_message]).encode("ascii"))
    out.append(b"DONE")
    return out


def encipher_session_key(key_text, pub):
    """The RSA-enciphered key text of the command line (lower-case hex)."""
    return format(pub.crypt(int(key_text, 16)), "x")


def new_key_text():
    """A random key text whose first digit is not 0 (its number keeps all
    32 digits through RSA)."""
    while True:
        k = secrets.token_hex(16)
        if k[0] != "0":
            return k


# ---------------------------------------------------------------- expectations

def expected_records(path):
    """What the agent's records of a local file must say."""
    st = os.lstat(path)
    rec = {"unix": (st.st_uid, st.st_gid, st.st_mode)}
    if stat.S_ISLNK(st.st_mode):
        rec["link"] = os.fsencode(os.readlink(path))
    elif path.startswith("/") and st.st_blocks * 512 < st.st_size:
        rec["thin"] = True
    return rec


def check_file(path, received, expect_code=FILE_DONE):
    """A list of problems (empty when the received file is the local one)."""
    problems = []
    if received.final != expect_code:
        problems.append("code %s, expected %s" % (received.final, expect_code))
        return problems
    if expect_code != FILE_DONE:
        return problems
    records, content = received.records_and_content()
    want = expected_records(path)
    if records != want:
        problems.append("records %r, expected %r" % (records, want))
    if "link" not in want:
        with open(path, "rb") as fh:
            local = fh.read()
        if content != local:
            problems.append("content differs (%d bytes received, %d local)" % (len(content), len(local)))
    elif content:
        problems.append("a link carries content")
    total = len(received.data)
    for h in received.headers:
        if h.file_size != total:
            problems.append("file_size %d, rebuilt %d" % (h.file_size, total))
            break
    return problems


# ---------------------------------------------------------------- session tool

class FrameReader:
    """Reads frames off an appliance.Conn and sends each footer only after
    ``hook(body)`` ran, so that the hook acts while the agent waits (it
    waits for the footer of every packet it sends)."""

    def __init__(self, conn, hook=None):
        self.conn = conn
        self.hook = hook

    def __call__(self):
        return self.conn.read(hook=self.hook)


def shrink_hook(path, total, new_size):
    """Truncates path to new_size once the first packet with a bloc of a
    file whose total (records + data) is ``total`` arrives."""
    state = {"done": False}

    def hook(body):
        if state["done"]:
            return
        for rec in parse_body(body):
            if rec[0] == "D" and rec[1].file_size == total:
                os.truncate(path, new_size)
                state["done"] = True
                return
    return hook


def _run_session(args):
    from peer.appliance import Conn
    from peer import keyfile

    s = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    conn = Conn(s, args.timeout)
    key_text = None
    word = "send_fast_dedup %s %d %d %d" % (args.mid, args.jds, args.flags, args.bloc_kb)
    if args.pub_key:
        key_text = new_key_text()
        word += " " + encipher_session_key(key_text, keyfile.read_key(args.pub_key))
    if args.raw_word:
        word = args.raw_word
    conn.write(word)
    answer = conn.read_text()
    print("ANSWER %s" % answer)
    if answer != "SEND_OK":
        return 0
    with open(args.list, "rb") as fh:
        listing = fh.read()
    conn.write(listing)
    store = {}
    if args.store and os.path.exists(args.store):
        with open(args.store) as fh:
            store = {k: bytes.fromhex(v) for k, v in json.load(fh).items()}
    hashes = sorted(store) if args.known == "store" else []
    if args.bad_list:
        conn.write(b"0" * 33)
    for body in known_hash_messages(hashes):
        conn.write(body)
    hook = None
    if args.shrink:
        path, new_size = args.shrink.rsplit("=", 1)
        st = os.lstat(path)
        hook = shrink_hook(path, st.st_size + records_length(path), int(new_size))
    receiver = SessionReceiver(FrameReader(conn, hook), key_text, store)
    paths = [p for p in listing.decode("utf-8", "surrogateescape").split("\n") if p]
    expect = dict(e.split("=", 1) for e in args.expect) if args.expect else {}
    ok = True
    for p in paths:
        name = os.path.basename(p)
        try:
            f = receiver.receive_file()
        except DedupError as e:
            print("FILE %s error=%s" % (name, str(e).replace(" ", "_")))
            ok = False
            break
        want = int(expect.get(name, FILE_DONE))
        if args.shrink and p == args.shrink.rsplit("=", 1)[0]:
            problems = check_shrunk(p, f)
        else:
            problems = check_file(p, f, want)
        ok = ok and not problems
        print("FILE %s code=%d known=%d new=%d blocs=%d size=%d types=%s zip=%s problems=%s"
              % (name, f.final, f.known, f.new, len(f.blocs), len(f.data),
                 ",".join(str(t) for t in sorted({h.type_data for h in f.headers
                                                   if carries_payload(h.code)})) or "-",
                 ",".join(sorted(f.zip_kinds)) or "-",
                 ";".join(problems).replace(" ", "_") or "none"))
    most_known = max((k for _, k, _ in receiver.packets), default=0)
    print("PACKETS %d most_known=%d" % (len(receiver.packets), most_known))
    if args.store:
        with open(args.store, "w") as fh:
            json.dump({k: v.hex() for k, v in receiver.store.items()}, fh)
    print("RESULT %s" % ("ok" if ok else "fail"))
    sys.stdout.flush()
    return 0


def records_length(path):
    """The byte length the agent's records of path take."""
    rec = expected_records(path)
    return 32 + (6 if rec.get("thin") else 0) + (14 + len(rec["link"]) if "link" in rec else 0)


def check_shrunk(path, received):
    """A file truncated during its send: done, data = records + what is left."""
    problems = []
    if received.final != FILE_DONE:
        problems.append("code %s" % received.final)
    _, content = received.records_and_content()
    with open(path, "rb") as fh:
        if content != fh.read():
            problems.append("content is not the truncated file")
    if received.headers and received.headers[0].file_size <= len(received.data):
        problems.append("file_size should announce the listed size")
    return problems


def main(argv=None):
    ap = argparse.ArgumentParser(prog="peer.dedup")
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("session", help="play the appliance in one send_fast_dedup session")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--list", required=True, help="file holding the file list message")
    s.add_argument("--mid", default="peer-box")
    s.add_argument("--jds", type=int, default=7)
    s.add_argument("--flags", type=int, default=0)
    s.add_argument("--bloc-kb", type=int, default=64)
    s.add_argument("--pub-key", help="key file of the public key that enciphers the session key")
    s.add_argument("--store", help="JSON bloc store: read before, written after")
    s.add_argument("--known", choices=("none", "store"), default="none",
                   help="send no known hashes, or every hash of the store")
    s.add_argument("--expect", nargs="*", help="<basename>=<code> for files that must fail")
    s.add_argument("--raw-word", help="send this command text instead")
    s.add_argument("--shrink", help="<path>=<bytes>: truncate path after its first packet")
    s.add_argument("--bad-list", action="store_true", help="send a 33-byte known-hash packet first")
    s.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args(argv)
    return _run_session(args)


if __name__ == "__main__":
    sys.exit(main())
