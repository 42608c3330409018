"""Backup and restore with the bundled test appliance, for scripts/demo.

Starts the real daemon in a temporary install root (tests/e2e/harness.py),
then plays the appliance: lists a sample folder ("list_files_to_save"),
backs it up with dedup, compression and encryption ("send_fast_dedup"),
keeps the blocs as an appliance would, restores everything into another
folder ("get_fast_3 relative <place>"), checks that both trees are equal,
backs the folder up a second time against the blocs already held, and
prints what it did.  Everything it started is stopped before it returns.

    NURAK_BIN=<nurak> python3 tests/e2e/backup_demo.py [sample folder]
"""

import os
import shutil
import stat
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent  # noqa: E402
from peer import dedup, filestream, keyfile, listing, rsa  # noqa: E402

MID = "demo-box"
# The agent's built-in cipher key of private-key files (a build setting).
PRIV_KEY_TEXT = "5d1c9e07a4b2f3681ce0a97d2b6f4e13"
FLAGS_ZIP_CRYPT = 0x30
BLOC_KB = 64


def make_sample(top):
    """A small folder with the usual kinds of files, some of them alike."""
    os.makedirs(os.path.join(top, "docs", "old"))
    os.makedirs(os.path.join(top, "photos"))
    text = b"".join(b"%05d the quick brown fox jumps over the lazy dog\n" % i for i in range(20000))
    files = {
        "docs/report.txt": text,
        "docs/old/report (copy).txt": text,
        "docs/notes with blanks.md": b"# notes\n\nsmall file\n",
        "docs/empty": b"",
        "photos/holiday.raw": os.urandom(3 << 20),
        "photos/holiday again.raw": None,  # a copy of the one above
        "settings.conf": b"name=demo\nlevel=3\n",
    }
    for name, data in files.items():
        path = os.path.join(top, name)
        if data is None:
            shutil.copyfile(os.path.join(top, "photos/holiday.raw"), path)
        else:
            with open(path, "wb") as f:
                f.write(data)
    os.chmod(os.path.join(top, "settings.conf"), 0o600)
    with open(os.path.join(top, "disk.img"), "wb") as f:
        f.seek(32 << 20)
        f.write(b"end of a sparse disk image")
    os.symlink("docs/report.txt", os.path.join(top, "latest-report"))


class CountingReader(dedup.FrameReader):
    """Frame reader that adds up the bytes the agent sent."""

    def __init__(self, conn):
        super().__init__(conn)
        self.bytes = 0

    def __call__(self):
        body = super().__call__()
        self.bytes += len(body) + 32
        return body


def list_folder(agent, top):
    with agent.session() as s:
        batches = listing.list_files_to_save(s, 1, ['include dir "%s"' % listing.local_to_neutral(top)])
    return [v for batch in batches for kind, v in batch if kind == "entry"]


def backup(agent, pub, names, store):
    """One send_fast_dedup session; returns (received files, bytes sent)."""
    key_text = dedup.new_key_text()
    with agent.session() as s:
        word = "send_fast_dedup %s 1 %d %d %s" % (MID, FLAGS_ZIP_CRYPT, BLOC_KB,
                                                  dedup.encipher_session_key(key_text, pub))
        if s.command(word) != "SEND_OK":
            raise SystemExit("demo: the agent refused the backup")
        s.send("\n".join(names))
        for body in dedup.known_hash_messages(sorted(store)):
            s.send(body)
        reader = CountingReader(s.conn)
        rx = dedup.SessionReceiver(reader, key_text, store)
        files = [rx.receive_file() for _ in names]
    return files, reader.bytes


def restore(agent, place, entries, files):
    with agent.session() as s:
        if s.command("get_fast_3 relative %s" % place) != "GET_OK":
            raise SystemExit("demo: the agent refused the restore")
        s.send(filestream.restore_list((e.full, e.mtime) for e in entries))
        for f in files:
            filestream.send_packets(s.conn, filestream.replay_blocs(f.blocs))
        return s.recv()


def compare_trees(a, b):
    """Differences between two trees: type, bytes, mode, link targets."""
    problems = []
    for root, dirs, names in os.walk(a):
        for n in names + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            p = os.path.join(root, n)
            q = os.path.join(b, os.path.relpath(p, a))
            try:
                sa, sb = os.lstat(p), os.lstat(q)
            except FileNotFoundError:
                problems.append("missing: " + q)
                continue
            if stat.S_IFMT(sa.st_mode) != stat.S_IFMT(sb.st_mode):
                problems.append("type differs: " + q)
            elif stat.S_ISLNK(sa.st_mode):
                if os.readlink(p) != os.readlink(q):
                    problems.append("link differs: " + q)
            else:
                if stat.S_IMODE(sa.st_mode) != stat.S_IMODE(sb.st_mode):
                    problems.append("mode differs: " + q)
                with open(p, "rb") as f1, open(q, "rb") as f2:
                    if f1.read() != f2.read():
                        problems.append("content differs: " + q)
    return problems


def size_text(n):
    for unit in ("bytes", "KiB", "MiB", "GiB"):
        if n < 1024 or unit == "GiB":
            return ("%d %s" % (n, unit)) if unit == "bytes" else ("%.1f %s" % (n, unit))
        n /= 1024.0


def main(argv):
    work = tempfile.mkdtemp(prefix="nurak-demo-")
    os.chmod(work, 0o755)
    agent = None
    pid = None
    try:
        if len(argv) > 1:
            sample = os.path.abspath(argv[1])
        else:
            sample = os.path.join(work, "sample")
            make_sample(sample)
        place = os.path.join(work, "restored")
        agent = Agent(name="demo-agent")
        pub, priv = rsa.generate_pair()
        keyfile.write_key(keyfile.key_path(agent.conf, MID, "priv"), priv, PRIV_KEY_TEXT)
        agent.start()
        pid = agent.pid()
        print("agent      : daemon pid %d, install root %s, listening on 127.0.0.1:%d"
              % (agent.pid(), agent.root, agent.port))
        agent.wait_log("Waiting for connection at port", timeout=10)
        for line in agent.messages().splitlines()[:6]:
            print("  log      | " + line.split("): ", 1)[-1])

        t0 = time.time()
        entries = list_folder(agent, sample)
        names = [e.full for e in entries]
        logical = sum(os.lstat(listing.neutral_to_local(n)).st_size for n in names)
        print("listed     : %d files, %s, from %s" % (len(names), size_text(logical), sample))

        store = {}
        t1 = time.time()
        files, sent = backup(agent, pub, names, store)
        bad = [n for n, f in zip(names, files) if f.final != -3]
        if bad:
            raise SystemExit("demo: files not saved: %s" % ", ".join(bad))
        held = sum(len(b) for b in store.values())
        new = sum(f.new for f in files)
        known = sum(f.known for f in files)
        print("backup     : %s sent (dedup, LZ4 compression, AES), %d new blocs, %d already held,"
              " %.2f s" % (size_text(sent), new, known, time.time() - t1))
        print("appliance  : holds %d blocs, %s of data; dedup ratio %.2f : 1"
              % (len(store), size_text(held), (logical / held) if held else 1.0))

        t2 = time.time()
        result = restore(agent, place, entries, files)
        lines = result.split("\n")
        restored = lines[:-1].count("0")
        print("restore    : %d of %d objects restored into %s, %.2f s" % (restored, len(names), place,
                                                                           time.time() - t2))
        problems = compare_trees(sample, place + sample)
        for p in problems:
            print("  " + p)
        print("check      : %s" % ("the restored tree equals the sample folder" if not problems
                                    else "%d differences" % len(problems)))

        t3 = time.time()
        _, sent_again = backup(agent, pub, names, store)
        print("again      : second backup against the blocs held: %s sent, %.2f s"
              % (size_text(sent_again), time.time() - t3))
        print("total      : %.2f s" % (time.time() - t0))
        ok = not problems and restored == len(names)
        return 0 if ok else 1
    finally:
        if agent is not None:
            agent.cleanup()
            left = pid is not None and Agent._pid_alive(pid)
            print("stopped    : %s" % ("daemon %d IS STILL RUNNING" % pid if left
                                       else "daemon stopped, install root removed, nothing left running"))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
