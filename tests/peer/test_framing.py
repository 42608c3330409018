"""Checks of the test appliance's framing and fast packets on their own:
byte layouts worked out by hand from the wire description, the standard AES
vector, and both roles talking to each other over a socket pair."""

import socket
import threading
import unittest

from peer import fastpacket, framing

FIPS_KEY = "000102030405060708090a0b0c0d0e0f"


def pair(test, cipher_key=None, footer=True):
    a, b = socket.socketpair()
    for s in (a, b):
        s.settimeout(10)
        test.addCleanup(s.close)
    make = (lambda: framing.EcbCipher(cipher_key)) if cipher_key else (lambda: None)
    return (framing.FramedConnection(a, make(), footer),
            framing.FramedConnection(b, make(), footer))


def in_thread(fn, *args):
    result = {}

    def run():
        try:
            result["value"] = fn(*args)
        except Exception as e:  # reported by the caller
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    return t, result


class CipherTest(unittest.TestCase):
    def test_fips197_c1_vector(self):
        c = framing.EcbCipher(FIPS_KEY)
        clear = bytes.fromhex("00112233445566778899aabbccddeeff")
        self.assertEqual(c.encipher(clear).hex(), "69c4e0d86a7b0430d8cdb78070b4c55a")
        self.assertEqual(c.decipher(bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a")), clear)

    def test_tail_stays_clear(self):
        c = framing.EcbCipher(FIPS_KEY)
        clear = bytes(range(33))
        wire = c.encipher(clear)
        self.assertEqual(wire[32], clear[32])
        self.assertNotEqual(wire[:16], clear[:16])
        self.assertEqual(c.decipher(wire), clear)
        self.assertEqual(c.encipher(b"short"), b"short")


class HeaderTest(unittest.TestCase):
    def test_layout(self):
        h = framing.header_bytes(5, 5, 0, 1)
        self.assertEqual(h, b"5 5 0 1 " + b"\0" * 24)
        self.assertEqual(len(framing.header_bytes(4294967295, 4294967295, 0, 1)), 32)

    def test_parse(self):
        cases = [
            (b"12 12 0 1 ", [12, 12, 0, 1]),
            (b"  +3 3 0 0 ", [3, 3, 0, 0]),
            (b"1 1 0", [1, 1, 0]),
            (b"-1 1 0 0", []),
            (b"4294967296 1 0 0", []),
            (b"7 7 0 0 \0 9", [7, 7, 0, 0]),
        ]
        for raw, numbers in cases:
            with self.subTest(raw=raw):
                self.assertEqual(framing.parse_header(raw.ljust(32, b"\0")), numbers)


class FramingRolesTest(unittest.TestCase):
    def roundtrip(self, key, footer, encipher):
        w, r = pair(self, key, footer)
        bodies = [b"", b"x", bytes(range(33)), b"a\0b", bytes(200000)]
        for body in bodies:
            t, res = in_thread(w.write, body, encipher)
            frame = r.read()
            t.join()
            self.assertNotIn("error", res)
            self.assertEqual(frame.body, body)
            self.assertEqual((frame.first, frame.second, frame.third, frame.flag),
                             (len(body), len(body), 0, 1 if encipher else 0))
            if footer:
                self.assertEqual(res["value"],
                                 framing.header_bytes(len(body), len(body), 0, int(encipher)))
            else:
                self.assertIsNone(res["value"])
            if key and encipher and len(body) >= 16:
                self.assertNotEqual(frame.wire[:16], body[:16])
                tail = len(body) % 16
                if tail:
                    self.assertEqual(frame.wire[-tail:], body[-tail:])

    def test_modes(self):
        for key in (None, FIPS_KEY):
            for footer in (True, False):
                for encipher in (False, True):
                    with self.subTest(key=key, footer=footer, encipher=encipher):
                        self.roundtrip(key, footer, encipher)

    def test_header_is_enciphered_with_a_key(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        w = framing.FramedConnection(a, framing.EcbCipher(FIPS_KEY), footer=False)
        w.write(b"abc")
        raw = b.recv(64)
        self.assertEqual(len(raw), 35)
        self.assertEqual(framing.EcbCipher(FIPS_KEY).decipher(raw[:32]),
                         framing.header_bytes(3, 3, 0, 0))
        self.assertEqual(raw[32:], b"abc")

    def test_closed_mid_body(self):
        a, b = socket.socketpair()
        self.addCleanup(b.close)
        a.sendall(framing.header_bytes(10, 10, 0, 0) + b"abc")
        a.close()
        r = framing.FramedConnection(b)
        with self.assertRaises(framing.ConnectionClosed):
            r.read()


class SubHeaderTest(unittest.TestCase):
    def test_layout(self):
        self.assertEqual(fastpacket.sub_header(1, 2, 3), b"1 2 3\0" + b"HEADER10HEADER20HEADER30HEADER4\0"[6:])
        self.assertEqual(fastpacket.sub_header(-9, 0, 0)[:7], b"-9 0 0\0")

    def test_parse_reads_like_percent_i(self):
        cases = [
            (b"1 2 3", (3, 1, 2, 3)),
            (b"0x10 010 -0x1f", (3, 16, 8, -31)),
            (b"5 5", (2, 5, 5, 0)),
            (b"hello", (0, 0, 0, 0)),
            (b"2147483648 0 0", (0, 0, 0, 0)),
            (b"7" * 32, (0, 0, 0, 0)),
        ]
        for raw, expect in cases:
            with self.subTest(raw=raw):
                self.assertEqual(fastpacket.parse_sub_header(raw.ljust(32, b"\0")), expect)

    def test_parse_body_bounds(self):
        good = fastpacket.sub_header(1, 3, 0) + b"abc" + fastpacket.sub_header(-1, 99, 5)
        self.assertEqual(fastpacket.parse_body(good), [(1, 3, 0, b"abc"), (-1, 99, 5, None)])
        bad = [
            fastpacket.sub_header(1, 10, 0) + b"abc",
            fastpacket.sub_header(1, -1, 0),
            fastpacket.sub_header(1, 0, 0)[:20],
            b"x" * 32,
        ]
        for body in bad:
            with self.subTest(body=body):
                with self.assertRaises(fastpacket.FastPacketError):
                    fastpacket.parse_body(body)


class RecordingConn:
    def __init__(self):
        self.bodies = []

    def write(self, body, encipher=False):
        self.bodies.append(body)


class FastWriterTest(unittest.TestCase):
    def test_flush_rules(self):
        conn = RecordingConn()
        w = fastpacket.FastWriter(conn)
        self.assertEqual(w.write(1, b"ab"), 32 + 32 + 2)
        self.assertEqual(w.write(2, bytes(fastpacket.MAX_PAYLOAD + 1)), -1)
        self.assertEqual(w.write(2, bytes(fastpacket.MAX_PAYLOAD)), 0)  # alone, full
        self.assertEqual([len(b) for b in conn.bodies], [34, 32 + fastpacket.MAX_PAYLOAD])
        self.assertEqual(w.write(-9), 0)
        self.assertEqual(len(conn.bodies), 3)
        self.assertEqual(w.write(fastpacket.ZERO_BLOC, b"ignored", 0, length=7), 64)
        self.assertEqual(w.flush(), 64)
        self.assertEqual(fastpacket.parse_body(conn.bodies[-1]),
                         [(fastpacket.ZERO_BLOC, 7, 0, None)])
        self.assertEqual(w.flush(), 0)

    def test_reader_skips_keepalives(self):
        w, r = pair(self)
        fw = fastpacket.FastWriter(w)

        def send():
            fw.write(1, b"a")
            fw.write(-9)
            fw.write(2, b"b")
            fw.flush()

        t, res = in_thread(send)
        reader = fastpacket.FastReader(r)
        self.assertEqual(reader.next(), (1, 1, 0, b"a"))
        self.assertEqual(reader.next(), (2, 1, 0, b"b"))
        t.join()
        self.assertNotIn("error", res)


if __name__ == "__main__":
    unittest.main()
