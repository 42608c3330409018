"""Shared part of the end-to-end tests against real database engines.

The real daemon runs in a temporary install root with the project's test
plugin program (tests/db_engine_plugin/db_plugin.py) as its db_plugin; the
test starts its own engine server (tests/e2e/engines.py).  A subclass names
the engine and how to make, check and drop a database.
"""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import ENGINE_PLUGIN, Agent, children_of, command_line  # noqa: E402
from peer import dedup, filestream, keyfile, listing, rsa  # noqa: E402

MID = "engine-box"
DEFAULT_PRIV_KEY_TEXT = "5d1c9e07a4b2f3681ce0a97d2b6f4e13"
# Text that a dump must carry exactly: quotes, blanks, a newline, a tab,
# backslashes and non-ASCII.
AWKWARD = "it''s \"quoted\"  two  blanks\nnew line\ttab \\ back\\\\slash é ß 漢字 😀 "
ROWS = 20000


def escaped_literal(text, opening="'"):
    """text as a quoted SQL string with backslash escapes: opening "'" for
    MariaDB, "E'" for PostgreSQL."""
    return opening + text.replace("\\", "\\\\").replace("'", "\\'").replace("\n", "\\n").replace("\t", "\\t") + "'"


def install_plugin(agent):
    """Installs the test plugin program in agent's root: (its directory,
    the stream folder, the program's path).  engines.json is the caller's."""
    # The engine's account must reach its stream folder: the folders on the
    # way are root's, and others may pass through them.
    os.chmod(agent.tmp, 0o711)
    os.chmod(agent.root, 0o711)
    stream_dir = os.path.join(agent.tmp, "streams")
    os.mkdir(stream_dir, 0o711)
    plugin_dir, program = agent.install_plugin(ENGINE_PLUGIN)
    return plugin_dir, stream_dir, program


def thread_count(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


class EngineCase(unittest.TestCase):
    ENGINE = None          # "PGSQL" or "MYSQL"
    SERVER = None          # engines.PostgresServer or engines.MariaServer

    # ---- set-up: one server and one daemon per module

    @classmethod
    def setUpClass(cls):
        reason = cls.SERVER.missing()
        if reason:
            raise unittest.SkipTest(reason)
        cls.server = cls.make_server()
        try:
            cls.start_agent()
        except Exception:
            cls.server.stop()
            raise

    @classmethod
    def start_agent(cls):
        cls.agent = Agent(name="db-engine-e2e")
        cls.plugin_dir, cls.stream_dir, cls.program = install_plugin(cls.agent)
        cls.write_settings()
        cls.pub, priv = rsa.generate_pair()
        keyfile.write_key(keyfile.key_path(cls.agent.conf, MID, "priv"), priv, DEFAULT_PRIV_KEY_TEXT)
        # The plugin is loaded before the listener starts.
        cls.agent.start(timeout=60)
        if not cls.agent.wait_log("DatabasePlugin : Check() value = 1", timeout=60):
            messages = cls.agent.messages()[-3000:]
            cls.agent.cleanup()
            raise AssertionError("the database plugin was not loaded: " + messages)

    @classmethod
    def write_settings(cls, fault=None):
        cfg = {"stream_dir": cls.stream_dir}
        cfg.update(cls.plugin_settings())
        if fault:
            cfg["fault"] = fault
        with open(os.path.join(cls.plugin_dir, "engines.json"), "w") as f:
            json.dump(cfg, f)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.agent.cleanup()
        finally:
            cls.server.stop()

    # ---- what a subclass gives

    @classmethod
    def make_server(cls):
        return cls.SERVER()

    @classmethod
    def plugin_settings(cls):
        raise NotImplementedError

    def create_database(self, db):
        raise NotImplementedError

    def checksum(self, db):
        raise NotImplementedError

    def drop_database(self, db):
        raise NotImplementedError

    # ---- helpers

    def journal(self):
        try:
            with open(os.path.join(self.plugin_dir, "journal.txt")) as f:
                return f.read()
        except OSError:
            return ""

    def fifos_left(self):
        left = []
        for top, _, files in os.walk(self.stream_dir):
            left += [os.path.join(top, f) for f in files]
        left += [f for f in os.listdir(self.plugin_dir) if f.endswith(".fifo")]
        return left

    def object_name(self, instance, db):
        with self.agent.session() as s:
            batches = listing.list_files_to_save(s, 7, ['include object "DB|%s|%s"' % (self.ENGINE, instance)])
        names = [v.full for batch in batches for kind, v in batch if kind == "entry"]
        found = [n for n in names if n.endswith("|%s|AUTO" % db)]
        self.assertEqual(len(found), 1, names)
        return found[0]

    def save(self, name, dedup_session):
        """The object's dump as the appliance receives it: (codes, values,
        data, end code, end value)."""
        with self.agent.session() as s:
            if dedup_session:
                key_text = dedup.new_key_text()
                # LZ4 and AES asked for the session's blocs.
                word = "send_fast_dedup %s 7 %d 64 %s" % (MID, 0x30, dedup.encipher_session_key(key_text, self.pub))
                self.assertEqual(s.command(word), "SEND_OK")
                s.send(name)
                for body in dedup.known_hash_messages(()):
                    s.send(body)
            else:
                self.assertEqual(s.command("send_fast 7"), "SEND_OK")
                s.send(name)
            codes, values, parts = [], [], []
            while True:
                code, length, value, payload = s.conn.fast_read()
                if code == -9:
                    continue
                if code < 0:
                    return codes, values, b"".join(parts), code, value
                codes.append(code)
                values.append(value)
                parts.append(payload[:length])

    def restore(self, name, packets, drop=False):
        """Sends packets as the object's restore stream; the answer (or None
        when drop closes the connection in the middle)."""
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast_3 absolute"), "GET_OK")
            s.send(filestream.restore_list([(name, 0)]))
            filestream.send_packets(s.conn, packets)
            if drop:
                s.close(say_close=False)
                return None
            return s.recv()

    def wait_quiet(self, threads_before, timeout=15):
        """The daemon is back to its plugin program alone (no other child)
        and to no more threads than before."""
        daemon = self.agent.pid()
        deadline = time.time() + timeout
        while time.time() < deadline:
            others = [c for c in children_of(daemon) if not command_line(c).endswith(self.program)]
            if not others and thread_count(daemon) <= threads_before:
                return
            time.sleep(0.1)
        self.fail("left behind: children %s, threads %d (before %d)" % (
            [(c, command_line(c)) for c in others], thread_count(daemon), threads_before))

    # ---- the behaviours

    def round_trip(self, instance, dedup_session, db):
        self.create_database(db)
        before = self.checksum(db)
        name = self.object_name(instance, db)
        codes, values, data, end, end_value = self.save(name, dedup_session)
        self.assertEqual((end, end_value), (-3, 0))
        self.assertEqual(codes, list(range(len(codes))))
        self.assertEqual(len(set(values)), 1)
        self.assertGreater(len(data), ROWS * 20)
        self.assertEqual(self.fifos_left(), [])
        self.drop_database(db)
        answer = self.restore(name, filestream.stream_from_parts(0, 0, 0o100600, data))
        self.assertEqual(answer, "0\n0", self.agent.errors()[-2000:])
        self.assertEqual(self.checksum(db), before)
        self.assertEqual(self.fifos_left(), [])
        self.drop_database(db)
        return data

    def check_fifo_probes(self, account):
        probes = [line for line in self.journal().splitlines() if line.startswith("fifo ")]
        self.assertTrue(probes)
        for line in probes:
            self.assertIn(" owner=%s mode=600 " % account, line)
            self.assertIn(" nobody=refused", line)
            if account != "root":
                self.assertIn(" folder_owner=%s folder_mode=700 " % account, line)

    def dump_failing_halfway(self, instance, db, cut):
        self.create_database(db)
        name = self.object_name(instance, db)
        threads = thread_count(self.agent.pid())
        self.write_settings(fault={"dump_cut": cut})
        try:
            codes, values, data, end, end_value = self.save(name, False)
        finally:
            self.write_settings()
        self.assertEqual(end, -4)
        self.assertLessEqual(len(data), cut)
        self.assertTrue(self.agent.wait_log("DumpDatabase failed (ERROR_DB_THRID_PARTY_SOFTWARE_EXECUTION)",
                                            log="errors"))
        self.assertEqual(self.fifos_left(), [])
        self.wait_quiet(threads)
        self.drop_database(db)

    def restore_failures(self, instance, db):
        self.create_database(db)
        before = self.checksum(db)
        name = self.object_name(instance, db)
        _, _, data, end, _ = self.save(name, False)
        self.assertEqual(end, -3)
        half = data[:len(data) // 2]
        threads = thread_count(self.agent.pid())
        # Corrupted: the appliance says so after half of the stream.
        answer = self.restore(name, filestream.stream_from_parts(0, 0, 0o100600, half, fail=-4))
        self.assertTrue(answer.startswith("ERROR_FILE_CORRUPTED\n"), answer)
        self.assertNotEqual(self.safe_checksum(db), before)
        self.assertEqual(self.fifos_left(), [])
        self.wait_quiet(threads)
        # Ending early: the connection goes in the middle of the stream.
        packets = filestream.stream_from_parts(0, 0, 0o100600, data)
        self.restore(name, packets[:len(packets) // 2], drop=True)
        self.assertTrue(self.agent.wait_log("thread_restore_pipe() : Socket Exception Caught", log="errors"))
        self.wait_quiet(threads)
        self.assertEqual(self.fifos_left(), [])
        self.assertNotEqual(self.safe_checksum(db), before)
        self.drop_database(db)

    def safe_checksum(self, db):
        try:
            return self.checksum(db)
        except RuntimeError:
            return None


class MainInstanceFaults:
    """The fault cases that every engine plays on its "main" instance: mixed
    into each engine's EngineCase subclass (EngineCase itself has no cases,
    so that importing it runs none)."""

    def test_a_dump_that_fails_halfway(self):
        self.dump_failing_halfway("main", "halfway", 200000)

    def test_a_restore_stream_corrupted_or_ended_early(self):
        self.restore_failures("main", "broken")
