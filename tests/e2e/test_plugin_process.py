"""End-to-end: the plugin program's process as the daemon knows it.

The daemon runs as root with the stand-in plugin program
(tests/db_plugin_stub/db_plugin.py) as plugins/database/db_plugin-x64.

- A decoy: a process of the user nobody whose command line names the plugin
  program's path.  The daemon must neither take it for its plugin program
  (and so never start its own) nor signal it.
- The daemon's end: on SIGTERM (and on SIGKILL) the plugin program that it
  started ends too, and no child of the daemon is left behind.
"""

import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent, children_of, command_line  # noqa: E402



def running(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2:].split()[0] not in ("Z", "X")


class PluginProcessTest(unittest.TestCase):
    def setUp(self):
        self.agent = Agent(name="plugin-process-e2e")
        self.plugin_dir, self.program = self.agent.install_plugin()
        self.decoy = None

    def tearDown(self):
        self.agent.cleanup()
        if self.decoy is not None:
            self.decoy.kill()
            self.decoy.wait()
        # Whatever of ours is left (a failure of the test): ended by pid.
        for pid in [int(e) for e in os.listdir("/proc") if e.isdigit()]:
            if command_line(pid).endswith("python3 " + self.program):
                os.kill(pid, signal.SIGKILL)

    def start_decoy(self):
        # The command line ends with the program's path, as a process list
        # shows a running plugin program.
        self.decoy = subprocess.Popen(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
             "/usr/bin/python3", "-c", "import time; time.sleep(600)", self.program])
        time.sleep(0.3)
        self.assertIsNone(self.decoy.poll())

    def test_a_decoy_of_another_user_is_neither_taken_for_the_plugin_nor_killed(self):
        self.start_decoy()
        self.agent.start(timeout=60)
        self.assertTrue(self.agent.wait_log("DatabasePlugin : Check() value = ", timeout=40))
        self.assertIn("DatabasePlugin : Check() value = 1", self.agent.messages())
        self.assertIsNone(self.decoy.poll(), "the daemon killed another user's process")
        with self.agent.session() as s:
            self.assertTrue(s.command("db_plugin ListEngines").startswith("4\n"))
            # The program ends; with the decoy still there, the daemon starts
            # its own again at the next directive.
            s.command("db_plugin KillProcessServer")
        with self.agent.session() as s:
            self.assertTrue(s.command("db_plugin ListEngines").startswith("4\n"))
        self.assertIsNone(self.decoy.poll(), "the daemon killed another user's process")
        # A stop of the daemon stops its program, never the decoy.
        self.agent.stop()
        self.assertIsNone(self.decoy.poll(), "the daemon killed another user's process")

    def daemon_with_plugin(self):
        self.agent.start(timeout=60)
        self.assertTrue(self.agent.wait_log("DatabasePlugin : Check() value = 1", timeout=40))
        daemon = self.agent.pid()
        deadline = time.time() + 10
        children = []
        while time.time() < deadline:
            children = children_of(daemon)
            if any(command_line(c).endswith(self.program) for c in children):
                break
            time.sleep(0.1)
        self.assertTrue(any(command_line(c).endswith(self.program) for c in children), children)
        return daemon, children

    def test_the_plugin_program_ends_with_the_daemon(self):
        for sig in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=sig.name):
                try:
                    daemon, children = self.daemon_with_plugin()
                    os.kill(daemon, sig)
                    self.agent.wait_exit(timeout=20)
                    deadline = time.time() + 10
                    while time.time() < deadline and any(running(c) for c in children):
                        time.sleep(0.1)
                    left = [(c, command_line(c)) for c in children if running(c)]
                    self.assertEqual(left, [], "children of the daemon outlived it")
                finally:
                    # Each turn's daemon ends here, whatever failed.
                    self.agent.stop()


if __name__ == "__main__":
    unittest.main()
