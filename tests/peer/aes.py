"""AES in ECB mode over whole 16-byte blocks, with the tail shorter than a
block left in clear, and the 32-hex-digit key text of the agent.

Uses Debian's python3-cryptography for the block cipher itself.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEX_DIGITS = frozenset("0123456789abcdefABCDEF")


def is_valid_key_text(text):
    """Exactly 32 characters, each a hexadecimal digit of either case."""
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("ascii")
        except UnicodeDecodeError:
            return False
    return len(text) == 32 and all(c in HEX_DIGITS for c in text)


def key_from_text(text):
    """The 16 key bytes named by a key text (pair i, high digit first)."""
    if isinstance(text, (bytes, bytearray)):
        text = bytes(text).decode("ascii")
    if not is_valid_key_text(text):
        raise ValueError("an AES key text is 32 hexadecimal digits")
    return bytes.fromhex(text)


class AesEcb:
    """ECB over the first len // 16 blocks of a buffer; the last len % 16
    bytes come back exactly as they went in."""

    def __init__(self, key):
        if isinstance(key, str):
            key = key_from_text(key)
        if len(key) not in (16, 24, 32):
            raise ValueError("AES keys are 128, 192 or 256 bits")
        self._cipher = Cipher(algorithms.AES(bytes(key)), modes.ECB())

    def _run(self, data, encrypt):
        data = bytes(data)
        whole = len(data) - len(data) % 16
        if whole == 0:
            return data
        op = self._cipher.encryptor() if encrypt else self._cipher.decryptor()
        return op.update(data[:whole]) + op.finalize() + data[whole:]

    def encrypt(self, data):
        return self._run(data, True)

    def decrypt(self, data):
        return self._run(data, False)
