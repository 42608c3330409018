"""Scripted framing peer for the C++ connection tests.

    frame_peer.py [--key HEX32] [--no-footer] [--timeout S] STEP...

Listens on 127.0.0.1 (ephemeral port), prints "PORT <n>", accepts one
connection and runs the steps in order.  Output, one line per event:

    FRAME <first> <second> <third> <flag> <body> <wire> <header>
          body/wire: hex of the bytes (deciphered / as they travelled),
          "-" when empty, "md5:<hex>" above 4096 bytes; header: hex of the
          32 clear header bytes
    FOOTER <hex of the 32 clear footer bytes>
    SUB <code> <length> <value> <payload>    (payload as for FRAME; "none"
          when the code carries none)
    PACKET <body length>                     one fast packet flushed
    PACKETIN <body length>                   one fast packet read
    CLOSED <text> | TIMEOUT | ERROR <text>
    DONE

Steps:
    read                  read one frame
    echo                  read one frame and write its body back (same flag)
    write=HEX[,FLAG]      write one frame ("-" for an empty body)
    writehdr=HEX,A,B,C,D  write one frame whose header says A B C D
    rawhdr=HEX            send HEX, zero-filled to 32 bytes, as a header
    badfooter             read one frame, answer with a footer that differs
    announce=N,SENT       header announcing N bytes, then SENT body bytes, close
    silent=S              sleep S seconds without reading
    fastread=N            read N fast records (keep-alives skipped)
    fastreadka=N          read N fast records (keep-alives returned)
    fast=CODE:VALUE:HEX[:LEN]  queue one fast record ("-" for no payload;
                          LEN: the length field, when it differs)
    fastsize=CODE:VALUE:N queue one record with N payload bytes (i % 251)
    fastflush             flush the queued fast records
    close                 close the connection
"""

import hashlib
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from peer import fastpacket, framing  # noqa: E402


def show(data):
    if data is None:
        return "none"
    if not data:
        return "-"
    if len(data) > 4096:
        return "md5:" + hashlib.md5(data).hexdigest()
    return data.hex()


def pattern(n):
    return bytes(i % 251 for i in range(n))


def out(line):
    print(line, flush=True)


def run(conn, steps, writer, reader):
    for step in steps:
        name, _, arg = step.partition("=")
        if name in ("read", "echo", "badfooter"):
            wrong = [9, 9, 9, 9] if name == "badfooter" else None
            f = conn.read(footer_numbers=wrong)
            out("FRAME %d %d %d %d %s %s %s" % (f.first, f.second, f.third, f.flag,
                                                show(f.body), show(f.wire), f.header_clear.hex()))
            if name == "echo":
                conn.write(f.body, encipher=bool(f.flag))
                out("FOOTER %s" % (conn.last_footer.hex() if conn.last_footer else "-"))
        elif name == "write":
            data, _, flag = arg.partition(",")
            body = b"" if data == "-" else bytes.fromhex(data)
            conn.write(body, encipher=flag == "1")
            out("FOOTER %s" % (conn.last_footer.hex() if conn.last_footer else "-"))
        elif name == "writehdr":
            data, a, b, c, d = arg.split(",")
            body = b"" if data == "-" else bytes.fromhex(data)
            conn.write(body, encipher=d == "1", header=[int(a), int(b), int(c), int(d)])
            out("FOOTER %s" % (conn.last_footer.hex() if conn.last_footer else "-"))
        elif name == "rawhdr":
            clear = bytes.fromhex(arg)[:framing.HEADER_SIZE]
            conn.send_all(conn.seal_header(clear + b"\0" * (framing.HEADER_SIZE - len(clear))))
        elif name == "announce":
            announced, sent = (int(x) for x in arg.split(","))
            conn.send_all(conn.seal_header(framing.header_bytes(announced, announced, 0, 0)))
            conn.send_all(pattern(sent))
            time.sleep(0.2)
            conn.sock.close()
        elif name == "silent":
            time.sleep(float(arg))
        elif name in ("fastread", "fastreadka"):
            for _ in range(int(arg)):
                code, length, value, payload = reader.next(return_keepalive=name == "fastreadka")
                while reader.packets:
                    out("PACKETIN %d" % reader.packets.pop(0))
                out("SUB %d %d %d %s" % (code, length, value, show(payload)))
        elif name == "fast":
            fields = arg.split(":")
            code, value, data = fields[:3]
            payload = b"" if data == "-" else bytes.fromhex(data)
            length = int(fields[3]) if len(fields) > 3 else None
            writer.write(int(code), payload, int(value), length=length)
        elif name == "fastsize":
            code, value, n = arg.split(":")
            writer.write(int(code), pattern(int(n)), int(value))
        elif name == "fastflush":
            writer.flush()
        elif name == "close":
            conn.sock.close()
        else:
            raise SystemExit("unknown step %s" % step)
        while writer.packets_sent:
            out("PACKET %d" % writer.packets_sent.pop(0))


def main(argv):
    key = None
    footer = True
    timeout = 20.0
    steps = []
    args = iter(argv[1:])
    for a in args:
        if a == "--key":
            key = next(args)
        elif a == "--no-footer":
            footer = False
        elif a == "--timeout":
            timeout = float(next(args))
        else:
            steps.append(a)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(timeout)
    out("PORT %d" % listener.getsockname()[1])
    s, _ = listener.accept()
    s.settimeout(timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn = framing.FramedConnection(s, framing.EcbCipher(key) if key else None, footer)
    writer = fastpacket.FastWriter(conn)
    reader = fastpacket.FastReader(conn)
    try:
        run(conn, steps, writer, reader)
    except framing.ConnectionClosed as e:
        out("CLOSED %s" % e)
    except socket.timeout:
        out("TIMEOUT")
    except (framing.FrameError, fastpacket.FastPacketError, OSError) as e:
        out("ERROR %s" % e)
    out("DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
