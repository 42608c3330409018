"""Identification of the real daemon with the test appliance at 127.0.0.2.

Each case starts the daemon in a temporary install root; the first
identification of the daemon is the one under test.  The reset case leaves
the agent "anonymous" (it would then announce itself on the network), so it
runs inside a network namespace of its own: the file re-runs itself there.
"""

import hashlib
import json
import os
import pwd
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import STUB_PLUGIN, Agent, EnrolledKeys, install_plugin_pipe, printed_report, run_in_new_netns  # noqa: E402
from peer import appliance as ap  # noqa: E402

SET_NEW = 'S1.0 7 "My Set" Linux 30 2 * * * 1234 0 5 6 1700000000 x 1700000001 1700000002 10.0.0.9 - x 9'
SET_OLD = 'S1.0 7 "My Set" Linux 30 2 * * * 1234 0 5 6 1700000000 x 1700000001 1700000002 10.0.0.9 - x'


def client_fields(line):
    """A conf/config client line: id ip "NAME" os then eight numbers."""
    head, name, tail = line.split('"')
    return head.split() + [name] + tail.split()


def first_identification(agent, server, timeout=20):
    agent.start()
    assert agent.wait_log("~IdentifyWithServer(", timeout), agent.messages()[-2000:]


class IdentificationTable(unittest.TestCase):
    def setUp(self):
        self.server = ap.IdentifyServer()
        self.server.sets = [SET_NEW]

    def tearDown(self):
        self.server.stop()

    def test_same_version_refreshes_times_and_sets_then_plugin_step(self):
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            # The agent logs the end of its identification as it closes the
            # connection; the appliance's thread may record that "close" a
            # moment later.
            self.assertTrue(self.server.wait_for("close", timeout=10), self.server.words())
            words = self.server.words()
            self.assertEqual(words[:3], ["version", "config time retrieve", "config client getv2 all agent-e2e"])
            self.assertTrue(any(w.startswith("md5sum conf|exe|database|DB_Plugin-lin-x") for w in words), words)
            # The plugin step ends the identification's session (other
            # sessions, such as the software inventory, may follow).
            last_md5 = max(i for i, w in enumerate(words) if w.startswith("md5sum"))
            self.assertEqual(words[last_md5 + 1], "close")
            conf = agent.read_config()
            self.assertEqual(conf["time"], "3 4")
            self.assertEqual(len(conf["client"]), 1, conf)
            f = client_fields(conf["client"][0])
            self.assertEqual((f[0], f[2], f[3]), ("S1", "My Set", "Linux"))
            self.assertEqual(f[-2:], ["6", "9"])  # state, options
            self.assertIn("There are 1 JDS on my machine", agent.messages())
            self.assertIn("ID: S1, JDS: 7, NAME: My Set", agent.messages())

    def test_quoted_title_keeps_its_leading_and_inner_blanks(self):
        self.server.sets = [SET_NEW.replace('"My Set"', '"  My   Set "')]
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            self.assertEqual(client_fields(agent.read_config()["client"][0])[2], "  My   Set ")
            with agent.session() as s:
                s.send("config client get all")
                listed = s.recv()
            self.assertIn('"  My   Set "', listed)

    def test_backup_set_lines_the_file_cannot_hold_are_dropped(self):
        # A short line (no OS, no address) and a title with a double quote
        # cannot be written to conf/config: they are dropped with a log line,
        # and the good set and the times still reach the file.
        self.server.sets = ['S2.0 8 "Short"', SET_NEW, SET_NEW.replace("S1.0 7", "S3.0 9") + ' "q"']
        self.server.sets[2] = 'S3.0 9 "A\x01B" Linux 30 2 * * * 1 0 5 6 1 x 1 1 10.0.0.9 - x 9'
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            conf = agent.read_config()
            self.assertEqual(conf["time"], "3 4")
            self.assertEqual([client_fields(c)[0] for c in conf["client"]], ["S1"], conf)
            self.assertIn("dropping backup set", agent.errors())
            self.assertNotIn("cannot be written", agent.errors())

    def test_a_set_answer_that_is_no_count_keeps_the_sets(self):
        # An error answer to both query forms is no list of sets: the sets
        # the agent has stay, instead of being wiped as "0 sets".
        plain = self.server._answer

        def answer(conn, word):
            if word.startswith("config client get"):
                conn.write("UNKNOWN_COMMAND")
            else:
                plain(conn, word)
        self.server._answer = answer
        kept = 'client=S9 10.0.0.9 "Kept" Linux 0 5 0 1 1 1 0 0'
        with Agent(appliance=self.server, config_extra=[kept]) as agent:
            first_identification(agent, self.server)
            conf = agent.read_config()
            self.assertEqual([client_fields(c)[0] for c in conf["client"]], ["S9"], conf)
            self.assertEqual(conf["time"], "3 4")
            self.assertIn("no count of backup sets", agent.errors())

    def test_older_query_form_repeats_column_nine(self):
        self.server.old_form_only = True
        self.server.sets = [SET_OLD]
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            words = self.server.words()
            self.assertIn("config client get all agent-e2e", words)
            f = client_fields(agent.read_config()["client"][0])
            self.assertEqual(f[-2:], ["6", "6"])

    def test_busy_appliance_skips_the_plugin_step(self):
        self.server.version = "1.1.1.1"
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            words = self.server.words()
            self.assertIn("config client getv2 all agent-e2e", words)
            self.assertFalse(any(w.startswith("md5sum") for w in words), words)
            self.assertEqual(agent.read_config()["time"], "3 4")
            self.assertIn("will not try to update plugins", agent.messages())

    def test_reboot_goes_through_the_command_path_setting(self):
        self.server.version = "9.9.9.9"
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            self.assertEqual([c for c in agent.standin_calls() if c.startswith("reboot")], ["reboot "])
            self.assertNotIn("config time retrieve", self.server.words())

    def test_soft_reset_writes_the_gui_keys_without_showing_their_key_text(self):
        self.server.version = "9.9.9.0"
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            self.assertIn("Regenerating GUI keys...", agent.messages())
            for kind in ("pub", "priv"):
                self.assertTrue(os.path.exists(agent.conf + "admin/gui_" + kind), kind)
            # The private key file is enciphered with the hash of the
            # client name: that text is a secret, shown nowhere.
            secret = hashlib.md5(b"agent-e2e").hexdigest()
            for where in (agent.stdout(), agent.messages(), agent.errors()):
                self.assertNotIn(secret.lower(), where.lower())
                self.assertNotIn("hash ==", where)

    def test_newer_version_over_an_unkeyed_session_is_refused(self):
        self.server.version = "17.0.0.0"
        self.server.update_data = b"#!/bin/sh\nexit 0\n"
        with Agent(appliance=self.server) as agent:
            first_identification(agent, self.server)
            self.assertNotIn("update_software", self.server.words())
            self.assertIn("refusing a software update", agent.errors())
            self.assertTrue(agent.alive())
            with open(agent.binary, "rb") as f:
                self.assertNotEqual(f.read(), self.server.update_data)

    def test_unreachable_appliance_sets_the_failure_and_the_daemon_goes_on(self):
        self.server.stop()
        with Agent(appliance_port=ap.free_port("127.0.0.2")) as agent:
            first_identification(agent, None)
            self.assertIn("Server is not launched, or network is down", agent.errors())
            self.assertIn("~IdentifyWithServer(server unreachable)", agent.messages())
            with agent.session() as s:
                self.assertEqual(s.command("this_version"), "16.3.3.14")
        self.server = ap.IdentifyServer()  # for tearDown


class SelfUpdate(unittest.TestCase):
    def test_newer_version_replaces_the_program_and_restarts_it(self):
        keys = EnrolledKeys()
        server = keys.appliance()
        server.version_script = ["17.0.0.0"]  # later identifications: same version
        with open(os.environ["NURAK_BIN"], "rb") as f:
            new_program = f.read() + b"\0updated-build-marker"
        server.update_data = new_program
        with server, Agent(appliance=server) as agent:
            keys.install(agent, server.name)
            # The daemon ends itself to restart: do not wait for its port.
            agent.start(wait=False)
            self.assertTrue(agent.wait_log("Binaire mis a jour, je me relance moi meme", 30),
                            agent.messages()[-3000:] + agent.errors()[-2000:])
            self.assertIn("update_software", server.words())
            self.assertGreaterEqual(server.keyed, 1)
            # The restarted program identifies again (same version now).
            self.assertTrue(server.wait_for("version", 30, count=2), server.words())
            agent.wait_port(20)
            new_pid = agent.wait_pid(20)
            self.assertTrue(agent._pid_alive(new_pid))
            with open(agent.binary, "rb") as f:
                self.assertEqual(f.read(), new_program)
            self.assertEqual(os.stat(agent.binary).st_mode & 0o777, 0o755)
            self.assertFalse(os.path.exists(agent.root + "nurak_update.exe"))
            agent.wait_port(20)
            with agent.session() as s:
                self.assertEqual(s.command("this_version"), "16.3.3.14")
            agent.stop()
            self.assertFalse(agent._pid_alive(new_pid))




def nobody_ids():
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


def file_state(path):
    """(uid, gid, mode, bytes) of a file, or None when it is not there."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    with open(path, "rb") as f:
        return st.st_uid, st.st_gid, st.st_mode & 0o7777, f.read()


def stop_left_programs(program_dir):
    """Ends, by pid, plugin programs of program_dir still running."""
    for _ in range(50):
        left = []
        for line in subprocess.run(["ps", "axo", "pid,command"], capture_output=True, text=True).stdout.splitlines()[1:]:
            pid, _, command = line.strip().partition(" ")
            if program_dir in command:
                left.append(int(pid))
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)


class PluginDownload(unittest.TestCase):
    PLUGIN = b"#!/bin/sh\necho plugin\n"

    def run_case(self, keyed, program=None, plant=None, server_class=ap.IdentifyServer):
        """One first identification against an appliance holding ``program``
        at its own paths; ``plant`` {arch: bytes} are local copies written
        first (owned by nobody, mode 0666).  Returns the words, the local
        files {arch: file_state} and the logs."""
        keys = EnrolledKeys()
        server = keys.appliance(server_class, mode="keys" if keyed else "connected")
        server.hold_plugin_program(self.PLUGIN if program is None else program)
        with server, Agent(appliance=server) as agent:
            local = {a: agent.root + "plugins/database/db_plugin-" + a for a in ("x86", "x64")}
            os.makedirs(agent.root + "plugins/database", mode=0o755, exist_ok=True)
            # The stand-in that a case may fetch imports this module.
            install_plugin_pipe(agent.root + "plugins/database")
            for arch, data in (plant or {}).items():
                with open(local[arch], "wb") as f:
                    f.write(data)
                os.chown(local[arch], *nobody_ids())
                os.chmod(local[arch], 0o666)
            # Unkeyed: an agent not yet enrolled (an enrolled one refuses
            # the whole identification, tests/e2e/test_trust.py).
            if keyed:
                keys.install(agent, server.name)
            try:
                first_identification(agent, server)
                # The plugin step's session ends with "close".
                server.wait_for("close", 10)
                files = {a: file_state(p) for a, p in local.items()}
                self.plugin_dir_entries = os.listdir(agent.root + "plugins/database")
                # From the identification on: start-up loads a plugin of its own.
                messages = agent.messages().split("IdentifyWithServer()", 1)[-1]
                return server.words(), files, messages, agent.errors()
            finally:
                agent.stop()
                stop_left_programs(agent.root + "plugins/")

    def test_plugin_is_fetched_over_a_keyed_session_as_0755(self):
        words, files, _, _ = self.run_case(True)
        self.assertIn("send conf|exe|database|DB_Plugin-lin-x64", words)
        self.assertIsNotNone(files["x64"])
        self.assertEqual(files["x64"][2], 0o755)
        self.assertEqual(files["x64"][3], self.PLUGIN)

    def test_plugin_is_not_fetched_without_a_key_exchange(self):
        words, files, _, errors = self.run_case(False)
        self.assertIn("md5sum conf|exe|database|DB_Plugin-lin-x64", words)
        self.assertFalse(any(w.startswith("send ") for w in words), words)
        self.assertIsNone(files["x64"])
        self.assertIn("without key exchange", errors)

    def test_each_pair_asks_about_the_appliances_program_and_writes_the_local_file(self):
        # The x86 pair is asked on a 64-bit system only when it has /lib32
        # (the pair table itself, with and without /lib32, is checked in
        # agent/identification_test.cpp).
        words, files, _, _ = self.run_case(True)
        archs = ["x86", "x64"] if os.path.isdir("/lib32") else ["x64"]
        asked = [w for w in words if w.startswith(("md5sum ", "send "))]
        # Asked whether current, then fetched: always by the appliance's name.
        self.assertEqual(sorted(set(asked)), sorted(w + ap.PLUGIN_PROGRAMS[a] for a in archs
                                                    for w in ("md5sum ", "send ")), asked)
        self.assertLess(asked.index("md5sum " + ap.PLUGIN_PROGRAMS[archs[0]]),
                        asked.index("send " + ap.PLUGIN_PROGRAMS[archs[0]]))
        for arch in ("x86", "x64"):
            if arch in archs:
                self.assertEqual(files[arch][3], self.PLUGIN, arch)
            else:
                self.assertIsNone(files[arch], arch)

    def test_current_copy_is_not_fetched(self):
        words, files, messages, _ = self.run_case(True, plant={"x86": self.PLUGIN, "x64": self.PLUGIN})
        self.assertIn("md5sum " + ap.PLUGIN_PROGRAMS["x64"], words)
        self.assertFalse(any(w.startswith("send ") for w in words), words)
        self.assertEqual(files["x64"][3], self.PLUGIN)
        self.assertNotIn("must download new version", messages)
        self.assertNotIn("DatabasePlugin : Plugin is", messages)

    def test_stale_copy_is_replaced_by_a_root_owned_0755_program_and_a_new_plugin_is_made(self):
        # The stale copy belongs to another user and anyone may write it:
        # the fetched program must not keep that owner or mode, or any user
        # could rewrite what root runs.
        with open(STUB_PLUGIN, "rb") as f:
            program = f.read()
        words, files, messages, _ = self.run_case(True, program=program,
                                                  plant={"x86": b"stale\n", "x64": b"stale\n"})
        self.assertIn("send " + ap.PLUGIN_PROGRAMS["x64"], words)
        for arch in (["x86", "x64"] if os.path.isdir("/lib32") else ["x64"]):
            uid, gid, mode, data = files[arch]
            self.assertEqual(data, program, arch)
            self.assertEqual((uid, gid, mode), (0, 0, 0o755), arch)
        self.assertIn("DatabasePlugin : Plugin is detected and functionnal", messages)

    def test_failing_fetch_keeps_the_old_copy_and_makes_the_plugin_again(self):
        class BadCopy(ap.IdentifyServer):
            # The bytes sent are not those whose MD5 was announced.
            def _answer(self, conn, word):
                if word.startswith("send "):
                    ap.line_send_file(conn, b"tampered on the way\n")
                else:
                    super()._answer(conn, word)
        words, files, messages, errors = self.run_case(True, plant={"x86": b"old\n", "x64": b"old\n"},
                                                       server_class=BadCopy)
        self.assertIn("send " + ap.PLUGIN_PROGRAMS["x64"], words)
        self.assertEqual(files["x64"][3], b"old\n")
        self.assertIn("Downloaded version different from remote version", errors)
        self.assertFalse([n for n in self.plugin_dir_entries if n.endswith("tmp")])
        self.assertRegex(messages, "DatabasePlugin : Plugin is (detected and functionnal|not good, deleting)")


class UpdateFileOwner(unittest.TestCase):
    def test_update_file_left_by_another_user_is_never_written_through(self):
        # A user who planted the update file (writable by all) must not end
        # up owning the executable that root restarts.
        keys = EnrolledKeys()
        server = keys.appliance()
        # Start-up removes a left-over update file, so the file is planted
        # after the first identification, before the one that updates.
        server.version_script = ["0.0.0.1", "17.0.0.0"]
        with open(os.environ["NURAK_BIN"], "rb") as f:
            server.update_data = f.read() + b"\0owner-marker"
        with server, Agent(appliance=server) as agent:
            keys.install(agent, server.name)
            agent.start()
            self.assertTrue(agent.wait_log("~IdentifyWithServer()", 20))
            planted = agent.root + "nurak_update.exe"
            with open(planted, "wb") as f:
                f.write(b"#!/bin/sh\n")
            os.chown(planted, *nobody_ids())
            os.chmod(planted, 0o666)
            with agent.session() as s:
                s.send("config update")
            self.assertTrue(agent.wait_log("Binaire mis a jour, je me relance moi meme", 30),
                            agent.messages()[-3000:] + agent.errors()[-2000:])
            uid, gid, mode, data = file_state(agent.binary)
            self.assertEqual(data, server.update_data)
            self.assertEqual((uid, gid, mode), (0, 0, 0o755))


class SoftResetStop(unittest.TestCase):
    def test_pass_stopped_by_an_active_set_leaves_memory_and_file_alike(self):
        # Three own, encrypted sets; the second is active (its lock file is
        # held by a live process).  The pass deletes the first, stops at the
        # second: memory and conf/config must then hold the same sets.
        keys = EnrolledKeys()
        server = keys.appliance()
        server.version_script = ["0.0.0.1", "9.9.9.0"]
        server.sets = [SET_NEW.replace("S1.0 7", "S%d.0 %d" % (n, jds)).replace(" - x 9", " KEY%d x 9" % n)
                       for n, jds in ((1, 7), (2, 8), (3, 9))]
        with server, Agent(appliance=server) as agent:
            keys.install(agent, server.name)
            os.makedirs(agent.root + "lock", exist_ok=True)
            with open(agent.root + "lock/8", "w") as f:
                f.write("%d" % os.getpid())
            agent.start()
            self.assertTrue(agent.wait_log("~IdentifyWithServer()", 20))
            self.assertEqual([client_fields(c)[0] for c in agent.read_config()["client"]], ["S1", "S2", "S3"])
            with agent.session() as s:
                s.send("config update")
            self.assertTrue(agent.wait_log("SoftReset : Failed because JDS is active (8)", 20),
                            agent.messages()[-3000:])
            self.assertTrue(agent.wait_log("~IdentifyWithServer()", 20, count=2))
            with agent.session() as s:
                s.send("config client get all")
                text = s.recv()
                while len(text.splitlines()) < 1 + int(text.splitlines()[0]):
                    text += s.recv()
            in_memory = [line.split(".", 1)[0] for line in text.splitlines()[1:]]
            in_file = [client_fields(c)[0] for c in agent.read_config()["client"]]
            self.assertEqual(in_memory, ["S2", "S3"])
            self.assertEqual(in_file, in_memory)
            self.assertNotIn("Regenerating GUI keys...", agent.messages())


def reset_case():
    """Runs inside a private network namespace: prints a JSON report."""
    server = ap.IdentifyServer()
    server.version = "ERROR_UNKNOWN_CLIENT"
    report = {}
    with server, Agent(appliance=server) as agent:
        pub, _ = ap.generate_key()
        ap.write_key_file(agent.conf + server.name + "/pub", pub)
        ap.write_key_file(agent.conf + server.name + "/priv", pub)
        agent.start()
        report["identified"] = agent.wait_log("~IdentifyWithServer()", 20)
        time.sleep(0.3)
        report["config"] = agent.read_config()
        report["keys_left"] = os.path.exists(agent.conf + server.name + "/pub") or \
            os.path.exists(agent.conf + server.name + "/priv")
        report["words"] = server.words()
        report["log"] = "I am resetting myself..." in agent.messages()
    print(json.dumps(report))


class Reset(unittest.TestCase):
    def test_unknown_client_resets_the_agent(self):
        r = run_in_new_netns(os.path.abspath(__file__), "--reset-case", timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        report = printed_report(r)
        self.assertTrue(report["identified"])
        self.assertTrue(report["log"])
        conf = report["config"]
        self.assertEqual(conf["name"], "anonymous")
        self.assertEqual(conf["server"], "null null")
        self.assertEqual(conf["time"], "0 0")
        self.assertFalse(report["keys_left"])
        # The plugin step still runs after a reset.
        self.assertTrue(any(w.startswith("md5sum") for w in report["words"]), report["words"])


if __name__ == "__main__":
    if sys.argv[1:] == ["--reset-case"]:
        reset_case()
        sys.exit(0)
    unittest.main()
