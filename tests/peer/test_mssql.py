"""SQL Server backup files: the appliance's own reading of the file format
(peer/mssql.py), and end to end: the real daemon sends ".bak" files in a
"send_fast_dedup" session, the appliance rebuilds them byte for byte and
checks that each backup came on the grid of its database stream, so that a
new backup of an unchanged database is sent as known blocs."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import BoxSessionCase  # noqa: E402
from peer import dedup, mssql  # noqa: E402

MID = "mssql-box"
DB_BLOC = 16384  # the agent's size_of_dump_mssql_bloc below


class Format(unittest.TestCase):
    def test_stream_found_whatever_the_head(self):
        for pad in (0, 1, 2, 3, 1000):
            data, offset, size = mssql.make_backup(b"p" * 5000, pad)
            self.assertEqual(mssql.find_database_stream(data), (offset, size), pad)
            self.assertEqual(data[offset:offset + 2], b"\x01\x0f")

    def test_no_backup_or_lying_lengths(self):
        data, offset, _ = mssql.make_backup(b"p" * 100)
        bad_magic = bytearray(data)
        bad_magic[offset] = 0
        for name, raw in (("empty", b""), ("not TAPE", b"TAPX" + data[4:]),
                          ("bad magic", bytes(bad_magic)), ("cut", data[:offset + 1]),
                          ("huge length", mssql.descriptor(b"TAPE") +
                           mssql.stream(b"SPAD", b"", 2 ** 64 - 1))):
            self.assertIsNone(mssql.find_database_stream(raw), name)

    def test_grid_of_a_million_byte_stream(self):
        sizes = mssql.grid(0x4000 + 1000000 + 100, 0x4000, 1000000, 65536, 65536)
        self.assertEqual(sizes, [0x4000] + [65536] * 15 + [16960, 100])
        self.assertEqual(mssql.grid(70000, 100, 20000, 65536, 8192),
                         [100, 8192, 8192, 3616, 49900])


class MssqlE2E(BoxSessionCase):
    AGENT = {"name": "mssql-e2e", "config_extra": ["size_of_dump_mssql_bloc=%d" % DB_BLOC]}
    BOX = MID

    def setUp(self):
        self.top = self.fresh_folder("nurak-mssql-")
        self.db = b"".join(os.urandom(8192) for _ in range(40))

    def write(self, name, data):
        path = os.path.join(self.top, name)
        with open(path, "wb") as fh:
            fh.write(data)
        return path

    def session(self, paths, flags, store):
        with self.agent.session() as s:
            word = "send_fast_dedup %s 7 %d 64" % (MID, flags)
            key_text = None
            if flags & 0x20:
                key_text = dedup.new_key_text()
                word += " " + dedup.encipher_session_key(key_text, self.pub)
            self.assertEqual(s.command(word), "SEND_OK")
            s.send("\n".join(paths))
            for body in dedup.known_hash_messages(sorted(store)):
                s.send(body)
            rx = dedup.SessionReceiver(dedup.FrameReader(s.conn), key_text, store)
            return [rx.receive_file() for _ in paths]

    def check(self, path, received):
        self.assertEqual(dedup.check_file(path, received), [], path)
        self.assertEqual(mssql.check_grid(path, received, 65536, DB_BLOC), [], path)

    def test_backups_rebuild_on_their_grid_and_a_new_head_keeps_the_database_known(self):
        monday, _, _ = mssql.make_backup(self.db, 100)
        tuesday, offset, size = mssql.make_backup(self.db, 70001)
        paths = [self.write("monday.bak", monday), self.write("junk.BAK", os.urandom(90000)),
                 self.write("plain", b"not a backup at all")]
        for flags in (0, 0x30):
            with self.subTest(flags=flags):
                got = self.session(paths, flags, {})
                for p, f in zip(paths, got):
                    self.check(p, f)
                self.assertIsNotNone(mssql.expected_bloc_sizes(32, monday, 65536, DB_BLOC))
                # junk.BAK is no backup: the ordinary cut (records, then 64 KiB).
                self.assertEqual([len(b) for b in got[1].blocs], [32, 65536, 90000 - 65536])
        # The next backup: the stream moved by almost 70 KiB, and every whole
        # database bloc is still one the appliance holds.
        store = {}
        self.session(paths[:1], 0x10, store)
        later = self.write("tuesday.bak", tuesday)
        [f] = self.session([later], 0x10, store)
        self.check(later, f)
        self.assertGreaterEqual(f.known, size // DB_BLOC)
        self.assertTrue(self.agent.wait_log("is MSSQL backup"))
        self.assertTrue(self.agent.wait_log("Le fichier n'est pas un backup MSSQL"))


if __name__ == "__main__":
    unittest.main()
