"""MurmurHash3_x86_128 in Python, for the test appliance.

Written from the published algorithm (the 32-bit-machine 128-bit variant):
four 32-bit lanes h1..h4 seeded alike, 16-byte blocks read as four
little-endian words, a tail of up to 15 bytes, the length folded in, then the
32-bit finaliser.  The result is the four words h1, h2, h3, h4; the agent's
text form is "%08X%08X%08X%08X" of them.

Checked by test_dedup_murmur3.py against SMHasher's verification value
0xB3ECE62A and against nothing of the agent's.
"""

import struct

_M = 0xFFFFFFFF
C1, C2, C3, C4 = 0x239B961B, 0xAB0E9789, 0x38B34AE5, 0xA1E38B93


def _rotl(x, r):
    return ((x << r) | (x >> (32 - r))) & _M


def _fmix(h):
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & _M
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & _M
    h ^= h >> 16
    return h


def hash128_words(data, seed=0):
    """The four output words of MurmurHash3_x86_128(data, seed)."""
    data = bytes(data)
    n = len(data)
    nblocks = n // 16
    h1 = h2 = h3 = h4 = seed & _M
    words = struct.unpack_from("<%dI" % (nblocks * 4), data, 0) if nblocks else ()
    rotl = _rotl
    for i in range(0, nblocks * 4, 4):
        k1, k2, k3, k4 = words[i], words[i + 1], words[i + 2], words[i + 3]

        k1 = (k1 * C1) & _M; k1 = ((k1 << 15) | (k1 >> 17)) & _M; k1 = (k1 * C2) & _M; h1 ^= k1
        h1 = rotl(h1, 19); h1 = (h1 + h2) & _M; h1 = (h1 * 5 + 0x561CCD1B) & _M

        k2 = (k2 * C2) & _M; k2 = ((k2 << 16) | (k2 >> 16)) & _M; k2 = (k2 * C3) & _M; h2 ^= k2
        h2 = rotl(h2, 17); h2 = (h2 + h3) & _M; h2 = (h2 * 5 + 0x0BCAA747) & _M

        k3 = (k3 * C3) & _M; k3 = ((k3 << 17) | (k3 >> 15)) & _M; k3 = (k3 * C4) & _M; h3 ^= k3
        h3 = rotl(h3, 15); h3 = (h3 + h4) & _M; h3 = (h3 * 5 + 0x96CD1C35) & _M

        k4 = (k4 * C4) & _M; k4 = ((k4 << 18) | (k4 >> 14)) & _M; k4 = (k4 * C1) & _M; h4 ^= k4
        h4 = rotl(h4, 13); h4 = (h4 + h1) & _M; h4 = (h4 * 5 + 0x32AC3B17) & _M

    tail = data[nblocks * 16:]
    t = len(tail)
    k = [0, 0, 0, 0]
    for j in range(t):
        k[j // 4] |= tail[j] << (8 * (j % 4))
    if t > 12:
        k4 = (k[3] * C4) & _M; k4 = rotl(k4, 18); k4 = (k4 * C1) & _M; h4 ^= k4
    if t > 8:
        k3 = (k[2] * C3) & _M; k3 = rotl(k3, 17); k3 = (k3 * C4) & _M; h3 ^= k3
    if t > 4:
        k2 = (k[1] * C2) & _M; k2 = rotl(k2, 16); k2 = (k2 * C3) & _M; h2 ^= k2
    if t > 0:
        k1 = (k[0] * C1) & _M; k1 = rotl(k1, 15); k1 = (k1 * C2) & _M; h1 ^= k1

    h1 ^= n & _M; h2 ^= n & _M; h3 ^= n & _M; h4 ^= n & _M
    h1 = (h1 + h2 + h3 + h4) & _M
    h2 = (h2 + h1) & _M; h3 = (h3 + h1) & _M; h4 = (h4 + h1) & _M
    h1, h2, h3, h4 = _fmix(h1), _fmix(h2), _fmix(h3), _fmix(h4)
    h1 = (h1 + h2 + h3 + h4) & _M
    h2 = (h2 + h1) & _M; h3 = (h3 + h1) & _M; h4 = (h4 + h1) & _M
    return h1, h2, h3, h4


def hash128_bytes(data, seed=0):
    """The 16 output bytes as a little-endian machine stores the words."""
    return struct.pack("<4I", *hash128_words(data, seed))


def hash_text(data):
    """The agent's bloc name: seed 0, "%08X" of each word, word 1 first."""
    return "%08X%08X%08X%08X" % hash128_words(data, 0)


def smhasher_verification():
    """SMHasher's check: hash 0, {0}, {0,1}, ... {0..254} with seed 256 - n,
    hash the 256 concatenated outputs with seed 0, first word."""
    key = bytes(range(256))
    out = b"".join(hash128_bytes(key[:i], 256 - i) for i in range(256))
    return struct.unpack("<I", hash128_bytes(out, 0)[:4])[0]
