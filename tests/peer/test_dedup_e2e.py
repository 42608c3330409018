"""End-to-end: the real daemon answers "send_fast_dedup" over a session with
the test appliance, which rebuilds every file from the dedup packets with its
own MurmurHash3, LZ4, zlib and AES and compares it byte for byte; then the
same send with every hash known gives headers only; files that vanish, cannot
be read or shrink get their per-file codes and the session goes on."""

import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import BoxSessionCase  # noqa: E402
from peer import dedup  # noqa: E402

MID = "dedup-box"


def make_fixture(top):
    files = {
        "empty": b"",
        "small": b"a small file\n",
        "bloc": os.urandom(65536),
        "multi": os.urandom(65536 * 4 + 1000),
        "random": os.urandom(300000),
        "text": b"".join(b"line %d of a log that repeats itself\n" % (i % 40) for i in range(12000)),
    }
    for name, data in files.items():
        with open(os.path.join(top, name), "wb") as f:
            f.write(data)
    os.symlink("small", os.path.join(top, "link"))
    return sorted(files) + ["link"]


class DedupE2E(BoxSessionCase):
    AGENT = {"name": "dedup-e2e"}
    BOX = MID

    def setUp(self):
        self.top = self.fresh_folder("nurak-dedup-")
        self.names = make_fixture(self.top)
        self.paths = [os.path.join(self.top, n) for n in self.names]

    def session(self, paths, flags, store=None, known=(), key=True, before_files=None, hook=None):
        """Runs one send; returns (receiver, [ReceivedFile])."""
        with self.agent.session() as s:
            word = "send_fast_dedup %s 7 %d 64" % (MID, flags)
            key_text = None
            if flags & 0x20 and key:
                key_text = dedup.new_key_text()
                word += " " + dedup.encipher_session_key(key_text, self.pub)
            self.assertEqual(s.command(word), "SEND_OK")
            s.send("\n".join(paths))
            # The agent has the list and waits for the known hashes: a file
            # removed now vanished after it was listed.
            if before_files:
                before_files()
            for body in dedup.known_hash_messages(known):
                s.send(body)
            rx = dedup.SessionReceiver(dedup.FrameReader(s.conn, hook), key_text, store)
            return rx, [rx.receive_file() for _ in paths]

    def check_all(self, received):
        for path, f in zip(self.paths, received):
            self.assertEqual(dedup.check_file(path, f), [], path)

    def test_every_flag_rebuilds_byte_for_byte(self):
        for flags, types in ((0, {0}), (0x10, {0, 1}), (0x20, {2}), (0x30, {2, 3})):
            with self.subTest(flags=flags):
                _, got = self.session(self.paths, flags)
                self.check_all(got)
                text = got[self.names.index("text")]
                new_types = {h.type_data for h in text.headers if dedup.carries_payload(h.code)}
                self.assertTrue(new_types <= types and new_types, (flags, new_types))
                if flags & 0x10:
                    self.assertEqual(text.zip_kinds, {"lz4"})

    def test_resend_with_every_hash_known_is_headers_only(self):
        store = {}
        _, first = self.session(self.paths, 0x30, store)
        self.check_all(first)
        rx, again = self.session(self.paths, 0x30, store, known=sorted(store))
        self.check_all(again)
        for f in again:
            self.assertEqual(f.new, 0)
            self.assertEqual(set(f.codes), {dedup.KNOWN_HASH})

    def test_failures_get_their_codes_and_the_session_goes_on(self):
        gone = os.path.join(self.top, "vanishing")
        with open(gone, "wb") as f:
            f.write(b"soon gone")
        sock_path = os.path.join(self.top, "socket")
        srv = socket.socket(socket.AF_UNIX)
        srv.bind(sock_path)
        big = os.path.join(self.top, "shrinking")
        with open(big, "wb") as f:
            f.write(os.urandom(12 << 20))
        # Truncated once its first packet has arrived (the agent waits for
        # that packet's footer, so the truncation lands before its next read).
        hook = dedup.shrink_hook(big, (12 << 20) + dedup.records_length(big), 5 << 20)
        paths = [gone, sock_path, self.paths[1], big, self.paths[5]]
        try:
            _, got = self.session(paths, 0x30, before_files=lambda: os.unlink(gone), hook=hook)
        finally:
            srv.close()
        self.assertEqual([f.final for f in got], [-2, -1, -3, -3, -3])
        self.assertEqual(dedup.check_file(self.paths[1], got[2]), [])
        self.assertEqual(dedup.check_shrunk(big, got[3]), [])
        self.assertEqual(len(got[3].data), (5 << 20) + 32)
        self.assertEqual(dedup.check_file(self.paths[5], got[4]), [])
        self.assertTrue(self.agent.wait_log("has shrunk by", log="errors"))

    def test_bad_arguments_are_refused(self):
        for word in ("send_fast_dedup %s 7 0 8192" % MID,
                     "send_fast_dedup %s 7 32 64" % MID,
                     "send_fast_dedup %s 7 32 64 %s" % (MID, "ab" * 64),
                     "send_fast_dedup %s 7 x 64" % MID):
            with self.agent.session() as s:
                self.assertEqual(s.command(word), "ERROR_INVALID_PARAMETERS", word)

    def test_is_send_fast_dedup_2_ok(self):
        with self.agent.session() as s:
            self.assertEqual(s.command("is_send_fast_dedup_2_ok"), "OK")


if __name__ == "__main__":
    unittest.main()
