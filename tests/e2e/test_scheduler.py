"""The scheduler of the real daemon, inside network namespaces made for the
test (nothing reaches a real network): the "client" announcement of an agent
that has no name yet, and the identification that follows a change of the
network configuration.  The timer rules (hourly identification, 60 s
retries) are checked on an injected clock in agent/scheduler_test.cpp.
"""

import contextlib
import json
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import subprocess  # noqa: E402

from e2e.harness import Agent, printed_report, run_in_new_netns  # noqa: E402
from peer import appliance as ap  # noqa: E402


def catch(sock, until):
    """Datagrams on port 9999 until the time `until`, as (time, payload)."""
    got = []
    while time.time() < until:
        sock.settimeout(max(0.05, until - time.time()))
        try:
            data, _ = sock.recvfrom(2048)
            got.append((time.time(), data.decode("latin-1")))
        except socket.timeout:
            pass
    return got


def listener():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 9999))
    return s


@contextlib.contextmanager
def started_without_appliance(name):
    """A listener of announcements, then an agent named name that has no
    appliance, started: yields (the listener, the agent, its start time)."""
    s = listener()
    with Agent(name=name, licence="null", appliance_host="null") as agent:
        start = time.time()
        agent.start()
        yield s, agent, start


def case_interval():
    """Anonymous agent: two announcements, 30 s apart."""
    with started_without_appliance("anonymous") as (s, agent, start):
        got = catch(s, start + 36)
        report = {"times": [t - start for t, _ in got], "payloads": [p for _, p in got],
                  "identified": "~IdentifyWithServer(no server configured)" in agent.messages()}
    print(json.dumps(report))


def case_named():
    """Anonymous agent named through a session: no announcement afterwards."""
    with started_without_appliance("anonymous") as (s, agent, start):
        first = catch(s, start + 3)
        with agent.session() as sess:
            answer = sess.command("config name set named-now")
        named = time.time()
        after = catch(s, named + 32)
        report = {"first": [p for _, p in first], "answer": answer,
                  "after": [(t - named, p) for t, p in after], "name": agent.read_config().get("name")}
    print(json.dumps(report))


def case_network_change():
    """Named agent: a new address on lo makes it identify again at once."""
    server = ap.IdentifyServer()
    report = {}
    with server, Agent(appliance=server) as agent:
        agent.start()
        report["first"] = server.wait_for("version", 20)
        time.sleep(12)  # the first network check (after 10 s) only saves the hash
        report["before_change"] = server.words().count("version")
        subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=True)
        changed = time.time()
        report["second"] = server.wait_for("version", 20, count=2)
        report["delay"] = time.time() - changed
        report["logged"] = "Network Configuration has changed" in agent.messages()
    print(json.dumps(report))


class Announcement(unittest.TestCase):
    # The three namespace cases run side by side to keep the wall time short.
    def test_announcement_and_network_change(self):
        results = {}

        def run(case):
            r = run_in_new_netns(os.path.abspath(__file__), case, timeout=90)
            results[case] = r

        threads = [threading.Thread(target=run, args=(c,)) for c in ("--interval", "--named", "--network-change")]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for case, r in results.items():
            self.assertEqual(r.returncode, 0, case + r.stderr[-3000:])
        interval = printed_report(results["--interval"])
        self.assertEqual(interval["payloads"][:2], ["client", "client"])
        self.assertEqual(len(interval["times"]), 2, interval)
        self.assertLess(interval["times"][0], 5)
        self.assertAlmostEqual(interval["times"][1] - interval["times"][0], 30, delta=2.5)
        self.assertTrue(interval["identified"])

        named = printed_report(results["--named"])
        self.assertEqual(named["first"], ["client"])
        self.assertEqual(named["answer"], "CONFIG_OK")
        self.assertEqual(named["name"], "named-now")
        self.assertEqual(named["after"], [])

        change = printed_report(results["--network-change"])
        self.assertTrue(change["first"])
        self.assertEqual(change["before_change"], 1)  # the first hash was only saved
        self.assertTrue(change["second"], change)
        self.assertLess(change["delay"], 15)  # next 10 s check, then at once
        self.assertTrue(change["logged"])


class NamedAgent(unittest.TestCase):
    def test_named_agent_never_announces(self):
        r = run_in_new_netns(os.path.abspath(__file__), "--quiet-named", timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        self.assertEqual(printed_report(r), [])


def case_quiet_named():
    with started_without_appliance("agent-e2e") as (s, agent, start):
        got = catch(s, start + 5)
    print(json.dumps([p for _, p in got]))


if __name__ == "__main__":
    cases = {"--interval": case_interval, "--named": case_named, "--quiet-named": case_quiet_named,
             "--network-change": case_network_change}
    if len(sys.argv) == 2 and sys.argv[1] in cases:
        cases[sys.argv[1]]()
        sys.exit(0)
    unittest.main()
