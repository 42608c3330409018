"""End to end: the command-line mode of the real program in a temporary
install root, checked against tools and peers our C++ did not write (the
Python AES container, key file and MurmurHash3 code of tests/peer, gzip,
lz4, hashlib), the save-now request and the daily software inventory
against the Python appliance, and the appliance's "bench_fast_dedup"."""

import gzip
import hashlib
import json
import os
import platform
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import lz4.block  # noqa: E402

from e2e.harness import Agent, printed_report, run_in_new_netns  # noqa: E402
from peer import aesfile, dedup, keyfile, murmur3  # noqa: E402
from peer.appliance import IdentifyServer  # noqa: E402

SENTENCE = (b"Tous les etres humains naissent libres et egaux en dignite et en droits. Ils sont doues de "
            b"raison et de conscience et doivent agir les uns envers les autres dans un esprit de "
            b"fraternite.")
DEFAULT_CRYPT_KEY = "c4f18e2b6d937a05b8e2d4c16f03a97e"
USAGE = "Usage: nurak [OPTIONS]\n"


class Appliance(IdentifyServer):
    """The appliance's server role, plus the two words the agent sends of
    itself: "save <set>" and the software inventory."""

    def __init__(self, save_answer="SAVE_OK", inventory_answer="CONFIG_OK", **kw):
        super().__init__(**kw)
        self.save_answer = save_answer
        self.inventory_answer = inventory_answer

    def _answer(self, conn, word):
        if word.startswith("save "):
            conn.write(self.save_answer)
        elif word == "all":
            pass  # the agent waits for nothing after "all"
        elif word.startswith("config softwares set "):
            conn.write(self.inventory_answer)
        else:
            super()._answer(conn, word)


def out(proc):
    return proc.stdout.decode("latin-1")


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.agent = Agent()
        self.tmp = tempfile.mkdtemp(prefix="nurak-cli-")

    def tearDown(self):
        self.agent.cleanup()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def run_cli(self, *args, timeout=60):
        return self.agent.run(*args, timeout=timeout)

    def path(self, name, data=None):
        p = os.path.join(self.tmp, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def cli_logs(self):
        text = ""
        d = self.agent.conf + "cli_logs/"
        for name in ("messages", "errors"):
            try:
                with open(d + name, errors="replace") as f:
                    text += f.read()
            except FileNotFoundError:
                pass
        return text

    def test_version_and_usage(self):
        self.assertEqual(out(self.run_cli("--version")), "16.3.3.14\n")
        self.assertEqual(out(self.run_cli("-v")), "16.3.3.14\n")
        cases = [["--help"], ["--save"], ["-s", "a", "b"], ["--pipe-connect"], ["--pipe-listen"],
                 ["--nonsense"], ["--crypt"], ["--update", "x"]]
        for args in cases:
            with self.subTest(args=args):
                self.assertTrue(out(self.run_cli(*args)).startswith(USAGE))
        # Command-line runs log apart from the daemon.
        self.run_cli("--options")
        self.assertIn("Compile Options: CLIENT Linux", self.cli_logs())

    def test_associate_code_length(self):
        for n in (23, 25):
            with self.subTest(n=n):
                self.assertEqual(out(self.run_cli("--associate", "A" * n)), "The code must be 24 characters long\n")

    def test_crypt_and_decrypt_interoperate_with_the_peer_container(self):
        data = os.urandom(70000) + b"text " * 30000
        key = "00112233445566778899aabbccddeeff"
        src = self.path("file.bin", data)
        r = self.run_cli("--crypt", src, key)
        self.assertIn("enciphered into", out(r))
        with open(src + ".aes", "rb") as f:
            self.assertEqual(aesfile.read_container(f.read(), key), data)
        self.assertNotIn(key, out(r) + self.cli_logs())

        # A container the peer wrote, deciphered by the agent.
        theirs = self.path("theirs.aes", aesfile.write_container(data, key, compress=True))
        self.assertIn("deciphered into", out(self.run_cli("-d", theirs, key)))
        with open(self.path("theirs"), "rb") as f:
            self.assertEqual(f.read(), data)

        # A wrong key makes no output file.
        wrong = self.path("wrong.aes", aesfile.write_container(data, key))
        self.assertIn("Could not decipher", out(self.run_cli("--decrypt", wrong, "f" * 32)))
        self.assertFalse(os.path.exists(self.path("wrong")))
        # An existing file is never replaced.
        self.assertIn("already exists", out(self.run_cli("-d", src + ".aes", key)))

    def test_crypt_default_key_is_a_setting(self):
        data = b"default key " * 100
        src = self.path("a.txt", data)
        self.run_cli("-c", src)
        with open(src + ".aes", "rb") as f:
            self.assertEqual(aesfile.read_container(f.read(), DEFAULT_CRYPT_KEY), data)
        other = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"
        with open(self.agent.conf + "settings", "a") as f:
            f.write("crypt_key=%s\n" % other)
        src2 = self.path("b.txt", data)
        self.run_cli("-c", src2)
        with open(src2 + ".aes", "rb") as f:
            self.assertEqual(aesfile.read_container(f.read(), other), data)

    def test_keys_are_read_by_the_peer_and_form_a_pair(self):
        for args, password in ((["--keys", "peer-one", "my password"], "my password"),
                               (["--keys", "peer-two"], "305918274")):
            with self.subTest(args=args):
                r = self.run_cli(*args)
                self.assertIn("written", out(r))
                name = args[1]
                key_text = hashlib.md5(password.encode()).hexdigest()
                pub = keyfile.read_key(keyfile.key_path(self.agent.conf, name, "pub"))
                priv = keyfile.read_key(keyfile.key_path(self.agent.conf, name, "priv"), key_text)
                self.assertEqual(pub.modulus, priv.modulus)
                self.assertEqual(pub.modulus.bit_length(), 1024)
                x = 0x1234567890ABCDEF
                self.assertEqual(pow(pow(x, priv.exponent, priv.modulus), pub.exponent, pub.modulus), x)
                self.assertEqual(oct(os.stat(keyfile.key_path(self.agent.conf, name, "priv")).st_mode & 0o777), "0o600")
                self.assertNotIn(password, out(r) + self.cli_logs())
        self.assertIn("plain path component", out(self.run_cli("--keys", "../evil")))
        self.assertFalse(os.path.exists(os.path.join(self.agent.root, "evil")))

    def test_key_self_tests(self):
        self.assertIn("ALL GOOD", out(self.run_cli("--password-keys", "alpha")))
        self.assertIn("ALL GOOD", out(self.run_cli("--challenge")))
        self.assertIn("PAS BON", out(self.run_cli("--priv")))  # no own key files yet

    def test_zip_and_unzip_against_gzip(self):
        data = b"zip me " * 5000
        src = self.path("z.txt", data)
        r = self.run_cli("-z", src)
        self.assertRegex(out(r), r"It took: \d+\.\d\d sec\n")
        self.assertFalse(os.path.exists(src))
        with gzip.open(src + ".gz") as f:
            self.assertEqual(f.read(), data)
        theirs = self.path("t.txt.gz", gzip.compress(data))
        self.run_cli("--unzip", theirs)
        with open(self.path("t.txt"), "rb") as f:
            self.assertEqual(f.read(), data)

    def test_md5_options(self):
        self.assertEqual(out(self.run_cli("--md5", "abc")), "md5(abc) = %s\n" % hashlib.md5(b"abc").hexdigest())
        data = os.urandom(100000)
        p = self.path("m.bin", data)
        self.assertEqual(out(self.run_cli("--md5sum", p)), "md5(%s) = %s\n" % (p, hashlib.md5(data).hexdigest()))
        self.assertIn("could not open", out(self.run_cli("--hash-file", self.path("missing"))))

    def test_self_tests_agree_with_independent_implementations(self):
        r = out(self.run_cli("--bench_murmurhash3"))
        self.assertIn("Hash String : %s\n" % murmur3.hash_text(SENTENCE).upper(), r)
        self.assertEqual(r.count(": OK ("), 3)
        self.assertNotIn("BAD", r)

        r = out(self.run_cli("--bench_lz4"))
        lines = r.splitlines()
        buf = bytes.fromhex(lines[lines.index("Buffer memoire des donnees compressees :") + 1])
        self.assertEqual(buf[:4], b"lz4_")
        self.assertEqual(lz4.block.decompress(buf[4:], uncompressed_size=len(SENTENCE)), SENTENCE)
        # The reference is the block that the lz4 tool writes at level 1.
        frame = subprocess.run(["lz4", "-1", "-c", "--no-frame-crc"], input=SENTENCE, capture_output=True).stdout
        n = int.from_bytes(frame[7:11], "little")
        self.assertEqual(buf[4:], frame[11:11 + n])
        self.assertIn("[OK] Les donnees compressees sont identiques", r)

    def test_bench_prints_both_ciphers(self):
        r = out(self.run_cli("--bench", timeout=120))
        self.assertTrue(r.startswith("CLOCKS_PER_SEC == 100\n"))
        for text in ("Empty Loop: ", "InvMixColumns: ", "aes encrypt: ", "aes decrypt: "):
            self.assertIn(text, r)
        # The byte-wise cipher prints its expected values only on a mismatch.
        self.assertNotIn("should be:", r.split("aes decrypt: ")[0])

    def test_stats_read_a_threads_file(self):
        threads = self.path("threads", (
            "<thread_manager>\n <thread>\n  <id>00abcd</id>\n  <state>\n   <status>000400</status>\n"
            "   <time>0000%08x</time>\n"
            "   <size>0/1048576</size>\n  </state>\n </thread>\n</thread_manager>\n" % int(time.time())).encode())
        self.assertIn("Save Files To Warehouse", out(self.run_cli("--stats", threads)))
        self.assertEqual(out(self.run_cli("--stats", self.path("none"))), "")
        self.assertEqual(out(self.run_cli("--stats-todo")), "0 0 0")
        shutil.copy(threads, self.agent.conf + "threads")
        self.assertEqual(out(self.run_cli("--stats-todo")), "1048576 1024 1")

    def test_update_copies_then_starts_the_installed_file(self):
        marker = self.path("started")
        downloaded = self.path("nurak_update.exe", ("#!/bin/sh\necho \"args=$#\" > '%s'\n" % marker).encode())
        os.chmod(downloaded, 0o755)
        installed = self.path("installed", b"old")
        r = self.run_cli("--update", installed, downloaded)
        self.assertEqual(r.returncode, 0)
        for _ in range(200):
            if os.path.exists(marker) and os.path.getsize(marker):
                break
            time.sleep(0.05)
        with open(marker) as f:
            self.assertEqual(f.read(), "args=0\n")
        with open(installed, "rb") as a, open(downloaded, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_pipe_listen_and_connect(self):
        name = self.path("pipe")
        listener = subprocess.Popen([self.agent.binary, "--pipe-listen", name], cwd=self.agent.root,
                                    stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if os.path.exists(name):
                    break
                time.sleep(0.05)
            self.assertIn("Connected", out(self.run_cli("--pipe-connect", name)))
            text = listener.communicate(timeout=20)[0].decode()
            self.assertIn("Listened...", text)
            self.assertIn("Accepted", text)
        finally:
            if listener.poll() is None:
                listener.kill()
                listener.wait()

    def test_listen_in_the_foreground(self):
        # "-l" with the configured client port writes conf/pid and serves.
        proc = subprocess.Popen([self.agent.binary, "-l", str(self.agent.port)], cwd=self.agent.root,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        try:
            end = time.time() + 20
            while True:
                try:
                    socket.create_connection(("127.0.0.1", self.agent.port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.time(), end, "listener not up")
                    time.sleep(0.05)
            with self.agent.session() as s:
                self.assertEqual(s.command("this_version"), "16.3.3.14")
            self.assertEqual(self.agent.pid(), proc.pid)
        finally:
            proc.terminate()
            proc.wait(10)

    def test_probes(self):
        self.assertEqual(out(self.run_cli("--time", "86400")), time.strftime("On etait le %d/%m/%Y @ %H:%M:%S\n",
                                                                               time.localtime(86400)))
        self.assertIn("YES", out(self.run_cli("--wildcompare", "a|b|c", "a|*|c")))
        self.assertIn("NO", out(self.run_cli("--wildcompare", "a|b|c", "a|*|d")))
        self.assertIn("Int64 : 8 / UInt64 : 8", out(self.run_cli("--sizeof")))
        self.assertIn("Value is : 413514123123543 // 413514123123543", out(self.run_cli("--print-bigint")))
        self.assertIn("Config is %s" % self.agent.port, out(self.run_cli("--fork")))
        self.assertIn("%s has 0 files" % self.tmp, out(self.run_cli("--count", self.tmp)))
        self.assertIn("Cmd successful", out(self.run_cli("--exec", "/bin/echo", "hi")))
        self.assertIn("Cmd failed", out(self.run_cli("--exec", "/bin/false")))
        self.assertEqual(out(self.run_cli("--name")), "agent-e2e\n")
        self.assertIn("not available in this build", out(self.run_cli("--make-diff", "a", "b", "c")))
        self.assertIn("Real uid: %d\n" % os.getuid(), out(self.run_cli("--uid")))
        self.assertRegex(out(self.run_cli("--free", self.tmp)), r"Free Space: .+\nDisk Size: .+\n")

    def test_storage_script_gets_the_directory_as_one_argument(self):
        self.assertIn("does not exist", out(self.run_cli("--storage", self.tmp)))
        os.makedirs(self.agent.root + "scripts", exist_ok=True)
        marker = self.path("storage-args")
        script = self.agent.root + "scripts/calcul_storage.pl"
        with open(script, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s|' \"$@\" > '%s'\n" % marker)
        os.chmod(script, 0o755)
        odd = self.path("dir with; $(touch pwned) blanks")
        os.makedirs(odd)
        self.assertIn("started", out(self.run_cli("--storage", odd)))
        for _ in range(100):
            if os.path.exists(marker) and os.path.getsize(marker):
                break
            time.sleep(0.05)
        with open(marker) as f:
            self.assertEqual(f.read(), odd + "|")
        self.assertFalse(os.path.exists(self.agent.root + "pwned"))

    def test_options_not_available_are_listed_in_the_readme(self):
        import re
        source_dir = os.environ.get("NURAK_SOURCE_DIR",
                                    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
        with open(os.path.join(source_dir, "agent", "command_line.cpp")) as f:
            table = re.findall(r'\{"(-[-\w]+)", (\d+), (?:\d+|kAny), NotAvailable\}', f.read())
        with open(os.path.join(source_dir, "README.md")) as f:
            readme = f.read()
        section = readme[readme.index("## What it does not do"):]
        self.assertTrue(table)
        for name, argc in table:
            with self.subTest(option=name):
                printed = out(self.run_cli(name, *["x"] * (int(argc) - 2)))
                self.assertIn("%s: not available in this build" % name, printed)
                self.assertIn("`%s`" % name, section)
        # The options built here print something else.
        self.assertNotIn("not available", out(self.run_cli("--update_clients")))
        self.assertNotIn("not available", out(self.run_cli("--nextbackup", "nosuch")))
        self.assertNotIn("not available", out(self.run_cli("--sophos", self.tmp)))

    def test_rewrite_configuration(self):
        self.agent.write_config(name="Mon Poste")
        self.assertIn("Configuration rewritten\n", out(self.run_cli("-r")))
        self.assertEqual(self.agent.read_config()["name"], "Mon Poste")
        self.assertTrue(os.path.exists(self.agent.conf + "config.0"))


class SaveNowTest(unittest.TestCase):
    def run_save(self, answer):
        server = Appliance(save_answer=answer)
        agent = Agent(appliance=server)
        try:
            before = agent.read_config().get("backup")
            r = agent.run("--save", "Mes Documents")
            self.assertEqual(r.returncode, 0)
            self.assertTrue(server.wait_for("save Mes Documents", timeout=10))
            time.sleep(0.3)
            return server.words(), agent.read_config(), before, agent
        finally:
            agent.cleanup()
            server.stop()

    def test_save_ok_sends_all_and_stores_the_time(self):
        t0 = int(time.time())
        words, config, _, _ = self.run_save("SAVE_OK")
        self.assertEqual([w for w in words if w != "version"][:2], ["save Mes Documents", "all"])
        self.assertGreaterEqual(int(config["backup"]), t0)

    def test_refusal_keeps_the_configuration(self):
        words, config, before, _ = self.run_save("SAVE_NO")
        self.assertIn("close", words)
        self.assertNotIn("all", words)
        self.assertEqual(config.get("backup"), before)


class DaemonTest(unittest.TestCase):
    def test_inventory_and_bench_fast_dedup(self):
        server = Appliance()
        agent = Agent(appliance=server)
        try:
            agent.start()
            self.assertTrue(server.wait_for("config softwares set 1 Client", timeout=30))
            word = [w for w in server.words() if w.startswith("config softwares set")][0]
            lines = word.split("\n")
            self.assertEqual(lines[0], "config softwares set 1 Client\t0\t16.3.3.14\t16.3.3.14")
            self.assertEqual(len(lines), 2)  # no database plugin here
            name, kind, version, description = lines[1].split("\t")
            self.assertEqual((name, kind), ("Linux", "2"))
            release = platform.release().replace("-", ".")
            self.assertTrue(release.startswith(version) and version[:1].isdigit(), (version, release))
            uname = subprocess.run(["uname", "-msrv"], capture_output=True, text=True).stdout.strip()
            self.assertEqual(description, uname + (" 64bit" if platform.machine().endswith("64") else " 32bit"))
            self.assertTrue(agent.wait_log("GetSoftwares() : Done"))

            with agent.session() as s:
                self.assertEqual(s.command("bench_fast_dedup"), "ok_bench_fast_dedup")
                records = dedup.parse_body(s.recv_bytes())
                self.assertEqual(records[0][0], "D")
                head, payload = records[0][1], records[0][2]
                self.assertEqual(payload, SENTENCE)
                self.assertEqual(head.hash_brut, murmur3.hash_text(SENTENCE).upper())
                s.send(dedup.build_header(2000000001, head.brut_size, 0, head.file_size, 0, head.hash_brut),
                       encipher=False)
                # The session goes on serving words afterwards.
                self.assertEqual(s.command("this_version"), "16.3.3.14")
        finally:
            agent.cleanup()
            server.stop()

    def test_inventory_unknown_to_the_appliance_is_logged(self):
        server = Appliance(inventory_answer="UNKNOWN_COMMAND")
        agent = Agent(appliance=server)
        try:
            agent.start()
            self.assertTrue(agent.wait_log("GetSoftwares() : Server is not up to date", log="errors", timeout=30))
        finally:
            agent.cleanup()
            server.stop()


def udp_listener(port=9999):
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    u.bind(("0.0.0.0", port))
    u.settimeout(15)
    return u


def case_broadcasts():
    """Inside a network namespace of its own: "--broadcast", "--detect" and
    "--read_broadcast" against this script."""
    report = {}
    with Agent() as agent:
        u = udp_listener()
        agent.run("--broadcast")
        report["broadcast"] = u.recv(2048).decode("latin-1")

        detect = subprocess.Popen([agent.binary, "--detect", "H12345", "10.0.0.5", "255.255.255.0", "10.0.0.1",
                                   "10.0.0.2"], cwd=agent.root, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            report["request"] = u.recv(2048).decode("latin-1")
            for _ in range(100):
                try:
                    c = socket.create_connection(("127.0.0.1", 9999), timeout=5)
                    break
                except OSError:
                    time.sleep(0.05)
            c.sendall(b"CONFIG_OK")
            c.close()
            report["detect"] = detect.communicate(timeout=20)[0].decode("latin-1")
        finally:
            if detect.poll() is None:
                detect.kill()
                detect.wait()
        u.close()
        report["blank"] = agent.run("--detect", "H1 2", "a", "b", "c", "d").stdout.decode()

        reader = subprocess.Popen([agent.binary, "--read_broadcast"], cwd=agent.root, stdout=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL)
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            line = b""
            for _ in range(100):
                s.sendto(b"hello agent", ("127.0.0.1", 9999))
                time.sleep(0.05)
                if select.select([reader.stdout], [], [], 0.1)[0]:
                    line = reader.stdout.readline()
                    if line.startswith(b"read "):
                        break
            report["read"] = line.decode("latin-1")
        finally:
            reader.kill()
            reader.wait()
    print(json.dumps(report))


class BroadcastTest(unittest.TestCase):
    def test_broadcast_detect_and_read_broadcast_in_a_namespace(self):
        r = run_in_new_netns(os.path.abspath(__file__), "--broadcasts", timeout=90)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        report = printed_report(r)
        self.assertEqual(report["broadcast"], "coucou como va la?")
        self.assertEqual(report["request"], "config H12345 10.0.0.5 255.255.255.0 10.0.0.1 10.0.0.2")
        self.assertIn("Waiting for connection at port 9999...", report["detect"])
        self.assertIn("Answer from 127.0.0.1: CONFIG_OK", report["detect"])
        self.assertIn("blank or a control character", report["blank"])
        self.assertEqual(report["read"], "read 11 bytes: hello agent\n")


if __name__ == "__main__":
    if sys.argv[1:] == ["--broadcasts"]:
        case_broadcasts()
        sys.exit(0)
    unittest.main()
