"""Key files of the agent: one RSA key per file.

    file   = counts modulus exponent
    counts = decimal(len(modulus)) " " decimal(len(exponent)) "\\n"
    modulus, exponent = lower-case hexadecimal text, exactly as many bytes
                        as announced, no separator, no end of line

In a private-key file each text is enciphered by itself with AES-128 ECB
under a 32-hex-digit key text (whole blocks only, a shorter tail in clear).

Paths under the configuration directory ``conf`` (ending in "/"): own keys
conf/pub and conf/priv; "pelmor_admin" -> conf/admin/gui_<kind>; another
"pelmor_<part>" -> conf/<part>/gui_<kind>; any other name conf/<name>/<kind>.
"""

import os

from peer.aes import AesEcb
from peer.rsa import Key


class KeyFileError(Exception):
    """The file is damaged (its layout is wrong)."""


class BadKey(Exception):
    """The key text does not decipher the file."""


_HEX = frozenset(b"0123456789abcdefABCDEF")


def key_path(conf, name, kind):
    if name is None:
        return conf + kind
    if name.startswith("pelmor_"):
        part = name.split("_", 1)[1]
        if part == "admin":
            return conf + "admin/gui_" + kind
        return conf + part + "/gui_" + kind
    return conf + name + "/" + kind


def encode_key(key, key_text=None):
    modulus = format(key.modulus, "x").encode()
    exponent = format(key.exponent, "x").encode()
    if key_text is not None:
        aes = AesEcb(key_text)
        modulus, exponent = aes.encrypt(modulus), aes.encrypt(exponent)
    return b"%d %d\n" % (len(modulus), len(exponent)) + modulus + exponent


def decode_key(data, key_text=None):
    head, sep, rest = data.partition(b"\n")
    parts = head.split(b" ")
    if not sep or len(parts) != 2 or not all(p.isdigit() for p in parts):
        raise KeyFileError("bad counts line %r" % head[:40])
    lm, le = int(parts[0]), int(parts[1])
    if lm == 0 or le == 0 or len(rest) < lm + le:
        raise KeyFileError("texts shorter than announced")
    modulus, exponent = rest[:lm], rest[lm:lm + le]
    if key_text is not None:
        aes = AesEcb(key_text)
        modulus, exponent = aes.decrypt(modulus), aes.decrypt(exponent)
        if not set(modulus) <= _HEX or not set(exponent) <= _HEX:
            raise BadKey("not deciphered by this key text")
    elif not set(modulus) <= _HEX or not set(exponent) <= _HEX:
        raise KeyFileError("texts are not hexadecimal")
    return Key(int(exponent, 16), int(modulus, 16))


def write_key(path, key, key_text=None):
    parent = os.path.dirname(path)
    if parent:
        os.makedirs(parent, mode=0o700, exist_ok=True)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(encode_key(key, key_text))


def read_key(path, key_text=None):
    with open(path, "rb") as f:
        return decode_key(f.read(), key_text)
