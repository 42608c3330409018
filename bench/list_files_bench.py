#!/usr/bin/python3
"""Listing throughput: files per second of "list_files_to_save" on a
generated tree, beside `find <tree> -printf '%s %T@ %p\\n' > /dev/null` on
the same tree.

    NURAK_BIN=build/release/agent/nurak bench/list_files_bench.py [--files N] [--keep DIR]

Starts the real daemon in a temporary install root (tests/e2e/harness.py),
builds a tree of N files (200,000 by default: 200 directories of 1,000), warms
the page cache with one find, then times find and the listing (from the rule
message to "LIST_DONE", every batch read) three times each and prints the
best of each.  The agent's own "Files Listed in" figure is printed too.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from e2e.harness import Agent  # noqa: E402
from peer.listing import local_to_neutral  # noqa: E402


def make_tree(top, files, per_dir=1000):
    made = 0
    d = 0
    while made < files:
        sub = os.path.join(top, "d%04d" % d)
        os.makedirs(sub)
        for i in range(min(per_dir, files - made)):
            with open(os.path.join(sub, "file-%05d.dat" % i), "wb") as fh:
                fh.write(b"x" * (i % 7))
        made += min(per_dir, files - made)
        d += 1


def time_find(top):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run(["find", top, "-printf", "%s %T@ %p\\n"], stdout=null, check=True)
    return time.monotonic() - start


def time_listing(agent, top):
    rules = 'include dir "%s"\n' % local_to_neutral(top)
    lines = 0
    with agent.session() as s:
        s.send("list_files_to_save 1")
        if s.recv() != "LIST_OK":
            raise SystemExit("the agent does not answer LIST_OK")
        start = time.monotonic()
        s.send(rules)
        while True:
            body = s.recv_bytes()
            if body.split(b"\0", 1)[0] == b"LIST_DONE":
                break
            lines += body.count(b"\n")
        elapsed = time.monotonic() - start
    return elapsed, lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=200000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--keep", help="use (or leave) the tree in this directory")
    args = ap.parse_args()

    tmp = args.keep or tempfile.mkdtemp(prefix="nurak-listbench-")
    top = os.path.join(tmp, "tree")
    if not os.path.isdir(top):
        t0 = time.monotonic()
        make_tree(top, args.files)
        print("tree: %d files made in %.1f s" % (args.files, time.monotonic() - t0))
    time_find(top)  # warm the cache

    agent = Agent(name="agent-bench")
    try:
        agent.start()
        find_best = min(time_find(top) for _ in range(args.rounds))
        best = None
        for _ in range(args.rounds):
            elapsed, lines = time_listing(agent, top)
            best = elapsed if best is None else min(best, elapsed)
        agent_figures = re.findall(r"Files Listed in ([0-9.]+)s", agent.messages())
    finally:
        agent.cleanup()
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)

    print("files listed:          %d" % lines)
    print("find -printf:          %.3f s   %10.0f files/s" % (find_best, args.files / find_best))
    print("list_files_to_save:    %.3f s   %10.0f files/s  (session, all batches read)"
          % (best, lines / best))
    if agent_figures:
        own = min(float(x) for x in agent_figures)
        if own > 0:
            print("agent's own figure:    %.2f s   %10.0f files/s" % (own, lines / own))
        else:
            print("agent's own figure:    %.2f s" % own)


if __name__ == "__main__":
    main()
