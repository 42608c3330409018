"""End-to-end: MariaDB databases saved and restored through the daemon.

A throw-away MariaDB server (mariadb-install-db, mariadbd --skip-networking
on its own socket and datadir, run as mysql) and the real daemon with the
project's test plugin program (tests/db_engine_plugin/db_plugin.py), which
runs mariadb-dump and mariadb as root over the server's socket.  Skipped,
with the reason, where MariaDB is not installed or the test is not root.

Runs in every CTest flavour that has the packages (CI installs them).
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.db_engine_case import AWKWARD, ROWS, EngineCase, MainInstanceFaults, escaped_literal  # noqa: E402
from e2e.engines import MariaServer  # noqa: E402


class MariaTest(MainInstanceFaults, EngineCase):
    ENGINE = "MYSQL"
    SERVER = MariaServer

    @classmethod
    def plugin_settings(cls):
        return {"mysql": {"socket": cls.server.socket}}

    def create_database(self, db):
        self.server.sql("drop database if exists `%s`; create database `%s` character set utf8mb4;" % (db, db))
        self.server.sql(
            "set names utf8mb4;"
            "create table rows_ (id int primary key, txt text, blob_ blob) character set utf8mb4;"
            "insert into rows_ select seq, concat(%s, seq, repeat('x', seq %% 50)),"
            " concat(unhex(md5(seq)), unhex('00ff0000'), seq) from seq_1_to_%d;"
            "create table empty_ (id int, note text);" % (escaped_literal(AWKWARD.replace("''", "'")), ROWS), db)

    def checksum(self, db):
        return self.server.sql(
            "set names utf8mb4; set session group_concat_max_len = 1073741824;"
            "select concat(count(*), ':', md5(group_concat(id, '|', txt, '|', hex(blob_) order by id separator '#')),"
            " ':', (select count(*) from empty_)) from rows_", db)

    def drop_database(self, db):
        self.server.sql("drop database if exists `%s`;" % db)

    def test_round_trips(self):
        for dedup_session in (False, True):
            with self.subTest(dedup=dedup_session):
                self.round_trip("main", dedup_session, "rt_%d" % dedup_session)
        self.check_fifo_probes("root")


if __name__ == "__main__":
    unittest.main()
