"""The test appliance's dedup packet reader checked on its own: packets it
builds from the format, with Python's LZ4, zlib and AES."""

import unittest
import zlib

import lz4.block

from peer import dedup, murmur3
from peer.aes import AesEcb
from peer.fastpacket import sub_header

KEY = "000102030405060708090a0b0c0d0e0f"


def packet(code, raw, zip_kind=None, crypt=False, file_size=1000):
    payload = raw
    type_data = 0
    zsize = 0
    if zip_kind == "lz4":
        payload = b"lz4_" + lz4.block.compress(raw, store_size=False)
    elif zip_kind == "zlib":
        payload = zlib.compress(raw, 1)
    if zip_kind:
        type_data |= dedup.TYPE_ZIP
        zsize = len(payload)
    if crypt:
        type_data |= dedup.TYPE_CRYPT
        pad = (-len(payload)) % 16
        payload = AesEcb(KEY).encrypt(payload + b"\0" * pad)
    head = dedup.build_header(code, len(raw), zsize, file_size, type_data,
                              murmur3.hash_text(raw), murmur3.hash_text(payload))
    return head, payload


class DedupFormatTest(unittest.TestCase):
    def test_header_layout(self):
        h = dedup.build_header(0x01020304, 5, 6, -2, 3, "A" * 32, "b" * 32)
        self.assertEqual(len(h), 86)
        self.assertEqual(h[:22], b"D\x04\x03\x02\x01\x05\0\0\0\x06\0\0\0" + b"\xfe" + b"\xff" * 7 + b"\x03")
        p = dedup.parse_header(h)
        self.assertEqual((p.code, p.brut_size, p.zip_size, p.file_size), (0x01020304, 5, 6, -2))
        self.assertEqual(p.packet_size(), 16)
        # A raw header repeats hash_brut.
        self.assertEqual(dedup.build_header(1, 1, 0, 1, 0, "A" * 32, "b" * 32)[54:], b"A" * 32)

    def test_refusals(self):
        good = dedup.build_header(1, 1, 0, 1, 0, "A" * 32)
        for bad in (b"d" + good[1:], good[:30] + b"g" + good[31:], good[:85]):
            with self.assertRaises(dedup.DedupError):
                dedup.parse_header(bad)

    def test_payloads_round_trip(self):
        raw = b"hello hello hello hello " * 100
        for kind in (None, "lz4", "zlib"):
            for crypt in (False, True):
                head, payload = packet(0, raw, kind, crypt)
                h = dedup.parse_header(head)
                kinds = set()
                self.assertEqual(dedup.decode_payload(h, payload, KEY, kinds), raw)
                self.assertEqual(kinds, {kind} if kind else set())
                if crypt or kind:
                    corrupt = bytes([payload[0] ^ 1]) + payload[1:]
                    with self.assertRaises(dedup.DedupError):
                        dedup.decode_payload(h, corrupt, KEY)

    def test_body_mixes_dedup_and_plain_records_and_file_rebuild(self):
        records = b"M_UNIX000003e8.00000064.000081a4"
        content = b"x" * 70
        total = len(records) + len(content)
        h0, p0 = packet(0, records, file_size=total)
        h1, p1 = packet(1, content, "lz4", True, file_size=total)
        known = dedup.build_header(dedup.KNOWN_HASH, len(records), 0, total, 0, murmur3.hash_text(records))
        body = h0 + p0 + h1 + p1 + sub_header(-3, 0, total)
        body2 = known + h1 + p1 + sub_header(-4, 0, total)
        bodies = [body, body2]
        rx = dedup.SessionReceiver(lambda: bodies.pop(0), KEY)
        f = rx.receive_file()
        self.assertEqual((f.final, f.new, f.known), (-3, 2, 0))
        recs, data = f.records_and_content()
        self.assertEqual(recs["unix"], (1000, 100, 0o100644))
        self.assertEqual(data, content)
        # The second file: its records bloc known from the store, then a
        # read failure code.
        g = rx.receive_file()
        self.assertEqual((g.final, g.new, g.known), (-4, 1, 1))
        self.assertEqual(g.data, records + content)
        self.assertEqual(rx.packets, [(2, 0, len(body)), (2, 1, len(body2))])

    def test_index_must_match_position(self):
        h, p = packet(3, b"abc")
        bodies = [h + p + sub_header(-3, 0, 3)]
        with self.assertRaises(dedup.DedupError):
            dedup.SessionReceiver(lambda: bodies.pop(0)).receive_file()

    def test_known_hash_messages(self):
        msgs = dedup.known_hash_messages(["A" * 32] * 3, per_message=2)
        self.assertEqual(msgs, [b"A" * 64, b"A" * 32, b"DONE"])


if __name__ == "__main__":
    unittest.main()
