"""End-to-end: the real daemon with the stand-in database plugin program
(tests/db_plugin_stub/db_plugin.py) installed in its plugins directory.

The test appliance asks the plugin directly ("db_plugin"), browses the
databases ("list you"), lists them as files to save with a login rule, saves
a MYSQL dump and an MSSQL dump with "send_fast", and restores both with
"get_fast_3" into the database and into a plain directory."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from e2e.harness import Agent  # noqa: E402
from peer import dedup, filestream, keyfile, listing, rsa  # noqa: E402

LOGIN = ("root", "pw e2e")
MID = "database-box"
# The agent's built-in cipher key of private-key files (a build setting).
DEFAULT_PRIV_KEY_TEXT = "5d1c9e07a4b2f3681ce0a97d2b6f4e13"


class DatabaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.agent = Agent(name="database-e2e")
        cls.plugin_dir, program = cls.agent.install_plugin()
        with open(os.path.join(cls.plugin_dir, "stub.json"), "w") as f:
            json.dump({"dump_size": 300000, "login": {"MYSQL": list(LOGIN)}}, f)
        cls.program = program
        cls.pub, priv = rsa.generate_pair()
        keyfile.write_key(keyfile.key_path(cls.agent.conf, MID, "priv"), priv, DEFAULT_PRIV_KEY_TEXT)
        cls.agent.start()
        if not cls.agent.wait_log("DatabasePlugin : Check() value = 1", timeout=30):
            cls.agent.cleanup()
            raise AssertionError("the database plugin was not loaded")

    @classmethod
    def tearDownClass(cls):
        cls.agent.cleanup()
        # The daemon stops its plugin program; a left-over one is ended by
        # its own pid.
        for _ in range(50):
            left = [int(line.split(None, 1)[0]) for line in
                    subprocess.run(["ps", "axo", "pid,command"], capture_output=True, text=True).stdout.splitlines()
                    if line.rstrip().endswith(cls.program)]
            if not left:
                break
            time.sleep(0.1)
        else:
            for pid in left:
                os.kill(pid, 9)

    def journal(self):
        with open(os.path.join(self.plugin_dir, "stub_journal.txt")) as f:
            return f.read()

    def database_objects(self, include):
        with self.agent.session() as s:
            batches = listing.list_files_to_save(
                s, 7, ['include object "%s"' % include, "include dbauth STANDARD %s %s" % LOGIN])
        return [v.full for batch in batches for kind, v in batch if kind == "entry"]

    def test_db_plugin_command(self):
        with self.agent.session() as s:
            self.assertTrue(s.command("db_plugin help").startswith("Usage: db_plugin [DIRECTIVE] [PARAMETERS]\n"))
            self.assertEqual(s.command("db_plugin GetVersion"), "3.1.4.1")
            self.assertTrue(s.command("db_plugin ListEngines").startswith("4\n"))

    def test_browse(self):
        with self.agent.session() as s:
            self.assertEqual(s.command('list you "DB|MSSQL|"'), '1\nobject 0 0 "MSSQLSERVER|"')
            answer = s.command('list you "DB|MYSQL|main|" "%s" "%s"' % LOGIN)
            self.assertTrue(answer.startswith("1\n"), answer)
            self.assertIn("|shop|", answer)

    def test_listing_save_and_restore_of_a_mysql_database(self):
        objects = self.database_objects("DB|MYSQL|main")
        self.assertEqual(len(objects), 1, objects)
        name = objects[0]
        self.assertTrue(name.endswith('|shop|STANDARD "root" pw e2e'), name)

        with self.agent.session() as s:
            self.assertEqual(s.command("send_fast 7"), "SEND_OK")
            s.send(name)
            obj = filestream.read_object(filestream.reader_of(s.conn))
        self.assertEqual(obj.code, 0)
        self.assertEqual(obj.total, 300000)
        with open(os.path.join(self.plugin_dir, "dumped_MYSQL_main_shop"), "rb") as f:
            dump = f.read()
        self.assertEqual(obj.data(), dump)

        # Back into the database: the stream reaches the restore program
        # without its records.
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast_3 absolute"), "GET_OK")
            s.send(filestream.restore_list([(name, 0)]))
            filestream.send_packets(s.conn, filestream.stream_from_parts(0, 0, 0o100600, dump))
            self.assertEqual(s.recv(), "0\n0")
        with open(os.path.join(self.plugin_dir, "restored", "MYSQL_main_shop"), "rb") as f:
            self.assertEqual(f.read(), dump)
        self.assertNotIn(LOGIN[1], self.agent.messages() + self.agent.errors())

    def test_a_pgsql_dump_in_a_dedup_session(self):
        name = self.database_objects("DB|PGSQL|main")[0]
        # In a dedup session too the dump goes as the numbered chunks of the
        # dump thread, ended by -3 with value 0.
        key_text = dedup.new_key_text()
        with self.agent.session() as s:
            word = "send_fast_dedup %s 7 %d 64 %s" % (MID, 0x30, dedup.encipher_session_key(key_text, self.pub))
            self.assertEqual(s.command(word), "SEND_OK")
            s.send(name)
            for body in dedup.known_hash_messages(()):
                s.send(body)
            codes, values, data = [], [], b""
            while True:
                code, length, value, payload = s.conn.fast_read()
                if code < 0:
                    break
                codes.append(code)
                values.append(value)
                data += payload[:length]
        with open(os.path.join(self.plugin_dir, "dumped_PGSQL_main_accounts"), "rb") as f:
            dump = f.read()
        self.assertEqual((code, value), (-3, 0))
        self.assertEqual(data, dump)
        self.assertEqual(codes, list(range(len(codes))))
        self.assertTrue(all(v == len(dump) for v in values))

    def test_save_and_restore_of_an_mssql_database_into_a_directory(self):
        objects = self.database_objects("DB|MSSQL|MSSQLSERVER|")
        self.assertEqual(len(objects), 2, objects)
        name = [o for o in objects if "|sales|" in o][0]
        with self.agent.session() as s:
            self.assertEqual(s.command("send_fast 8"), "SEND_OK")
            s.send(name)
            obj = filestream.read_object(filestream.reader_of(s.conn))
        self.assertEqual(obj.code, 0)
        self.assertEqual(len(obj.data()), 300000)
        backups = os.path.join(self.plugin_dir, "backups_MSSQL_MSSQLSERVER")
        self.assertEqual(os.listdir(backups), [])

        target = tempfile.mkdtemp(prefix="nurak-db-restore-")
        try:
            with self.agent.session() as s:
                self.assertEqual(s.command("get_fast_3 relative %s/" % target), "GET_OK")
                s.send(filestream.restore_list([(name, 0)]))
                filestream.send_packets(s.conn, filestream.replay(obj))
                self.assertEqual(s.recv(), "0\n0")
            identity = name.split("|")[3]
            with open(os.path.join(target, "MSSQL_MSSQLSERVER_%s_sales.bak" % identity), "rb") as f:
                self.assertEqual(f.read(), obj.data())
        finally:
            shutil.rmtree(target)

    def test_end_of_backup_removes_the_local_dumps_of_that_backup(self):
        backups = os.path.join(self.plugin_dir, "backups_ORSQL_ORCL")
        os.makedirs(backups, exist_ok=True)
        for n in ("NURAKBACKUP_9_ORSQL_ORCL_x_hr.bak", "NURAKBACKUP_10_ORSQL_ORCL_x_hr.bak", "keep.bak"):
            with open(os.path.join(backups, n), "w") as f:
                f.write("dump")
        with self.agent.session() as s:
            self.assertEqual(s.command("end_of_backup 9 1700000000"), "CONFIG_OK")
        self.assertEqual(sorted(os.listdir(backups)), ["NURAKBACKUP_10_ORSQL_ORCL_x_hr.bak", "keep.bak"])

    def test_a_refused_object_keeps_the_restore_in_step(self):
        with self.agent.session() as s:
            self.assertEqual(s.command("get_fast_3 absolute"), "GET_OK")
            s.send(filestream.restore_list([("DB|MYSQL|main|", 0), ("DB|MYSQL|main|x", 0)]))
            for _ in range(2):
                filestream.send_packets(s.conn, filestream.stream_from_parts(0, 0, 0o100600, b"data"))
            self.assertEqual(s.recv(),
                             "ERROR_DB_LOCAL_FILE_DOESNOTEXIST\nERROR_DB_INCORRECT_FILENAME\n0")


if __name__ == "__main__":
    unittest.main()
