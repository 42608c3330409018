"""The appliance's side of the list of files to save.

Written from the stream format (docs/listing.md), not from the agent's code:

  exchange   appliance: "list_files_to_save <jds>"     agent: "LIST_OK"
             appliance: one message of rule lines       agent: 0..n batches
                                                         agent: "LIST_DONE"
  batch      one framed message: complete lines, each ended by "\\n"
  line       entry | "-5" path | "-4" path | "-9ERROR_NO_PLUGIN_FOUND|" name
             | "-9ERROR_TOO_DEEP|" path | a plugin's own line ("-3" name)
  entry      <cont>MD5('<hashed>'), <kind>, <depth>, '<entry>', '<full>',
             'null', 'null', '<mtime, ten digits>', 0, 0, 1, '<size>', 0
  texts      inside quotes: \\' for a quote, \\\\ for a backslash, \\r and
             \\n for carriage return and newline
  names      neutral paths: "|" between components; inside a component
             "%25" is "%", "%7C" is "|", "%0A" is a newline

Bytes are handled as latin-1 text so that every file name survives.
"""

import re

__all__ = [
    "Entry", "parse_line", "parse_lines", "unescape_text", "neutral_to_local",
    "local_to_neutral", "list_files_to_save", "ListingError",
]


class ListingError(Exception):
    """A line or an exchange that does not follow the format."""


_TEXT = r"((?:[^'\\]|\\.)*)"
_ENTRY = re.compile(
    r"^(\d+)MD5\('" + _TEXT + r"'\), (-?\d+), (-?\d+), '" + _TEXT + r"', '" + _TEXT +
    r"', 'null', 'null', '(\d{10})', 0, 0, 1, '(-?\d+)', 0$", re.S)
_UNESCAPE = {"'": "'", "\\": "\\", "r": "\r", "n": "\n"}


def unescape_text(text):
    """Undo the quoting of one column."""
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            if i + 1 >= len(text):
                raise ListingError("dangling backslash in %r" % text)
            nxt = text[i + 1]
            if nxt not in _UNESCAPE:
                raise ListingError("unknown escape \\%s in %r" % (nxt, text))
            out.append(_UNESCAPE[nxt])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def neutral_to_local(neutral):
    """'|tmp|a%7Cb' -> '/tmp/a|b' (components split first, then unescaped)."""
    parts = neutral.split("|")
    return "/".join(_unescape_component(p) for p in parts)


def local_to_neutral(local):
    """'/tmp/a|b' -> '|tmp|a%7Cb'."""
    return "|".join(p.replace("%", "%25").replace("|", "%7C").replace("\n", "%0A")
                    for p in local.split("/"))


def _unescape_component(part):
    out = []
    i = 0
    while i < len(part):
        if part[i] == "%" and part[i + 1:i + 3] in ("25", "7C", "0A"):
            out.append({"25": "%", "7C": "|", "0A": "\n"}[part[i + 1:i + 3]])
            i += 3
        else:
            out.append(part[i])
            i += 1
    return "".join(out)


class Entry:
    """One file to save."""

    __slots__ = ("cont", "hashed", "kind", "depth", "entry", "full", "mtime", "size")

    def __init__(self, cont, hashed, kind, depth, entry, full, mtime, size):
        self.cont, self.hashed, self.kind, self.depth = cont, hashed, kind, depth
        self.entry, self.full, self.mtime, self.size = entry, full, mtime, size

    def __repr__(self):
        return "Entry(%r)" % (tuple(getattr(self, k) for k in self.__slots__),)


def parse_line(line):
    """One line without its newline -> (kind, value).

    kind is "entry" (an Entry), "missing" (-5), "unreadable_dir" (-4),
    "no_plugin" (-9ERROR_NO_PLUGIN_FOUND|), "too_deep" (-9ERROR_TOO_DEEP|)
    or "other" (a plugin's own line)."""
    if "\n" in line:
        raise ListingError("newline inside a line: %r" % line)
    if line.startswith("-9ERROR_NO_PLUGIN_FOUND|"):
        return "no_plugin", line[len("-9ERROR_NO_PLUGIN_FOUND|"):]
    if line.startswith("-9ERROR_TOO_DEEP|"):
        return "too_deep", line[len("-9ERROR_TOO_DEEP|"):]
    if line.startswith("-5"):
        return "missing", line[2:]
    if line.startswith("-4"):
        return "unreadable_dir", line[2:]
    m = _ENTRY.match(line)
    if m:
        cont, hashed, kind, depth, entry, full, mtime, size = m.groups()
        e = Entry(int(cont), unescape_text(hashed), int(kind), int(depth), unescape_text(entry),
                  unescape_text(full), int(mtime), int(size))
        if e.mtime > 0x7FFFFFFF:
            raise ListingError("time above 31 bits: %r" % line)
        return "entry", e
    if line.startswith("-"):
        return "other", line
    raise ListingError("not a listing line: %r" % line)


def parse_lines(body):
    """A batch's body (bytes or text) -> list of (kind, value)."""
    if isinstance(body, bytes):
        body = body.decode("latin-1")
    if body and not body.endswith("\n"):
        raise ListingError("batch does not end with a newline: %r" % body[-80:])
    return [parse_line(l) for l in body.split("\n")[:-1]] if body else []


def list_files_to_save(session, jds, rules, timeout_batches=100000):
    """Runs the exchange on a peer.appliance.Session; returns the batches
    (each a list of (kind, value)) in order."""
    session.send("list_files_to_save %s" % jds)
    ok = session.recv()
    if ok != "LIST_OK":
        raise ListingError("expected LIST_OK, got %r" % ok)
    session.send("\n".join(rules) + "\n" if rules else "")
    batches = []
    for _ in range(timeout_batches):
        body = session.recv_bytes()
        if body.split(b"\0", 1)[0] == b"LIST_DONE":
            return batches
        batches.append(parse_lines(body))
    raise ListingError("no LIST_DONE")
