"""Command words of the real daemon, sent by the test appliance's client role.

One daemon serves the table (a fresh one for the cases that end it).  The
session uses the agent's own name from 127.0.0.1, which the agent accepts
without a key exchange; one case proves the same words over a keyed session.
"""

import hashlib
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent, EnrolledKeys  # noqa: E402
from peer import appliance as ap  # noqa: E402

EMPTY_MD5 = hashlib.md5(b"").hexdigest()
SET = 'S1.0 7 "My Set" Linux 30 2 * * * 1234 0 5 6 1700000000 x 1700000001 1700000002 10.0.0.9 - x 9'


def md5(data):
    return hashlib.md5(data).hexdigest()


class DispatcherTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ap.IdentifyServer()
        cls.server.sets = [SET]
        cls.agent = Agent(appliance=cls.server, keep=bool(os.environ.get("KEEP")))
        r = cls.agent.root
        os.makedirs(r + "exe")
        for name, data in (("sophos_ides.zip", b"ides"), ("linux.amd64.glibc.2.3.tar.gz", b"amd64"),
                           ("linux.intel.libc6.glibc.2.2.tar.gz", b"intel")):
            with open(r + "exe/" + name, "wb") as f:
                f.write(data)
        cls.data = r + "some file.bin"
        with open(cls.data, "wb") as f:
            f.write(b"0123456789" * 1000)
        os.mkfifo(r + "fifo")
        cls.agent.start()
        assert cls.agent.wait_log("~IdentifyWithServer(", 20)

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        cls.server.stop()

    def session(self):
        return self.agent.session()

    def check_table(self, s, table):
        for word, expected in table:
            with self.subTest(word=word):
                got = s.command(word)
                if hasattr(expected, "match"):
                    self.assertRegex(got, expected)
                elif callable(expected):
                    self.assertTrue(expected(got), got)
                else:
                    self.assertEqual(got, expected)

    def test_word_table(self):
        r = self.agent.root
        table = [
            ("this_version", "16.3.3.14"),
            ("echo hello  world", "hello  world"),
            ("pwd", r),
            ("cwd", r.rstrip("/")),
            ("operating_system", "Linux-X86"),
            ("query anything at all", "0"),
            ("is_send_fast_dedup_2_ok", "OK"),
            ("update_software", "ERROR_OPEN_FILE"),
            ("version", "ERROR_UNKNOWN_CLIENT"),
            ("version S1", "ERROR_UNKNOWN_CLIENT"),
            ("versionX", "UNKNOWN_COMMAND"),
            ("username", "root"),
            ("uptime", re.compile(r"\S")),
            ("winver", re.compile(r"^Linux-X86 \S+ \S+$")),
            ("memtest", re.compile(r"^\d+ Mo \(.+\)$")),
            ("md5sum " + self.data, md5(b"0123456789" * 1000)),
            ("md5sum " + r + "missing", EMPTY_MD5),
            ("md5sum " + r + "fifo", "ERROR_NOT_REGULAR_FILE"),
            ("md5sum /dev/zero", "ERROR_NOT_REGULAR_FILE"),
            ("md5_ides", md5(b"ides")),
            ("ides_md5", md5(b"ides")),
            ("md5_sophos_amd64", md5(b"amd64")),
            ("md5_sophos", md5(b"intel")),
            ("md5_sophos_x", md5(b"intel")),
            ("vhd anything", "CONFIG_OK"),
            ("objects", "OK"),
            ("fdtest", re.compile(r"^fdtest : stopped @ \d+ \(.+\)$")),
            ("forktest", re.compile(r"^forktest : stopped @ \d+ \(.+\)$")),
            ("fs_mkdir newdir", "OK"),
            ("fs_mkdir newdir", "ERROR_EEXIST"),
            ("fs_mkdir no|such|parent", "ERROR_ENOENT"),
            ("fs_unlink other " + self.data, "CONFIG_UNKNOWN_CLIENT"),
            ("check_file_list", "EMPTY_LIST"),
            ("check_file_list\n" + self.data + "\n" + r + "missing\n" + r + "newdir",
             "%10i\n%10i\n%10i\n" % (10000, -1, -1)),
            ("restore 5 x", "ERROR_UNKNOWN_ID"),
            ("erase 5 x", "ERROR_UNKNOWN_ID"),  # the appliance answers; the set is unknown
            ("get_key S1", "ERROR_OPEN_FILE"),
            ("get_key ../../etc", "ERROR_OPEN_FILE"),
            ("set_password admin short short", "PASSWORD_BAD"),
            ("set_password admin " + "0" * 32 + " " + "1" * 32, "PASSWORD_BAD"),  # no admin key
            ("set_password bob " + "0" * 32 + " " + "1" * 32, "CONFIG_UNKNOWN_CLIENT"),
        ]
        unknown = ["", "Ahello", "zzz", "jump", "kick", "a", "xyz", "~", "garbage_collect x", "hyperv x",
                   "is_file_locked x", "import-usb x", "print_containers_info", "vshadow", "vshadowx",
                   "erase-remote x", "export-usb x", "end-export-usb", "config softwares",
                   "config client reactivate x", "config client add_nomad x", "config bogus", "config name bogus",
                   "sendx", "getx", "closex", "echo", "this_versionx"]
        table += [(w, "UNKNOWN_COMMAND") for w in unknown]
        with self.session() as s:
            self.assertFalse(s.keyed)
            self.check_table(s, table)
        self.assertTrue(os.path.isdir(r + "newdir"))

    def test_words_without_answer_keep_the_session_in_step(self):
        with self.session() as s:
            for w in ["backupdate 1 2", "files_erased", "files_restored", "files_saved 7 1700000099", "system_error",
                      "virus_found"]:
                s.send(w)
            self.assertEqual(s.command("echo still here"), "still here")
            s.send("set_pub_key H9")
            pub, _ = ap.generate_key()
            s.send(format(pub.n, "x"))
            s.send(format(pub.e, "x"))
            s.send("set_pub_key ../escape")
            s.send("ab")
            s.send("cd")
            self.assertEqual(s.command("echo after keys"), "after keys")
        key = ap.read_key_file(self.agent.conf + "H9/pub")
        self.assertEqual((key.n, key.e), (pub.n, pub.e))
        self.assertFalse(os.path.exists(self.agent.root + "escape"))
        self.assertFalse(os.path.exists(self.agent.conf + "../escape"))
        # files_saved stamped the set of jds 7 and rewrote the file.
        line = [c for c in self.agent.read_config()["client"] if c.startswith("S1 ")][0]
        self.assertIn("1700000099", line)

    def test_echoed_words(self):
        with self.session() as s:
            self.assertEqual(s.command("clear_logs"), "clear_logs")
            self.assertEqual(s.command("echo sync"), "sync")  # the rewrite follows the echo
            with open(self.agent.conf + "logs/events.txt") as f:
                self.assertEqual(f.read(), "Journal des Evenements\n")
            self.assertEqual(s.command("reboot"), "reboot")
            self.assertEqual(s.command("shutdown"), "shutdown")
            self.assertEqual(s.command("test_connection"), "test_connection")
            self.assertEqual(s.recv(), "TEST_OK")
            self.assertEqual(s.command("erase_client"), "erase_client")
            os.makedirs(self.agent.root + "data/backup/old set/x")
            self.assertEqual(s.command("old set"), "success")
            self.assertEqual(s.command("erase_client"), "erase_client")
            self.assertEqual(s.command(".."), "success")
        self.assertFalse(os.path.exists(self.agent.root + "data/backup/old set"))
        self.assertTrue(os.path.isdir(self.agent.root + "data"))
        calls = self.agent.standin_calls()
        self.assertIn("reboot ", calls)
        self.assertIn("halt ", calls)

    def test_line_file_protocol_both_ways(self):
        payload = os.urandom(300000)
        target = self.agent.root + "received/file.bin"
        with self.session() as s:
            s.send("get " + target)
            self.assertTrue(ap.line_send_file(s.conn, payload))
            s.send("get_append " + target)
            self.assertTrue(ap.line_send_file(s.conn, b"tail"))
            s.send("send " + target)
            back = ap.line_get_file(s.conn)
            s.send("send " + self.agent.root + "missing")
            self.assertIsNone(ap.line_get_file(s.conn))
            s.send("save_config")
            self.assertTrue(ap.line_send_file(s.conn, b"archive bytes"))
            self.assertEqual(s.command("echo done"), "done")
        self.assertEqual(back, payload + b"tail")
        with open(self.agent.conf + "conf.tar.gz", "rb") as f:
            self.assertEqual(f.read(), b"archive bytes")

    def test_configuration_update_archive_keeps_only_the_newest(self):
        with self.session() as s:
            for data in (b"first update", b"second update"):
                s.send("save_config_update")
                self.assertTrue(ap.line_send_file(s.conn, data))
                self.assertEqual(s.command("echo done"), "done")
                time.sleep(1.1)  # the next archive's name is a second later
        made = sorted(n for n in os.listdir(self.agent.conf) if n.startswith("conf_update"))
        self.assertEqual(len(made), 1, made)
        self.assertRegex(made[0], r"^conf_update_\d{4}(_\d\d){5}\.tar\.gz$")
        with open(self.agent.conf + made[0], "rb") as f:
            self.assertEqual(f.read(), b"second update")

    def test_configuration_archive_patch_and_relative_get(self):
        import difflib
        import gzip
        with open(self.agent.conf + "config") as f:
            old = f.read()
        new = old.replace("crypt=", "crypt=7\n#crypt=", 1)
        diff = "".join(difflib.unified_diff(old.splitlines(True), new.splitlines(True), "config", "config"))
        with self.session() as s:
            s.send("patch_config")
            self.assertTrue(ap.line_send_file(s.conn, gzip.compress(diff.encode())))
            self.assertEqual(s.recv(), "SUCCESS")
            s.send("patch_config")
            self.assertTrue(ap.line_send_file(s.conn, gzip.compress(b"not a diff at all\n")))
            self.assertEqual(s.recv(), "PATCH_FAILED")
            s.send("get_relative some|where|r.txt")
            self.assertTrue(ap.line_send_file(s.conn, b"restored"))
            s.send("get_relative ..|..|escape.txt")
            self.assertFalse(ap.line_send_file(s.conn, b"evil"))  # refused with FILE_ERROR
            self.assertEqual(s.command("echo after"), "after")
        made = [n for n in os.listdir(self.agent.conf) if n.startswith("conf.new.") and n.endswith(".gz")]
        self.assertEqual(len(made), 1, os.listdir(self.agent.conf))
        with gzip.open(self.agent.conf + made[0], "rt") as f:
            self.assertEqual(f.read(), new)
        with open(self.agent.root + "restaure/some/where/r.txt", "rb") as f:
            self.assertEqual(f.read(), b"restored")
        self.assertFalse(os.path.exists(self.agent.root + "../escape.txt"))
        self.assertIn("Patch Configuration:", self.agent.events())

    def test_storage_script_runs_from_the_scripts_folder(self):
        r = self.agent.root
        os.makedirs(r + "scripts", exist_ok=True)
        scripts_marker, root_marker = r + "storage-from-scripts", r + "storage-from-root"
        placed = []
        for script, marker in ((r + "scripts/calcul_storage.pl", scripts_marker),
                               (r + "calcul_storage.pl", root_marker)):
            with open(script, "w") as f:
                f.write("#!/bin/sh\nprintf '%%s|' \"$@\" > '%s'\n" % marker)
            os.chmod(script, 0o755)
            placed.append(script)
        try:
            with self.session() as s:
                s.send("save_config")
                self.assertTrue(ap.line_send_file(s.conn, b"archive for storage"))
                self.assertEqual(s.command("echo done"), "done")
            for _ in range(100):
                if os.path.exists(scripts_marker) and os.path.getsize(scripts_marker):
                    break
                time.sleep(0.05)
            with open(scripts_marker) as f:
                self.assertEqual(f.read(), self.agent.conf + "conf.tar.gz|")
            self.assertFalse(os.path.exists(root_marker))
        finally:
            for path in placed + [scripts_marker, root_marker]:
                if os.path.exists(path):
                    os.unlink(path)

    def test_patch_that_breaks_the_configuration_fails(self):
        import difflib
        import gzip
        with open(self.agent.conf + "config") as f:
            old = f.read()
        # The patched text would lose its name line: no configuration.
        new = "".join(l for l in old.splitlines(True) if not l.startswith("name="))
        diff = "".join(difflib.unified_diff(old.splitlines(True), new.splitlines(True), "config", "config"))
        before = set(os.listdir(self.agent.conf))
        with self.session() as s:
            s.send("patch_config")
            self.assertTrue(ap.line_send_file(s.conn, gzip.compress(diff.encode())))
            self.assertEqual(s.recv(), "PATCH_FAILED")
        # The threads file is rewritten through threads.tmp whenever a
        # thread changes; it is no trace of the patch.
        left = set(os.listdir(self.agent.conf)) - before - {"threads", "threads.tmp"}
        self.assertEqual(sorted(left), [])
        with open(self.agent.conf + "config") as f:
            self.assertEqual(f.read(), old)
        self.assertIn("Patch Configuration: ...FAILED", self.agent.events())

    def test_configuration_test_word(self):
        with self.session() as s:
            self.assertEqual(s.command("config test\nserver=nosuchhost.invalid H12345"), "CONFIG_BAD_DNS")
            self.assertEqual(s.command("config ip get"), "0.0.0.0 0.0.0.0 127.0.0.1 127.0.0.1")
            self.assertEqual(s.command("config test\nip=10.0.0.5 255.255.255.0 10.0.0.1 10.0.0.1\nuser=nobody"),
                             "CONFIG_OK")
            self.assertEqual(s.command("config ip get"), "10.0.0.5 255.255.255.0 10.0.0.1 10.0.0.1")
            self.assertEqual(s.command("username"), "root")  # "user" is not taken from a test
            s.command("config test\nip=0.0.0.0 0.0.0.0 127.0.0.1 127.0.0.1")

    def test_configuration_family(self):
        conf = self.agent.read_config
        with self.session() as s:
            self.check_table(s, [
                ("config name get", "agent-e2e"),
                ("config name set ../x", "CONFIG_ERROR"),
                ("config client_port get", str(self.agent.port)),
                ("config client_port set 0", "CONFIG_BAD_PORT"),
                ("config client_port set 70000", "CONFIG_BAD_PORT"),
                ("config client_port set 7777", "CONFIG_OK"),
                ("config time get", "3 4"),
                ("config time retrieve", "-1 -1"),
                ("config time set 5 6", "CONFIG_OK"),
                ("config crypt get", "1"),
                ("config crypt set 0", "CONFIG_OK"),
                ("config max_send_size set 100000", "CONFIG_OK"),
                ("config max_send_size get", "100000"),
                ("config ip get", "0.0.0.0 0.0.0.0 127.0.0.1 127.0.0.1"),
                ("config route get count", "0"),
                ("config route add 10.0.0.0 255.0.0.0 10.0.0.1", "CONFIG_OK"),
                ("config route add 10.0.0.0 notamask 10.0.0.1", "CONFIG_ERROR"),
                ("config route get all", "10.0.0.0 255.0.0.0 10.0.0.1"),
                ("config route get 0 0", "10.0.0.0 255.0.0.0 10.0.0.1"),
                ("config route get 3 4", "CONFIG_UNKNOWN_ROUTE"),
                ("config route delete", "CONFIG_OK"),
                ("config email get count", "0"),
                ("config email get all", "CONFIG_UNKNOWN_EMAIL"),
                ("config quota get 0 0", "CONFIG_UNKNOWN_QUOTA"),
                ("config rate set 1Gbit", "CONFIG_OK"),
                ("config rate get", "1Gbit"),
                ("config smtpserver set mail.example", "CONFIG_OK"),
                ("config smtpserver get", "mail.example"),
                ("config smtpserver set a;b", "CONFIG_ERROR"),
                ("config ntpserver set time.example", "CONFIG_OK"),
                ("config systime get", re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d$")),
                ("config systime set 2026-12-31 10:00:00", "CONFIG_OK"),
                ("config systime set $(touch /tmp/nurak-pwned)", "CONFIG_ERROR"),
                ("config systime set 1; reboot", "CONFIG_ERROR"),
                ("config client get count", "1"),
                ("config client getv2 S1", lambda t: t.startswith("1\nS1.") and t.rstrip().endswith(" 9")),
                ("config client get nosuch", "CONFIG_UNKNOWN_CLIENT"),
                ("config client pause S1", "CONFIG_OK"),
                ("config client add x y", "CONFIG_ERROR"),
                ("config client modify x", "CONFIG_UNKNOWN_CLIENT"),
                # Nothing runs for the set: the thread registry has no summary of it.
                ("config client stats S1", "CONFIG_UNKNOWN_CLIENT"),
                ("config client stats nosuch", "CONFIG_UNKNOWN_CLIENT"),
                ("config reload", "CONFIG_OK"),
                ("config server get", "127.0.0.2 H12345"),
            ])
            c = conf()
            self.assertEqual(s.command("config update"), "CONFIG_OK")  # identifies again
            self.assertEqual(conf()["time"], "3 4")
            self.assertEqual((c["client_port"], c["time"], c["crypt"], c["max_send_size"]),
                             ("7777", "5 6", "0", "100000"))
            calls = self.agent.standin_calls()
            self.assertIn("date -s 2026-12-31 10:00:00", calls)
            self.assertFalse([x for x in calls if "pwned" in x or "reboot" in x and "date" in x])
            self.assertFalse(os.path.exists("/tmp/nurak-pwned"))
            self.assertIn("ntp ", calls)
            self.assertEqual(s.command("config name set renamed"), "CONFIG_OK")
            self.assertEqual(conf()["name"], "renamed")
            self.assertEqual(s.command("config name set agent-e2e"), "CONFIG_OK")
            # A rewrite that fails (here its temporary file cannot be made)
            # is an error, and the value in memory stays what the file holds.
            blocker = os.path.join(self.agent.conf, "config.tmp")
            os.mkdir(blocker)
            try:
                for word, get in [("config name set other", "config name get"),
                                  ("config max_send_size set 5", "config max_send_size get"),
                                  ("config client_port set 7000", "config client_port get"),
                                  ("config time set 5 6", "config time get"),
                                  ("config server set 127.0.0.9 OTHERBOX", "config server get")]:
                    before = s.command(get)
                    self.assertEqual(s.command(word), "CONFIG_ERROR", word)
                    self.assertEqual(s.command(get), before, word)
            finally:
                os.rmdir(blocker)

    def test_logging_rule_and_no_secret_in_the_logs(self):
        secret_old, secret_new = "a1" * 16, "b2" * 16
        with self.session() as s:
            for w in ["echo logged-marker", "config client get count", "config systime get",
                      "set_password admin %s %s" % (secret_old, secret_new),
                      "SET_PASSWORD admin %s %s" % (secret_old, secret_new),
                      "set_password2 admin %s" % secret_new,
                      "check_file_list\n/etc/hostname",
                      'list you "DB|server|sa" "%s" "x"' % secret_new,
                      "config client add_nomad x", "config client reactivate x",
                            "get_key S1"]:
                s.command(w)
            s.send("set_priv_key H7")
            s.send("c0ffee" + secret_new)
            s.send("10001")
            self.assertEqual(s.command("echo end-marker"), "end-marker")
        time.sleep(0.2)
        log = self.agent.messages() + self.agent.errors()
        self.assertIn("CMD: echo logged-marker", log)
        self.assertIn("CMD: echo end-marker", log)
        for w in ["CMD: config client get", "CMD: config systime get", "CMD: set_password", "CMD: SET_PASSWORD",
                  "CMD: check_file_list", "CMD: list you", "CMD: config client add_nomad",
                  "CMD: config client reactivate", "CMD: get_key"]:
            self.assertNotIn(w, log)
        self.assertNotIn(secret_old, log)
        self.assertNotIn(secret_new, log)

    def test_execute_and_exec(self):
        with self.session() as s:
            self.assertEqual(s.command("execute echo hi; exit 3"), "3 0 hi")
            self.assertEqual(s.command("execute echo ok"), "0 0 ok")
            self.assertEqual(s.command("exec printf 'a\\nb'"), "0\na\nb")
            self.assertEqual(s.command("exec sh -c 'echo no; exit 2'"), "2\nno")

    def test_peer_dropping_mid_command_ends_only_its_session(self):
        # A header announcing 1000 bytes, then 10 of them, then gone.
        raw = socket.create_connection(("127.0.0.1", self.agent.port), timeout=10)
        c = ap.Conn(raw)
        ap.client_handshake(c, "agent-e2e")
        raw.sendall(b"1000 1000 0 1 ".ljust(32, b"\0") + b"0123456789")
        raw.close()
        # A command that reads a second message, dropped in between.
        s = self.session()
        self.assertEqual(s.command("erase_client"), "erase_client")
        s.close(say_close=False)
        self.assertTrue(self.agent.wait_log("ReceiveMessages(): Socket Exception Caught", 20, count=2))
        with self.session() as s2:
            self.assertEqual(s2.command("this_version"), "16.3.3.14")
        self.assertTrue(self.agent.alive())

    def test_no_footer_for_the_rest_of_the_session(self):
        with self.session() as s:
            self.assertEqual(s.command("no_footer"), "OK")
            s.conn.footer = False
            self.assertEqual(s.command("echo without footers"), "without footers")


class SessionRules(unittest.TestCase):
    def test_anonymous_session_refused_once_attached_accepted_before(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            agent.start()
            # No key file for this peer name: name-derived keys, refused.
            s = ap.Session(agent.port, "intruder")
            self.assertTrue(s.anonymous)
            self.assertTrue(s.closed_by_peer(10))
            self.assertTrue(agent.wait_log("refusing anonymous session from 127.0.0.1", 10, log="errors"))
            # Before an appliance is configured, enrolment works.
            agent.stop()
            agent.write_config(licence="null", server="null")
            agent.start()
            with ap.Session(agent.port, "H55555") as s:
                self.assertTrue(s.anonymous and s.keyed)
                self.assertEqual(s.command("config server set 127.0.0.2 H55555"), "CONFIG_OK")
            # From a loopback peer the address given is stored.
            self.assertEqual(agent.read_config()["server"], "127.0.0.2 H55555")

    def test_anonymous_session_is_served_only_from_the_appliance_address(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            agent.start()
            # The appliance's address is a loopback one here, and a
            # loopback address proves nothing: every local user has it.
            # (The appliance at an address of its own: test_trust.py.)
            for source, served in [("127.0.0.2", False), ("127.0.0.3", False), ("127.0.0.1", False)]:
                with self.subTest(source=source):
                    s = ap.Session(agent.port, "intruder", source=source)
                    self.assertTrue(s.anonymous)
                    if served:
                        self.assertEqual(s.command("this_version"), "16.3.3.14")
                        s.close()
                    else:
                        self.assertTrue(s.closed_by_peer(10))
                        s.close(say_close=False)
                        self.assertTrue(agent.wait_log("refusing anonymous session from %s" % source, 10,
                                                       log="errors"))

    def test_systime_reaches_the_date_program_as_one_argument(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            record = os.path.join(agent.tmp, "date-arguments")
            with open(os.path.join(agent.tmp, "standin-date"), "w") as f:
                f.write("#!/bin/sh\nprintf '%%s|' \"$#\" \"$@\" >> '%s'\necho >> '%s'\n" % (record, record))
            agent.start()
            cases = [("2026-12-31 10:00:00", "CONFIG_OK", "2|-s|2026-12-31 10:00:00|"),
                     ("12/31/2026  10:00", "CONFIG_OK", "2|-s|12/31/2026  10:00|"),
                     ("2026-12-31 `reboot`", "CONFIG_ERROR", None),
                     ("2026-12-31 > /tmp/x", "CONFIG_ERROR", None),
                     ("-f /etc/passwd", "CONFIG_ERROR", None)]
            with agent.session() as s:
                for value, answer, seen in cases:
                    with self.subTest(value=value):
                        self.assertEqual(s.command("config systime set " + value), answer)
                        lines = []
                        if os.path.exists(record):
                            with open(record) as fh:
                                lines = fh.read().splitlines()
                        if seen is None:
                            self.assertFalse([x for x in lines if value in x], lines)
                        else:
                            self.assertEqual(lines[-1], seen)

    def test_terminate_while_other_sessions_are_open_ends_cleanly(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            agent.start()
            idle = agent.session()
            busy = agent.session()
            try:
                self.assertEqual(idle.command("echo idle"), "idle")
                busy.send("check_file_list\n" + "\n".join([agent.root + "nurak"] * 2000))
                with agent.session() as s:
                    s.send("terminate")
                    self.assertTrue(s.closed_by_peer(10))
                code = agent.wait_exit(30)
                self.assertEqual(code, 0, agent.stdout())
                self.assertIn("inside KillApplication", agent.messages())
            finally:
                idle.close(say_close=False)
                busy.close(say_close=False)

    def test_server_set_from_a_local_session_takes_the_address_given_and_rewrites_the_file(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            agent.start()
            with agent.session() as s:
                # The appliance's address is the peer's own unless the
                # peer is a relay or on this machine: a loopback address
                # is never the appliance's.
                self.assertEqual(s.command("config server set 10.9.9.9 H777"), "CONFIG_OK")
                self.assertEqual(s.command("config server get"), "10.9.9.9 H777")
                self.assertEqual(s.command("config server set 10.9.9.9 ../x"), "CONFIG_ERROR")
            self.assertEqual(agent.read_config()["server"], "10.9.9.9 H777")

    def test_keyed_session_with_real_keys(self):
        keys = EnrolledKeys()
        # The appliance proves its key in the identification too: an
        # enrolled agent obeys no other.
        server = keys.appliance()
        with server, Agent(appliance=server) as agent:
            keys.install(agent, "H12345")
            agent.start()
            with ap.Session(agent.port, "H12345", own_priv=keys.app_priv, peer_pub=keys.agent_pub) as s:
                self.assertTrue(s.keyed)
                self.assertFalse(s.anonymous)
                self.assertEqual(s.command("echo " + "x" * 37), "x" * 37)
                self.assertEqual(s.command("config time get"), "3 4")

    def test_terminate_stops_and_restart_restarts(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            agent.start()
            with agent.session() as s:
                s.send("terminate")
                self.assertTrue(s.closed_by_peer(10))
            self.assertIsNotNone(agent.wait_exit(20))
            self.assertIn("Received terminate command", agent.messages())
            agent.start()
            old = agent.pid()
            with agent.session() as s:
                s.send("restart")
                self.assertTrue(s.closed_by_peer(10))
            self.assertTrue(agent.wait_log("MUST RESTART", 10))
            new = agent.wait_pid_change(old, 30)
            self.assertIsNotNone(new)
            agent.wait_port(20)
            with agent.session() as s:
                self.assertEqual(s.command("this_version"), "16.3.3.14")
            agent.stop()
            self.assertFalse(agent._pid_alive(new))


if __name__ == "__main__":
    unittest.main()
