"""The configuration under concurrent sessions, against the real daemon.

Several sessions reload the configuration from its file, rewrite it through
the configuration words and make the agent identify again (which rebuilds
the backup sets from the appliance), while others list the 40 backup sets.
Every listing must be whole (40 sets, each once) and the daemon must stay
up.  A configuration read and changed without a guard crashes the daemon or
lists part of the sets here.
"""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent  # noqa: E402
from peer import appliance as ap  # noqa: E402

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
        try:
            with Agent(appliance=server, keep=bool(os.environ.get("KEEP"))) as agent:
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
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
