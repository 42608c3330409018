"""Throw-away database servers for the end-to-end tests.

Each server lives in a temporary folder of its own, listens only on a unix
socket in that folder (TCP and networking off), runs as the engine's own
account, and is stopped by its pid.  No system instance is ever touched.

    pg = PostgresServer()        # initdb + postgres -k <folder> -c listen_addresses=''
    pg.sql("select 1")           # psql as the postgres account
    pg.stop()

    maria = MariaServer()        # mariadb-install-db + mariadbd --skip-networking
    maria.sql("select 1")        # the mariadb client as root over the socket
    maria.stop()

``missing()`` of each class says why it cannot run here (None when it can).
"""

import glob
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import time

SETPRIV = "/usr/bin/setpriv"


def as_user(user, argv):
    """argv run as user (its uid, gid and groups), through setpriv."""
    return [SETPRIV, "--reuid=" + user, "--regid=" + user, "--init-groups", "--"] + list(argv)


def _user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def _stop_child(proc, timeout=20):
    """SIGTERM to the server's own pid (our child), SIGKILL after timeout."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
    proc.wait(timeout=30)


class _Server:
    """A server that is our child, in a temporary folder of its own
    (``folder``), writing its output to server.log there."""
    NAME = None           # the program, in errors
    STOP_TIMEOUT = 20     # seconds from SIGTERM to SIGKILL

    def _start(self, argv, ready):
        """Starts argv and waits (60 s at most) until the command ready
        succeeds; raises when the server ends first or never answers."""
        self.log = open(os.path.join(self.folder, "server.log"), "wb")
        self.proc = subprocess.Popen(argv, stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s did not start: %s" % (self.NAME, self.server_log()))
            if subprocess.run(ready, capture_output=True).returncode == 0:
                return
            time.sleep(0.2)
        self.stop()
        raise RuntimeError("%s did not answer in time" % self.NAME)

    def server_log(self):
        try:
            with open(os.path.join(self.folder, "server.log"), errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def stop(self):
        if self.proc is not None:
            # By the server's own pid (for PostgreSQL, the postmaster's:
            # a fast shutdown).
            _stop_child(self.proc, timeout=self.STOP_TIMEOUT)
            self.proc = None
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def pg_bin():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    return os.path.dirname(found[-1]) if found else None


class PostgresServer(_Server):
    ACCOUNT = "postgres"
    NAME = "postgres"

    @staticmethod
    def missing():
        if os.geteuid() != 0:
            return "the database tests need root"
        if pg_bin() is None:
            return "PostgreSQL is not installed (package postgresql)"
        if not _user_exists(PostgresServer.ACCOUNT):
            return "no postgres account"
        if not os.path.exists(SETPRIV):
            return "setpriv is missing (package util-linux)"
        return None

    def __init__(self, port=5432):
        self.bin = pg_bin()
        self.port = port
        self.folder = tempfile.mkdtemp(prefix="nurak-pg-")
        os.chmod(self.folder, 0o700)
        account = pwd.getpwnam(self.ACCOUNT)
        os.chown(self.folder, account.pw_uid, account.pw_gid)
        self.data = os.path.join(self.folder, "data")
        self.socket_dir = self.folder
        self.proc = None
        subprocess.run(as_user(self.ACCOUNT, [os.path.join(self.bin, "initdb"), "-D", self.data, "-A", "peer",
                                              "-E", "UTF8", "--locale=C", "-U", self.ACCOUNT]),
                       check=True, capture_output=True, timeout=120)
        # The server itself, not pg_ctl's detached one: its pid is ours.
        self._start(as_user(self.ACCOUNT, [os.path.join(self.bin, "postgres"), "-D", self.data, "-k", self.socket_dir,
                                           "-p", str(self.port), "-c", "listen_addresses=", "-c", "fsync=off",
                                           "-c", "full_page_writes=off", "-c", "synchronous_commit=off"]),
                    as_user(self.ACCOUNT, [os.path.join(self.bin, "pg_isready"), "-h", self.socket_dir,
                                           "-p", str(self.port)]))

    def client(self, tool, *args):
        return as_user(self.ACCOUNT, [os.path.join(self.bin, tool), "-h", self.socket_dir, "-p", str(self.port)]
                       + list(args))

    def sql(self, text, database="postgres"):
        r = subprocess.run(self.client("psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", database),
                           input=text, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError("psql failed: " + r.stderr)
        return r.stdout.strip()

    def kill_server(self):
        """Stops the server at once (a fault in the middle of a dump)."""
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            self.proc.wait(timeout=30)


class MariaServer(_Server):
    ACCOUNT = "mysql"
    NAME = "mariadbd"
    STOP_TIMEOUT = 60

    @staticmethod
    def missing():
        if os.geteuid() != 0:
            return "the database tests need root"
        for tool in ("/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db", "/usr/bin/mariadb",
                     "/usr/bin/mariadb-dump"):
            if not os.path.exists(tool):
                return "MariaDB is not installed (packages mariadb-server, mariadb-client): no " + tool
        if not _user_exists(MariaServer.ACCOUNT):
            return "no mysql account"
        return None

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="nurak-maria-")
        os.chmod(self.folder, 0o711)
        account = pwd.getpwnam(self.ACCOUNT)
        self.data = os.path.join(self.folder, "data")
        os.mkdir(self.data, 0o700)
        os.chown(self.data, account.pw_uid, account.pw_gid)
        run = os.path.join(self.folder, "run")
        os.mkdir(run, 0o700)
        os.chown(run, account.pw_uid, account.pw_gid)
        self.socket = os.path.join(run, "mariadb.sock")
        self.proc = None
        # Root reaches it over the socket as the OS user root (unix_socket).
        subprocess.run(["/usr/bin/mariadb-install-db", "--no-defaults", "--user=" + self.ACCOUNT,
                        "--datadir=" + self.data, "--auth-root-authentication-method=socket",
                        "--skip-test-db"], check=True, capture_output=True, timeout=180)
        self._start(["/usr/sbin/mariadbd", "--no-defaults", "--user=" + self.ACCOUNT, "--datadir=" + self.data,
                     "--socket=" + self.socket, "--skip-networking", "--pid-file=" + os.path.join(run, "pid"),
                     "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin", "--innodb-buffer-pool-size=64M"],
                    self.client("mariadb", "-e", "select 1"))

    def client(self, tool, *args):
        return ["/usr/bin/" + tool, "--no-defaults", "--socket=" + self.socket, "--user=root"] + list(args)

    def sql(self, text, database=None):
        args = ["--batch", "--skip-column-names"] + ([database] if database else [])
        r = subprocess.run(self.client("mariadb", *args), input=text, capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError("mariadb failed: " + r.stderr)
        return r.stdout.strip()
