"""Identification of the real daemon with the test appliance at 127.0.0.2.

Each case starts the daemon in a temporary install root; the first
identification of the daemon is the one under test.  The reset case leaves
the agent "anonymous" (it would then announce itself on the network), so it
runs inside a network namespace of its own: the file re-runs itself there.
"""

import hashlib
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent, run_in_new_netns  # noqa: E402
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
            words = self.server.words()
            self.assertEqual(words[:3], ["version", "config time retrieve", "config client getv2 all agent-e2e"])
            self.assertTrue(any(w.startswith("md5sum plugins|database|db_plugin-x") for w in words), words)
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
        agent_pub, agent_priv = ap.generate_key()
        srv_pub, srv_priv = ap.generate_key()
        server = ap.IdentifyServer(own_priv=srv_priv, peer_pub_for=lambda name: agent_pub)
        server.mode = "keys"
        server.version_script = ["17.0.0.0"]  # later identifications: same version
        with open(os.environ["NURAK_BIN"], "rb") as f:
            new_program = f.read() + b"\0updated-build-marker"
        server.update_data = new_program
        try:
            with Agent(appliance=server) as agent:
                agent.install_keys(server.name, (agent_pub, agent_priv), srv_pub)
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
        finally:
            server.stop()


class PluginDownload(unittest.TestCase):
    PLUGIN = b"#!/bin/sh\necho plugin\n"

    def run_case(self, keyed):
        agent_pub, agent_priv = ap.generate_key()
        srv_pub, srv_priv = ap.generate_key()
        server = ap.IdentifyServer(own_priv=srv_priv, peer_pub_for=lambda name: agent_pub)
        server.mode = "keys" if keyed else "connected"
        server.files = {"plugins|database|db_plugin-x64": self.PLUGIN,
                        "plugins|database|db_plugin-x86": self.PLUGIN}
        try:
            with Agent(appliance=server) as agent:
                # Unkeyed: an agent not yet enrolled (an enrolled one refuses
                # the whole identification, tests/e2e/test_trust.py).
                if keyed:
                    agent.install_keys(server.name, (agent_pub, agent_priv), srv_pub)
                first_identification(agent, server)
                target = agent.conf + "exe/database/DB_Plugin-lin-x64"
                present = os.path.exists(target)
                mode = os.stat(target).st_mode & 0o7777 if present else None
                data = None
                if present:
                    with open(target, "rb") as f:
                        data = f.read()
                return server.words(), present, mode, data, agent.errors()
        finally:
            server.stop()

    def test_plugin_is_fetched_over_a_keyed_session_as_0755(self):
        words, present, mode, data, _ = self.run_case(True)
        self.assertIn("send plugins|database|db_plugin-x64", words)
        self.assertTrue(present)
        self.assertEqual(mode, 0o755)
        self.assertEqual(data, self.PLUGIN)

    def test_plugin_is_not_fetched_without_a_key_exchange(self):
        words, present, _, _, errors = self.run_case(False)
        self.assertIn("md5sum plugins|database|db_plugin-x64", words)
        self.assertFalse(any(w.startswith("send ") for w in words), words)
        self.assertFalse(present)
        self.assertIn("without key exchange", errors)


def reset_case():
    """Runs inside a private network namespace: prints a JSON report."""
    server = ap.IdentifyServer()
    server.version = "ERROR_UNKNOWN_CLIENT"
    report = {}
    try:
        with Agent(appliance=server) as agent:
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
    finally:
        server.stop()
    print(json.dumps(report))


class Reset(unittest.TestCase):
    def test_unknown_client_resets_the_agent(self):
        r = run_in_new_netns(os.path.abspath(__file__), "--reset-case", timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        report = json.loads(r.stdout.strip().splitlines()[-1])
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
