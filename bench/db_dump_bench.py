#!/usr/bin/python3
"""Database dump throughput: a PostgreSQL database of about 1 GB saved
through the daemon (the plugin's FIFO, the dump thread, fast packets to a
test appliance) beside `pg_dump` of the same database to /dev/null, in the
same run.

    NURAK_BIN=build/release/agent/nurak bench/db_dump_bench.py [--mb 1024] [--runs 2]

Starts a throw-away PostgreSQL server (tests/e2e/engines.py: a temporary
folder, a unix socket, TCP off) and the real daemon with the test plugin
program (tests/db_engine_plugin/db_plugin.py), fills one table to the size
asked, then times `pg_dump` to /dev/null and the save through the agent
("send_fast" to the end of the object, every packet read) and prints the
best of each, their ratio, and the CPU seconds of the daemon and of the test
appliance's reader (Python) during the agent's run.  Needs root and the postgresql package.
"""

import argparse
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

from e2e.db_engine_case import install_plugin  # noqa: E402
from e2e.engines import PostgresServer  # noqa: E402
from e2e.harness import Agent  # noqa: E402
from peer import listing  # noqa: E402

DB = "bench"
ROW_TEXT = 960  # bytes of text per row


def fill(pg, mb):
    rows = mb * 1024 * 1024 // (ROW_TEXT + 20)
    pg.sql('create database "%s";' % DB)
    pg.sql("create table big (id bigint, txt text);"
           "alter table big alter column txt set storage external;"
           "insert into big select g, repeat(md5(g::text), %d) from generate_series(1, %d) g;"
           % (ROW_TEXT // 32, rows), DB)
    return rows


def time_pg_dump(pg):
    start = time.monotonic()
    with open(os.devnull, "wb") as null:
        subprocess.run(pg.client("pg_dump", "--no-sync", DB), stdout=null, check=True)
    return time.monotonic() - start


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def time_agent(agent, name):
    """(seconds, bytes, the daemon's CPU seconds, the reader's CPU seconds)."""
    daemon_cpu = cpu_seconds(agent.pid())
    reader_cpu = time.process_time()
    with agent.session() as s:
        start = time.monotonic()
        if s.command("send_fast 7") != "SEND_OK":
            raise RuntimeError("send_fast refused")
        s.send(name)
        total = 0
        while True:
            code, length, value, payload = s.conn.fast_read()
            if code == -9:
                continue
            if code < 0:
                if code != -3:
                    raise RuntimeError("the dump failed (%d)" % code)
                break
            total += length
        return (time.monotonic() - start, total, cpu_seconds(agent.pid()) - daemon_cpu,
                time.process_time() - reader_cpu)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=2)
    args = ap.parse_args()
    reason = PostgresServer.missing()
    if reason:
        print("db_dump_bench: skipped: " + reason)
        return 0
    pg = PostgresServer(port=6000 + os.getpid() % 20000)
    agent = None
    try:
        t = time.monotonic()
        rows = fill(pg, args.mb)
        print("filled %d rows in %.1f s" % (rows, time.monotonic() - t))
        agent = Agent(name="db-bench")
        plugin_dir, stream_dir, _ = install_plugin(agent)
        with open(os.path.join(plugin_dir, "engines.json"), "w") as f:
            json.dump({"stream_dir": stream_dir, "pgsql": {"bin": pg.bin, "socket_dir": pg.socket_dir,
                                                           "port": pg.port, "account": pg.ACCOUNT}}, f)
        agent.start(timeout=60)
        if not agent.wait_log("DatabasePlugin : Check() value = 1", timeout=60):
            raise RuntimeError("the plugin was not loaded")
        with agent.session() as s:
            batches = listing.list_files_to_save(s, 7, ['include object "DB|PGSQL|main"'])
        name = [v.full for b in batches for kind, v in b if kind == "entry" and ("|%s|" % DB) in v.full][0]
        time_pg_dump(pg)  # warms the cache
        tool = min(time_pg_dump(pg) for _ in range(args.runs))
        runs = [time_agent(agent, name) for _ in range(args.runs)]
        through, size, daemon_cpu, reader_cpu = min(runs)
        mb = size / (1024 * 1024)
        print("dump size                 %10.1f MiB" % mb)
        print("pg_dump > /dev/null       %10.2f s  %8.1f MiB/s" % (tool, mb / tool))
        print("through the agent         %10.2f s  %8.1f MiB/s" % (through, mb / through))
        print("agent / pg_dump           %10.2f" % (tool / through))
        print("CPU: daemon %.2f s, test appliance (reader) %.2f s" % (daemon_cpu, reader_cpu))
    finally:
        if agent is not None:
            agent.cleanup()
        pg.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
