"""The test appliance's own crypto checked against standard vectors and
against itself, so that it can judge the agent: AES (FIPS-197 Appendix C),
textbook RSA, key files and both roles of the handshake."""

import os
import socket
import tempfile
import threading
import unittest

from peer import aes, handshake, keyfile, rsa

PLAIN = bytes.fromhex("00112233445566778899aabbccddeeff")


class AesTest(unittest.TestCase):
    def test_fips197_appendix_c(self):
        for key, expected in (
            ("000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"),
            ("000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"),
            ("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
             "8ea2b7ca516745bfeafc49904b496089"),
        ):
            c = aes.AesEcb(bytes.fromhex(key))
            self.assertEqual(c.encrypt(PLAIN).hex(), expected)
            self.assertEqual(c.decrypt(bytes.fromhex(expected)), PLAIN)

    def test_tail_stays_in_clear(self):
        c = aes.AesEcb("000102030405060708090a0b0c0d0e0f")
        data = bytes(range(33))
        out = c.encrypt(data)
        self.assertEqual(out[32:], data[32:])
        self.assertNotEqual(out[:16], data[:16])
        self.assertNotEqual(out[16:32], data[16:32])
        self.assertEqual(c.decrypt(out), data)
        self.assertEqual(c.encrypt(data[:15]), data[:15])

    def test_key_text(self):
        self.assertTrue(aes.is_valid_key_text("aBcDeF0123456789AbCdEf0123456789"))
        for bad in ("0" * 31, "0" * 33, "g" + "0" * 31, "", " " + "0" * 31):
            self.assertFalse(aes.is_valid_key_text(bad), bad)
        with self.assertRaises(ValueError):
            aes.AesEcb("0" * 31)


class RsaTest(unittest.TestCase):
    def test_generated_pairs(self):
        for _ in range(3):
            pub, priv = rsa.generate_pair()
            self.assertEqual(pub.modulus.bit_length(), 1024)
            self.assertLessEqual(pub.exponent.bit_length(), 511)
            for x in (2, 0xFFFFF, 1 << 900):
                self.assertEqual(pub.crypt(priv.crypt(x)), x)

    def test_number_above_modulus_is_refused(self):
        k = rsa.Key(7, 213)
        self.assertIsNone(k.crypt(214))
        self.assertIsNone(k.crypt(-1))
        self.assertEqual(k.crypt(213), 0)
        self.assertEqual(k.crypt(2), 128)

    def test_password_pair_is_a_function_of_the_name(self):
        a = rsa.password_pair("H12345")
        self.assertEqual(a, rsa.password_pair("H12345"))
        self.assertNotEqual(a[0], rsa.password_pair("H12346")[0])
        self.assertEqual(a[0].modulus.bit_length(), 1024)
        self.assertEqual(a[0].crypt(a[1].crypt(12345)), 12345)

    def test_prime_test(self):
        self.assertTrue(rsa.is_probable_prime((1 << 127) - 1))
        self.assertFalse(rsa.is_probable_prime(((1 << 61) - 1) * ((1 << 89) - 1)))
        self.assertFalse(rsa.is_probable_prime(561))  # Carmichael


class KeyFileTest(unittest.TestCase):
    def test_round_trip_and_bad_key(self):
        pub, priv = rsa.generate_pair()
        text = "00112233445566778899aabbccddeeff"
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "x", "priv")
            keyfile.write_key(path, priv, text)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            self.assertEqual(keyfile.read_key(path, text), priv)
            with self.assertRaises(keyfile.BadKey):
                keyfile.read_key(path, "ffeeddccbbaa99887766554433221100")
        data = keyfile.encode_key(pub)
        self.assertTrue(data.startswith(b"%d %d\n" % (len("%x" % pub.modulus), len("%x" % pub.exponent))))
        self.assertEqual(keyfile.decode_key(data), pub)

    def test_damaged(self):
        for data in (b"", b"10 5", b"10 5\nabc", b"x 5\nabcdef012310001", b"10 5\nabcdef01z310001",
                     b"0 5\n10001"):
            with self.assertRaises(keyfile.KeyFileError, msg=data):
                keyfile.decode_key(data)

    def test_paths(self):
        self.assertEqual(keyfile.key_path("c/", None, "pub"), "c/pub")
        self.assertEqual(keyfile.key_path("c/", "pelmor_admin", "priv"), "c/admin/gui_priv")
        self.assertEqual(keyfile.key_path("c/", "pelmor_visu", "pub"), "c/visu/gui_pub")
        self.assertEqual(keyfile.key_path("c/", "H1", "pub"), "c/H1/pub")


class FixedKeys(handshake.KeyStore):
    def __init__(self, own_priv, peers):
        super().__init__("/nonexistent/", None)
        self._own, self._peers = own_priv, peers

    def own_private(self):
        return self._own

    def public_of(self, name):
        return self._peers.get(name)


def run_pair(client_name, client_store, server_name, server_store, **kw):
    a, b = socket.socketpair()
    out = {}

    def serve():
        try:
            out["server"] = handshake.server(b, server_name, server_store, timeout=10, **kw)
        except handshake.HandshakeError as e:
            out["server_error"] = str(e)
        finally:
            b.close()

    t = threading.Thread(target=serve)
    t.start()
    try:
        out["client"] = handshake.client(a, client_name, client_store, timeout=10)
    except handshake.HandshakeError as e:
        out["client_error"] = str(e)
    a.close()
    t.join()
    return out


class HandshakeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pairs = [rsa.generate_pair() for _ in range(4)]

    def test_both_orders_of_moduli(self):
        wraps = 0
        for ci, (cpub, cpriv) in enumerate(self.pairs):
            for si, (spub, spriv) in enumerate(self.pairs):
                if ci == si:
                    continue
                for _ in range(25):
                    while True:
                        x = handshake.draw_challenge()
                        c = handshake.make_challenge(x, spriv, cpub)
                        if c is not None:
                            break
                    self.assertEqual(handshake.recover_challenge(c, cpriv, spub), x)
                    r = handshake.make_response(x, cpriv, spub)
                    self.assertTrue(handshake.check_response(r, x, spriv, cpub))
                    self.assertFalse(handshake.check_response(r + 1, x, spriv, cpub))
                    if cpriv.crypt(x) > spub.modulus:
                        wraps += 1
        self.assertGreater(wraps, 0)

    def test_dialogue_with_keys(self):
        (cpub, cpriv), (spub, spriv) = self.pairs[:2]
        out = run_pair("agent", FixedKeys(cpriv, {"box": spub}), "box", FixedKeys(spriv, {"agent": cpub}))
        self.assertEqual(out["client"].state, "key")
        self.assertEqual(out["server"].state, "key")
        self.assertEqual(out["client"].session_key, out["server"].session_key)
        self.assertTrue(aes.is_valid_key_text(out["client"].session_key))
        self.assertFalse(out["client"].anonymous)

    def test_anonymous_fallbacks(self):
        (cpub, cpriv), (spub, spriv) = self.pairs[:2]
        out = run_pair("agent", handshake.NoKeys(), "box", handshake.NoKeys())
        self.assertEqual(out["client"].state, "key")
        self.assertTrue(out["client"].anonymous and out["server"].anonymous)
        # The server lacks its files, the client holds its keys: it retries.
        out = run_pair("agent", FixedKeys(cpriv, {"box": spub}), "box", handshake.NoKeys())
        self.assertEqual(out["client"].state, "key")
        self.assertIn("retried with name-derived keys", out["client"].events)

    def test_refusals(self):
        out = run_pair("agent", handshake.NoKeys(), "box", handshake.NoKeys(), mode="unauthorized")
        self.assertEqual(out["client"].state, "refused")
        self.assertIn("UNAUTHORIZED", out["client"].events)
        out = run_pair("agent", handshake.NoKeys(), "box", handshake.NoKeys(), mode="connected")
        self.assertEqual(out["client"].state, "connected")


if __name__ == "__main__":
    unittest.main()
