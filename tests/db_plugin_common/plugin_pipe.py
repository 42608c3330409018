"""The command-socket side shared by the test plugin programs.

The stand-in (tests/db_plugin_stub/db_plugin.py) and the plugin for real
engines (tests/db_engine_plugin/db_plugin.py) both import this module: it is
installed beside them as plugins/database/plugin_pipe.py, and found here, in
tests/db_plugin_common/, when a program runs from the source tree.

It holds what the pipe protocol of docs/pipe.md asks of any plugin program
(16 lower-case hexadecimal digits of length, then the payload), the serving
loop of the socket, and the small texts both programs answer with.
"""
import os
import socket
import sys
import threading

# The program's folder (plugins/database/ when installed) and the command
# socket that the agent connects to there.
HERE = os.path.dirname(os.path.abspath(sys.argv[0]))
SOCKET = os.path.join(HERE, "pipe_nurak_db")


def read_message(conn):
    """One message as text; None when the peer closes first."""
    header = b""
    while len(header) < 16:
        part = conn.recv(16 - len(header))
        if not part:
            return None
        header += part
    n = int(header, 16)
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            return None
        data += part
    return data.decode("utf-8", "replace")


def send_message(conn, text):
    data = text.encode()
    conn.sendall(b"%016x" % len(data) + data)


def listing(names):
    """A listing answer: the count, then one object line a name."""
    return "%d\n" % len(names) + "\n".join('object 0 0 "%s"' % n for n in names)


def words(directive, strict):
    """Blank-separated words; a word in double quotes is kept whole.  An
    unclosed quote, or a closing quote with no blank after it: None when
    strict; otherwise an unclosed quote's word runs to the end."""
    out, rest = [], directive
    while rest:
        rest = rest.lstrip(" ")
        if not rest:
            break
        if rest[0] == '"':
            end = rest.find('"', 1)
            if end < 0:
                if strict:
                    return None
                out.append(rest[1:])
                break
            out.append(rest[1:end])
            rest = rest[end + 1:]
            if strict and rest and rest[0] != " ":
                return None
        else:
            sp = rest.find(" ")
            out.append(rest if sp < 0 else rest[:sp])
            rest = "" if sp < 0 else rest[sp + 1:]
    return out


def _unlink(path):
    try:
        os.unlink(path)
    except OSError:
        pass


def _serve_one(conn, server, journal, reply, obey_kill):
    with conn:
        while True:
            directive = read_message(conn)
            if directive is None:
                return
            journal(directive)
            if directive == "KillProcessServer" and obey_kill():
                server.close()
                _unlink(SOCKET)
                os._exit(0)
            reply(conn, directive)


def serve(journal, reply, obey_kill=lambda: True):
    """Serves the command socket SOCKET (mode 0700 by the umask), a thread
    a connection, until the socket closes.  Each directive goes to
    journal(text), then reply(conn, directive) answers it with
    send_message; "KillProcessServer" ends the program at once when
    obey_kill() says so (otherwise it is answered like any other)."""
    os.umask(0o077)
    _unlink(SOCKET)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(SOCKET)
    server.listen(10)
    while True:
        try:
            conn, _ = server.accept()
        except OSError:
            return
        threading.Thread(target=_serve_one, args=(conn, server, journal, reply, obey_kill),
                         daemon=True).start()


def server_running():
    """Whether a server already answers on SOCKET."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(SOCKET)
        return True
    except OSError:
        return False
    finally:
        s.close()
