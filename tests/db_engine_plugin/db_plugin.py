#!/usr/bin/python3
"""A small database plugin program for tests against real engines.

It is written from what the agent expects of its plugin program (the
directives and answers of docs/database_plugin.md, the pipe protocol of
docs/pipe.md, the exit codes of "HasEngines"), and drives real servers:
PostgreSQL through pg_dump, pg_restore and psql, run as the engine's
account, and MariaDB through mariadb-dump and mariadb, run as root over the
server's socket.  Installed as <install>/plugins/database/db_plugin-x64,
with the pipe module of tests/db_plugin_common/ beside it.

Settings: "engines.json" beside the program.
  {"stream_dir": DIR,           root's folder, not writable by others: the
                                folders for engine accounts go in it
   "pgsql": {"bin": DIR, "socket_dir": DIR, "port": N, "account": NAME},
   "mysql": {"socket": PATH},
   "fault": {"dump_cut": BYTES}}   a dump that stops after BYTES and fails

Instances: PGSQL "main" (plain SQL dumps) and "custom" (custom format), MYSQL
"main".  Every directive received goes to "journal.txt" beside the program
(tests use no logins), and so does a probe of every FIFO that a command
opens: its owner, its mode, and whether the user nobody may open it.

Command lines:
  (none)            serve the command socket pipe_nurak_db
  HasEngines        exit with the engine count, 10 for none, 11 when a
                    server already answers
  --run FIFO -- ARGV...        probe FIFO, then exec ARGV
  --cut FIFO BYTES -- ARGV...  probe FIFO, run ARGV (which writes its dump
                               on standard output), copy BYTES of it to
                               FIFO, then fail
"""
import json
import os
import pwd
import signal
import subprocess
import sys
import threading

# The pipe module stands beside the installed program, and in
# tests/db_plugin_common/ of the source tree; no bytecode is left in either.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), "..", "db_plugin_common"))
sys.dont_write_bytecode = True
from plugin_pipe import HERE, listing, send_message, serve, server_running, words  # noqa: E402

SELF = os.path.abspath(sys.argv[0])
JOURNAL = os.path.join(HERE, "journal.txt")
PYTHON = "/usr/bin/python3"
SETPRIV = "/usr/bin/setpriv"
NOBODY = 65534
LOCK = threading.Lock()
COUNTER = [0]


def settings():
    with open(os.path.join(HERE, "engines.json")) as f:
        return json.load(f)


def journal(text):
    with LOCK:
        with open(JOURNAL, "a") as f:
            f.write(text + "\n")


# ---- names

def uid_of(database):
    """32 characters naming the database (its bytes in hexadecimal)."""
    return database.encode().hex().ljust(32, "0")[:32]


def database_of(uid):
    if len(uid) != 32:
        return None
    try:
        return bytes.fromhex(uid).rstrip(b"\0").decode()
    except ValueError:
        return None


def identity_of(database):
    return uid_of(database) + "_FULL___0"


# ---- engines

def engines():
    cfg = settings()
    out = {}
    if "pgsql" in cfg:
        out["PGSQL"] = ["main", "custom"]
    if "mysql" in cfg:
        out["MYSQL"] = ["main"]
    return out


def as_account(account, argv):
    return [SETPRIV, "--reuid=" + account, "--regid=" + account, "--init-groups", "--"] + argv


def pg_tool(tool, *args):
    pg = settings()["pgsql"]
    return as_account(pg["account"], [os.path.join(pg["bin"], tool), "-h", pg["socket_dir"],
                                      "-p", str(pg["port"])] + list(args))


def maria_tool(tool, *args):
    return ["/usr/bin/" + tool, "--no-defaults", "--socket=" + settings()["mysql"]["socket"], "--user=root"] + list(args)


def query(engine, sql):
    if engine == "PGSQL":
        argv = pg_tool("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", "postgres")
    else:
        argv = maria_tool("mariadb", "--batch", "--skip-column-names")
    r = subprocess.run(argv, input=sql, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(r.stderr.strip()[:200])
    return [line for line in r.stdout.splitlines() if line]


def databases(engine):
    if engine == "PGSQL":
        return query(engine, "select datname from pg_database where not datistemplate and datname <> 'postgres'")
    return [d for d in query(engine, "show databases")
            if d not in ("information_schema", "mysql", "performance_schema", "sys")]


def database_size(engine, db):
    if engine == "PGSQL":
        return int(query(engine, "select pg_database_size('%s')" % db.replace("'", "''"))[0])
    rows = query(engine, "select coalesce(sum(data_length), 0) from information_schema.tables "
                         "where table_schema = '%s'" % db.replace("'", "''"))
    return int(rows[0])


def stream_folder(account):
    """<stream_dir>/<account>: a folder that only the account (and root)
    may enter, for the FIFOs that the account's tools open."""
    pw = pwd.getpwnam(account)
    path = os.path.join(settings()["stream_dir"], account)
    os.makedirs(path, mode=0o700, exist_ok=True)
    os.chown(path, pw.pw_uid, pw.pw_gid)
    os.chmod(path, 0o700)
    return path


def new_fifo_path(engine, kind):
    with LOCK:
        COUNTER[0] += 1
        n = COUNTER[0]
    name = "%s_%d_%d.fifo" % (kind, os.getpid(), n)
    if engine == "PGSQL":
        return os.path.join(stream_folder(settings()["pgsql"]["account"]), name)
    return os.path.join(HERE, name)


def dump_answer(engine, instance, db):
    fifo = new_fifo_path(engine, "dump")
    cut = settings().get("fault", {}).get("dump_cut")
    if engine == "PGSQL":
        fmt = ["-Fc"] if instance == "custom" else []
        if cut is not None:
            argv = [PYTHON, SELF, "--cut", fifo, str(cut), "--"] + pg_tool("pg_dump", "--no-sync", *fmt, db)
        else:
            argv = [PYTHON, SELF, "--run", fifo, "--"] + pg_tool("pg_dump", "--no-sync", *fmt, "-f", fifo, db)
    else:
        dump = maria_tool("mariadb-dump", "--single-transaction", "--default-character-set=utf8mb4", db)
        if cut is not None:
            argv = [PYTHON, SELF, "--cut", fifo, str(cut), "--"] + dump
        else:
            argv = [PYTHON, SELF, "--run", fifo, "--"] + dump[:-1] + ["--result-file=" + fifo, db]
    return "|".join(["OK", str(database_size(engine, db)), fifo] + argv)


def restore_answer(engine, instance, db):
    fifo = new_fifo_path(engine, "restore")
    if engine == "PGSQL":
        if instance == "custom":
            tool = pg_tool("pg_restore", "-Fc", "--exit-on-error", "-d", db, fifo)
        else:
            tool = pg_tool("psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", db, "-f", fifo)
        argv = [PYTHON, SELF, "--run", fifo, "--"] + tool
    else:
        client = " ".join(maria_tool("mariadb", "--default-character-set=utf8mb4", db))
        argv = [PYTHON, SELF, "--run", fifo, "--", "/bin/sh", "-c", "exec %s < %s" % (client, fifo)]
    return "|".join(["OK", fifo] + argv)


def clean(engine, db):
    if engine == "PGSQL":
        name = '"%s"' % db.replace('"', '""')
        query(engine, "drop database if exists %s with (force);" % name)
        query(engine, "create database %s;" % name)
    else:
        name = "`%s`" % db.replace("`", "``")
        query(engine, "drop database if exists %s; create database %s character set utf8mb4;" % (name, name))


def answer(directive):
    w = words(directive, strict=True)
    if not w:
        return "ERROR_BAD_ARGUMENTS"
    word, eng = w[0], engines()
    if word == "GetVersion":
        return "1.0.0.1"
    if word == "ListEngines":
        return listing([e + "|" for e in eng]) if eng else "0"
    if word == "ListInstances":
        if len(w) != 2 or w[1] not in eng:
            return "ERROR_NO_SUCH_ENGINE"
        return listing([i + "|" for i in eng[w[1]]])
    if word == "ListDatabases":
        if len(w) != 3 or w[1] not in eng or w[2] not in eng[w[1]]:
            return "ERROR_NO_SUCH_INSTANCE"
        return listing(["%s|%s|" % (identity_of(d), d) for d in databases(w[1])])
    if word == "DumpDatabase":
        # DumpDatabase ENGINE INSTANCE UID NUMBER PART STREAM "DATABASE"
        if len(w) != 8 or w[6] != "TRUE" or w[1] not in eng or w[2] not in eng[w[1]]:
            return "ERROR_BAD_ARGUMENTS"
        db = database_of(w[3])
        if db is None or db != w[7] or db not in databases(w[1]):
            return "ERROR_DB_DATABASE_OFFLINE"
        return dump_answer(w[1], w[2], db)
    if word == "CleanDatabase":
        # CleanDatabase ENGINE INSTANCE UID
        if len(w) != 4 or w[1] not in eng or database_of(w[3]) is None:
            return "ERROR_BAD_ARGUMENTS"
        clean(w[1], database_of(w[3]))
        return "OK"
    if word == "RestoreDump":
        # RestoreDump ENGINE INSTANCE UID NUMBER TYPE "LOCATION" STREAM, and
        # no other form.
        if (len(w) != 8 or directive.count('"') != 2 or w[7] != "TRUE" or w[5] != "FULL"
                or w[1] not in eng or w[2] not in eng[w[1]] or not w[4].isdigit()):
            return "ERROR_BAD_ARGUMENTS"
        db = database_of(w[3])
        if db is None:
            return "ERROR_DB_DATABASE_OFFLINE"
        return restore_answer(w[1], w[2], db)
    return "ERROR_UNKNOWN_DIRECTIVE"


# ---- the command socket

def reply(conn, directive):
    try:
        text = answer(directive)
    except Exception as e:  # an engine error is an answer, not a crash
        journal("error: %s" % e)
        text = "ERROR_DB_THIRD_PARTY_SOFTWARE_ERROR"
    send_message(conn, text)


# ---- commands that the agent runs

def probe(fifo):
    """Journals who may open the FIFO: its owner and mode, and whether the
    user nobody can open it for writing (without a reader it would say
    ENXIO, without the right EACCES)."""
    st = os.lstat(fifo)
    folder = os.lstat(os.path.dirname(fifo))
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.setgroups([])
            os.setresgid(NOBODY, NOBODY, NOBODY)
            os.setresuid(NOBODY, NOBODY, NOBODY)
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            code = 1
        except PermissionError:
            code = 0
        except OSError:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    nobody = "refused" if os.waitstatus_to_exitcode(status) == 0 else "opened"
    journal("fifo %s owner=%s mode=%o folder_owner=%s folder_mode=%o nobody=%s" % (
        fifo, pwd.getpwuid(st.st_uid).pw_name, st.st_mode & 0o7777, pwd.getpwuid(folder.st_uid).pw_name,
        folder.st_mode & 0o7777, nobody))


def run(fifo, argv):
    probe(fifo)
    os.execv(argv[0], argv)


def cut(fifo, limit, argv):
    probe(fifo)
    tool = subprocess.Popen(argv, stdout=subprocess.PIPE)
    sent = 0
    with open(fifo, "wb") as out:
        while sent < limit:
            chunk = tool.stdout.read(min(65536, limit - sent))
            if not chunk:
                break
            out.write(chunk)
            sent += len(chunk)
    tool.kill()
    tool.wait()
    return 3


def main():
    args = sys.argv[1:]
    if not args:
        signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
        serve(journal, reply)
        return 0
    if args[0] == "HasEngines":
        journal("HasEngines")
        if server_running():
            return 11
        n = len(engines())
        return n if n else 10
    if args[0] == "--run" and len(args) > 3 and args[2] == "--":
        run(args[1], args[3:])
    if args[0] == "--cut" and len(args) > 4 and args[3] == "--":
        return cut(args[1], int(args[2]), args[4:])
    return 2


if __name__ == "__main__":
    sys.exit(main())
