"""The appliance's identification server with real keys, for the C++ tests.

identify_server.py <conf dir> <agent name>

Writes the agent's key pair and the appliance's public key into the conf
directory, serves "version" (0.0.0.1), the configuration refresh and the
plugin step on 127.0.0.2: every plugin file differs from the agent's copy,
and every "send" of one is refused ("FILE_ERROR"), so that a plugin fetch
fails after the plugin was unloaded.  Prints "PORT <port>", then the words
it received once the agent said "close" (or after 30 s).
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

from peer import appliance as ap  # noqa: E402

DEFAULT_PRIV_KEY_TEXT = "5d1c9e07a4b2f3681ce0a97d2b6f4e13"


class RefusingServer(ap.IdentifyServer):
    def _answer(self, conn, word):
        if word.startswith("send "):
            conn.write("FILE_ERROR busy")
        else:
            super()._answer(conn, word)


def main():
    conf, agent_name = sys.argv[1], sys.argv[2]
    agent_pub, agent_priv = ap.generate_key()
    srv_pub, srv_priv = ap.generate_key()
    server = RefusingServer(own_priv=srv_priv, peer_pub_for=lambda name: agent_pub)
    server.mode = "keys"
    server.hold_plugin_program(b"a newer plugin program")
    ap.write_key_file(os.path.join(conf, "priv"), agent_priv, DEFAULT_PRIV_KEY_TEXT)
    ap.write_key_file(os.path.join(conf, "pub"), agent_pub)
    os.makedirs(os.path.join(conf, server.name), exist_ok=True)
    ap.write_key_file(os.path.join(conf, server.name, "pub"), srv_pub)
    print("PORT %d" % server.port, flush=True)
    server.wait_for("close", timeout=30)
    for word in server.words():
        print("WORD " + word.splitlines()[0] if word else "WORD", flush=True)
    print("KEYED %d" % server.keyed, flush=True)
    server.stop()


if __name__ == "__main__":
    main()
