"""Command-line face of the test appliance's key code, for C++ tests.

    keys_tool.py password NAME                 -> "<e hex> <n hex>" of the name-derived public key, then d
    keys_tool.py read PATH [KEYTEXT]           -> "<e hex> <n hex>", or "BADKEY" / "FORMAT" (exit 1)
    keys_tool.py write PATH E N [KEYTEXT]      -> writes a key file (numbers in hex)
    keys_tool.py generate PUB PRIV KEYTEXT     -> writes a fresh pair, prints "<e> <d> <n>" in hex
    keys_tool.py crypt X E N                   -> x^e mod n in hex, or "REFUSED" (exit 1)
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from peer import keyfile, rsa  # noqa: E402


def main(argv):
    cmd = argv[1]
    if cmd == "password":
        pub, priv = rsa.password_pair(argv[2])
        print("%x %x %x" % (pub.exponent, pub.modulus, priv.exponent))
    elif cmd == "read":
        try:
            key = keyfile.read_key(argv[2], argv[3] if len(argv) > 3 else None)
        except keyfile.BadKey:
            print("BADKEY")
            return 1
        except keyfile.KeyFileError:
            print("FORMAT")
            return 1
        print("%x %x" % (key.exponent, key.modulus))
    elif cmd == "write":
        key = rsa.Key(int(argv[3], 16), int(argv[4], 16))
        keyfile.write_key(argv[2], key, argv[5] if len(argv) > 5 else None)
    elif cmd == "generate":
        pub, priv = rsa.generate_pair()
        keyfile.write_key(argv[2], pub)
        keyfile.write_key(argv[3], priv, argv[4])
        print("%x %x %x" % (pub.exponent, priv.exponent, pub.modulus))
    elif cmd == "crypt":
        out = rsa.Key(int(argv[3], 16), int(argv[4], 16)).crypt(int(argv[2], 16))
        if out is None:
            print("REFUSED")
            return 1
        print("%x" % out)
    else:
        print("unknown command", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
