"""Shared part of the handshake tools: arguments, the key store, and the
exchange of one framed packet each way once the handshake is over."""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from peer import framing, handshake  # noqa: E402


def arguments(extra):
    p = argparse.ArgumentParser()
    p.add_argument("--name", required=True)
    p.add_argument("--conf", help="key directory (ends with /); none: no key files")
    p.add_argument("--keytext", help="cipher key of the own private key file")
    p.add_argument("--timeout", type=float, default=20.0)
    extra(p)
    return p.parse_args()


def store(args):
    if not args.conf:
        return handshake.NoKeys()
    return handshake.KeyStore(args.conf, args.keytext)


PING = b"ping-from-peer, two blocks and a tail"


def exchange_and_report(sock, res, timeout, client_role):
    """After an accepted handshake, one framed packet each way, enciphered
    when there is a session key.  The client speaks first (as in every
    session): as client, write PING and read the answer; as server, read
    one frame and answer "echo:" + its body.  Prints one JSON line."""
    out = {"state": res.state, "anonymous": res.anonymous, "peer": res.peer_name, "events": res.events,
           "session_key": res.session_key}
    if res.state != "refused":
        cipher = framing.EcbCipher(res.session_key) if res.session_key else None
        conn = framing.FramedConnection(sock, cipher=cipher)
        sock.settimeout(timeout)
        try:
            if client_role:
                conn.write(PING, encipher=True)
            frame = conn.read()
            out["frame_body"] = frame.body.decode("latin-1")
            out["frame_flag"] = frame.flag
            out["body_enciphered_on_wire"] = frame.wire != frame.body
            if not client_role:
                conn.write(b"echo:" + frame.body, encipher=True)
        except Exception as e:  # noqa: BLE001 - reported to the test
            out["exchange_error"] = "%s: %s" % (type(e).__name__, e)
    print(json.dumps(out), flush=True)
