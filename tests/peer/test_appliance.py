"""Self-checks of the test appliance: its two roles talk to each other.

The agent is not involved; these prove that the server and client halves
of the handshake, framing with and without a session key, fast packets and
the line file protocol agree with one another, so that an e2e failure points
at the agent rather than at the test peer."""

import hashlib
import socket
import threading
import unittest

from peer import appliance as ap


def pair():
    a, b = socket.socketpair()
    return ap.Conn(a, 5), ap.Conn(b, 5)


class HandshakeTest(unittest.TestCase):
    def run_both(self, server_fn, client_fn):
        s, c = pair()
        out = {}

        def srv():
            try:
                out["server"] = server_fn(s)
            except Exception as e:  # noqa: BLE001 - reported below
                out["server_error"] = e

        t = threading.Thread(target=srv)
        t.start()
        try:
            out["client"] = client_fn(c)
        except Exception as e:  # noqa: BLE001
            out["client_error"] = e
        t.join(10)
        return s, c, out

    def test_key_exchange_installs_the_same_session_key(self):
        spub, spriv = ap.generate_key()
        cpub, cpriv = ap.generate_key()
        s, c, out = self.run_both(
            lambda conn: ap.server_handshake(conn, "H1", spriv, lambda n: cpub, "keys"),
            lambda conn: ap.client_handshake(conn, "agent", cpriv, spub))
        self.assertEqual(out.get("server"), "agent", out)
        self.assertEqual(out.get("client"), ("H1", True))
        self.assertEqual(s.aes.key, c.aes.key)
        t = threading.Thread(target=lambda: s.write("x" * 37))
        t.start()
        self.assertEqual(c.read_text(), "x" * 37)
        t.join()

    def test_wrong_key_fails_the_challenge(self):
        spub, spriv = ap.generate_key()
        cpub, cpriv = ap.generate_key()
        other, _ = ap.generate_key()
        s, c, out = self.run_both(
            lambda conn: ap.server_handshake(conn, "H1", spriv, lambda n: other, "keys"),
            lambda conn: ap.client_handshake(conn, "agent", cpriv, spub))
        self.assertIn("server_error", out)

    def test_anonymous_fallback_uses_name_derived_keys_on_both_sides(self):
        spub, spriv = ap.generate_key()
        # The server has keys but no public key for this client; the client
        # holds real keys: it must notice and retry with derived keys.
        s, c, out = self.run_both(
            lambda conn: ap.server_handshake(conn, "H1", spriv, lambda n: None, "keys"),
            lambda conn: ap.client_handshake(conn, "agent", *ap.generate_key()[::-1]))
        self.assertEqual(out.get("client"), ("H1", True), out)
        self.assertTrue(s.anonymous and c.anonymous)

    def test_connected_mode_leaves_the_connection_in_clear(self):
        s, c, out = self.run_both(
            lambda conn: ap.server_handshake(conn, "H1", mode="connected"),
            lambda conn: ap.client_handshake(conn, "agent"))
        self.assertEqual(out["client"], ("H1", False))
        self.assertIsNone(c.aes)


class StreamTest(unittest.TestCase):
    def test_plain_file_stream_and_line_protocol(self):
        s, c = pair()
        key = "00112233445566778899aabbccddeeff"
        s.aes, c.aes = ap.Aes(key), ap.Aes(key)
        data = bytes(range(256)) * 5000
        t = threading.Thread(target=lambda: ap.send_plain_file(s, data))
        t.start()
        code, _, total, rec = c.fast_read()
        self.assertEqual((code, total), (0, len(data) + 32))
        self.assertTrue(rec.startswith(b"M_UNIX"))
        got = bytearray()
        while True:
            code, _, _, payload = c.fast_read()
            if code < 0:
                break
            got += payload
        t.join()
        self.assertEqual((code, bytes(got)), (-3, data))

        t = threading.Thread(target=lambda: ap.line_send_file(s, data))
        t.start()
        self.assertEqual(hashlib.md5(ap.line_get_file(c)).hexdigest(), hashlib.md5(data).hexdigest())
        t.join()

    def test_key_file_round_trip(self):
        import tempfile, os
        pub, priv = ap.generate_key()
        with tempfile.TemporaryDirectory() as d:
            ap.write_key_file(os.path.join(d, "x", "priv"), priv, "0f" * 16)
            back = ap.read_key_file(os.path.join(d, "x", "priv"), "0f" * 16)
        self.assertEqual((back.e, back.n), (priv.e, priv.n))


if __name__ == "__main__":
    unittest.main()
