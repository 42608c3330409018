"""End-to-end: PostgreSQL databases saved and restored through the daemon.

A throw-away PostgreSQL server (initdb, a unix socket in its own temporary
folder, TCP off, run as postgres) and the real daemon with the project's
test plugin program (tests/db_engine_plugin/db_plugin.py), which runs
pg_dump, psql and pg_restore as the postgres account.  Skipped, with the
reason, where PostgreSQL is not installed or the test is not root.

Runs in every CTest flavour that has the packages (CI installs them: the
release, sanitize and i386 builds all run it; the engine's own tools are the
same in each).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.db_engine_case import AWKWARD, ROWS, EngineCase, MainInstanceFaults, escaped_literal  # noqa: E402
from e2e.engines import PostgresServer  # noqa: E402


class PostgresTest(MainInstanceFaults, EngineCase):
    ENGINE = "PGSQL"
    SERVER = PostgresServer

    @classmethod
    def make_server(cls):
        return PostgresServer(port=5000 + os.getpid() % 20000)

    @classmethod
    def plugin_settings(cls):
        s = cls.server
        return {"pgsql": {"bin": s.bin, "socket_dir": s.socket_dir, "port": s.port, "account": s.ACCOUNT}}

    def create_database(self, db):
        self.server.sql('drop database if exists "%s" with (force); create database "%s";' % (db, db))
        self.server.sql(
            "create table rows (id int primary key, txt text, blob bytea);"
            "insert into rows select g, %s || g || repeat('x', g %% 50), "
            "decode(md5(g::text) || '00ff0000', 'hex') || int4send(g) from generate_series(1, %d) g;"
            "create table empty (id int, note text);" % (escaped_literal(AWKWARD.replace("''", "'"), "E'"), ROWS), db)

    def checksum(self, db):
        return self.server.sql(
            "select count(*) || ':' || md5(string_agg(id || '|' || txt || '|' || encode(blob, 'hex'), '#' order by id))"
            " || ':' || (select count(*) from empty) from rows", db)

    def drop_database(self, db):
        self.server.sql('drop database if exists "%s" with (force);' % db)

    def test_round_trips(self):
        # (instance, dedup session): "main" gives plain SQL, "custom" the
        # custom format whose dump holds NUL bytes.
        for instance, dedup_session in (("main", False), ("main", True), ("custom", False), ("custom", True)):
            with self.subTest(instance=instance, dedup=dedup_session):
                data = self.round_trip(instance, dedup_session, "rt_%s_%d" % (instance, dedup_session))
                if instance == "custom":
                    self.assertIn(b"\0", data)
        self.check_fifo_probes("postgres")


if __name__ == "__main__":
    unittest.main()
