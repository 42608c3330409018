"""Independent reader and writer of the AES file container.

Written from the container's published layout (docs/aes_container.md), with
Python's own AES (python3-cryptography) and zlib: it shares no code with the
agent, so a container that one side writes and the other reads proves the
format, not just a round trip through the same code.

Layout, second form (written):
    "aes2 %x %x " | "aes_zip2 %x %x "   block count, block size
    32 bytes                            key text enciphered with the key
    per block  " %x " + pad16(block) enciphered                 (aes2)
               " %x %x " + pad16(zlib(block)) enciphered        (aes_zip2)
First forms "aes %x " / "aes_zip %x ": read length + length % 16 bytes per
block, and one clear byte after every block but the last.
"""

import os
import re
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

BLOCK_SIZE = 0x10000
TAPE_BLOCK_SIZE = 8192


class ContainerError(Exception):
    pass


def _ecb(key_text):
    return Cipher(algorithms.AES(bytes.fromhex(key_text)), modes.ECB())


def encipher(key_text, data):
    """ECB over the whole 16-byte blocks; a tail shorter than 16 stays clear."""
    whole = len(data) - len(data) % 16
    enc = _ecb(key_text).encryptor()
    return enc.update(data[:whole]) + enc.finalize() + data[whole:]


def decipher(key_text, data):
    whole = len(data) - len(data) % 16
    dec = _ecb(key_text).decryptor()
    return dec.update(data[:whole]) + dec.finalize() + data[whole:]


def _pad16(data):
    return data + b"\0" * (-len(data) % 16)


def _hex_field(buf, at, digits):
    text = buf[at:at + digits]
    if len(text) != digits or not re.fullmatch(rb"[0-9a-fA-F]+", text):
        return None
    return int(text, 16)


def metadata_run(buf):
    """Length of the run of metadata records at the start of buf."""
    off = 0
    fixed = {b"M_UNIX": 32, b"M_WFAT": 14, b"M_FIFO": 42}
    while len(buf) - off >= 6:
        tag = buf[off:off + 6]
        if tag in fixed:
            length = fixed[tag]
        elif tag in (b"M_XRSC", b"M_LINK", b"M_WACL"):
            n = _hex_field(buf, off + 6, 8)
            if n is None:
                break
            length = 14 + n
        elif tag == b"M_WADS":
            a = _hex_field(buf, off + 6, 8)
            b = _hex_field(buf, off + 14, 4)
            if a is None or b is None:
                break
            length = 18 + a + b
        else:
            break
        if length > len(buf) - off:
            break
        off += length
    return off


def plan_blocks(data, block_size=BLOCK_SIZE):
    """The block plan: (list of block lengths, block size)."""
    size = len(data)
    if size < block_size:
        return [size], block_size
    first = data[:65536]
    head = metadata_run(first)
    if len(first) == 65536 and first[head:head + 4] == b"TAPE":
        if first[head + 8680:head + 8684] == b"MQDA":
            head, block_size = head + 0x2200, TAPE_BLOCK_SIZE
        elif first[head + 16360:head + 16364] == b"MQDA":
            head, block_size = head + 0x4000, TAPE_BLOCK_SIZE
    plan = [head] if head else []
    left = size - head
    while left > 0:
        plan.append(min(left, block_size))
        left -= plan[-1]
    return plan, block_size


def zippable(data):
    if len(data) <= 102400:
        return True
    sample = data[90000:90000 + 10240]
    return len(zlib.compress(sample, 1)) <= 10000


def write_container(data, key_text, compress=True):
    """The second form, exactly as the agent writes it."""
    plan, block_size = plan_blocks(data)
    compress = compress and zippable(data)
    word = "aes_zip2" if compress else "aes2"
    out = [("%s %x %x " % (word, len(plan), block_size)).encode()]
    out.append(encipher(key_text, key_text.encode()))
    pos = 0
    for length in plan:
        block = data[pos:pos + length]
        pos += length
        if compress:
            packed = zlib.compress(block, 1)
            out.append((" %x %x " % (len(packed), length)).encode())
            out.append(encipher(key_text, _pad16(packed)))
        else:
            out.append((" %x " % length).encode())
            out.append(encipher(key_text, _pad16(block)))
    return b"".join(out)


def write_first_form(data, key_text, compress=False, block=65536):
    """The older form, still read by the agent: count only; each record is
    followed by length + length % 16 stored bytes; between blocks one byte of
    the file stands in clear."""
    word = "aes_zip" if compress else "aes"
    records, clear = [], []
    pos = 0
    while True:
        chunk = data[pos:pos + block]
        pos += len(chunk)
        records.append(chunk)
        if pos >= len(data):
            break
        clear.append(data[pos:pos + 1])  # stands between this block and the next
        pos += 1
    out = [("%s %x " % (word, len(records))).encode(), encipher(key_text, key_text.encode())]
    for i, chunk in enumerate(records):
        body = zlib.compress(chunk, 1) if compress else chunk
        n = len(body)
        stored = body + b"\0" * (n % 16)
        if compress:
            out.append((" %x %x " % (n, len(chunk))).encode())
        else:
            out.append((" %x " % n).encode())
        out.append(encipher(key_text, stored))
        if i < len(clear):
            out.append(clear[i])
    return b"".join(out)


def read_container(buf, key_text):
    """Returns the file's bytes; raises ContainerError on any damage."""
    m = re.match(rb"(\S+) ([0-9a-fA-F]+) (?:([0-9a-fA-F]+) )?", buf)
    if not m:
        raise ContainerError("no header")
    word = m.group(1).decode()
    if word not in ("aes", "aes_zip", "aes2", "aes_zip2"):
        raise ContainerError("unknown form " + word)
    first = word in ("aes", "aes_zip")
    zipped = word in ("aes_zip", "aes_zip2")
    count = int(m.group(2), 16)
    pos = len("%s %x " % (word, count)) if first else m.end()
    check = buf[pos:pos + 32]
    if len(check) != 32 or decipher(key_text, check) != key_text.encode():
        raise ContainerError("invalid key")
    pos += 32
    out = []
    rec = re.compile(rb"\s*([0-9a-fA-F]+) \s*([0-9a-fA-F]+) " if zipped else rb"\s*([0-9a-fA-F]+) ")
    for i in range(count):
        m = rec.match(buf, pos)
        if not m:
            raise ContainerError("bad record %d" % i)
        stored = int(m.group(1), 16)
        full = int(m.group(2), 16) if zipped else stored
        pos = m.end()
        take = stored + stored % 16 if first else stored + (-stored % 16)
        body = buf[pos:pos + take]
        if len(body) != take:
            raise ContainerError("truncated at block %d" % i)
        pos += take
        body = decipher(key_text, body)[:stored]
        if zipped:
            body = zlib.decompress(body)
            if len(body) != full:
                raise ContainerError("block %d length" % i)
        out.append(body)
        if first and i + 1 < count:
            out.append(buf[pos:pos + 1])
            pos += 1
    return b"".join(out)


def split(buf, directory, part_size, sep="/"):
    """Writes buf as numbered parts "%s%c%03i" inside directory."""
    os.makedirs(directory, exist_ok=True)
    for i in range(0, max(len(buf), 1), part_size):
        with open("%s%s%03i" % (directory, sep, i // part_size), "wb") as f:
            f.write(buf[i:i + part_size])


def main(argv):
    """Command line for tests: write|read|first <key> <in> <out> [nozip]."""
    verb, key, src, dst = argv[1:5]
    with open(src, "rb") as f:
        data = f.read()
    if verb == "write":
        out = write_container(data, key, compress="nozip" not in argv[5:])
    elif verb == "first":
        out = write_first_form(data, key, compress="zip" in argv[5:])
    elif verb == "read":
        out = read_container(data, key)
    else:
        raise SystemExit("unknown verb " + verb)
    with open(dst, "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    import sys
    try:
        sys.exit(main(sys.argv))
    except ContainerError as e:
        print("container error:", e, file=sys.stderr)
        sys.exit(2)
