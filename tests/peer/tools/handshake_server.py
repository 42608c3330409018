"""Server role of the handshake, for an agent that identifies.

    handshake_server.py --name NAME [--conf DIR --keytext K] [--mode MODE]

Listens on 127.0.0.1 with an ephemeral port and prints "PORT <n>" first;
serves one connection (peer.handshake.server with MODE), then prints one
JSON line like handshake_client.py."""

import json
import socket

import handshake_common as common
from peer import handshake


def extra(p):
    p.add_argument("--mode", default="challenge")


def main():
    args = common.arguments(extra)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(args.timeout)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    try:
        sock, _ = listener.accept()
    except socket.timeout:
        print(json.dumps({"state": "error", "error": "nobody came"}), flush=True)
        return
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        res = handshake.server(sock, args.name, common.store(args), mode=args.mode, timeout=args.timeout)
        common.exchange_and_report(sock, res, args.timeout, client_role=False)
    except handshake.HandshakeError as e:
        print(json.dumps({"state": "error", "error": str(e)}), flush=True)
    finally:
        sock.close()
        listener.close()


if __name__ == "__main__":
    main()
