"""End-to-end: the real daemon sends a fixture tree with "send_fast", the
test appliance rebuilds every file from the plain stream, then sends the
same objects back with "get_fast_3 relative <place>" and checks the restored
tree and the result text.  Also the per-file codes and hostile restores."""

import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import BoxSessionCase  # noqa: E402
from peer import dedup, filestream  # noqa: E402

MIB4 = 4194304
EFS = filestream.EFS_SIGNATURE
MID = "transfer-box"


def _sub_packets(body):
    """The sub-packets (code, payload, length, value) of one fast packet body."""
    out = []
    pos = 0
    while pos + 32 <= len(body):
        parts = body[pos:pos + 32].split(b"\0", 1)[0].split()
        code, length, value = int(parts[0]), int(parts[1]), int(parts[2])
        pos += 32
        payload = b""
        if code >= 0 and code not in (filestream.ZERO_BLOC, 2147483647):
            payload = body[pos:pos + length]
            pos += length
        out.append((code, payload, length, value))
    return out


def make_tree(top):
    """The fixture tree; returns the file paths (relative to top)."""
    files = {
        "empty": b"",
        "small.txt": b"hello\n",
        "exactly 4 MiB": os.urandom(MIB4),
        "4 MiB + 1": os.urandom(MIB4 + 1),
        "random.bin": os.urandom(123457),
        "zeros": b"\0" * (MIB4 + 4096),
        "sub dir/it's \"quoted\".txt": b"quotes and blanks",
        "sub dir/percent%7C and |bar": b"special characters",
        "tag.txt": b"M_LINK00000004/etcM_THIN and the rest",
    }
    for name, data in files.items():
        path = os.path.join(top, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.chmod(os.path.join(top, "small.txt"), 0o640)
    os.chmod(os.path.join(top, "random.bin"), 0o4755)
    with open(os.path.join(top, "sparse"), "wb") as f:
        f.seek(9 << 20)
        f.write(b"island")
        f.truncate(20 << 20)
    os.symlink("sub dir/it's \"quoted\".txt", os.path.join(top, "link"))
    for i, name in enumerate(sorted(list(files) + ["sparse"])):
        os.utime(os.path.join(top, name), (1500000000 + i, 1500000000 + i))
    return sorted(list(files) + ["sparse", "link"])


class TransferTest(BoxSessionCase):
    AGENT = {"name": "transfer-e2e"}
    BOX = MID

    def setUp(self):
        self.tmp = self.fresh_folder("nurak-transfer-")

    def assert_restored(self, names, paths, place, owner_and_mtime):
        """Each of paths stands again below place: its type, link or mode
        and contents, its holes (and, with owner_and_mtime, its owner and
        modification time)."""
        for name, path in zip(names, paths):
            back = place + path  # relative restores keep the full path below the place
            a, b = os.lstat(path), os.lstat(back)
            self.assertEqual(stat.S_IFMT(a.st_mode), stat.S_IFMT(b.st_mode), name)
            if stat.S_ISLNK(a.st_mode):
                self.assertEqual(os.readlink(back), os.readlink(path))
                continue
            self.assertEqual(stat.S_IMODE(b.st_mode), stat.S_IMODE(a.st_mode), name)
            if owner_and_mtime:
                self.assertEqual((b.st_uid, b.st_gid), (a.st_uid, a.st_gid), name)
                self.assertEqual(int(b.st_mtime), int(a.st_mtime), name)
            with open(path, "rb") as f1, open(back, "rb") as f2:
                self.assertEqual(f1.read(), f2.read(), name)
            if name == "sparse":
                self.assertLessEqual(b.st_blocks, a.st_blocks + 16, "holes are kept")

    def send_fast(self, paths):
        objects = []
        with self.agent.session() as s:
            self.assertEqual(s.command("send_fast 7"), "SEND_OK")
            s.send("\n".join(filestream.neutral(p) for p in paths))
            read = filestream.reader_of(s.conn)
            for _ in paths:
                objects.append(filestream.read_object(read))
        return objects

    def get_fast_3(self, place, entries, streams):
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast_3 relative %s" % place), "GET_OK")
            s.send(filestream.restore_list(entries))
            for packets in streams:
                filestream.send_packets(s.conn, packets)
            return s.recv()

    def test_backup_then_restore_of_a_tree(self):
        top = os.path.join(self.tmp, "tree")
        os.makedirs(top)
        names = make_tree(top)
        paths = [os.path.join(top, n) for n in names]
        objects = self.send_fast(paths)

        # The appliance rebuilds every file from the plain stream.
        peer = os.path.join(self.tmp, "peer")
        os.makedirs(peer)
        for name, path, obj in zip(names, paths, objects):
            self.assertEqual(obj.code, 0, name)
            st = os.lstat(path)
            self.assertEqual((obj.uid, obj.gid, obj.mode), (st.st_uid, st.st_gid, st.st_mode), name)
            if stat.S_ISLNK(st.st_mode):
                self.assertEqual(obj.link, os.fsencode(os.readlink(path)))
                self.assertEqual(obj.total, len(obj.link) + 46)
                continue
            with open(path, "rb") as f:
                self.assertEqual(obj.data(), f.read(), name)
            self.assertEqual(obj.thin, name == "sparse", name)
            self.assertEqual(obj.total, st.st_size + 32 + (6 if obj.thin else 0), name)
            flat = os.path.join(peer, name.replace("/", "_"))
            filestream.rebuild(obj, flat)
            with open(flat, "rb") as a, open(path, "rb") as b:
                self.assertEqual(a.read(), b.read(), name)

        # The same objects go back into another place.
        place = os.path.join(self.tmp, "restored")
        entries = [(p, int(os.lstat(p).st_mtime)) for p in paths]
        result = self.get_fast_3(place, [(filestream.neutral(p), t) for p, t in entries],
                                 [filestream.replay(o) for o in objects])
        self.assertEqual(result, "0\n" * len(paths) + "0")
        self.assert_restored(names, paths, place, owner_and_mtime=True)
        self.assertTrue(self.agent.wait_log("NO MORE TO DO: received %d files" % len(paths)))

    def test_restore_of_files_sent_as_dedup_blocs(self):
        top = os.path.join(self.tmp, "dtree")
        os.makedirs(top)
        names = make_tree(top)
        paths = [os.path.join(top, n) for n in names]
        with self.agent.session() as s:
            key_text = dedup.new_key_text()
            word = "send_fast_dedup %s 7 %d 64 %s" % (MID, 0x30, dedup.encipher_session_key(key_text, self.pub))
            self.assertEqual(s.command(word), "SEND_OK")
            s.send("\n".join(filestream.neutral(p) for p in paths))
            for body in dedup.known_hash_messages([]):
                s.send(body)
            rx = dedup.SessionReceiver(dedup.FrameReader(s.conn), key_text)
            received = [rx.receive_file() for _ in paths]
        for name, f in zip(names, received):
            self.assertEqual(f.final, -3, name)
        place = os.path.join(self.tmp, "drestored")
        entries = [(filestream.neutral(p), int(os.lstat(p).st_mtime)) for p in paths]
        result = self.get_fast_3(place, entries, [filestream.replay_blocs(f.blocs) for f in received])
        self.assertEqual(result, "0\n" * len(paths) + "0")
        self.assert_restored(names, paths, place, owner_and_mtime=False)

    def test_per_file_codes_of_the_sender(self):
        missing = os.path.join(self.tmp, "no such file")
        empty = os.path.join(self.tmp, "empty")
        open(empty, "wb").close()
        objects = self.send_fast([missing, empty])
        self.assertEqual(objects[0].code, -2)
        self.assertEqual(objects[0].total, None, "-2 is sent alone")
        self.assertEqual(objects[1].code, 0)
        self.assertEqual(objects[1].total, 32)
        self.assertEqual(objects[1].size, 0)

    def test_files_that_grow_or_shrink_while_sent(self):
        for change, delta in (("shrink", -(6 << 20)), ("grow", 3 << 20)):
            path = os.path.join(self.tmp, change)
            with open(path, "wb") as f:
                f.write(os.urandom(10 << 20))
            state = {"done": False}

            def hook(body, path=path, delta=delta, state=state):
                # The agent waits for this frame's footer: change the file now.
                if state["done"]:
                    return
                state["done"] = True
                if delta < 0:
                    os.truncate(path, os.path.getsize(path) + delta)
                else:
                    with open(path, "ab") as f:
                        f.write(os.urandom(delta))

            with self.agent.session() as s:
                self.assertEqual(s.command("send_fast 7"), "SEND_OK")
                s.send(filestream.neutral(path))
                reader = dedup.FrameReader(s.conn, hook)
                pending = []

                def read_packet():
                    while not pending:
                        pending.extend(_sub_packets(reader()))
                    return pending.pop(0)
                obj = filestream.read_object(read_packet)
            self.assertEqual(obj.code, 0, change)
            self.assertEqual(obj.total, (10 << 20) + 32, change)
            with open(path, "rb") as f:
                now = f.read()
            # A shrunk file is sent as it now reads; a grown one up to the
            # size that its packets announce, so that its copy adds up.
            self.assertEqual(obj.data(), now if delta < 0 else now[:10 << 20], change)
            word = "shrunk" if delta < 0 else "grown"
            self.assertTrue(self.agent.wait_log("has %s by %d bytes" % (word, abs(delta)), log="errors"), change)

    def test_restore_failures_and_hostile_targets(self):
        place = os.path.join(self.tmp, "place")
        outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(place, "etc"))
        with open(outside, "wb") as f:
            f.write(b"must stay")
        os.symlink(outside, os.path.join(place, "etc", "planted"))
        with open(os.path.join(place, "etc", "kept"), "wb") as f:
            f.write(b"old version")
        unix = filestream.unix_record(0, 0, 0o100644)
        streams = [
            # a planted link at the target is replaced, not written through
            filestream.stream_from_parts(os.getuid(), os.getgid(), 0o100600, data=b"new"),
            # the peer says the file does not exist: the old file stays
            [(-2, b"", 0, 0)],
            # a Windows enciphered-file stream
            [(0, b"M_WFAT00004000", 14, 46), (1, EFS, 32, 46), (-3, b"", 0, 46)],
            # a Windows agent's own error code
            [(0, unix, 32, 42), (1, b"0123456789", 10, 42), (-12, b"", 0, 42)],
            # a name that tries to leave the place: its stream is read and dropped
            filestream.stream_from_parts(0, 0, 0o100644, data=b"evil"),
        ]
        entries = [("|etc|planted", 0), ("|etc|kept", 0), ("|etc|efs.doc", 0), ("|etc|win", 0),
                   ("|..|..|escape", 0)]
        result = self.get_fast_3(place, entries, streams)
        self.assertEqual(result, "0\nERROR_RESTORE_GENERIC\nERROR_LOCAL_SYSTEM_FAT\n"
                                 "ERROR_RESTORE_GENERIC\nERROR_RESTORE_GENERIC\n0")
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"must stay")
        planted = os.path.join(place, "etc", "planted")
        self.assertTrue(stat.S_ISREG(os.lstat(planted).st_mode))
        with open(planted, "rb") as f:
            self.assertEqual(f.read(), b"new")
        with open(os.path.join(place, "etc", "kept"), "rb") as f:
            self.assertEqual(f.read(), b"old version")
        self.assertFalse(os.path.lexists(os.path.join(place, "etc", "efs.doc")))
        self.assertFalse(os.path.lexists(os.path.join(place, "etc", "win")))
        self.assertFalse(os.path.lexists(os.path.join(self.tmp, "escape")))
        self.assertEqual(sorted(os.listdir(os.path.join(place, "etc"))), ["kept", "planted"],
                         "no temporary file is left behind")
        # The session still serves after all of it.
        with self.agent.session() as s:
            self.assertEqual(s.command("echo still here"), "still here")

    def test_lying_restores_fail_and_keep_the_target(self):
        place = os.path.join(self.tmp, "lies")
        os.makedirs(os.path.join(place, "d"))
        unix = filestream.unix_record(os.getuid(), os.getgid(), 0o100644)
        # (name, stream): each stream lies about its size or its order.
        lies = [
            ("fewer", [(0, unix, 32, 42), (1, b"12345", 5, 42), (-3, b"", 0, 42)]),
            ("more", [(0, unix, 32, 35), (1, b"0123456789", 10, 35), (-3, b"", 0, 35)]),
            ("more after the end", [(0, unix, 32, 36), (1, b"new!", 4, 36), (2, b"tail", 4, 36),
                                    (-3, b"", 0, 36)]),
            ("out of order", [(0, unix, 32, 40), (2, b"BBBB", 4, 40), (1, b"AAAA", 4, 40),
                              (-3, b"", 0, 40)]),
            ("a part twice", [(0, unix, 32, 40), (1, b"AAAA", 4, 40), (1, b"AAAA", 4, 40),
                              (-3, b"", 0, 40)]),
            ("zeros past the end", [(0, unix, 32, 40), (filestream.ZERO_BLOC, b"", 1 << 30, 40),
                                    (-3, b"", 0, 40)]),
            ("total changes", [(0, unix, 32, 40), (1, b"AAAA", 4, 36), (2, b"BBBB", 4, 40),
                               (-3, b"", 0, 40)]),
            ("end announces more", [(0, unix, 32, 36), (1, b"AAAA", 4, 36), (-3, b"", 0, 99)]),
        ]
        for name, _ in lies:
            with open(os.path.join(place, "d", name), "wb") as f:
                f.write(b"old version")
        honest = filestream.stream_from_parts(os.getuid(), os.getgid(), 0o100644, data=b"honest")
        entries = [("|d|" + name, 0) for name, _ in lies] + [("|d|honest", 0)]
        result = self.get_fast_3(place, entries, [stream for _, stream in lies] + [honest])
        self.assertEqual(result, "ERROR_RESTORE_GENERIC\n" * len(lies) + "0\n0")
        for name, _ in lies:
            with open(os.path.join(place, "d", name), "rb") as f:
                self.assertEqual(f.read(), b"old version", name)
        with open(os.path.join(place, "d", "honest"), "rb") as f:
            self.assertEqual(f.read(), b"honest")
        self.assertEqual(sorted(os.listdir(os.path.join(place, "d"))),
                         sorted([name for name, _ in lies] + ["honest"]),
                         "no temporary file is left behind")

    def test_folder_swapped_for_a_link_during_a_restore(self):
        """The restore keeps the folder it writes into open between objects;
        a link put in the folder's place meanwhile is never followed."""
        place = os.path.join(self.tmp, "swap")
        outside = os.path.join(self.tmp, "outside-dir")
        os.makedirs(outside)
        uid, gid = os.getuid(), os.getgid()
        first = filestream.stream_from_parts(uid, gid, 0o100644, data=b"first")
        second = filestream.stream_from_parts(uid, gid, 0o100644, data=b"second")
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast_3 relative %s" % place), "GET_OK")
            s.send(filestream.restore_list([("|d|one", 0), ("|d|two", 0)]))
            filestream.send_packets(s.conn, first)
            one = os.path.join(place, "d", "one")
            deadline = time.time() + 20
            while not os.path.exists(one) and time.time() < deadline:
                time.sleep(0.01)
            self.assertTrue(os.path.exists(one))
            os.rename(os.path.join(place, "d"), os.path.join(place, "d-moved"))
            os.symlink(outside, os.path.join(place, "d"))
            filestream.send_packets(s.conn, second)
            self.assertEqual(s.recv(), "0\n0\n0")
        self.assertEqual(os.listdir(outside), [], "nothing is written through the link")
        found = [p for p in (os.path.join(place, "d", "two"), os.path.join(place, "d-moved", "two"))
                 if os.path.isfile(p) and not os.path.islink(os.path.dirname(p))]
        self.assertEqual(len(found), 1, found)
        with open(found[0], "rb") as f:
            self.assertEqual(f.read(), b"second")

    def test_folders_are_made_once_and_get_their_metadata_after_their_files(self):
        place = os.path.join(self.tmp, "folders")
        outside = os.path.join(self.tmp, "outside-folder")
        os.makedirs(os.path.join(place, "d"))
        os.makedirs(outside)
        os.symlink(outside, os.path.join(place, "e"))  # a link where a folder goes
        uid, gid = os.getuid(), os.getgid()

        def folder(mode):
            # as a sender announces a folder: its size, and no content
            unix = filestream.unix_record(uid, gid, stat.S_IFDIR | mode)
            return [(0, unix, 32, 32 + 4096), (-3, b"", 0, 32 + 4096)]
        entries = [("|d", 1400000000), ("|d|sub", 1400000100), ("|d|sub|f", 0), ("|d|g", 0),
                   ("|e", 1400000200), ("|e|h", 0)]
        streams = [folder(0o750), folder(0o700),
                   filestream.stream_from_parts(uid, gid, 0o100644, data=b"in sub"),
                   filestream.stream_from_parts(uid, gid, 0o100600, data=b"in d"),
                   folder(0o755),
                   filestream.stream_from_parts(uid, gid, 0o100644, data=b"in e")]
        self.assertEqual(self.get_fast_3(place, entries, streams), "0\n" * len(entries) + "0")
        for rel, mode, mtime in (("d", 0o750, 1400000000), ("d/sub", 0o700, 1400000100), ("e", 0o755, 1400000200)):
            st = os.lstat(os.path.join(place, rel))
            self.assertTrue(stat.S_ISDIR(st.st_mode), rel)
            self.assertEqual(stat.S_IMODE(st.st_mode), mode, rel)
            self.assertEqual(int(st.st_mtime), mtime, rel)
        for rel, data in (("d/sub/f", b"in sub"), ("d/g", b"in d"), ("e/h", b"in e")):
            with open(os.path.join(place, rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)
        self.assertEqual(os.listdir(outside), [], "the link was replaced, not followed")

    def test_get_fast_and_empty_lists(self):
        place = os.path.join(self.tmp, "p2")
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast relative %s" % place), "GET_OK")
            s.send(filestream.restore_list([("|a", 0)]))
            filestream.send_packets(s.conn, filestream.stream_from_parts(0, 0, 0o100644, data=b"A"))
            # get_fast answers nothing more: the next word is served at once
            self.assertEqual(s.command("echo next"), "next")
        with open(os.path.join(place, "a"), "rb") as f:
            self.assertEqual(f.read(), b"A")
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast_3 relative %s" % place), "GET_OK")
            s.send("")
            self.assertEqual(s.recv(), "0")


if __name__ == "__main__":
    unittest.main()
