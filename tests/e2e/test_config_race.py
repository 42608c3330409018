"""The configuration and the database plugin under concurrent sessions,
against the real daemon.

Several sessions reload the configuration from its file, rewrite it through
the configuration words and make the agent identify again (which rebuilds
the backup sets from the appliance), while others list the 40 backup sets.
Every listing must be whole (40 sets, each once) and the daemon must stay
up.  A configuration read and changed without a guard crashes the daemon or
lists part of the sets here.

The second test adds what the identification does to the database plugin:
the test appliance serves a changed plugin program at every identification,
so the agent stops its plugin, fetches the program and makes a new plugin,
while other sessions ask the plugin ("db_plugin", whose directive the
stand-in program answers slowly), list database objects through it and send
a tree in dedup sessions that the test appliance rebuilds and compares.  A
plugin deleted under a session that uses it crashes the daemon or cuts the
directive in flight ("ERROR_DB_PLUGIN") here.
"""

import itertools
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent, EnrolledKeys  # noqa: E402
from peer import appliance as ap  # noqa: E402
from peer import dedup, listing  # noqa: E402

BOX = "race-box"

SETS = 40
SECONDS = float(os.environ.get("NURAK_RACE_SECONDS", "12"))


def set_line(i):
    """A backup set of the appliance's newer form (see test_identification)."""
    return ('S%d.0 %d "Set number %d" Linux 30 2 * * * 1234 0 5 6 1700000000 x 1700000001 1700000002 '
            '10.0.0.%d - x 9' % (i, 100 + i, i, 1 + i % 200))


WANTED = {"S%d" % i for i in range(SETS)}


def whole_listing(text):
    """None when text lists every set once, else what is wrong with it."""
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines or lines[0] != str(SETS):
        return "count line %r" % (lines[0] if lines else text)
    ids = [l.split(".", 1)[0] for l in lines[1:]]
    if len(ids) != SETS or set(ids) != WANTED:
        return "%d set lines: %s" % (len(ids), sorted(set(ids) ^ WANTED)[:5])
    return None


class ConfigurationUnderConcurrentSessions(unittest.TestCase):
    def test_listings_stay_whole_while_the_configuration_is_reloaded_and_rewritten(self):
        server = ap.IdentifyServer()
        server.sets = [set_line(i) for i in range(SETS)]
        with server, Agent(appliance=server, keep=bool(os.environ.get("KEEP"))) as agent:
            agent.start()
            self.assertTrue(agent.wait_log("~IdentifyWithServer(", 30), agent.messages()[-2000:])
            with agent.session() as s:
                self.assertEqual(s.command("config client get count"), str(SETS))

            stop = threading.Event()
            lock = threading.Lock()
            faults, counts = [], {"listings": 0, "writes": 0}

            def worker(words, check):
                try:
                    with agent.session() as s:
                        i = 0
                        while not stop.is_set():
                            word = words[i % len(words)]
                            i += 1
                            answer = s.command(word)
                            fault = check(word, answer)
                            with lock:
                                counts["listings" if word.startswith("config client") else "writes"] += 1
                                if fault:
                                    faults.append("%s: %s" % (word, fault))
                except Exception as e:  # a dead daemon ends the session
                    with lock:
                        faults.append("%s: session ended: %r" % (words[0], e))

            def config_ok(word, answer):
                return None if answer == "CONFIG_OK" else "answer %r" % answer[:80]

            def listing(word, answer):
                return whole_listing(answer)

            roles = (
                [(["config reload"], config_ok)] * 3
                + [(["config time set 5 6", "config crypt set 1", "config max_send_size set 0",
                     "config name set agent-e2e", "config client_port set %d" % agent.port], config_ok)] * 2
                + [(["config update"], config_ok)]
                + [(["config client get all"], listing)] * 4
                + [(["config client getv2 all"], listing)] * 2)
            threads = [threading.Thread(target=worker, args=r, daemon=True) for r in roles]
            for t in threads:
                t.start()
            time.sleep(SECONDS)
            stop.set()
            for t in threads:
                t.join(60)
            self.assertFalse([t for t in threads if t.is_alive()], "sessions still running")

            self.assertEqual(faults[:10], [], "%d faults, counts %s" % (len(faults), counts))
            self.assertGreater(counts["listings"], 50, counts)
            self.assertGreater(counts["writes"], 50, counts)
            self.assertTrue(agent.alive())
            with agent.session() as s:
                self.assertEqual(whole_listing(s.command("config client get all")), None)
            conf = agent.read_config()
            self.assertEqual(len(conf["client"]), SETS)
            self.assertEqual(conf["name"], "agent-e2e")


class Storm:
    """Sessions that each repeat one exchange until told to stop; every
    exchange returns None (right) or what is wrong with its answer."""

    def __init__(self, agent):
        self.agent = agent
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.faults = []
        self.counts = {}
        self.threads = []

    def role(self, name, exchange):
        def run():
            try:
                with self.agent.session() as s:
                    while not self.stop.is_set():
                        fault = exchange(s)
                        with self.lock:
                            self.counts[name] = self.counts.get(name, 0) + 1
                            if fault:
                                self.faults.append("%s: %s" % (name, fault))
            except Exception as e:  # a dead daemon ends the session
                with self.lock:
                    self.faults.append("%s: session ended: %r" % (name, e))
        self.threads.append(threading.Thread(target=run, daemon=True))

    def run(self, seconds):
        for t in self.threads:
            t.start()
        time.sleep(seconds)
        self.stop.set()
        for t in self.threads:
            t.join(120)
        return [t for t in self.threads if t.is_alive()]


def make_tree(top):
    files = {
        "small": b"a small file\n",
        "bloc": os.urandom(65536),
        "multi": os.urandom(65536 * 3 + 1000),
        "text": b"".join(b"line %d of a log that repeats itself\n" % (i % 40) for i in range(6000)),
    }
    for name, data in files.items():
        with open(os.path.join(top, name), "wb") as f:
            f.write(data)
    return [os.path.join(top, n) for n in sorted(files)]


def stop_left_over_programs(program):
    """The daemon stops its plugin program; one left over is ended by pid."""
    for _ in range(50):
        left = [int(line.split(None, 1)[0]) for line in
                subprocess.run(["ps", "axo", "pid,command"], capture_output=True, text=True).stdout.splitlines()
                if line.rstrip().endswith(program)]
        if not left:
            return
        time.sleep(0.1)
    for pid in left:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


class ChangingPlugin(dict):
    """The appliance's plugin programs: a new generation at every look, so
    that every identification finds the agent's copy out of date."""

    def __init__(self):
        super().__init__()
        self.generation = itertools.count(1)

    def get(self, name, default=None):
        if name not in ap.PLUGIN_PROGRAMS.values():
            return default
        return b"#!/bin/sh\n# plugin program, generation %d\n" % next(self.generation)


class PluginReplacedUnderConcurrentSessions(unittest.TestCase):
    def test_every_answer_stays_whole_while_the_identification_replaces_the_plugin(self):
        # A program is fetched only over a session with a key exchange.
        keys = EnrolledKeys()
        server = keys.appliance()
        server.sets = [set_line(i) for i in range(SETS)]
        server.files = ChangingPlugin()
        top = tempfile.mkdtemp(prefix="nurak-race-tree-")
        os.chmod(top, 0o755)
        paths = make_tree(top)
        program = None
        try:
            with Agent(appliance=server, keep=bool(os.environ.get("KEEP"))) as agent:
                keys.install(agent, server.name)
                box_pub = agent.install_box_key(BOX)
                plugin_dir, program = agent.install_plugin()
                # The browse directive takes a while, so that one is in
                # flight whenever the plugin step comes.
                with open(os.path.join(plugin_dir, "stub.json"), "w") as f:
                    json.dump({"hang": {"ListInstances": 0.3}, "login": {"MYSQL": ["root", "pw race"]}}, f)
                agent.start()
                self.assertTrue(agent.wait_log("DatabasePlugin : Check() value = 1", 60), agent.messages()[-2000:])
                self.assertTrue(agent.wait_log("~IdentifyWithServer(", 60), agent.messages()[-2000:])

                instances = "1\nobject 0 0 \"main|\""
                with agent.session() as s:
                    self.assertEqual(s.command("db_plugin ListInstances MYSQL"), instances)
                    self.assertEqual(s.command("config client get count"), str(SETS))

                def db_objects(s):
                    batches = listing.list_files_to_save(
                        s, 7, ['include object "DB|MYSQL|main"', 'include dbauth STANDARD root pw race'])
                    return [(kind, v) for batch in batches for kind, v in batch]

                with agent.session() as s:
                    objects = db_objects(s)
                self.assertEqual(len(objects), 1, objects)
                self.assertTrue(objects[0][1].full.endswith('|shop|STANDARD "root" pw race'), objects)

                storm = Storm(agent)

                # While the plugin step runs, the old plugin is gone and the
                # new one not yet made: the word answers as with no plugin.
                def ask_plugin(s):
                    answer = s.command("db_plugin ListInstances MYSQL")
                    if answer == "UNKNOWN_COMMAND":
                        with storm.lock:
                            storm.counts["no plugin"] = storm.counts.get("no plugin", 0) + 1
                        time.sleep(0.05)
                        return None
                    return None if answer == instances else "answer %r" % answer[:80]

                def list_objects(s):
                    got = db_objects(s)
                    if got == [("no_plugin", "DB|MYSQL|main")]:
                        time.sleep(0.05)
                        return None
                    if len(got) != 1 or got[0][0] != "entry" or got[0][1].full != objects[0][1].full:
                        return "listing %r" % (got[:3],)
                    return None

                def send_tree(s):
                    key_text = dedup.new_key_text()
                    word = "send_fast_dedup %s 7 %d 64 %s" % (BOX, 0x30, dedup.encipher_session_key(key_text, box_pub))
                    answer = s.command(word)
                    if answer != "SEND_OK":
                        return "answer %r" % answer[:80]
                    s.send("\n".join(paths))
                    for body in dedup.known_hash_messages(()):
                        s.send(body)
                    rx = dedup.SessionReceiver(dedup.FrameReader(s.conn, None), key_text, None)
                    for path in paths:
                        problems = dedup.check_file(path, rx.receive_file())
                        if problems:
                            return "%s: %s" % (os.path.basename(path), problems[:2])
                    return None

                def config_ok(word, pause=0.0):
                    def exchange(s):
                        answer = s.command(word)
                        time.sleep(pause)
                        return None if answer == "CONFIG_OK" else "%s: answer %r" % (word, answer[:80])
                    return exchange

                def whole_sets(s):
                    return whole_listing(s.command("config client get all"))

                for i in range(2):
                    storm.role("db_plugin %d" % i, ask_plugin)
                storm.role("db listing", list_objects)
                for i in range(2):
                    storm.role("dedup send %d" % i, send_tree)
                # Each identification replaces the plugin; the pause leaves
                # the new one in use for a while before the next.
                storm.role("update", config_ok("config update", 0.5))
                storm.role("reload", config_ok("config reload"))
                storm.role("rewrite", config_ok("config crypt set 1"))
                for i in range(2):
                    storm.role("sets %d" % i, whole_sets)
                self.assertEqual(storm.run(SECONDS), [], "sessions still running")

                self.assertEqual(storm.faults[:10], [], "%d faults, counts %s" % (len(storm.faults), storm.counts))
                replaced = agent.messages().count("DatabasePlugin : Plugin is detected and functionnal")
                sys.stderr.write("plugin replaced %d times; exchanges %s\n" % (replaced, storm.counts))
                self.assertGreaterEqual(replaced, 2, storm.counts)
                for name in ("db_plugin 0", "db listing", "dedup send 0", "update", "sets 0"):
                    self.assertGreater(storm.counts.get(name, 0), 1, (name, storm.counts))
                self.assertTrue(agent.alive())
                with agent.session() as s:
                    self.assertEqual(whole_listing(s.command("config client get all")), None)
                    self.assertEqual(s.command("db_plugin ListInstances MYSQL"), instances)
        finally:
            server.stop()
            shutil.rmtree(top, ignore_errors=True)
            if program is not None:
                stop_left_over_programs(program)


if __name__ == "__main__":
    unittest.main()
