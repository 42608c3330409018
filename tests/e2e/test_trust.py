"""Attacks on the trust boundary of the real daemon (docs/trust.md), each
played by the attacker it names against the built daemon in a throw-away
install root:

* a local user (``nobody``, through setpriv) who connects from 127.0.0.1
  with name-derived keys while the appliance address is a loopback one, or
  while the agent has no appliance yet;
* a flood of idle connections that never say hello, during a dedup backup;
* an impostor appliance that answers the identification with a bare
  "connected" or with name-derived keys, once the agent is enrolled;
* a peer with name-derived keys at the appliance's own address once the
  key files are in place (in a network namespace of its own, where the
  appliance has an address that is not a loopback one).

Reboot and halt go to recording stand-ins twice over: the command-path
settings of conf/settings, and a private mount namespace in which
/sbin/reboot and /sbin/halt are themselves stand-ins.
"""

import json
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))

from e2e.harness import Agent, printed_report  # noqa: E402
from peer import appliance as ap  # noqa: E402
from peer import dedup  # noqa: E402

NOBODY = pwd.getpwnam("nobody")
# Slower builds (ThreadSanitizer) stretch every wait.
SCALE = float(os.environ.get("NURAK_TIMEOUT_SCALE", "1"))
PYTHON = "/usr/bin/python3"  # Debian's, which sees python3-cryptography
TESTS = os.path.join(HERE, "..")


def as_nobody(code, *args, stdin=None, timeout=60 * SCALE, popen=False):
    """Runs python code as the user nobody; returns the completed process
    (or the Popen with popen=True)."""
    cmd = ["setpriv", "--reuid=%d" % NOBODY.pw_uid, "--regid=%d" % NOBODY.pw_gid, "--clear-groups",
           PYTHON, "-c", code, TESTS, *args]
    if popen:
        return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, timeout=timeout)


# ---------------------------------------------------------------- item: loopback

# As nobody: one session per name with name-derived keys (no key file is
# filed for nobody), then "username"; prints {name: answer or "closed"}.
LOCAL_USER_CLIENT = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
from peer import appliance as ap
port = int(sys.argv[2])
scale = float(sys.argv[3])
out = {}
for name in sys.argv[4:]:
    try:
        s = ap.Session(port, name, timeout=10 * scale)
        if s.closed_by_peer(3 * scale):
            out[name] = "closed"
        else:
            out[name] = s.command("username")
        s.close(say_close=False)
    except Exception as e:
        out[name] = "closed"
print(json.dumps(out))
'''


class LoopbackProvesNothing(unittest.TestCase):
    def test_a_local_user_gets_no_session_through_a_loopback_appliance_address(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            # What "config server set" from a local session used to leave.
            agent.write_config(server="127.0.0.1")
            agent.start()
            r = as_nobody(LOCAL_USER_CLIENT, str(agent.port), str(SCALE), "intruder", agent.fields["name"])
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            got = printed_report(r)
            self.assertEqual(got, {"intruder": "closed", agent.fields["name"]: "closed"})
            self.assertTrue(agent.wait_log("refusing anonymous session from 127.0.0.1 (intruder): a loopback "
                                           "address proves nothing", 10 * SCALE, log="errors"), agent.errors()[-2000:])
            # The local rule still serves root.
            with agent.session() as s:
                self.assertEqual(s.command("username"), "root")

    def test_a_local_user_cannot_enrol_an_agent_that_has_no_appliance(self):
        with Agent(name="unattached-e2e", licence="null", appliance_host="null") as agent:
            agent.start()
            r = as_nobody(LOCAL_USER_CLIENT, str(agent.port), str(SCALE), "intruder", agent.fields["name"])
            self.assertEqual(r.returncode, 0, r.stderr[-2000:])
            self.assertEqual(printed_report(r), {"intruder": "closed", agent.fields["name"]: "closed"})
            self.assertTrue(agent.wait_log("refusing anonymous session from 127.0.0.1 (intruder): a local user other "
                                           "than root or the agent's own", 10 * SCALE, log="errors"),
                            agent.errors()[-2000:])
            # Root still enrols it from this machine (from any loopback
            # address), and the root local session is served.
            for source in ("127.0.0.1", "127.0.0.2"):
                with self.subTest(source=source), ap.Session(agent.port, "H55555", source=source) as s:
                    self.assertTrue(s.anonymous)
                    self.assertEqual(s.command("username"), "root")
            with agent.session() as s:
                self.assertEqual(s.command("username"), "root")

    # "config server set" from a local session stores the address given:
    # test_dispatcher.py.


# ---------------------------------------------------------------- item: idle flood

# As nobody: opens the connections (address, count) given as "a:n" and
# says nothing; prints "ready <opened>", then holds them until stdin ends.
# Their source ports are taken below the ephemeral range, so that the flood
# never holds a port that another test has just picked for its listener.
FLOOD = r'''
import socket, sys
port = int(sys.argv[2])
scale = float(sys.argv[3])
held = []
source_port = 12000
for group in sys.argv[4:]:
    addr, n = group.split(":")
    for _ in range(int(n)):
        for attempt in range(20):
            source_port += 1
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.settimeout(15 * scale)
            try:
                s.bind((addr, source_port))
                s.connect(("127.0.0.1", port))
                held.append(s)
                break
            except OSError:
                s.close()
print("ready %d" % len(held), flush=True)
sys.stdin.read()
for s in held:
    s.close()
'''

FLOOD_SOURCES = ["127.0.0.1:250"] + ["127.0.0.%d:13" % a for a in range(10, 29)] + ["127.0.0.29:3"]
BOX = "flood-box"


class IdleFlood(unittest.TestCase):
    def test_an_idle_connection_is_closed_after_the_handshake_time_limit(self):
        with Agent(name="limit-e2e") as agent:
            with open(agent.conf + "settings", "a") as f:
                f.write("handshake_seconds=2\n")
            agent.start()
            with socket.create_connection(("127.0.0.1", agent.port)) as idle:
                idle.settimeout(30 * SCALE)
                try:
                    closed = idle.recv(1) == b""
                except socket.timeout:
                    closed = False
                self.assertTrue(closed)
            self.assertTrue(agent.wait_log("no handshake within 2 s (handshake_seconds)", 10 * SCALE, log="errors"))

    def test_five_hundred_idle_connections_during_a_dedup_backup(self):
        # The daemon gets 400 descriptors: 500 connections that proved
        # nothing would use them up, and the descriptor rule of the
        # listener would stop it.
        top = tempfile.mkdtemp(prefix="nurak-flood-")
        flood = None
        try:
            os.chmod(top, 0o755)
            files = {}
            for i in range(6):
                files["f%d" % i] = os.urandom(1 << 20) + b"tail %d" % i
            for name, data in files.items():
                with open(os.path.join(top, name), "wb") as f:
                    f.write(data)
            paths = [os.path.join(top, n) for n in sorted(files)]
            with Agent(name="flood-e2e") as agent:
                box_pub = agent.install_box_key(BOX)
                app_pub, app_priv = ap.generate_key()
                agent_pub, agent_priv = ap.generate_key()
                agent.install_keys(agent.fields["licence"], (agent_pub, agent_priv), app_pub)
                agent.start(nofile=400)
                pid = agent.pid()
                with agent.session() as s:
                    key_text = dedup.new_key_text()
                    word = "send_fast_dedup %s 7 %d 64 %s" % (BOX, 0x30, dedup.encipher_session_key(key_text, box_pub))
                    self.assertEqual(s.command(word), "SEND_OK")
                    s.send("\n".join(paths))
                    # The backup waits for the known hashes: the flood comes now.
                    flood = as_nobody(FLOOD, str(agent.port), str(SCALE), *FLOOD_SOURCES, popen=True)
                    ready = flood.stdout.readline()
                    self.assertTrue(ready.startswith("ready "), ready + flood.stderr.read() if not ready else ready)
                    time.sleep(1 * SCALE)
                    self.assertTrue(agent.alive(), "the daemon stopped under the flood: " + agent.errors()[-1500:])
                    self.assertGreaterEqual(int(ready.split()[1]), 490)
                    for body in dedup.known_hash_messages([]):
                        s.send(body)
                    rx = dedup.SessionReceiver(dedup.FrameReader(s.conn), key_text, {})
                    got = [rx.receive_file() for _ in paths]
                for path, f in zip(paths, got):
                    self.assertEqual(dedup.check_file(path, f), [], path)
                # While the flood is still open: the daemon is up and serves
                # a root local session.
                self.assertTrue(agent.alive())
                with agent.session() as s:
                    self.assertEqual(s.command("this_version"), "16.3.3.14")
                errors = agent.errors()
                self.assertNotIn("Too many open files", errors)
                self.assertEqual(errors.count("ListenToPort: refusing 127.0.0.1:"), 1, errors[-3000:])
                self.assertIn("(handshake_cap)", errors)
                self.assertIn("(handshake_cap_per_source)", errors)
                flood.stdin.close()
                flood.wait(30 * SCALE)
                flood = None
                # After the flood, a keyed appliance session from one of
                # its addresses is served, with no restart.
                end = time.time() + 20 * SCALE
                while True:
                    try:
                        with ap.Session(agent.port, agent.fields["licence"], own_priv=app_priv, peer_pub=agent_pub,
                                        source="127.0.0.12") as s:
                            self.assertTrue(s.keyed and not s.anonymous)
                            self.assertEqual(s.command("echo after-the-flood"), "after-the-flood")
                        break
                    except (OSError, ap.PeerError):
                        if time.time() > end:
                            raise
                        time.sleep(0.5)
                self.assertEqual(agent.pid(), pid)
                self.assertTrue(agent.alive())
        finally:
            if flood is not None:
                flood.kill()
                flood.wait(10)
            shutil.rmtree(top, ignore_errors=True)


# ---------------------------------------------------------------- item: impostor appliance

SET_LINE = 'S1.0 7 "Planted" Linux 30 2 * * * 1234 0 5 6 1700000000 x 1700000001 1700000002 10.0.0.9 - x 9'
PLUGIN = b"#!/bin/sh\necho planted\n"


class ImpostorAppliance(unittest.TestCase):
    """The agent holds the appliance's key; an impostor at the appliance's
    address answers the identification without it."""

    def run_case(self, handshake, version, keyed_appliance=False):
        agent_pub, agent_priv = ap.generate_key()
        app_pub, app_priv = ap.generate_key()
        other_pub, other_priv = ap.generate_key()
        if keyed_appliance:
            server = ap.IdentifyServer(own_priv=app_priv, peer_pub_for=lambda name: agent_pub)
        elif handshake == "another name's key":
            # A key that the agent holds too, but filed under another name.
            server = ap.IdentifyServer(name="OTHER", own_priv=other_priv, peer_pub_for=lambda name: agent_pub)
        else:
            server = ap.IdentifyServer()  # holds no key of this agent
        server.mode = "connected" if handshake == "connected" else "keys"
        server.version = version
        server.sets = [SET_LINE]
        server.hold_plugin_program(PLUGIN)
        with server, Agent(licence="H12345", appliance_port=server.port) as agent:
            agent.install_keys("H12345", (agent_pub, agent_priv), app_pub)
            ap.write_key_file(agent.conf + "OTHER/pub", other_pub)
            with open(agent.conf + "config", "rb") as f:
                config_before = f.read()
            agent.start(standin_mounts=True)
            self.assertTrue(agent.wait_log("~IdentifyWithServer(", 30 * SCALE), agent.messages()[-2000:])
            time.sleep(0.5 * SCALE)
            with open(agent.conf + "config", "rb") as f:
                config_after = f.read()
            return {
                "words": server.words(),
                "calls": agent.standin_calls() + agent.mounted_calls(),
                "config_changed": config_after != config_before,
                "admin_keys": os.path.exists(agent.conf + "admin"),
                "plugin": any(os.path.exists(agent.root + "plugins/database/db_plugin-" + a)
                              for a in ("x86", "x64")),
                "errors": agent.errors(),
                "messages": agent.messages(),
                "alive": agent.alive(),
            }

    def test_an_unproved_appliance_changes_nothing(self):
        # 0.0.0.1: an older version, so the configuration refresh (times,
        # backup sets) and the plugin step would follow.
        cases = [(h, v) for h in ("connected", "name-derived keys")
                 for v in ("9.9.9.9", "9.9.9.0", "0.0.0.1", "17.0.0.0")]
        cases.append(("another name's key", "9.9.9.9"))
        for handshake, version in cases:
            with self.subTest(handshake=handshake, version=version):
                r = self.run_case(handshake, version)
                # (The software inventory, "config softwares set", is no order.)
                asked = [w for w in r["words"]
                         if w == "version" or w.startswith(("config time", "config client", "md5sum ", "send ",
                                                             "update_software"))]
                self.assertEqual(asked, [])
                self.assertEqual(r["calls"], [])
                self.assertFalse(r["config_changed"])
                self.assertFalse(r["admin_keys"])
                self.assertFalse(r["plugin"])
                self.assertTrue(r["alive"])
                peer, why = {"connected": ("H12345", "no key exchange"),
                             "name-derived keys": ("H12345", "name-derived keys"),
                             "another name's key": ("OTHER", "the peer is not named H12345")}[handshake]
                self.assertEqual(r["errors"].count("IdentifyWithServer: refusing %s @ 127.0.0.2: the agent "
                                                   "is enrolled and the peer did not prove the appliance's key "
                                                   "(%s); nothing done" % (peer, why)), 1, r["errors"][-2000:])
                self.assertIn("~IdentifyWithServer(refused)", r["messages"])

    def test_the_keyed_appliance_is_still_obeyed(self):
        r = self.run_case("keys", "9.9.9.9", keyed_appliance=True)
        self.assertEqual(r["words"][:1], ["version"])
        self.assertIn("reboot ", r["calls"])
        self.assertNotIn("refusing", r["errors"])


# ---------------------------------------------------------------- item: name-derived keys after enrolment

APPLIANCE = "10.211.0.2"
OTHER = "10.211.0.3"
AGENT_ADDRESS = "10.211.0.1"


def namespace_case():
    """Runs inside a private network namespace whose lo also holds three
    10.211.0.x addresses; prints a JSON list of [case, served] rows."""
    for a in (AGENT_ADDRESS, APPLIANCE, OTHER):
        subprocess.run(["ip", "addr", "add", a + "/32", "dev", "lo"], check=True)
    rows = []
    agent_pub, agent_priv = ap.generate_key()
    app_pub, app_priv = ap.generate_key()

    def try_session(agent, case, source, keyed=False):
        # Unkeyed: a name without a key file, so that the agent too falls
        # back to name-derived keys.
        try:
            kw = {"own_priv": app_priv, "peer_pub": agent_pub} if keyed else {}
            s = ap.Session(agent.port, "H12345" if keyed else "intruder", host=AGENT_ADDRESS, source=source,
                           timeout=10 * SCALE, **kw)
            served = not s.closed_by_peer(2 * SCALE) and s.command("this_version") == "16.3.3.14"
            rows.append([case, served, s.anonymous])
            s.close(say_close=served)
        except (OSError, ap.PeerError):
            rows.append([case, False, None])

    with Agent(appliance_host=APPLIANCE) as agent:
        agent.start()
        try_session(agent, "before enrolment, appliance address", APPLIANCE)
        try_session(agent, "before enrolment, other address", OTHER)
        agent.install_keys("H12345", (agent_pub, agent_priv), app_pub)
        try_session(agent, "enrolled, appliance address", APPLIANCE)
        try_session(agent, "enrolled, keyed appliance", APPLIANCE, keyed=True)
        rows.append(["refusal logged", "enrolled: the key files are in place" in agent.errors(), None])
        # Enrolling again: the key files go, and the enrolment road opens.
        os.unlink(agent.conf + "priv")
        os.unlink(agent.conf + "H12345/pub")
        try_session(agent, "key files removed, appliance address", APPLIANCE)
    with Agent(appliance_host="127.0.0.2") as agent:
        agent.start()
        try_session(agent, "loopback appliance address", "127.0.0.2")
    print(json.dumps(rows))


class NameDerivedKeysAfterEnrolment(unittest.TestCase):
    def test_sessions_at_the_appliance_address(self):
        r = subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                            PYTHON, os.path.abspath(__file__), "--namespace-case"],
                           capture_output=True, text=True, timeout=120 * SCALE)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        rows = {case: (served, anonymous) for case, served, anonymous in printed_report(r)}
        self.assertEqual(rows, {
            "before enrolment, appliance address": (True, True),
            "before enrolment, other address": (False, True),
            "enrolled, appliance address": (False, True),
            "enrolled, keyed appliance": (True, False),
            "refusal logged": (True, None),
            "key files removed, appliance address": (True, True),
            "loopback appliance address": (False, True),
        })


if __name__ == "__main__":
    if sys.argv[1:] == ["--namespace-case"]:
        namespace_case()
        sys.exit(0)
    unittest.main()
