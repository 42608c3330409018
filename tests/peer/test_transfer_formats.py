"""Self-checks of the test appliance's plain file stream and AES container
code against the published layouts (no agent involved)."""

import os
import tempfile
import unittest

from peer import aesfile, filestream

KEY = "000102030405060708090a0b0c0d0e0f"


class FileStreamTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="nurak-fs-")

    def tearDown(self):
        os.system("rm -rf '%s'" % self.dir)

    def test_records_have_their_documented_bytes(self):
        self.assertEqual(filestream.unix_record(1000, 100, 0o100644), b"M_UNIX000003e8.00000064.000081a4")
        self.assertEqual(filestream.link_record(b"/a/b/c"), b"M_LINK00000006/a/b/c")
        self.assertEqual(len(filestream.EFS_SIGNATURE), 32)

    def test_stream_of_a_file_a_link_and_a_missing_file(self):
        path = os.path.join(self.dir, "ten")
        with open(path, "wb") as f:
            f.write(b"0123456789")
        packets = filestream.stream_of(path)
        self.assertEqual([(c, n, v) for c, _, n, v in packets], [(0, 32, 42), (1, 10, 42), (-3, 0, 42)])
        link = os.path.join(self.dir, "l")
        os.symlink("target", link)
        packets = filestream.stream_of(link)
        self.assertEqual([c for c, _, _, _ in packets], [0, 1, -3])
        self.assertEqual(packets[1][1], b"M_LINK00000006target")
        self.assertEqual(packets[0][3], 6 + 46)
        self.assertEqual(filestream.stream_of(os.path.join(self.dir, "none")), [(-2, b"", 0, 0)])

    def test_read_object_and_replay_agree(self):
        data = os.urandom(100) + b"\0" * filestream.MAX_DATA + b"tail"
        packets = filestream.stream_from_parts(0, 0, 0o100600, data=data, thin=True, zero_blocs=(1,),
                                               chunk=filestream.MAX_DATA)
        it = iter(packets)
        obj = filestream.read_object(lambda: next(it))
        self.assertTrue(obj.thin)
        self.assertEqual(obj.mode, 0o100600)
        self.assertEqual(obj.data()[:100], data[:100])
        it = iter(filestream.replay(obj))
        again = filestream.read_object(lambda: next(it))
        self.assertEqual(again.data(), obj.data())
        self.assertEqual(again.total, obj.total)

    def test_content_that_begins_with_a_tag_is_data(self):
        packets = [(0, filestream.unix_record(0, 0, 0o100644), 32, 50), (1, b"M_LINK00000002ab", 16, 50),
                   (-3, b"", 0, 50)]
        it = iter(packets)
        obj = filestream.read_object(lambda: next(it))
        self.assertIsNone(obj.link)
        self.assertEqual(obj.data(), b"M_LINK00000002ab")

    def test_neutral_paths(self):
        self.assertEqual(filestream.neutral("/a b/c|d%e"), "|a b|c%7Cd%25e")


class AesFileTest(unittest.TestCase):
    def test_padding_and_header(self):
        out = aesfile.write_container(b"x", KEY, compress=False)
        self.assertTrue(out.startswith(b"aes2 1 10000 "))
        self.assertEqual(len(out), len(b"aes2 1 10000 ") + 32 + len(b" 1 ") + 16)
        self.assertEqual(aesfile.read_container(out, KEY), b"x")

    def test_wrong_key_and_damage_raise(self):
        out = aesfile.write_container(os.urandom(70000), KEY)
        with self.assertRaises(aesfile.ContainerError):
            aesfile.read_container(out, "f" * 32)
        with self.assertRaises(aesfile.ContainerError):
            aesfile.read_container(out[:len(out) // 2], KEY)

    def test_sample_rule_and_tape_plan(self):
        self.assertTrue(aesfile.zippable(os.urandom(100000)))
        self.assertFalse(aesfile.zippable(os.urandom(102401)))
        head = filestream.unix_record(0, 0, 0o100644) + b"TAPE" + b"x" * 8676 + b"MQDA" + b"y" * 100000
        plan, block = aesfile.plan_blocks(head)
        self.assertEqual(block, 8192)
        self.assertEqual(plan[0], 32 + 8704)
        self.assertEqual(sum(plan), len(head))

    def test_first_form_round_trip(self):
        for n in (0, 17, 65536, 65537, 140000):
            data = os.urandom(n)
            self.assertEqual(aesfile.read_container(aesfile.write_first_form(data, KEY), KEY), data)


if __name__ == "__main__":
    unittest.main()
