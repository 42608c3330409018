"""The relay of nomad machines, played from docs/relay.md.

The relay passes every connection on a licence's port through to that
licence's appliance, so this one object is both: it answers on the relay
address (``GetMeetingAddressFromLicense``) as the appliance would, with the
identification words of ``IdentifyServer``, and serves the two relay links:

  permanent link:  agent -> "permanent_connection"      relay -> "CONFIG_OK"
                   relay -> "new_temporary_connection <id>"
  temporary link:  agent -> "temporary_connection <id>", then the appliance
                   drives an ordinary session over it (no new handshake)

Use::

    relay = Relay("127.0.0.139", 32345, own_priv=..., peer_pub_for=...)
    relay.mode = "keys"
    relay.wait_permanent(30)
    with relay.temporary_session() as s:      # a peer.appliance.Session
        s.command("this_version")
    relay.permanent_closed(30)                # the agent dropped its link
"""

import select
import threading
import time

from peer.appliance import IdentifyServer, PeerError, Session

__all__ = ["Relay"]


class Relay(IdentifyServer):
    def __init__(self, host, port, **kw):
        super().__init__(host=host, port=port, **kw)
        self.refuse_permanent = False
        self.permanent = None
        self._temporary = {}
        self._next_id = 1
        self._cond = threading.Condition(self.lock)

    def _answer(self, conn, word):
        if word == "permanent_connection":
            if self.refuse_permanent:
                conn.write("UNKNOWN_COMMAND")
                return None
            conn.write("CONFIG_OK")
            with self._cond:
                self.permanent = conn
                self._cond.notify_all()
            return "keep"
        if word.startswith("temporary_connection "):
            with self._cond:
                self._temporary[word.split(" ", 1)[1]] = conn
                self._cond.notify_all()
            return "keep"
        return super()._answer(conn, word)

    def wait_permanent(self, timeout=30.0):
        """True once the agent holds a permanent link."""
        with self._cond:
            return self._cond.wait_for(lambda: self.permanent is not None, timeout)

    def temporary_session(self, timeout=30.0):
        """Asks the agent, over the permanent link, for a temporary link and
        returns the session on it."""
        with self._cond:
            link_id = self._next_id
            self._next_id += 1
            permanent = self.permanent
        if permanent is None:
            raise PeerError("no permanent link")
        permanent.write("new_temporary_connection %d" % link_id)
        key = str(link_id)
        with self._cond:
            if not self._cond.wait_for(lambda: key in self._temporary, timeout):
                raise PeerError("no temporary_connection %d within %s s" % (link_id, timeout))
            conn = self._temporary.pop(key)
        return Session.over(conn, "relay")

    def permanent_closed(self, timeout=30.0):
        """True when the agent closes its permanent link within timeout."""
        with self._cond:
            permanent = self.permanent
        if permanent is None:
            return True
        end = time.time() + timeout
        while time.time() < end:
            ready, _, _ = select.select([permanent.sock], [], [], 0.2)
            if not ready:
                continue
            # The agent says "close" (a framed packet that waits for our
            # footer) before it closes the connection.
            try:
                if permanent.read_text() == "close":
                    return True
            except (PeerError, OSError):
                return True
        return False

    def stop(self):
        super().stop()
        with self._cond:
            links = [self.permanent] + list(self._temporary.values())
            self.permanent = None
            self._temporary.clear()
        for conn in links:
            if conn is not None:
                conn.close()
