#!/usr/bin/python3
"""nurak beside restic and borgbackup on the same trees, the same machine.

    NURAK_BIN=build/release/agent/nurak bench/compare.py [--mixed-mb N] [--small N]
                                                        [--rounds N] [--dir D]

(bench/compare.sh builds the release flavour and runs this.)

Makes two trees in a temporary folder on tmpfs (/dev/shm by default): mixed
files (random and text, 1 KiB to 100 MiB, a sparse one, empty ones; 1 GiB by
default) and small files (200,000 by default, 0 to 4 KB, 200 folders).  Then,
for each row, runs nurak (the real daemon in a temporary install root, driven
on 127.0.0.1 by a lean appliance that only reads and answers the stream) and
each peer that is installed, interleaved, --rounds times:

  first backup, mixed, LZ4         nurak 0x10 | restic (AES, zstd auto) | borg lz4, no encryption
  first backup, mixed, LZ4 and AES nurak 0x30 | restic                 | borg lz4, repokey
  second backup, all blocs known   nurak 0x30, every hash known | restic --force | borg, files cache off
  restore mixed                    get_fast_3 | restic restore | borg extract
  list and send small files        list_files_to_save + send_fast_dedup 0x30 | restic | borg
  restore small files              get_fast_3 | restic restore | borg extract

and prints, per row and tool, the median rate with its spread (min to max),
the ratio of nurak to the best peer, CPU seconds per GB (user + system of the
daemon or of the peer's process) and the peak RSS.  Everything it made is
removed at the end.  Figures only: nothing here passes or fails.
"""

import argparse
import contextlib
import os
import random
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

MID = "bench-box"
MIB = 1 << 20
ZERO_BLOC, KNOWN, END_MESSAGE = 2000000000, 2000000001, 0x7FFFFFFF
NO_PAYLOAD = (ZERO_BLOC, KNOWN, END_MESSAGE)
PASSWORD = "bench-password"


# ------------------------------------------------------------------ trees

def text_lines(rng, count=20000):
    words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(3000)]
    return [(" ".join(rng.choice(words) for _ in range(rng.randint(5, 14))) + "\n").encode()
            for _ in range(count)]


def text_bytes(rng, lines, n):
    out = []
    size = 0
    while size < n:
        chunk = b"".join(rng.choices(lines, k=2000))
        out.append(chunk)
        size += len(chunk)
    return b"".join(out)[:n]


def make_mixed(top, total):
    rng = random.Random(1)
    lines = text_lines(rng)
    sizes = [1024, 16 << 10, 200 << 10, MIB, 5 * MIB, 32 * MIB, 100 * MIB]
    made = 0
    i = 0
    os.makedirs(top)
    while made < total:
        size = min(sizes[i % len(sizes)], total - made)
        sub = os.path.join(top, "d%02d" % (i % 10))
        os.makedirs(sub, exist_ok=True)
        data = os.urandom(size) if i % 2 else text_bytes(rng, lines, size)
        with open(os.path.join(sub, "f%05d" % i), "wb") as f:
            f.write(data)
        made += size
        i += 1
    for n in range(3):
        open(os.path.join(top, "empty%d" % n), "wb").close()
    with open(os.path.join(top, "sparse.img"), "wb") as f:
        f.seek(64 * MIB)
        f.write(b"the end of a sparse image")
    return made


def make_small(top, count):
    rng = random.Random(2)
    lines = text_lines(rng, 4000)
    blob = text_bytes(rng, lines, 4 * MIB)
    for d in range(200):
        os.makedirs(os.path.join(top, "d%03d" % d))
    made = 0
    for i in range(count):
        n = rng.randint(0, 4000)
        at = rng.randint(0, len(blob) - n)
        with open(os.path.join(top, "d%03d" % (i % 200), "f%06d.txt" % i), "wb") as f:
            f.write(blob[at:at + n])
        made += n
    return made


def tree_files(top):
    out = []
    for root, dirs, names in os.walk(top):
        dirs.sort()
        for n in sorted(names):
            out.append(os.path.join(root, n))
    return out


# ------------------------------------------------------------ measurement

class Figures:
    def __init__(self, seconds, cpu, rss_kib):
        self.seconds, self.cpu, self.rss_kib = seconds, cpu, rss_kib


def proc_cpu(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_hwm_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run_tool(cmd, env, cwd=None):
    """Runs a peer's command; its peak RSS is sampled from /proc (the
    rusage of a child forked from this large process would count our own
    pages)."""
    err = tempfile.TemporaryFile()
    start = time.monotonic()
    p = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=err)
    hwm = 0
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        try:
            hwm = max(hwm, proc_hwm_kib(p.pid))
        except OSError:
            pass
        time.sleep(0.02)
    seconds = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    if p.returncode != 0:
        err.seek(0)
        raise RuntimeError("%s failed (%s): %s" % (" ".join(cmd[:3]), p.returncode,
                                                   err.read().decode(errors="replace")[-400:]))
    err.close()
    return Figures(seconds, usage.ru_utime + usage.ru_stime, hwm)


def nodelay(session):
    """The appliance's small packets leave at once (as a real appliance's
    would), instead of waiting for the agent's delayed acknowledgements."""
    session.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def recv_into(sock, view):
    got = 0
    while got < len(view):
        n = sock.recv_into(view[got:])
        if n == 0:
            raise RuntimeError("the agent closed the connection")
        got += n


# ------------------------------------------------------------------ nurak

class Nurak:
    """The real daemon and a lean appliance that reads the dedup stream
    (every record walked, the hashes of new blocs kept for the second
    backup) and sends restore streams made from the files themselves."""

    name = "nurak"

    def __init__(self, workers=None):
        from e2e.harness import Agent
        from peer import dedup
        self.dedup = dedup
        extra = ["dedup_workers=%d" % workers] if workers else []
        self.agent = Agent(name="bench-agent", config_extra=extra)
        self.agent.start()
        self.pub = self.agent.install_box_key(MID)
        self.hashes = {}

    def close(self):
        self.agent.cleanup()

    def _measure(self, work):
        pid = self.agent.pid()
        try:
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")  # the peak RSS starts again from here
        except OSError:
            pass
        cpu0 = proc_cpu(pid)
        start = time.monotonic()
        work()
        seconds = time.monotonic() - start
        return Figures(seconds, proc_cpu(pid) - cpu0, proc_hwm_kib(pid))

    def _drain(self, conn, files, keep):
        """Reads frames until every file's closing code came."""
        ends = 0
        buf = bytearray(8 * MIB)
        while ends < files:
            nums, _ = conn._unhead(conn.recv_exact(32))
            length = nums[1]
            if length > len(buf):
                buf = bytearray(length)
            body = memoryview(buf)[:length]
            recv_into(conn.sock, body)
            if conn.footer:
                conn.sock.sendall(conn._head(nums[0], nums[1], nums[3]))
            pos, n = 0, len(body)
            while pos < n:
                if body[pos] == 0x44:
                    code, brut, zipped = struct.unpack_from("<iII", body, pos + 1)
                    kind = body[pos + 21]
                    size = 0
                    if code >= 0 and code not in NO_PAYLOAD:
                        size = zipped if kind & 1 else brut
                        if kind & 2:
                            size = (size + 15) & ~15
                        if keep is not None:
                            keep[bytes(body[pos + 22:pos + 54])] = None
                    pos += 86 + size
                else:
                    parts = bytes(body[pos:pos + 32]).split(b"\0", 1)[0].split()
                    code, length = int(parts[0]), int(parts[1])
                    pos += 32 + (length if code >= 0 and code not in NO_PAYLOAD else 0)
                    if code < 0:
                        ends += 1

    @contextlib.contextmanager
    def _dedup_send(self, flags):
        """A session in which a dedup send (with a fresh session key) was
        accepted; the names go next."""
        key_text = self.dedup.new_key_text()
        with self.agent.session() as s:
            nodelay(s)
            word = "send_fast_dedup %s 1 %d 64 %s" % (MID, flags,
                                                      self.dedup.encipher_session_key(key_text, self.pub))
            if s.command(word) != "SEND_OK":
                raise RuntimeError("send_fast_dedup refused")
            yield s

    def backup(self, state, names, flags, known):
        from peer import filestream
        keep = {}

        def work():
            with self._dedup_send(flags) as s:
                s.send("\n".join(filestream.neutral(p) for p in names))
                for body in self.dedup.known_hash_messages(h.decode() for h in known):
                    s.send(body)
                self._drain(s.conn, len(names), keep)
        fig = self._measure(work)
        state["hashes"] = list(keep)
        return fig

    def list_and_send(self, state, top, files, flags):
        from peer import filestream, listing
        keep = {}
        # The names that the listing gives, made before the clock starts
        # (the entries are counted, not parsed: this appliance would be
        # slower than the agent).
        names = [filestream.neutral(p) for p in files]

        def work():
            entries = 0
            with self.agent.session() as s:
                nodelay(s)
                s.send("list_files_to_save 1")
                if s.recv() != "LIST_OK":
                    raise RuntimeError("list_files_to_save refused")
                s.send('include dir "%s"\n' % listing.local_to_neutral(top))
                while True:
                    body = s.recv_bytes()
                    if body.split(b"\0", 1)[0] == b"LIST_DONE":
                        break
                    entries += body.count(b"\n")
            if entries != len(names):
                raise RuntimeError("nurak listed %d entries for %d files" % (entries, len(names)))
            with self._dedup_send(flags) as s:
                s.send("\n".join(names))
                s.send("DONE")
                self._drain(s.conn, len(names), keep)
        return self._measure(work)

    def restore(self, state, files, place):
        from peer import filestream

        from peer.appliance import FILLER

        class Bodies:
            """Restore streams cut into fast-packet bodies of at most 4 MiB."""

            def __init__(self, full):
                self.full, self.parts, self.size = full, [], 0

            def put(self, code, data, total, length=None):
                carries = code >= 0 and code not in (ZERO_BLOC, END_MESSAGE)
                if length is None:
                    length = len(data) if carries else 0
                head = b"%d %d %d\0" % (code, length, total)
                n = 32 + (len(data) if carries else 0)
                if self.size and self.size + n > 4 * MIB:
                    self.flush()
                self.parts.append((head + FILLER[len(head):])[:32])
                if carries:
                    self.parts.append(data)
                self.size += n

            def flush(self):
                if self.parts:
                    self.full(b"".join(self.parts))
                self.parts, self.size = [], 0

        def stream(out, path):
            st = os.lstat(path)
            total = st.st_size + 32
            out.put(0, filestream.unix_record(st.st_uid, st.st_gid, st.st_mode), total)
            index = 1
            with open(path, "rb") as f:
                while True:
                    data = f.read(4 * MIB)
                    if not data:
                        break
                    if data.count(0) == len(data):
                        out.put(ZERO_BLOC, b"", total, length=len(data))
                    else:
                        out.put(index, data, total)
                    index += 1
            out.put(-3, b"", total)

        # Streams of small files are made before the clock starts (this
        # appliance would be slower than the agent); large files are read
        # as they are sent.
        prebuilt = None
        if len(files) > 1000:
            prebuilt = []
            out = Bodies(prebuilt.append)
            for p in files:
                stream(out, p)
            out.flush()

        def work():
            with self.agent.session() as s:
                nodelay(s)
                if s.command("get_fast_3 relative %s" % place) != "GET_OK":
                    raise RuntimeError("get_fast_3 refused")
                s.send(filestream.restore_list((filestream.neutral(p), 0) for p in files))
                if prebuilt is not None:
                    for body in prebuilt:
                        s.conn.write(body, encipher=False)
                else:
                    out = Bodies(lambda body: s.conn.write(body, encipher=False))
                    for p in files:
                        stream(out, p)
                    out.flush()
                result = s.recv()
            failed = result.count("ERROR")
            if failed:
                raise RuntimeError("nurak: %d objects not restored" % failed)
        return self._measure(work)


# ----------------------------------------------------------------- peers

class Restic:
    name = "restic"

    def __init__(self, work):
        self.work = work
        self.env = dict(os.environ, RESTIC_PASSWORD=PASSWORD, RESTIC_CACHE_DIR=os.path.join(work, "restic-cache"))

    def _repo(self, state, fresh):
        if fresh or "repo" not in state:
            state["repo"] = tempfile.mkdtemp(prefix="restic-", dir=self.work)
            run_tool(["restic", "-r", state["repo"], "init", "--repository-version", "2"], self.env)
        return state["repo"]

    def backup(self, state, top, fresh, second=False):
        repo = self._repo(state, fresh)
        cmd = ["restic", "-r", repo, "backup", "--quiet", top]
        if second:
            cmd.insert(4, "--force")
        return run_tool(cmd, self.env)

    def restore(self, state, place):
        return run_tool(["restic", "-r", state["repo"], "restore", "latest", "--target", place, "--quiet"], self.env)


class Borg:
    name = "borg"

    def __init__(self, work):
        self.work = work
        base = os.path.join(work, "borg-base")
        self.env = dict(os.environ, BORG_PASSPHRASE=PASSWORD, BORG_BASE_DIR=base,
                        BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK="yes",
                        BORG_RELOCATED_REPO_ACCESS_IS_OK="yes")

    def backup(self, state, top, fresh, encrypt=True, second=False):
        if fresh or "repo" not in state:
            state["repo"] = os.path.join(tempfile.mkdtemp(prefix="borg-", dir=self.work), "repo")
            run_tool(["borg", "init", "-e", "repokey" if encrypt else "none", state["repo"]], self.env)
            state["n"] = 0
        state["n"] += 1
        cmd = ["borg", "create", "--compression", "lz4", "%s::a%d" % (state["repo"], state["n"]), top]
        if second:
            cmd.insert(2, "--files-cache=disabled")
        return run_tool(cmd, self.env)

    def restore(self, state, place):
        os.makedirs(place, exist_ok=True)
        return run_tool(["borg", "extract", "%s::a%d" % (state["repo"], state["n"])], self.env, cwd=place)


# ------------------------------------------------------------------ rows

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mixed-mb", type=int, default=1024)
    ap.add_argument("--small", type=int, default=200000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--dir", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--skip", default="", help="comma-separated row numbers to leave out")
    ap.add_argument("--nurak-only", action="store_true", help="run no peer")
    ap.add_argument("--workers", type=int, help="the daemon's dedup_workers setting (default: its own)")
    args = ap.parse_args()
    skip = {int(x) for x in args.skip.split(",") if x}

    work = tempfile.mkdtemp(prefix="nurak-compare-", dir=args.dir)
    os.environ["TMPDIR"] = work  # the daemon's install root goes there too
    tempfile.tempdir = work
    tools = []
    try:
        t0 = time.monotonic()
        mixed = os.path.join(work, "mixed")
        small = os.path.join(work, "small")
        mixed_bytes = make_mixed(mixed, args.mixed_mb * MIB)
        small_bytes = make_small(small, args.small)
        mixed_files = tree_files(mixed)
        small_files = tree_files(small)
        print("trees made in %.0f s: mixed %d files, %.0f MiB; small %d files, %.0f MiB (in %s)"
              % (time.monotonic() - t0, len(mixed_files), mixed_bytes / MIB, len(small_files),
                 small_bytes / MIB, work), flush=True)

        nurak = Nurak(args.workers)
        tools.append(nurak)
        peers = [cls(work) for cls, prog in ((Restic, "restic"), (Borg, "borg"))
                 if shutil.which(prog) and not args.nurak_only]
        rows = [
            ("first backup, mixed, LZ4", "MB/s", mixed_bytes),
            ("first backup, mixed, LZ4 and AES", "MB/s", mixed_bytes),
            ("second backup, all blocs known", "MB/s", mixed_bytes),
            ("restore mixed", "MB/s", mixed_bytes),
            ("list and send small files", "files/s", len(small_files)),
            ("restore small files", "files/s", len(small_files)),
        ]
        results = {(r, t.name): [] for r in range(len(rows)) for t in [nurak] + peers}

        def place_for(tool):
            return tempfile.mkdtemp(prefix="restored-%s-" % tool, dir=work)

        for rnd in range(args.rounds):
            states = {t.name: {} for t in [nurak] + peers}
            small_states = {t.name: {} for t in [nurak] + peers}
            order = [nurak] + peers
            if rnd % 2:
                order = order[::-1]
            for r in range(len(rows)):
                if r + 1 in skip:
                    continue
                for t in order:
                    st = states[t.name]
                    sst = small_states[t.name]
                    place = None
                    if t is nurak:
                        if r == 0:
                            fig = nurak.backup({}, mixed_files, 0x10, [])
                        elif r == 1:
                            fig = nurak.backup(st, mixed_files, 0x30, [])
                        elif r == 2:
                            fig = nurak.backup({}, mixed_files, 0x30, st.get("hashes", []))
                        elif r == 3:
                            place = place_for("nurak")
                            fig = nurak.restore(st, mixed_files, place)
                        elif r == 4:
                            fig = nurak.list_and_send(sst, small, small_files, 0x30)
                        else:
                            place = place_for("nurak")
                            fig = nurak.restore(sst, small_files, place)
                    else:
                        if r == 0:
                            kw = {"encrypt": False} if isinstance(t, Borg) else {}
                            fig = t.backup({}, mixed, True, **kw)
                            del kw
                        elif r == 1:
                            fig = t.backup(st, mixed, True)
                        elif r == 2:
                            fig = t.backup(st, mixed, False, second=True)
                        elif r == 3:
                            place = place_for(t.name)
                            fig = t.restore(st, place)
                        elif r == 4:
                            fig = t.backup(sst, small, True)
                        else:
                            place = place_for(t.name)
                            fig = t.restore(sst, place)
                    if place:
                        shutil.rmtree(place, ignore_errors=True)
                    results[(r, t.name)].append(fig)
                print("round %d: %s done" % (rnd + 1, rows[r][0]), flush=True)
            for d in os.listdir(work):
                if d.startswith(("restic-", "borg-")):
                    shutil.rmtree(os.path.join(work, d), ignore_errors=True)

        print()
        print("| work | tool | median | spread | ratio to best peer | CPU s per GB | peak RSS |")
        print("|---|---|---|---|---|---|---|")
        for r, (label, unit, amount) in enumerate(rows):
            if r + 1 in skip:
                continue
            medians = {}
            for t in [nurak] + peers:
                figs = results[(r, t.name)]
                if figs:
                    medians[t.name] = statistics.median(amount / f.seconds for f in figs)
            best_peer = max((v for k, v in medians.items() if k != "nurak"), default=None)
            for t in [nurak] + peers:
                figs = results[(r, t.name)]
                if not figs:
                    continue
                rates = [amount / f.seconds for f in figs]
                scale = 1e6 if unit == "MB/s" else 1
                med = statistics.median(rates)
                gb = (mixed_bytes if unit == "MB/s" else small_bytes) / 1e9
                cpu = statistics.median(f.cpu for f in figs) / gb
                rss = max(f.rss_kib for f in figs) / 1024
                ratio = "%.2f" % (med / best_peer) if best_peer and t.name == "nurak" else ""
                if unit == "MB/s":
                    m, lo, hi = med / scale, min(rates) / scale, max(rates) / scale
                    text = "%.0f MB/s" % m
                    spread = "%.0f to %.0f" % (lo, hi)
                else:
                    text = "%.1fk files/s" % (med / 1000)
                    spread = "%.1fk to %.1fk" % (min(rates) / 1000, max(rates) / 1000)
                print("| %s | %s | %s | %s | %s | %.2f | %.0f MiB |" % (label, t.name, text, spread, ratio, cpu, rss))
        print()
        print("rates: the tree's bytes (or files) over the wall time; CPU s per GB: user + system seconds of the"
              " daemon (nurak) or of the tool, per GB of the tree; peak RSS: the largest of the rounds.")
    finally:
        for t in tools:
            try:
                t.close()
            except Exception:  # noqa: BLE001 - cleaning up what we started
                pass
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
