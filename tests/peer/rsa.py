"""Textbook RSA of the agent's handshake, with Python's own integers.

* ``Key``: one half of a pair, (e, n) public or (d, n) private;
  ``crypt(x)`` is x^exponent mod n and refuses (returns None) a number
  greater than the modulus.
* ``generate_pair()``: two 512-bit primes, a modulus of exactly 1024 bits,
  an exponent of at most 511 bits coprime with phi, and its inverse.
* ``password_pair(name)``: the pair every peer derives from a name: the same
  construction with its draws taken from the stream MD5(name ":" k),
  k = 0, 1, 2, ... in decimal, four digests (64 bytes, big-endian) per draw
  cut to the draw's bit count (docs/keys.md).
"""

import hashlib
import math
import os

_SMALL_PRIMES = [p for p in range(3, 2000, 2) if all(p % q for q in range(3, int(p ** 0.5) + 1, 2))]
_BASES = (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53)


def is_probable_prime(n):
    """Trial division, then Miller-Rabin with 16 fixed bases."""
    if n < 2:
        return False
    if n % 2 == 0:
        return n == 2
    for p in _SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for a in _BASES:
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


class Key:
    def __init__(self, exponent, modulus):
        self.exponent = exponent
        self.modulus = modulus

    def crypt(self, x):
        """x^exponent mod modulus, or None for a number above the modulus
        (or a negative one, or an unusable key)."""
        if self.modulus < 2 or self.exponent <= 0 or x < 0 or x > self.modulus:
            return None
        return pow(x, self.exponent, self.modulus)

    def __eq__(self, other):
        return isinstance(other, Key) and (self.exponent, self.modulus) == (other.exponent, other.modulus)

    def __repr__(self):
        return "Key(e=%x.., n=%x..)" % (self.exponent >> max(0, self.exponent.bit_length() - 16),
                                        self.modulus >> max(0, self.modulus.bit_length() - 16))


def _build_pair(draw):
    """draw(bits) -> a number below 2^bits.  Returns (public, private)."""
    while True:
        primes = []
        while len(primes) < 2:
            p = draw(512)
            if p.bit_length() == 512 and is_probable_prime(p):
                primes.append(p)
        p, q = primes
        n = p * q
        if n.bit_length() != 1024 or p == q:
            continue
        phi = (p - 1) * (q - 1)
        while True:
            e = draw(511)
            if e > 1 and math.gcd(e, phi) == 1:
                d = pow(e, -1, phi)
                return Key(e, n), Key(d, n)


def generate_pair():
    def draw(bits):
        return int.from_bytes(os.urandom(64), "big") & ((1 << bits) - 1)
    return _build_pair(draw)


def password_pair(name):
    if isinstance(name, str):
        name = name.encode("latin-1")
    base = bytes(name) + b":"
    counter = [0]

    def draw(bits):
        chunk = b""
        for _ in range(4):
            chunk += hashlib.md5(base + str(counter[0]).encode()).digest()
            counter[0] += 1
        return int.from_bytes(chunk, "big") & ((1 << bits) - 1)
    return _build_pair(draw)
