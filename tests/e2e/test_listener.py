"""The listener of the real daemon: many appliance sessions at once, and
connections that never complete a handshake do not disturb the others.
(The bind retries and descriptor exhaustion are in net/listener_test.cpp.)
"""

import os
import socket
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent  # noqa: E402
from peer import appliance as ap  # noqa: E402


class Listener(unittest.TestCase):
    def test_fifty_sessions_at_once_are_all_served(self):
        server = ap.IdentifyServer()
        with server, Agent(appliance=server) as agent:
            agent.start()
            # Half-open junk: a silent connection and one that says no hello.
            silent = socket.create_connection(("127.0.0.1", agent.port))
            junk = socket.create_connection(("127.0.0.1", agent.port))
            junk.sendall(b"GET / HTTP/1.0\r\n\r\n")
            barrier = threading.Barrier(50, timeout=30)
            answers = {}
            errors = []

            def one(i):
                try:
                    with agent.session() as s:
                        barrier.wait()  # every session is open before any answers
                        answers[i] = [s.command("echo %d-%d" % (i, k)) for k in range(3)]
                except Exception as e:  # noqa: BLE001 - collected below
                    errors.append(repr(e))

            threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(errors, [])
            self.assertEqual(len(answers), 50)
            for i, got in answers.items():
                self.assertEqual(got, ["%d-%d" % (i, k) for k in range(3)])
            silent.close()
            junk.close()
            with agent.session() as s:
                self.assertEqual(s.command("this_version"), "16.3.3.14")
            self.assertTrue(agent.alive())


if __name__ == "__main__":
    unittest.main()
