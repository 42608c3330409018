#!/usr/bin/python3
"""Stand-in for the outside database plugin program, for tests.

Installed as <install>/plugins/database/db_plugin-x64 (or -x86), with the
pipe module of tests/db_plugin_common/ beside it.  It speaks
the agent's pipe protocol (16 lower-case hex digits of length, then the
payload) on the local socket <its directory>/pipe_nurak_db and answers the
directives of the database plugin for fake MSSQL, MYSQL, PGSQL and ORSQL
engines.  Everything it does is driven by an optional JSON file "stub.json"
beside it, and every directive it receives is appended to "stub_journal.txt"
there (tests only ever give it fake logins).

Command lines:
  (none)                          serve the command socket
  HasEngines                      exit with the engine count (1..4), 10 for
                                  none, 11 when a server already runs
  -v                              print the version
  --write-dump FIFO ENGINE INSTANCE DATABASE
                                  write the fake dump of that database into
                                  the FIFO (the dump command)
  --read-restore FIFO OUT         copy the FIFO into OUT (the restore command)

Settings of stub.json (all optional):
  version           text of GetVersion ("3.1.4.1")
  probe_exit        exit code of HasEngines (default: the engine count);
  probe_exit_<name> the same for one program name (db_plugin-x86, ...)
  engines           {engine: {instance: [database, ...]}}
  backup_dirs       {"ENGINE|INSTANCE": [directory, ...]}
  dump_size         bytes of each fake dump (default 150000)
  dump_exit         exit code of the dump command (default 0)
  running           how many "RUNNING" answers come before each answer
  answers           {directive word: forced answer}
  login             {engine: [login, password]}: databases of that engine
                    are listed and dumped only with this login
  hang              {directive word: seconds to wait before answering}
  ignore_kill       true: "KillProcessServer" is not obeyed
"""
import hashlib
import json
import os
import shutil
import sys
import threading
import time

# The pipe module stands beside the installed program, and in
# tests/db_plugin_common/ of the source tree; no bytecode is left in either.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "..", "db_plugin_common"))
sys.dont_write_bytecode = True
from plugin_pipe import HERE, listing, send_message, serve, server_running, words  # noqa: E402

NAME = os.path.basename(sys.argv[0])
JOURNAL = os.path.join(HERE, "stub_journal.txt")

DEFAULT_ENGINES = {
    "MSSQL": {"MSSQLSERVER": ["master", "sales"]},
    "MYSQL": {"main": ["shop"]},
    "PGSQL": {"main": ["accounts"]},
    "ORSQL": {"ORCL": ["hr"]},
}


def settings():
    try:
        with open(os.path.join(HERE, "stub.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def journal(text):
    with open(JOURNAL, "a") as f:
        f.write(text + "\n")


def engines():
    return settings().get("engines", DEFAULT_ENGINES)


def uid_of(engine, instance, database):
    return hashlib.md5(("%s|%s|%s" % (engine, instance, database)).encode()).hexdigest()


def identity_of(engine, instance, database):
    # 32 characters of uid, "_", a 6-character part, "_", a third part.
    return uid_of(engine, instance, database) + "_FULL___0"


def database_by_uid(engine, instance, uid):
    for db in engines().get(engine, {}).get(instance, []):
        if uid_of(engine, instance, db) == uid:
            return db
    return None


def dump_bytes(engine, instance, database):
    """Deterministic fake dump, NUL bytes included."""
    size = int(settings().get("dump_size", 150000))
    out = bytearray()
    block = ("%s|%s|%s" % (engine, instance, database)).encode()
    while len(out) < size:
        block = hashlib.sha256(block).digest()
        out += block
    return bytes(out[:size])


def backup_dirs(engine, instance):
    dirs = settings().get("backup_dirs", {}).get("%s|%s" % (engine, instance))
    if dirs is None:
        dirs = [os.path.join(HERE, "backups_%s_%s" % (engine, instance))]
    return dirs


def login_ok(engine, login, password):
    need = settings().get("login", {}).get(engine)
    return need is None or [login, password] == need


def split_login(directive, quoted_before):
    """(login, password): the quoted word after quoted_before others, and
    the rest of the directive after it; (None, None) without it."""
    at = 0
    for _ in range(quoted_before):
        at = directive.find('"', at)
        if at < 0:
            return None, None
        at = directive.find('"', at + 1) + 1
        if at <= 0:
            return None, None
    start = directive.find('"', at)
    if start < 0:
        return None, None
    end = directive.find('"', start + 1)
    if end < 0:
        return None, None
    return directive[start + 1:end], directive[end + 2:]


def answer(directive):
    cfg = settings()
    # Splits at blanks, "quoted" words kept whole; the password is the
    # rest after the login (split_login).
    w = words(directive, strict=False)
    word = w[0] if w else ""
    if word in cfg.get("hang", {}):
        time.sleep(float(cfg["hang"][word]))
    if word in cfg.get("answers", {}):
        return cfg["answers"][word]
    eng = engines()
    if word == "GetVersion":
        return cfg.get("version", "3.1.4.1")
    if word == "ListEngines":
        return listing([e + "|" for e in eng]) if eng else "0"
    if word == "ListInstances":
        if len(w) < 2 or w[1] not in eng:
            return "ERROR_NO_SUCH_ENGINE"
        return listing([i + "|" for i in eng[w[1]]])
    if word == "ListDatabases":
        if len(w) < 3 or w[2] not in eng.get(w[1], {}):
            return "ERROR_NO_SUCH_INSTANCE"
        login, password = split_login(directive, 0)
        if not login_ok(w[1], login, password):
            return "ERROR_ENGINE|1045"
        return listing(["%s|%s|" % (identity_of(w[1], w[2], d), d) for d in eng[w[1]][w[2]]])
    if word == "GetBackupDirectories":
        if len(w) < 3:
            return "ERROR_BAD_ARGUMENTS"
        return "|".join(backup_dirs(w[1], w[2]))
    if word == "DumpDatabase":
        # DumpDatabase E I UID N PART TRUE|FALSE "db" ["login" password]
        if len(w) < 7:
            return "ERROR_BAD_ARGUMENTS"
        engine, instance, uid, number, db = w[1], w[2], w[3], w[4], w[7] if len(w) > 7 else ""
        if database_by_uid(engine, instance, uid) != db:
            return "ERROR_DB_DATABASE_OFFLINE"
        login, password = split_login(directive, 1)
        if not login_ok(engine, login, password):
            return "ERROR_ENGINE|1045"
        if engine in ("MSSQL", "ORSQL"):
            d = backup_dirs(engine, instance)[0]
            os.makedirs(d, exist_ok=True)
            path = os.path.join(d, "NURAKBACKUP_%s_%s_%s_%s_%s.bak" % (number, engine, instance, uid, db))
            with open(path, "wb") as f:
                f.write(dump_bytes(engine, instance, db))
            return "OK|" + path
        fifo = os.path.join(HERE, "dump_%d_%d.fifo" % (os.getpid(), threading.get_ident() % 100000))
        size = len(dump_bytes(engine, instance, db))
        return "|".join(["OK", str(size), fifo, os.path.abspath(sys.argv[0]), "--write-dump", fifo,
                         engine, instance, db])
    if word == "CleanDatabase":
        # CleanDatabase E I UID
        return "OK" if len(w) == 4 else "ERROR_BAD_ARGUMENTS"
    if word == "RestoreDump":
        # RestoreDump E I UID NUMBER TYPE "location" TRUE|FALSE, and nothing else
        if len(w) != 8 or directive.count('"') != 2 or w[7] not in ("TRUE", "FALSE"):
            return "ERROR_BAD_ARGUMENTS"
        engine, instance, local = w[1], w[2], w[6]
        db = database_by_uid(engine, instance, w[3])
        if db is None:
            return "ERROR_DB_DATABASE_OFFLINE"
        out_dir = os.path.join(HERE, "restored")
        os.makedirs(out_dir, exist_ok=True)
        out = os.path.join(out_dir, "%s_%s_%s" % (engine, instance, db))
        if engine in ("MSSQL", "ORSQL"):
            if not os.path.isfile(local):
                return "ERROR_DB_NO_RESTORE_FILE"
            shutil.copyfile(local, out)
            return "OK"
        fifo = os.path.join(HERE, "restore_%d_%d.fifo" % (os.getpid(), threading.get_ident() % 100000))
        return "|".join(["OK", fifo, os.path.abspath(sys.argv[0]), "--read-restore", fifo, out])
    if word == "ExecuteQuery":
        return "OK"
    return "ERROR_UNKNOWN_DIRECTIVE"


def reply(conn, directive):
    for _ in range(int(settings().get("running", 0))):
        send_message(conn, "RUNNING")
        time.sleep(0.05)
    send_message(conn, answer(directive))


def main():
    args = sys.argv[1:]
    cfg = settings()
    if not args:
        serve(journal, reply, obey_kill=lambda: not settings().get("ignore_kill"))
        return 0
    if args[0] == "HasEngines":
        journal("HasEngines " + NAME)
        if server_running():
            return 11
        code = cfg.get("probe_exit_" + NAME, cfg.get("probe_exit"))
        if code is None:
            code = len(engines()) if engines() else 10
        return int(code)
    if args[0] == "-v":
        print(cfg.get("version", "3.1.4.1"))
        return 0
    if args[0] == "--write-dump" and len(args) == 5:
        fifo, engine, instance, db = args[1:]
        data = dump_bytes(engine, instance, db)
        # A copy for the tests to compare with what reached the appliance.
        with open(os.path.join(HERE, "dumped_%s_%s_%s" % (engine, instance, db)), "wb") as f:
            f.write(data)
        with open(fifo, "wb") as f:
            f.write(data)
        return int(cfg.get("dump_exit", 0))
    if args[0] == "--read-restore" and len(args) == 3:
        with open(args[1], "rb") as f, open(args[2], "wb") as out:
            shutil.copyfileobj(f, out)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
