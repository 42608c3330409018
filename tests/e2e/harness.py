"""Shared end-to-end helper: the real agent daemon in a temporary install root.

Typical use::

    from e2e.harness import Agent
    from peer.appliance import IdentifyServer, Session

    server = IdentifyServer()                 # the appliance at 127.0.0.2
    with Agent(appliance=server) as agent:    # copies $NURAK_BIN, writes conf/config
        agent.start()                         # starts the daemon, waits for its port
        with agent.session() as s:            # appliance-role client session
            assert s.command("this_version") == "16.3.3.14"
        agent.wait_log("ClientScheduler()")
    # leaving the block stops the daemon and deletes the root
    server.stop()

API (everything bounded by timeouts; nothing is left running):

  Agent(name="agent-e2e", licence="H12345", appliance=None,
        appliance_host="127.0.0.2", appliance_port=None, port=None,
        config_extra=None, keep=False)
      Makes a temporary root holding a COPY of $NURAK_BIN (``agent.binary``)
      and writes conf/config (``write_config``) and conf/settings (stand-ins
      for reboot, halt, date, ntp and the init script, see ``standin_calls``).
      ``appliance`` is an IdentifyServer (its port and name are used);
      ``port`` is the agent's listener port (a free one by default).
  agent.root, agent.conf           paths (end with "/")
  agent.port                       the listener port of the agent
  agent.write_config(**fields)     rewrite conf/config; keyword values replace
                                   the defaults (name, licence, server, ...);
                                   ``config_extra`` lines are appended
  agent.read_config() -> dict      conf/config as {key: value} (last wins;
                                   "client" lines under "client" as a list)
  agent.start(wait=True, netns=False, timeout=40, nofile=None, standin_mounts=False)
                                   (timeout times $NURAK_TIMEOUT_SCALE, if set)
                                   start the daemon (command-line runs: use
                                   ``run``); with netns=True it runs alone in a
                                   new network namespace with lo up (it cannot
                                   reach the appliance there); waits for
                                   conf/pid and the listener unless wait=False
                                   (use wait=False when the daemon restarts
                                   itself at once, e.g. after a self-update);
                                   nofile: its descriptor limit (soft and
                                   hard); standin_mounts=True: it runs in a
                                   private mount namespace where /sbin/reboot,
                                   /sbin/halt and their /usr/sbin twins are a
                                   recording stand-in (``mounted_calls``)
  agent.run(*args, timeout=30) -> CompletedProcess
                                   one command-line run of the copied binary
                                   (timeout times $NURAK_TIMEOUT_SCALE, if set)
  agent.pid() -> int or None       the pid written in conf/pid
  agent.alive() -> bool            the process named by conf/pid is running
  agent.wait_port(timeout=20)      the listener accepts connections
  agent.wait_exit(timeout=20)      the started process has ended (returns code)
  agent.wait_pid_change(old, timeout=30) -> new pid (after a restart)
  agent.install_keys(peer_name, agent_keys, peer_pub)
                                   real key files for keyed sessions with
                                   peer_name: conf/priv (default key text),
                                   conf/pub and conf/<peer_name>/pub; keys
                                   are peer.appliance (public, private) pairs
  agent.install_plugin(source=STUB_PLUGIN) -> (folder, program)
                                   a test plugin program (STUB_PLUGIN or
                                   ENGINE_PLUGIN) as plugins/database/
                                   db_plugin-x64, with the pipe module it
                                   imports (``install_plugin_pipe(folder)``)
  agent.session(name=None, **kw)   peer.appliance.Session to the listener
                                   (default: the agent's own name, which the
                                   local rule accepts without a key exchange)
  agent.messages(), agent.errors(), agent.events()   log texts ("" if none;
                                   "<log>.old" of a restart comes first)
  agent.wait_log(text, timeout=20, log="messages", count=1) -> bool
  agent.standin_calls() -> list of "<command> <args>" lines the stand-ins saw
  agent.mounted_calls() -> list of "<path> <args>" lines of the stand-in
                                   mounted over reboot and halt
  agent.stop()                     "terminate" is not used: SIGTERM, then
                                   SIGKILL after 10 s, for the started process
                                   and for any other pid found in conf/pid
  agent.cleanup()                  stop() and remove the root (unless keep)

  children_of(pid) -> list       pids of the processes whose parent is pid
  command_line(pid) -> str       /proc/PID/cmdline, words joined by blanks

  EnrolledKeys()                   fresh key pairs of an agent (agent_pub,
                                   agent_priv) and its appliance (app_pub,
                                   app_priv); ``keys.appliance(server_class=
                                   IdentifyServer, *args, mode="keys", **kw)``
                                   makes the appliance that holds its own
                                   private key and knows the agent's public
                                   one; ``keys.install(agent, name)`` files the
                                   agent's half (``install_keys``)
  BoxSessionCase                   a unittest.TestCase whose class shares one
                                   started agent (``cls.agent``, made with
                                   AGENT, a dict of Agent arguments) holding a
                                   private key for the box named BOX (its
                                   public key: ``cls.pub``); a test's
                                   ``fresh_folder(prefix)`` is a temporary
                                   folder (0755) removed after the test

  run_in_new_netns(script, *args, timeout=60) -> CompletedProcess
      Runs "python3 script args" inside a new network namespace whose lo is
      up (127.0.0.0/8 only, nothing reaches the real network); a test file
      re-runs itself this way for cases where the agent broadcasts (its
      name is "anonymous"); broadcasts to 255.255.255.255 are routed to lo
      there, so the test can receive them.  stdout/stderr are captured.
  printed_report(result) -> the JSON value that such a run printed as the
      last line of its standard output
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from peer import keyfile, rsa  # noqa: E402
from peer.appliance import IdentifyServer, Session, free_port, generate_key, write_key_file  # noqa: E402

# The default cipher key of private-key files (a documented setting).
DEFAULT_PRIV_KEY_TEXT = "5d1c9e07a4b2f3681ce0a97d2b6f4e13"

STANDINS = ("reboot", "halt", "date", "ntp", "init")

# The test plugin programs (the stand-in, and the one for real engines) and
# the pipe module that both import from their own folder.
TESTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
STUB_PLUGIN = os.path.join(TESTS_DIR, "db_plugin_stub", "db_plugin.py")
ENGINE_PLUGIN = os.path.join(TESTS_DIR, "db_engine_plugin", "db_plugin.py")
PLUGIN_PIPE = os.path.join(TESTS_DIR, "db_plugin_common", "plugin_pipe.py")


def nurak_bin():
    path = os.environ.get("NURAK_BIN")
    if not path or not os.path.exists(path):
        raise RuntimeError("NURAK_BIN is not set to the built nurak program")
    return path


def install_plugin_pipe(plugin_dir):
    """Copies the pipe module of the test plugin programs into plugin_dir."""
    shutil.copyfile(PLUGIN_PIPE, os.path.join(plugin_dir, "plugin_pipe.py"))


def children_of(pid):
    """Pids of the processes whose parent is pid."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def command_line(pid):
    """The command line of pid, its words joined by blanks ("" once gone)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def run_in_new_netns(script, *args, timeout=60):
    env = dict(os.environ)
    # lo up, plus a broadcast route on lo so that a datagram to
    # 255.255.255.255 stays inside the namespace where a test can catch it.
    setup = ("ip link set lo up && ip route add broadcast 255.255.255.255 dev lo scope link table local"
             ' && exec "$@"')
    cmd = ["unshare", "-n", "sh", "-c", setup, "sh",
           sys.executable if sys.executable else "/usr/bin/python3", script, *args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)


def printed_report(result):
    """The JSON value on the last line of a run's standard output: the
    report of a case that a test runs as a program of its own."""
    return json.loads(result.stdout.strip().splitlines()[-1])


class Agent:
    def __init__(self, name="agent-e2e", licence="H12345", appliance=None,
                 appliance_host="127.0.0.2", appliance_port=None, port=None,
                 config_extra=None, keep=False):
        self.tmp = tempfile.mkdtemp(prefix="nurak-e2e-")
        self.root = os.path.join(self.tmp, "root") + "/"
        self.conf = self.root + "conf/"
        os.makedirs(self.conf + "logs", exist_ok=True)
        self.binary = self.root + "nurak"
        shutil.copy2(nurak_bin(), self.binary)
        os.chmod(self.binary, 0o755)
        self.port = port or free_port()
        self.keep = keep
        self.proc = None
        self.config_extra = list(config_extra or [])
        self.fields = {
            "type": "client",
            "name": name,
            "server": appliance_host,
            "licence": appliance.name if appliance is not None else licence,
            "user": "null",
            "time": "0 0",
            "server_port": str(appliance.port if appliance is not None else (appliance_port or 1)),
            "local_port": str(self.port),
            "client_port": str(self.port),
            "crypt": "1",
        }
        self.standin_log = os.path.join(self.tmp, "standin.log")
        self.mounted_log = os.path.join(self.tmp, "mounted-standin.log")
        self._write_standins()
        self.write_config()

    # ------------------------------------------------------------ files
    def _write_standins(self):
        lines = []
        for cmd in STANDINS:
            path = os.path.join(self.tmp, "standin-" + cmd)
            with open(path, "w") as f:
                f.write("#!/bin/sh\necho \"%s $*\" >> '%s'\nexit 0\n" % (cmd, self.standin_log))
            os.chmod(path, 0o755)
            lines.append("%s=%s\n" % (cmd, path))
        # The relay of a licence would be off loopback by default: keep the
        # fallback of a failed identification on this machine.
        lines.append("relay_prefix=127.0.0.\n")
        with open(self.conf + "settings", "w") as f:
            f.writelines(lines)

    def write_config(self, **fields):
        self.fields.update({k: str(v) for k, v in fields.items()})
        f = self.fields
        text = ["type=%s\n" % f["type"], "name=%s\n" % f["name"],
                "server=%s %s\n" % (f["server"], f["licence"]), "user=%s\n" % f["user"],
                "time=%s\n" % f["time"]]
        for k in ("server_port", "local_port", "client_port", "crypt"):
            text.append("%s=%s\n" % (k, f[k]))
        for k, v in f.items():
            if k not in ("type", "name", "server", "licence", "user", "time", "server_port",
                         "local_port", "client_port", "crypt"):
                text.append("%s=%s\n" % (k, v))
        text += [l if l.endswith("\n") else l + "\n" for l in self.config_extra]
        with open(self.conf + "config", "w") as fh:
            fh.writelines(text)

    def read_config(self):
        out = {"client": []}
        try:
            with open(self.conf + "config") as fh:
                for line in fh:
                    line = line.rstrip("\n")
                    if line.startswith("#") or "=" not in line:
                        continue
                    k, v = line.split("=", 1)
                    if k == "client":
                        out["client"].append(v)
                    else:
                        out[k] = v
        except FileNotFoundError:
            pass
        return out

    def _log(self, name):
        # A restarted daemon moves messages and errors aside to "<name>.old"
        # first; both generations are read, the older first.
        text = ""
        for path in (self.conf + "logs/" + name + ".old", self.conf + "logs/" + name):
            try:
                with open(path, errors="replace") as fh:
                    text += fh.read()
            except FileNotFoundError:
                pass
        return text

    def messages(self):
        return self._log("messages")

    def errors(self):
        return self._log("errors")

    def events(self):
        return self._log("events.txt")

    def standin_calls(self):
        return self._lines(self.standin_log)

    def mounted_calls(self):
        return self._lines(self.mounted_log)

    @staticmethod
    def _lines(path):
        try:
            with open(path) as fh:
                return [l.rstrip("\n") for l in fh]
        except FileNotFoundError:
            return []

    # ------------------------------------------------------------ process
    def start(self, wait=True, netns=False, timeout=40, nofile=None, standin_mounts=False):
        timeout *= float(os.environ.get("NURAK_TIMEOUT_SCALE", "1"))
        if netns:
            cmd = ["unshare", "-n", "sh", "-c",
                   'ip link set lo up && ip route add broadcast 255.255.255.255 dev lo scope link table local'
                   ' && exec "$0"', self.binary]
        else:
            cmd = [self.binary]
        if standin_mounts:
            standin = os.path.join(self.tmp, "mounted-standin")
            with open(standin, "w") as f:
                f.write("#!/bin/sh\necho \"$0 $*\" >> '%s'\nexit 0\n" % self.mounted_log)
            os.chmod(standin, 0o755)
            # A private mount namespace: the binds are seen by the daemon only.
            binds = ('for p in /sbin/reboot /sbin/halt /usr/sbin/reboot /usr/sbin/halt; do '
                     '[ -e "$p" ] && { mount --bind "$0" "$p" || exit 1; }; done; exec "$@"')
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c", binds, standin] + cmd
        preexec = None
        if nofile:
            def preexec():
                import resource
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        if getattr(self, "out", None):
            self.out.close()
        self.out = open(os.path.join(self.tmp, "stdout"), "ab")
        self.proc = subprocess.Popen(cmd, cwd=self.root, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=preexec)
        if wait:
            self.wait_pid(timeout)
            if not netns:
                self.wait_port(timeout)
        return self

    def run(self, *args, timeout=30):
        # Instrumented builds (ThreadSanitizer) run CPU-bound options many
        # times slower; their CTest sets NURAK_TIMEOUT_SCALE.
        timeout *= float(os.environ.get("NURAK_TIMEOUT_SCALE", "1"))
        return subprocess.run([self.binary, *args], cwd=self.root, capture_output=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def pid(self):
        try:
            with open(self.conf + "pid") as fh:
                return int(fh.read().strip() or 0) or None
        except (FileNotFoundError, ValueError):
            return None

    @staticmethod
    def _pid_alive(pid):
        if not pid:
            return False
        try:
            with open("/proc/%d/stat" % pid) as fh:
                return fh.read().split(")")[-1].split()[0] != "Z"
        except (FileNotFoundError, ProcessLookupError):
            return False

    def alive(self):
        return self._pid_alive(self.pid())

    def _ended_for_good(self):
        # The started process ended and no other one (a restart) took over.
        if self.proc is None or self.proc.poll() is None:
            return False
        p = self.pid()
        return not (p and p != self.proc.pid and self._pid_alive(p))

    def wait_pid(self, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            if self.pid() and self.alive():
                return self.pid()
            if self._ended_for_good():
                raise RuntimeError("agent exited early with %s; last messages:\n%s"
                                   % (self.proc.returncode, self.messages()[-3000:]))
            time.sleep(0.05)
        raise RuntimeError("no conf/pid within %s s" % timeout)

    def wait_port(self, timeout=20):
        end = time.time() + timeout
        while time.time() < end:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                if self._ended_for_good():
                    raise RuntimeError("agent exited with %s; last messages:\n%s"
                                       % (self.proc.returncode, self.messages()[-3000:]))
                time.sleep(0.05)
        raise RuntimeError("listener not up within %s s; last messages:\n%s" % (timeout, self.messages()[-3000:]))

    def wait_exit(self, timeout=20):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def wait_pid_change(self, old, timeout=30):
        end = time.time() + timeout
        while time.time() < end:
            p = self.pid()
            if p and p != old and self._pid_alive(p):
                return p
            time.sleep(0.05)
        return None

    def wait_log(self, text, timeout=20, log="messages", count=1):
        end = time.time() + timeout
        while time.time() < end:
            if self._log(log).count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def install_keys(self, peer_name, agent_keys, peer_pub):
        agent_pub, agent_priv = agent_keys
        write_key_file(self.conf + "priv", agent_priv, DEFAULT_PRIV_KEY_TEXT)
        write_key_file(self.conf + "pub", agent_pub)
        write_key_file(self.conf + peer_name + "/pub", peer_pub)

    def install_box_key(self, box):
        """Files a fresh private key for the box named box and returns its
        public key: the agent deciphers the session key of a local peer's
        dedup session with the box's private key."""
        pub, priv = rsa.generate_pair()
        keyfile.write_key(keyfile.key_path(self.conf, box, "priv"), priv, DEFAULT_PRIV_KEY_TEXT)
        return pub

    def install_plugin(self, source=STUB_PLUGIN):
        """Installs a test plugin program as plugins/database/db_plugin-x64
        (0755; the folder 0700) with the pipe module beside it; returns
        (the folder, the program's path)."""
        plugin_dir = os.path.join(self.root, "plugins", "database")
        os.makedirs(plugin_dir, mode=0o700, exist_ok=True)
        program = os.path.join(plugin_dir, "db_plugin-x64")
        shutil.copyfile(source, program)
        os.chmod(program, 0o755)
        install_plugin_pipe(plugin_dir)
        return plugin_dir, program

    def session(self, name=None, **kw):
        return Session(self.port, name or self.fields["name"], **kw)

    def _kill(self, pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        end = time.time() + 10
        while time.time() < end and self._pid_alive(pid):
            time.sleep(0.05)
        if self._pid_alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _own_processes(self):
        """Pids whose program lies inside this agent's install root."""
        prefix = self.root.rstrip("/") + "/"
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                if os.readlink("/proc/%s/exe" % entry).startswith(prefix):
                    found.append(int(entry))
            except OSError:
                pass
        return found

    def stop(self):
        pids = set()
        if self.proc is not None and self.proc.poll() is None:
            pids.add(self.proc.pid)
        p = self.pid()
        # Only pids that run our own copy of the program are ours to stop.
        if p and self._pid_alive(p):
            try:
                if os.readlink("/proc/%d/exe" % p).startswith(self.root):
                    pids.add(p)
            except OSError:
                pass
        for pid in pids:
            self._kill(pid)
        if self.proc is not None:
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                pass
        # A daemon that was restarting (an update, "restart") starts its
        # successor detached, which may not have written conf/pid yet: stop
        # every process that runs a program of this install root, until none
        # is left, so that no daemon outlives its test.
        quiet_since = time.time()
        end = time.time() + 10
        while time.time() < end and time.time() - quiet_since < 0.3:
            strays = self._own_processes()
            if strays:
                for pid in strays:
                    self._kill(pid)
                quiet_since = time.time()
            else:
                time.sleep(0.1)
        if getattr(self, "out", None):
            self.out.close()
            self.out = None

    def stdout(self):
        try:
            with open(os.path.join(self.tmp, "stdout"), errors="replace") as fh:
                return fh.read()
        except FileNotFoundError:
            return ""

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()



class EnrolledKeys:
    """Fresh key pairs of an enrolled agent and of its appliance."""

    def __init__(self):
        self.agent_pub, self.agent_priv = generate_key()
        self.app_pub, self.app_priv = generate_key()

    def appliance(self, server_class=IdentifyServer, *args, mode="keys", **kw):
        """The appliance (server_class, made with args and kw) that holds
        its own private key and knows the agent's public one."""
        server = server_class(*args, own_priv=self.app_priv, peer_pub_for=lambda name: self.agent_pub, **kw)
        server.mode = mode
        return server

    def install(self, agent, appliance_name):
        """Files the agent's half: its own pair and the appliance's public
        key under appliance_name."""
        agent.install_keys(appliance_name, (self.agent_pub, self.agent_priv), self.app_pub)


class BoxSessionCase(unittest.TestCase):
    """One started agent for the whole class, with a private key filed for
    the box BOX: the test appliance's sessions of that box decipher with
    ``cls.pub``."""
    AGENT = {}
    BOX = None

    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(**cls.AGENT)
        cls.agent.start()
        cls.pub = cls.agent.install_box_key(cls.BOX)

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()

    def fresh_folder(self, prefix):
        """A temporary folder that other users may enter (0755), removed
        after the test."""
        path = tempfile.mkdtemp(prefix=prefix)
        os.chmod(path, 0o755)
        self.addCleanup(shutil.rmtree, path, ignore_errors=True)
        return path
