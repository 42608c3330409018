"""Client role of the handshake against an agent's listener.

    handshake_client.py --port P --name NAME [--conf DIR --keytext K]
                        [--first TEXT] [--wrong]

Prints one JSON line: state ("refused", "connected", "key"), anonymous,
peer, events, and the framed exchange after the handshake
(handshake_common.exchange_and_report)."""

import json
import socket

import handshake_common as common
from peer import handshake


def extra(p):
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--first", default="hello")
    p.add_argument("--wrong", action="store_true", help="answer the challenge wrongly")


def main():
    args = common.arguments(extra)
    sock = socket.create_connection((args.host, args.port), timeout=args.timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        if args.first != "hello":
            # A peer that does not begin with "hello" must get no answer.
            sock.sendall(args.first.encode())
            sock.settimeout(2.0)
            try:
                data = sock.recv(10240)
                got = "closed" if not data else "answered"
            except socket.timeout:
                got = "silence"
            print(json.dumps({"state": "refused", "first_reply": got}), flush=True)
            return
        res = handshake.client(sock, args.name, common.store(args),
                               response_delta=3 if args.wrong else 0, timeout=args.timeout)
        common.exchange_and_report(sock, res, args.timeout, client_role=True)
    except handshake.HandshakeError as e:
        print(json.dumps({"state": "error", "error": str(e)}), flush=True)
    finally:
        sock.close()


if __name__ == "__main__":
    main()
