"""The list of files to save, seen by the independent appliance.

ParserTests check the peer's own reading of the line format.  SessionTests
start the real daemon (tests/e2e/harness.py), build a fixture tree, run the
"list_files_to_save" exchange over a session and compare every line with
what Python's own lstat of the tree says it must be.
"""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from peer import listing  # noqa: E402
from peer.listing import Entry, ListingError, parse_line, parse_lines  # noqa: E402

NOBODY = 65534


class ParserTests(unittest.TestCase):
    def test_entry_columns(self):
        kind, e = parse_line("1MD5('|a|it\\'s'), 2, 3, 'it\\'s', '|a|it\\'s', 'null', 'null', "
                             "'0000000042', 0, 0, 1, '1234', 0")
        self.assertEqual(kind, "entry")
        self.assertEqual((e.cont, e.hashed, e.kind, e.depth, e.entry, e.full, e.mtime, e.size),
                         (1, "|a|it's", 2, 3, "it's", "|a|it's", 42, 1234))
        _, e = parse_line("0MD5('|b\\\\c\\rd'), 2, 2, 'b\\\\c\\rd', '|b\\\\c\\rd', 'null', 'null', "
                          "'2147483647', 0, 0, 1, '5000000000', 0")
        self.assertEqual(e.full, "|b\\c\rd")
        self.assertEqual(e.size, 5000000000)

    def test_other_lines(self):
        self.assertEqual(parse_line("-5|a|gone"), ("missing", "|a|gone"))
        self.assertEqual(parse_line("-4/a/locked"), ("unreadable_dir", "/a/locked"))
        self.assertEqual(parse_line("-9ERROR_NO_PLUGIN_FOUND|DB|x"), ("no_plugin", "DB|x"))
        self.assertEqual(parse_line("-9ERROR_TOO_DEEP||a|d"), ("too_deep", "|a|d"))
        self.assertEqual(parse_line("-3SIMPLE|ELEMENT2"), ("other", "-3SIMPLE|ELEMENT2"))

    def test_bad_lines(self):
        for line in ("garbage",
                     "1MD5('|a'b'), 2, 2, 'b', '|a', 'null', 'null', '0000000001', 0, 0, 1, '1', 0",
                     "1MD5('|a'), 2, 2, 'a', '|a', 'null', 'null', '4294967295', 0, 0, 1, '1', 0",
                     "1MD5('|a\\x'), 2, 2, 'a', '|a', 'null', 'null', '0000000001', 0, 0, 1, '1', 0"):
            with self.assertRaises(ListingError, msg=line):
                parse_line(line)
        with self.assertRaises(ListingError):
            parse_lines(b"-5|a")  # not ended by a newline

    def test_names(self):
        self.assertEqual(listing.neutral_to_local("|tmp|a%7Cb|c%25d|e%0Af|g%41"),
                         "/tmp/a|b/c%d/e\nf/g%41")
        self.assertEqual(listing.local_to_neutral("/tmp/a|b/c%d"), "|tmp|a%7Cb|c%25d")


def expected_walk(local_dir):
    """What the listing of local_dir must hold, from Python's own walk:
    (entries by full name, unreadable directories, names skipped)."""
    entries, unreadable, skipped = {}, [], []

    def walk(d):
        try:
            names = [x.name for x in os.scandir(d)]
        except PermissionError:
            unreadable.append(d)
            return
        for name in names:
            path = os.path.join(d, name)
            if "\n" in name:
                skipped.append(path)
                continue
            st = os.lstat(path)
            if stat.S_ISDIR(st.st_mode):
                walk(path)
            elif stat.S_ISREG(st.st_mode) or stat.S_ISLNK(st.st_mode):
                full = listing.local_to_neutral(path)
                size = st.st_size + 32 + (14 if stat.S_ISLNK(st.st_mode) else 0)
                entries[full] = (full.count("|") + 1, full.rsplit("|", 1)[1],
                                 int(st.st_mtime) & 0x7FFFFFFF, size)

    walk(local_dir)
    return entries, unreadable, skipped


class SessionTests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from e2e.harness import Agent  # noqa: E402
        cls.tree = tempfile.mkdtemp(prefix="nurak-listing-")
        os.chmod(cls.tree, 0o755)
        cls.as_nobody = os.geteuid() == 0
        cls.agent = Agent(name="agent-listing", config_extra=[
            'client=set5 10.0.0.5 "Set five" linux 0 5 0 0 0 0 0 0',
            'client=set6 10.0.0.6 "Set six" linux 0 6 0 0 0 0 0 0'])
        try:
            if cls.as_nobody:
                # Root opens every directory: run the daemon as "nobody" so
                # that an unreadable directory is unreadable for it.
                subprocess.run(["chown", "-R", "%d:%d" % (NOBODY, NOBODY), cls.agent.tmp],
                               check=True)
                os.chmod(cls.agent.tmp, 0o755)
                cls._start_as_nobody(cls.agent)
            else:
                cls.agent.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @staticmethod
    def _start_as_nobody(agent):
        agent.out = open(os.path.join(agent.tmp, "stdout"), "wb")
        agent.proc = subprocess.Popen(
            ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
             agent.binary], cwd=agent.root, stdout=agent.out, stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL, start_new_session=True)
        agent.wait_pid(20)
        agent.wait_port(20)

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        for root, dirs, _ in os.walk(cls.tree):
            for d in dirs:
                try:
                    os.chmod(os.path.join(root, d), 0o755)
                except OSError:
                    pass
        shutil.rmtree(cls.tree, ignore_errors=True)

    def run_listing(self, rules, jds=7):
        with self.agent.session() as s:
            return listing.list_files_to_save(s, jds, rules)

    def make_fixture(self, top):
        os.makedirs(top)
        def f(rel, data=b"x", mtime=1000000000):
            p = os.path.join(top, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as fh:
                fh.write(data)
            os.utime(p, (mtime, mtime))
        f("plain.txt", b"hello")
        f("empty", b"")
        f("with blank.txt")
        f("quote'name")
        f("back\\slash")
        f("pipe|name")
        f("cr\rname")
        f("double\"quote")
        f("pct%7Cname")
        f("new\nline")
        f("sub/inner.txt", b"1234567", 1000000010)
        with open(os.path.join(top, "sparse"), "wb") as fh:
            fh.truncate(10 << 20)
        os.symlink("plain.txt", os.path.join(top, "link_file"))
        os.symlink("sub", os.path.join(top, "link_dir"))
        os.symlink("loop_b", os.path.join(top, "loop_a"))
        os.symlink("loop_a", os.path.join(top, "loop_b"))
        deep = top
        for i in range(300):
            deep = os.path.join(deep, "d%d" % i)
        os.makedirs(deep)
        f(os.path.relpath(os.path.join(deep, "leaf"), top), b"abc")
        os.makedirs(os.path.join(top, "locked"))
        f("locked/secret")
        os.chmod(os.path.join(top, "locked"), 0o700 if self.as_nobody else 0)
        # The same name over and over: a path that repeats itself.
        loop = os.path.join(top, "again")
        for _ in range(60):
            loop = os.path.join(loop, "d")
        os.makedirs(loop)
        for root, dirs, _ in os.walk(top):
            for d in dirs:
                if d != "locked":
                    os.chmod(os.path.join(root, d), 0o755)

    def test_fixture_tree_over_a_session(self):
        top = os.path.join(self.tree, "fixture")
        self.make_fixture(top)
        entries, unreadable, skipped = expected_walk(top)
        # Python sees "locked" only when this process cannot read it; the
        # agent never can.
        unreadable = [os.path.join(top, "locked")]
        for k in list(entries):
            if "|locked|" in k or "|again|" in k:
                del entries[k]
        neutral = listing.local_to_neutral(top)
        rules = [
            'include dir "%s|"' % neutral,
            'exclude dir "%s|again|"' % neutral,   # listed on its own below
            'include dir "%s|again"' % neutral,
            'include file "%s|missing"' % neutral,
            'include iffile "%s|missing-too"' % neutral,
            'include ifdir "%s|nodir"' % neutral,
            'include dir "%s|nodir2"' % neutral,
            'include object "DB|NOENGINE|x|y|z"',
            'include ifobject "VSS|C:"',
        ]
        batches = self.run_listing(rules)
        lines = [l for b in batches for l in b]
        got = {}
        first_seen = {}
        others = []
        for kind, value in lines:
            if kind != "entry":
                others.append((kind, value))
                continue
            parent = value.full.rsplit("|", 1)[0]
            self.assertEqual(value.cont, 1 if parent in first_seen else 0, value)
            first_seen.setdefault(parent, value)
            self.assertEqual(value.hashed, value.full)
            self.assertEqual(value.kind, 2)
            self.assertNotIn(value.full, got)
            got[value.full] = (value.depth, value.entry, value.mtime, value.size)
        self.assertEqual(got, entries)
        local = listing.neutral_to_local
        # Names Python found: blanks, quotes, "|" and "%" survive the trip.
        for name in ("with blank.txt", "quote'name", "back\\slash", "pipe|name", "cr\rname",
                     "double\"quote", "pct%7Cname", "sparse", "link_dir", "loop_a"):
            self.assertIn(os.path.join(top, name), {local(k) for k in got}, name)
        self.assertEqual(got[neutral + "|sparse"][3], (10 << 20) + 32)
        self.assertEqual(got[neutral + "|link_file"][3], len("plain.txt") + 46)
        self.assertNotIn(neutral + "|link_dir|inner.txt", got)  # links never followed
        self.assertEqual(len(skipped), 1)
        too_deep = [v for k, v in others if k == "too_deep"]
        self.assertEqual(len(too_deep), 1)
        self.assertTrue(too_deep[0].startswith(neutral + "|again|d|d|d"), too_deep[0])
        self.assertIn(("unreadable_dir", unreadable[0]), others)
        self.assertIn(("missing", neutral + "|missing"), others)
        self.assertIn(("unreadable_dir", top + "/nodir2"), others)
        self.assertIn(("no_plugin", "DB|NOENGINE|x|y|z"), others)
        # Optional rules are silent; VSS objects are dropped.
        self.assertEqual(len(others), 5, others)
        errors = self.agent.errors()
        self.assertIn("fs entry 'new...' contains '\\n', ignoring it", errors)
        self.assertIn("Too deep, stopping", errors)

    def test_batches_of_two_thousand(self):
        top = os.path.join(self.tree, "many")
        os.makedirs(top)
        for i in range(4500):
            open(os.path.join(top, "f%04d" % i), "wb").close()
        batches = self.run_listing(['include dir "%s"' % listing.local_to_neutral(top)])
        self.assertEqual([len(b) for b in batches], [2000, 2000, 500])
        names = {v.entry for b in batches for k, v in b}
        self.assertEqual(len(names), 4500)

    def test_empty_rule_list(self):
        self.assertEqual(self.run_listing([]), [])
        # A rule that does not parse is dropped, the others still run.
        self.assertEqual(self.run_listing(["include nonsense \"|x\"", "bogus"]), [])
        self.assertTrue(self.agent.wait_log("IncludeNode() : SetType failed (nonsense)"))

    def test_end_of_backup_stores_the_date(self):
        def last_backup(jds):
            for line in self.agent.read_config()["client"]:
                cols = line.rsplit('"', 1)[1].split()
                if int(cols[2]) == jds:
                    return int(cols[6])
            return None
        with self.agent.session() as s:
            self.assertEqual(s.command("end_of_backup 5"), "CONFIG_OK")  # one number: nothing
            self.assertEqual(last_backup(5), 0)
            self.assertEqual(s.command("end_of_backup 5 1234567"), "CONFIG_OK")
        self.assertEqual(last_backup(5), 1234567)
        self.assertEqual(last_backup(6), 0)
        self.assertTrue(self.agent.wait_log("GetPlugins"))

    def test_browse_listing(self):
        top = os.path.join(self.tree, "browse")
        os.makedirs(os.path.join(top, "sub"))
        for name in ("a|b", 'q"uote', "plain"):
            with open(os.path.join(top, name), "wb") as fh:
                fh.write(b"12345")
            os.utime(os.path.join(top, name), (1000000000, 1000000000))
        os.symlink("sub", os.path.join(top, "to_sub"))
        os.utime(os.path.join(top, "sub"), (1000000001, 1000000001))
        neutral = listing.local_to_neutral(top)
        with self.agent.session() as s:
            lines = s.command('list you "%s"' % neutral).split("\n")
            self.assertEqual(lines[0], "5")
            self.assertEqual(sorted(lines[1:]), sorted([
                'dir 0 1000000001 "sub"',
                'file 5 1000000000 "a%7Cb"',
                'file 5 1000000000 "q\\"uote"',
                'file 5 1000000000 "plain"',
                'file 3 %d "to_sub"' % (int(os.lstat(os.path.join(top, "to_sub")).st_mtime)
                                        & 0xFFFFFFFF),
            ]))
            self.assertEqual(s.command("list you %s|plain" % neutral),
                             '1\nfile 5 1000000000 "plain"')
            self.assertEqual(s.command("list you %s|nothing" % neutral), "0")
            self.assertEqual(s.command('list someone "%s"' % neutral), "CONFIG_UNKNOWN_CLIENT")
            # No plugin owns these here: they are no paths either.
            self.assertEqual(s.command('list you "SIMPLE|"'), "0")
            self.assertEqual(s.command('list you "DB|MYSQL|" "sa" "s3cret"'), "0")
        self.assertNotIn("s3cret", self.agent.messages())


if __name__ == "__main__":
    unittest.main()
