"""The benchmark words of the real daemon: "bench_send_fast_dedup" (argument
errors, the report file and the dedup packet exchange) and the two
throughput loops "boulegue" / "bouleguefast", which run until the appliance
closes the connection; the daemon keeps serving afterwards.
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent  # noqa: E402
from peer import appliance as ap  # noqa: E402
from peer import dedup, murmur3  # noqa: E402

SENTENCE = (b"Tous les etres humains naissent libres et egaux en dignite et en droits. Ils sont doues de "
            b"raison et de conscience et doivent agir les uns envers les autres dans un esprit de "
            b"fraternite.")
BLOCK = 4194304
SESSION_ENDED = "ReceiveMessages(): Socket Exception Caught"


class BenchWords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ap.IdentifyServer()
        cls.agent = Agent(appliance=cls.server, keep=bool(os.environ.get("KEEP")))
        cls.agent.start()
        cls.dir = cls.agent.tmp + "/reports/"
        os.makedirs(cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        cls.server.stop()

    def still_serving(self):
        with self.agent.session() as s:
            self.assertEqual(s.command("this_version"), "16.3.3.14")
        self.assertTrue(self.agent.alive())

    def test_argument_and_path_errors(self):
        d = self.dir
        victim = d + "victim"
        with open(victim, "wb") as f:
            f.write(b"keep me")
        os.symlink(victim, d + "link")
        os.mkfifo(d + "fifo")
        os.mkdir(d + "subdir")
        cases = [
            ("bench_send_fast_dedup n 100 x " + d + "r", "ERROR_PARAMETER_FLAG_GENERATE_HASH"),
            ("bench_send_fast_dedup n 100", "ERROR_PARAMETER_FLAG_GENERATE_HASH"),
            ("bench_send_fast_dedup n", "ERROR_PARAMETER_FLAG_GENERATE_HASH"),
            ("bench_send_fast_dedup n abc 1 " + d + "r", "ERROR_PARAMETER_TOTAL_SIZE"),
            ("bench_send_fast_dedup n 1 abc 1", "ERROR_PARAMETER_FLAG_GENERATE_HASH"),
            ("bench_send_fast_dedup n 100 1 " + d + "link",
             r"ERROR_OPEN_FILE '%slink' \(error:.+\)" % re.escape(d)),
            ("bench_send_fast_dedup n 100 1 " + d + "fifo",
             r"ERROR_OPEN_FILE '%sfifo' \(error:.+\)" % re.escape(d)),
            ("bench_send_fast_dedup n 100 1 " + d + "subdir",
             r"ERROR_OPEN_FILE '%ssubdir' \(error:.+\)" % re.escape(d)),
            ("bench_send_fast_dedup n 100 1 " + d + "no/such/dir/r",
             r"ERROR_OPEN_FILE '%sno/such/dir/r' \(error:.+\)" % re.escape(d)),
            ("bench_send_fast_dedup n 100 1", r"ERROR_OPEN_FILE '' \(error:.+\)"),
        ]
        with self.agent.session() as s:
            for word, expected in cases:
                with self.subTest(word=word):
                    self.assertRegex(s.command(word), "^%s$" % expected if "(" in expected
                                     else "^%s$" % re.escape(expected))
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"keep me")  # the link's target was not touched
        self.assertFalse(os.path.exists(d + "r"))  # argument errors create nothing
        self.assertTrue(os.path.islink(d + "link"))

    def test_dedup_exchange_writes_the_report(self):
        report = self.dir + "bench report.txt"  # the path is the rest of the line: blanks kept
        with open(report, "wb") as f:
            f.write(b"old content " * 1000)
        with self.agent.session() as s:
            self.assertEqual(s.command("bench_send_fast_dedup job7 123456 1 " + report), "OK")
            records = dedup.parse_body(s.conn.read())
            self.assertEqual(len(records), 1)
            kind, head, payload = records[0]
            self.assertEqual(kind, "D")
            self.assertEqual((head.code, head.brut_size, head.file_size, head.type_data),
                             (0, len(SENTENCE), len(SENTENCE), 0))
            self.assertEqual(payload, SENTENCE)
            self.assertEqual(head.hash_brut.upper(), murmur3.hash_text(SENTENCE).upper())
            answer = b"0123456789abcdef" * 4
            h = murmur3.hash_text(answer)
            s.conn.write(dedup.build_header(5, len(answer), 0, 999, 0, h) + answer, encipher=False)
            # The next word is served only after the report is written.
            self.assertEqual(s.command("this_version"), "16.3.3.14")
        with open(report) as f:
            text = f.read()
        self.assertTrue(text.startswith("name=job7 total_size=123456 generate_hash=1\n"), text)
        self.assertIn("packet_from_agent : packet_nb_code=0x00000000", text)
        self.assertIn("packet_from_box : packet_nb_code=0x00000005", text)
        self.assertNotIn("old content", text)

    def test_dedup_exchange_ended_by_a_closed_connection(self):
        report = self.dir + "cut"
        before = self.agent.messages().count(SESSION_ENDED)
        s = self.agent.session()
        self.assertEqual(s.command("bench_send_fast_dedup n 1 0 " + report), "OK")
        s.conn.read()
        s.close(say_close=False)  # no answer packet from the appliance
        self.assertTrue(self.agent.wait_log(SESSION_ENDED, 20, count=before + 1))
        with open(report) as f:
            self.assertIn("connection lost", f.read())
        self.still_serving()

    def run_loop(self, word, read_some):
        before = self.agent.messages().count(SESSION_ENDED)
        s = self.agent.session()
        s.send(word)
        read_some(s.conn)
        s.close(say_close=False)
        # The loop ends with the connection: its session ends and logs the figures.
        self.assertTrue(self.agent.wait_log(SESSION_ENDED, 20, count=before + 1))
        self.assertRegex(self.agent.messages(),
                         r"Packet size: 4194304 // \d+ octets // \d+\.\d\dsec // \d+\.\d\d Ko/s")
        self.still_serving()

    def test_boulegue_sends_raw_zeros_until_the_connection_closes(self):
        def read_some(conn):
            for _ in range(3):
                self.assertEqual(conn.recv_exact(BLOCK), bytes(BLOCK))
        self.run_loop("boulegue", read_some)

    def test_bouleguefast_sends_fast_sub_packets_until_the_connection_closes(self):
        def read_some(conn):
            values = []
            for _ in range(3):
                code, length, value, payload = conn.fast_read()
                self.assertEqual((code, length), (0, BLOCK))
                self.assertEqual(payload, bytes(BLOCK))
                values.append(value)
            self.assertEqual(values, [0, BLOCK, 2 * BLOCK])  # value: bytes sent before
        self.run_loop("bouleguefast", read_some)


if __name__ == "__main__":
    unittest.main()
