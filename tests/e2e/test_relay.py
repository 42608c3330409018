"""A nomad machine end to end, inside a network namespace made for the test
(only lo exists there; nothing reaches a real network).

The appliance's address (10.77.0.2) is unreachable at first and the relay
prefix points at the test relay (127.0.0.139, port 32345 for licence
H12345).  The agent identifies through the relay, which makes it nomad, and
opens its permanent link.  The appliance then drives it through temporary
relay connections: a listing, a dedup backup and a restore whose tree must
equal the source.  Then the appliance's address comes up on lo: the network
change makes the agent identify again, directly, which clears the nomad
flag, and the agent drops its permanent link.

A second case plays a relay that proves nothing (no key exchange): the
temporary connection it asks for is refused.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e import backup_demo  # noqa: E402
from e2e.harness import Agent, EnrolledKeys, printed_report, run_in_new_netns  # noqa: E402
from peer import appliance as ap  # noqa: E402
from peer.relay import Relay  # noqa: E402

APPLIANCE = "10.77.0.2"
APPLIANCE_PORT = 40123
RELAY = ("127.0.0.139", 32345)  # relay prefix 127.0.0. and licence H12345


class ViaRelay:
    """What the backup helpers need of an agent: each session is a new
    temporary relay connection."""

    def __init__(self, relay):
        self.relay = relay

    def session(self):
        return self.relay.temporary_session()


def case_round_trip():
    report = {}
    work = tempfile.mkdtemp(prefix="nurak-relay-")
    keys = EnrolledKeys()
    relay = keys.appliance(Relay, *RELAY)
    direct = None
    try:
        with Agent(licence="H12345", appliance_host=APPLIANCE, appliance_port=APPLIANCE_PORT) as agent:
            keys.install(agent, relay.name)
            agent.start()
            report["relayed_identification"] = agent.wait_log("~IdentifyWithServer()", 20) and \
                "IdentifyWithServer() : Local Connection FAILED - Trying Nomad" in agent.messages()
            report["relay_words"] = relay.words()[:1]
            report["permanent"] = relay.wait_permanent(30)
            report["permanent_keyed"] = relay.keyed >= 2

            sample = os.path.join(work, "sample")
            backup_demo.make_sample(sample)
            place = os.path.join(work, "restored")
            via = ViaRelay(relay)
            entries = backup_demo.list_folder(via, sample)
            names = [e.full for e in entries]
            store = {}
            # A session that does not come from 127.0.0.1 gets its dedup
            # session key enciphered for the agent's own key.
            files, _ = backup_demo.backup(via, keys.agent_pub, names, store)
            report["saved"] = [f.final for f in files].count(-3) == len(names) and len(names) > 5
            result = backup_demo.restore(via, place, entries, files)
            report["restored"] = result.split("\n")[:-1].count("0") == len(names)
            report["problems"] = backup_demo.compare_trees(sample, place + sample)
            report["temporary_words"] = [w for w in relay.words() if w.startswith(("permanent_", "temporary_"))]

            # The appliance becomes reachable: the network change brings a
            # direct identification, the flag clears and the link goes.
            subprocess.run(["ip", "addr", "add", APPLIANCE + "/32", "dev", "lo"], check=True)
            direct = keys.appliance(host=APPLIANCE, port=APPLIANCE_PORT)
            report["direct_identification"] = direct.wait_for("version", 40) and \
                agent.wait_log("IdentifyWithServer() : Local mode", 10)
            report["dropped"] = relay.permanent_closed(30) and \
                agent.wait_log("DropNomadConnection : dropping the permanent relay link", 10)
            report["errors"] = agent.errors()[-2000:]
    finally:
        relay.stop()
        if direct is not None:
            direct.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(report))


def case_unproved_relay():
    report = {}
    relay = Relay(*RELAY)
    relay.mode = "connected"  # no challenge, no session key
    try:
        with Agent(licence="H12345", appliance_host=APPLIANCE, appliance_port=APPLIANCE_PORT) as agent:
            agent.start()
            report["permanent"] = relay.wait_permanent(30)
            answer = None
            try:
                with relay.temporary_session(timeout=20) as s:
                    s.conn.sock.settimeout(5)
                    answer = s.command("this_version")
            except (ap.PeerError, OSError) as e:
                answer = "refused: %s" % e
            report["answer"] = answer
            report["refusal_logged"] = agent.wait_log("refusing temporary relay connection", 10, log="errors")
    finally:
        relay.stop()
    print(json.dumps(report))


class Relayed(unittest.TestCase):
    def run_case(self, name):
        r = run_in_new_netns(os.path.abspath(__file__), name, timeout=240)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:] + r.stderr[-3000:])
        return printed_report(r)

    def test_nomad_machine_is_backed_up_and_restored_through_the_relay(self):
        r = self.run_case("--round-trip")
        self.assertTrue(r["relayed_identification"], r)
        self.assertEqual(r["relay_words"], ["version"], r)
        self.assertTrue(r["permanent"], r)
        self.assertTrue(r["permanent_keyed"], r)
        self.assertTrue(r["saved"], r)
        self.assertTrue(r["restored"], r)
        self.assertEqual(r["problems"], [], r)
        # One permanent link, then one temporary link per session, each
        # naming the id that the relay asked for.
        self.assertEqual(r["temporary_words"],
                         ["permanent_connection"] + ["temporary_connection %d" % i for i in (1, 2, 3)], r)
        self.assertTrue(r["direct_identification"], r)
        self.assertTrue(r["dropped"], r)

    def test_relay_without_proof_gets_no_session(self):
        r = self.run_case("--unproved")
        self.assertTrue(r["permanent"], r)
        self.assertNotEqual(r["answer"], "16.3.3.14", r)
        self.assertTrue(r["refusal_logged"], r)


if __name__ == "__main__":
    if sys.argv[1:] == ["--round-trip"]:
        case_round_trip()
        sys.exit(0)
    if sys.argv[1:] == ["--unproved"]:
        case_unproved_relay()
        sys.exit(0)
    unittest.main()
