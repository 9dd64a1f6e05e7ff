"""Command-line tool for the check record store: ``lantaris-checkdb``.

Each subcommand is one entry of ``COMMANDS``: its name, its help texts, a function
that adds its arguments and the function that runs it. Exit status: 0 success,
1 the application (or check) asked for is not stored, 2 a usage error, a bad
input file or a store that cannot be used, 130 interrupted, 141 the reader of
the output went away. Keeping 1 for "not stored" alone lets scripts test for it.
"""

from __future__ import annotations

import argparse
import codecs
import difflib
import errno
import gc
import json
import os
import re
import select
import shutil
import sys
import textwrap
import time
import unicodedata
from collections import Counter, deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from itertools import chain, compress, repeat
from operator import itemgetter, methodcaller, ne
from typing import Any, BinaryIO, NoReturn, TextIO

from lantaris import utils
from lantaris.check.db import output, sqlitedb
from lantaris.check.db.sqlitedb import StoreError
from lantaris.check.scan import command as scan_command

__all__ = ["main"]

EXIT_OK = 0
EXIT_NOT_STORED = 1
EXIT_ERROR = 2
EXIT_INTERRUPTED = 130
EXIT_BROKEN_PIPE = 128 + 13  # as a tool ended by SIGPIPE

#: Version of every JSON document the tool prints and reads back.
FORMAT_VERSION = 1

STATUSES = (1, 0, -1)
#: The five dependency facts of a finding besides its status, in ``add``'s order.
FACTS = ("file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name")
_TOP_KEYS = ("app_path", "message", "findings")
_FINDING_KEYS = ("type", *FACTS, "compatible")
_DOCUMENT_KEYS = ("format", "kind", "record")

STATUS_HELP = """\
Statuses: a finding is 1 (compatible), 0 (incompatible) or -1 (cannot be decided).
An application is 1 unless one of its findings is 0; then it is -1 if one of its
findings is -1, and 0 otherwise. So -1 findings lower the status only together
with a 0: an application whose findings are all -1 has status 1.
"""

#: What an application's status says, for the report of ``show``.
STATUS_MEANING = {
    1: "compatible: no finding is 0",
    0: "incompatible: findings with status 0",
    -1: "incompatible: findings with status 0, and findings that cannot be decided (-1)",
}

EXIT_HELP = """\
Exit status: 0 success; 1 the application or check asked for is not stored; 2 a
usage error, an input file that cannot be read or is invalid (nothing saved) or a
store that cannot be used; 3 (scan) at least one dependency is missing; 130
interrupted (Ctrl-C); 141 the reader of the output went away (for example "| head").
"""

FORMAT_HELP = """\
A findings file is one JSON object describing one application:

  {
    "app_path": "/opt/demo/bin/demo",
    "message": "optional text kept with the record",
    "findings": [
      {"type": "elf", "file_path": "/opt/demo/bin/demo",
       "dep_pkg_name": "libc6", "dep_pkg_version": "2.36",
       "dep_lib_path": "/lib/x86_64-linux-gnu/libc.so.6",
       "dep_func_name": "printf", "compatible": 1}
    ]
  }

"app_path" and "findings" are required; "message" is optional. In a finding,
"type" and "file_path" are non-empty texts, the other four facts are texts
(empty when unknown) and "compatible" is 1, 0 or -1 (default 1). Unknown keys
are refused, so that a misspelt key is not silently dropped. The output of "show
--json" is accepted too and restores that record as it was. All files are
checked before anything is saved; if one is bad, nothing is saved.
"""


class UsageError(Exception):
    """A problem with what the user asked for; reported without a traceback."""


class NotStored(Exception):
    """The application or check asked for is not in the store (exit status 1)."""


class _ParserExit(Exception):
    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status: int = status


class _Formatter(argparse.HelpFormatter):
    """Wraps every paragraph to the terminal; indented lines (examples) stay as written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        blocks: list[str] = []
        for paragraph in text.strip("\n").split("\n\n"):
            lines = paragraph.splitlines()
            if any(line.startswith(" ") for line in lines):
                blocks.append("\n".join(indent + line for line in lines))
            else:
                blocks.append(textwrap.fill(" ".join(lines), width, initial_indent=indent,
                                            subsequent_indent=indent))
        return "\n\n".join(blocks)


class _Parser(argparse.ArgumentParser):
    # argparse exits by itself; raising lets main() return the status instead,
    # which keeps main() callable from Python.
    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if message:
            self._print_message(message, sys.stderr)
        raise _ParserExit(status)


# ---------------------------------------------------------------- printing

_ESCAPES = {"\t": "\\t", "\n": "\\n", "\r": "\\r", "\\": "\\\\"}


def _escape_char(ch: str) -> str:
    code = ord(ch)
    if ch in _ESCAPES:
        return _ESCAPES[ch]
    if code < 0x100:
        return f"\\x{code:02x}"
    return f"\\u{code:04x}" if code < 0x10000 else f"\\U{code:08x}"


def _text(value: Any) -> str:
    """*value* as one line safe for a terminal.

    Control characters, lone surrogates and other characters that are not printable
    (line breaks, bidirectional overrides...) are written as backslash escapes, and then
    so is the backslash itself, so that an escaped text cannot pass for another.
    """
    text = value if isinstance(value, str) else _json(value)
    if text.isprintable():
        return text
    return "".join(ch if ch.isprintable() and ch != "\\" else _escape_char(ch) for ch in text)


def _cell(value: Any) -> str:
    """A table cell for a stored value: text as it is, other values as JSON, "-" when empty."""
    if type(value) is int:
        return int.__repr__(value)
    if value is None or value == "":
        return "-"
    return _text(value)


# JSON leaves these raw with ensure_ascii=False: the surrogates cannot be encoded at all,
# DEL and the C1 controls act on terminals, the bidirectional controls reorder what a
# terminal shows, and the two separators break lines in some readers.
_JSON_UNSAFE = re.compile("[\x7f-\x9f\ud800-\udfff\u061c\u200e\u200f\u2028-\u202e\u2066-\u2069]")
_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def _json(data: Any) -> str:
    """*data* as one line of JSON that encodes to UTF-8 and is safe to print.

    Readable text stays readable; only what cannot be encoded or printed is escaped,
    which a JSON reader turns back into the same value.
    """
    text = _ENCODER.encode(data)
    if text.isascii() and "\x7f" not in text:  # the common case, at C speed
        return text
    return _JSON_UNSAFE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


def document(kind: str, **fields: Any) -> dict[str, Any]:
    """A JSON document of the tool: the format version and kind first, then *fields*."""
    return {"format": FORMAT_VERSION, "kind": kind, **fields}


class Output:
    """Standard output, written in large pieces; UTF-8 where the stream takes bytes.

    Text is escaped before it gets here (``_text``); characters the stream's encoding
    cannot take are backslash-escaped rather than fail the command half-way.
    """

    _BATCH = 1 << 16

    def __init__(self, stream: TextIO) -> None:
        self.stream: TextIO = stream
        self.buffer: BinaryIO | None = getattr(stream, "buffer", None)
        self.encoding: str = getattr(stream, "encoding", None) or "utf-8"
        if self.buffer is not None:
            stream.flush()  # what argparse or a caller printed goes first

    def _bytes(self, data: bytes) -> None:
        assert self.buffer is not None
        # A buffered write larger than its buffer returns short, without an error, when the
        # reader goes away part-way; writing the rest is what reports the broken pipe.
        view = memoryview(data)
        while view:
            written = self.buffer.write(view)
            if not written:
                raise BrokenPipeError(errno.EPIPE, "the output took no more")
            view = view[written:]

    def write(self, text: str, *, utf8: bool = False) -> None:
        if self.buffer is None:
            self.stream.write(text)
            return
        encoding = "utf-8" if utf8 else self.encoding
        self._bytes(text.encode(encoding, "backslashreplace"))

    def line(self, text: str = "") -> None:
        self.write(text + "\n")

    def lines(self, lines: Iterable[str]) -> None:
        """Write *lines* as they come, a batch at a time, so a reader sees the first at once.

        An item may hold several lines.
        """
        batch: list[str] = []
        size = 0
        for text in lines:
            batch.append(text)
            size += len(text)
            if size >= self._BATCH:
                batch.append("")
                self.write("\n".join(batch))
                self.flush()
                batch, size = [], 0
        if batch:
            batch.append("")
            self.write("\n".join(batch))

    def json(self, data: Any) -> None:
        # JSON is UTF-8 whatever the terminal's encoding.
        self.write(_json(data) + "\n", utf8=True)

    def flush(self) -> None:
        if self.buffer is not None:
            self.buffer.flush()
        self.stream.flush()

    def check_reader(self) -> None:
        """Raise BrokenPipeError if the output is a pipe whose reader has closed it.

        A long step between two writes calls this, so that "| head", which has what it
        wants, is not kept waiting until the next write finds the pipe closed.
        """
        try:
            fd = self.stream.fileno()
        except (OSError, ValueError):  # not a file: nothing to ask
            return
        poll = select.poll()
        poll.register(fd, 0)  # errors and hang-ups are reported whatever is asked for
        if any(events & select.POLLERR for _, events in poll.poll(0)):
            raise BrokenPipeError(errno.EPIPE, "the reader of the output went away")


class Progress:
    """A one-line progress note on standard error, only when that is a terminal."""

    def __init__(self, stream: TextIO, label: str) -> None:
        isatty = getattr(stream, "isatty", None)
        self.active: bool = bool(isatty and isatty())
        self.stream: TextIO = stream
        self.label: str = label
        self.shown: bool = False
        self.next: float = 0.0

    def update(self, note: str, *, force: bool = False) -> None:
        if not self.active:
            return
        now = time.monotonic()
        if not force and now < self.next:
            return
        self.next = now + 0.1
        self.stream.write(f"\r\x1b[K{self.label}: {_text(note)}")
        self.stream.flush()
        self.shown = True

    def count(self, done: int, total: int) -> None:
        self.update(f"{done:,} of {total:,}", force=done == total)

    def done(self) -> None:
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False


def _plural(count: int, noun: str, plural: str | None = None) -> str:
    return f"{count:,} {noun if count == 1 else plural or noun + 's'}"


# ---------------------------------------------------------------- input files


_ROW_KEYS = ("type", *FACTS)
_ROW = itemgetter(*_ROW_KEYS)
_COLUMN_GETTERS = [itemgetter(key) for key in _ROW_KEYS]
_STATUS = methodcaller("get", "compatible", 1)
_MISSING = object()
_STATUS_OR_MISSING = methodcaller("get", "compatible", _MISSING)


@dataclass
class Findings:
    """One validated findings file, its findings as columns in ``add``'s order."""

    source: str
    app_path: str
    message: str
    columns: list[list[Any]]

    @classmethod
    def of(cls, source: str, data: dict[str, Any]) -> Findings:
        findings = data["findings"]
        rows = list(map(_ROW, findings))
        return cls(source, data["app_path"], data.get("message", ""),
                   _transpose(rows, len(_ROW_KEYS)) + [list(map(_STATUS, findings))])

    def counts(self) -> tuple[int, int]:
        """Number of findings and of distinct files."""
        return len(self.columns[0]), len(set(self.columns[1]))

    def build(self) -> output.AppCheckData:
        record = output.AppCheckData(self.app_path)
        record.message = self.message
        # One native call per finding, driven from C: no Python frame per finding.
        deque(map(record.add, *self.columns), maxlen=0)
        return record


def _transpose(rows: list[tuple[Any, ...]], width: int) -> list[list[Any]]:
    return [list(map(itemgetter(i), rows)) for i in range(width)]


@dataclass
class Restore:
    """A record document (the output of ``show --json``): the form to store as it is."""

    source: str
    form: dict[str, Any]

    @property
    def app_path(self) -> Any:
        return self.form["app_path"]


class _Problems:
    """The problems found in one file, each with the place it concerns."""

    def __init__(self) -> None:
        self.items: list[str] = []

    def add(self, where: str, what: str) -> None:
        self.items.append(f"{where}: {what}" if where else what)


def _json_type(value: Any) -> str:
    if isinstance(value, bool):
        return "a boolean"
    if value is None:
        return "null"
    return {
        str: "a text",
        int: "an integer",
        float: "a number",
        list: "a list",
        dict: "an object",
    }.get(type(value), type(value).__name__)


def _no_duplicates(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # json keeps the last of repeated keys silently; a repeated key in a
    # findings file is almost surely a mistake worth reporting.
    result: dict[str, Any] = {}
    for key, value in pairs:
        if key in result:
            raise ValueError(f"the key {_text(key)!r} appears twice in one object")
        result[key] = value
    return result


def _check_keys(obj: dict[str, Any], allowed: Sequence[str], where: str, problems: _Problems) -> None:
    for key in obj:
        if key not in allowed:
            close = difflib.get_close_matches(key, allowed, n=1)
            hint = f"did you mean {close[0]!r}?" if close else f"allowed: {', '.join(allowed)}"
            problems.add(where, f"unknown key '{_text(key)}' ({hint})")


def _check_text(
    obj: dict[str, Any], key: str, where: str, problems: _Problems, *, required: bool, empty_ok: bool
) -> None:
    place = f"{where}.{key}" if where else key
    if key not in obj:
        if required:
            problems.add(where, f"missing field {key!r}")
        return
    value = obj[key]
    if not isinstance(value, str):
        problems.add(place, f"must be a text, not {_json_type(value)}")
    elif not empty_ok and not value:
        problems.add(place, "must not be empty")


def _check_finding(finding: Any, where: str, problems: _Problems) -> None:
    if not isinstance(finding, dict):
        problems.add(where, f"must be an object, not {_json_type(finding)}")
        return
    _check_keys(finding, _FINDING_KEYS, where, problems)
    _check_text(finding, "type", where, problems, required=True, empty_ok=False)
    _check_text(finding, "file_path", where, problems, required=True, empty_ok=False)
    for name in FACTS[1:]:
        _check_text(finding, name, where, problems, required=True, empty_ok=True)
    if "compatible" in finding:
        status = finding["compatible"]
        if type(status) is not int or status not in STATUSES:
            problems.add(f"{where}.compatible", f"must be 1, 0 or -1, not {_json(status)}")


def _decode(text: str, source: str, pairs_hook: Callable[..., Any] | None = None) -> Any:
    try:
        return json.loads(text, object_pairs_hook=pairs_hook)
    except json.JSONDecodeError as exc:
        raise UsageError(
            f"{source}: invalid JSON at line {exc.lineno}, column {exc.colno}: {exc.msg}"
        ) from None
    except ValueError as exc:  # a repeated key, or an integer too long to convert
        raise UsageError(f"{source}: {exc}") from None
    except RecursionError:
        raise UsageError(f"{source}: the JSON is nested too deeply") from None


def _plainly_valid(text: str, data: Any) -> Findings | None:
    """*data*, decoded from *text* without checks, as Findings when it is a valid findings file.

    None only means "not proven": the careful check then finds every problem with its place.
    """
    if type(data) is not dict or not set(data) <= set(_TOP_KEYS):
        return None
    app_path, message, findings = data.get("app_path"), data.get("message", ""), data.get("findings")
    if type(app_path) is not str or not app_path or type(message) is not str:
        return None
    if type(findings) is not list:
        return None
    outside = len(data) + app_path.count(":") + message.count(":")
    columns = _plain_columns(text, findings, outside)
    return None if columns is None else Findings("", app_path, message, columns)


def _plain_columns(
    text: str, findings: list[Any], outside: int, shared: list[dict[Any, Any]] | None = None,
) -> list[list[Any]] | None:
    """The columns of *findings* (``add``'s order, statuses last), decoded from *text* without
    checks, when every one is plainly valid; None when that is not proven.

    The bulk checks run at C speed and touch each finding's dict only three times (a
    million of them do not fit any cache). A repeated key leaves fewer entries than the
    text has pairs, and outside strings every colon of JSON text separates one pair, so
    the colons are counted against the entries; *outside* is the number of colons of
    *text* that are not in the findings. An escaped colon inside a string would spoil
    the count: such texts take the careful way.

    With *shared*, the first columns' values are kept once each in those dicts, and
    that the first two are not empty is left to be checked there, once per distinct
    value (see :func:`_shared_plainly`).
    """
    if "\\u003" in text or not set(map(type, findings)) <= {dict}:
        return None
    try:
        columns = [list(map(get, findings)) for get in _COLUMN_GETTERS]
    except KeyError:  # a required key is missing
        return None
    statuses = list(map(_STATUS_OR_MISSING, findings))
    missing = statuses.count(_MISSING)
    entries = sum(map(len, findings))
    # With every required key there, only "compatible" may be one more.
    if entries != (len(_ROW_KEYS) + 1) * len(findings) - missing:
        return None
    if missing:
        statuses = [1 if s is _MISSING else s for s in statuses]
    if shared is not None:
        try:
            for index, known in enumerate(shared):
                columns[index] = list(map(known.setdefault, columns[index], columns[index]))
        except TypeError:  # an unhashable value: a list or an object
            return None
    if not set(map(type, statuses)) <= {int} or not set(statuses) <= set(STATUSES):
        return None
    if shared is None and not (all(columns[0]) and all(columns[1])):  # type and file_path
        return None
    try:  # joining them also proves that all values are texts
        colons = sum(":".join(column).count(":") - max(len(column) - 1, 0) for column in columns)
    except TypeError:
        return None
    if text.count(":") != outside + entries + colons:
        return None
    return [*columns, statuses]


def _check_findings_file(data: Any, source: str) -> Findings:
    problems = _Problems()
    if not isinstance(data, dict):
        problems.add("", f"the file must hold one JSON object, not {_json_type(data)}")
    else:
        _check_keys(data, _TOP_KEYS, "", problems)
        _check_text(data, "app_path", "", problems, required=True, empty_ok=False)
        _check_text(data, "message", "", problems, required=False, empty_ok=True)
        if "findings" not in data:
            problems.add("", "missing field 'findings'")
        elif not isinstance(data["findings"], list):
            problems.add("findings", f"must be a list, not {_json_type(data['findings'])}")
        else:
            for index, finding in enumerate(data["findings"]):
                _check_finding(finding, f"findings[{index}]", problems)
    if problems.items:
        raise UsageError("\n".join(f"{source}: {item}" for item in problems.items))
    return Findings.of(source, data)


def _check_document(data: dict[str, Any], source: str, where: str = "") -> Restore:
    """A record document: the form it carries, checked as far as the store needs."""
    prefix = f"{source}: {where}" if where else f"{source}: "
    version = data.get("format")
    if type(version) is not int:
        raise UsageError(f"{prefix}format: must be an integer, not {_json_type(version)}")
    if version > FORMAT_VERSION:
        raise UsageError(
            f"{prefix}format {version} is newer than this version reads ({FORMAT_VERSION})")
    unknown = [key for key in data if key not in _DOCUMENT_KEYS]
    if unknown:
        raise UsageError(f"{prefix}unknown key '{_text(unknown[0])}' in a record document")
    if data.get("kind") != "record":
        raise UsageError(f"{prefix}kind: only documents of kind \"record\" can be stored,"
                         f" not {_json(data.get('kind'))}")
    form = data.get("record")
    if type(form) is not dict:
        raise UsageError(f"{prefix}record: must be an object, not {_json_type(form)}")
    app_path = form.get("app_path")
    if type(app_path) is not str or not app_path:
        raise UsageError(f"{prefix}record.app_path: must be a non-empty text")
    data_part = form.get("compatible_data", {})
    if type(data_part) is not dict or not all(type(v) is list for v in data_part.values()):
        raise UsageError(f"{prefix}record.compatible_data: must be an object of lists")
    return Restore(source, form)


def parse_findings(text: str, source: str) -> Findings | Restore:
    """Validate the findings file (or record document) *text*; raise UsageError naming
    *source* and every problem."""
    data = _decode(text, source)
    if type(data) is dict and "format" in data:
        _decode(text, source, _no_duplicates)  # reports a repeated key
        return _check_document(data, source)
    plain = _plainly_valid(text, data)
    if plain is not None:
        plain.source = source
        return plain
    return _check_findings_file(_decode(text, source, _no_duplicates), source)


def _read_source(name: str, stdin: TextIO) -> str:
    """The text of the file *name*, ``-`` meaning standard input; UTF-8, a BOM allowed."""
    label = "<stdin>" if name == "-" else name
    try:
        if name == "-":
            buffer = getattr(stdin, "buffer", None)
            raw = buffer.read() if buffer is not None else stdin.read().encode("utf-8")
        else:
            with open(name, "rb") as handle:
                raw = handle.read()
    except OSError as exc:
        raise UsageError(f"{_text(label)}: cannot read: {exc.strerror or exc}") from None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise UsageError(f"{_text(label)}: not UTF-8 text (byte {exc.start}: {exc.reason})") from None


# ---------------------------------------------------------------- reading a file in pieces

#: Characters of a findings file decoded at a time by the streamed read.
_PIECE = 1 << 18
_WHITESPACE = re.compile(r"[ \t\n\r]*")
_PLAIN_DECODER = json.JSONDecoder()
_CAREFUL_DECODER = json.JSONDecoder(object_pairs_hook=_no_duplicates)
#: Columns whose values repeat from finding to finding, kept once each (the function
#: names are mostly distinct, and remembering them would cost more than it saves).
_SHARED_COLUMNS = len(_ROW_KEYS) - 1


class _NotSettled(Exception):
    """The streamed read met something it leaves to the check of the whole text."""


class _Pieces:
    """The text of a binary file, decoded a piece at a time; ``buf[pos:]`` is what is unread."""

    def __init__(self, handle: BinaryIO, piece: int) -> None:
        self.handle = handle
        self.piece = piece
        self.decoder = codecs.getincrementaldecoder("utf-8-sig")()
        self.buf = ""
        self.pos = 0
        self.eof = False

    def more(self, at_least: int = 0) -> bool:
        """Append at least a piece (or *at_least* characters) of text; False at the end."""
        if self.eof:
            return False
        parts = [self.buf[self.pos:]]
        want = max(self.piece, at_least)
        got = 0
        try:
            while got < want:
                raw = self.handle.read(want - got)
                if not raw:
                    parts.append(self.decoder.decode(b"", final=True))
                    self.eof = True
                    break
                parts.append(self.decoder.decode(raw))
                got += len(parts[-1])
        except (UnicodeDecodeError, OSError):
            raise _NotSettled from None
        self.buf = "".join(parts)
        self.pos = 0
        return True

    def peek(self) -> str:
        """The next character that is not JSON whitespace, left unread; "" at the end."""
        while True:
            self.pos = _WHITESPACE.match(self.buf, self.pos).end()  # type: ignore[union-attr]
            if self.pos < len(self.buf) or not self.more():
                return self.buf[self.pos:self.pos + 1]

    def take(self, expected: str) -> None:
        if self.peek() != expected:
            raise _NotSettled
        self.pos += 1

    def value(self, decoder: json.JSONDecoder) -> tuple[Any, str]:
        """The next JSON value and its text; the buffer grows until the value is whole."""
        self.peek()
        while True:
            start = self.pos
            try:
                obj, end = decoder.raw_decode(self.buf, start)
            except (ValueError, RecursionError):
                # Cut off by the end of the buffer, or bad: doubling the buffer until the
                # end of the file tells the two apart without rereading more than twice.
                if not self.more(len(self.buf) - start):
                    raise _NotSettled from None
                continue
            if end == len(self.buf) and self.more():
                continue  # a number may go on in the next piece
            self.pos = end
            return obj, self.buf[start:end]

    def batch_end(self) -> int | None:
        """Where the text of whole findings may end in the buffer: after a "}" followed by
        "," or "]". The decode of the batch proves it; a "}" inside a string fails it."""
        hi = len(self.buf)
        for _ in range(4):
            at = self.buf.rfind("}", self.pos, hi)
            if at < 0:
                return None
            after = _WHITESPACE.match(self.buf, at + 1).end()  # type: ignore[union-attr]
            if after < len(self.buf) and self.buf[after] in ",]":
                return at + 1
            hi = at
        return None

    def findings(self) -> Iterator[tuple[str, list[Any]]]:
        """The findings of the array being read, as (text, decoded findings) batches."""
        if self.peek() == "]":
            self.pos += 1
            return
        while True:
            if self.peek() != "{":
                raise _NotSettled  # not an object: the careful check says where
            while True:
                cut = self.batch_end()
                if cut is not None or not self.more(len(self.buf) - self.pos):
                    break
            batch: list[Any] | None = None
            if cut is not None:
                text = self.buf[self.pos:cut]
                try:
                    batch = _PLAIN_DECODER.decode(f"[{text}]")
                except (ValueError, RecursionError):
                    pass  # the cut was not between findings, or the text is bad
                else:
                    self.pos = cut
            if batch is None:
                one, text = self.value(_PLAIN_DECODER)
                batch = [one]
            yield text, batch
            if self.peek() == "]":
                self.pos += 1
                return
            self.take(",")


def _shared_plainly(shared: list[dict[Any, Any]]) -> bool:
    """Whether no type or file_path kept in *shared* is empty: what
    :func:`_plain_columns` leaves to be checked there."""
    return "" not in shared[0] and "" not in shared[1]


def _careful_columns(text: str) -> list[list[Any]]:
    """The columns of findings that are not plainly valid, checked one by one as in the
    whole file; _NotSettled when one has a problem, for the whole file's report."""
    try:
        findings = _CAREFUL_DECODER.decode(f"[{text}]")
    except (ValueError, RecursionError):
        raise _NotSettled from None
    problems = _Problems()
    for finding in findings:
        _check_finding(finding, "", problems)
    if problems.items:
        raise _NotSettled
    rows = list(map(_ROW, findings))
    return _transpose(rows, len(_ROW_KEYS)) + [list(map(_STATUS, findings))]


def _stream_findings(handle: BinaryIO, source: str, piece: int = _PIECE) -> Findings:
    """Read a findings file a piece at a time: the findings' objects are decoded and checked
    in batches and only their values kept, each repeated text once.

    Gives the Findings the whole-text check would, or raises _NotSettled for anything
    else (a record document, any problem at all): that check then reads the file again
    and reports it as always, so the streamed read needs no error messages of its own.
    """
    pieces = _Pieces(handle, piece)
    top: dict[str, Any] = {}
    columns: list[list[Any]] = [[] for _ in range(len(_ROW_KEYS) + 1)]
    shared: list[dict[Any, Any]] = [{} for _ in range(_SHARED_COLUMNS)]
    pieces.take("{")
    if pieces.peek() == "}":
        raise _NotSettled
    while True:
        if pieces.peek() != '"':
            raise _NotSettled
        key, _ = pieces.value(_PLAIN_DECODER)
        if key in top or key not in _TOP_KEYS:
            raise _NotSettled
        pieces.take(":")
        if key == "findings":
            pieces.take("[")
            for text, batch in pieces.findings():
                found = _plain_columns(text, batch, 0, shared)
                del batch
                if found is None:
                    found = _careful_columns(text)
                    for index, known in enumerate(shared):
                        found[index] = list(map(known.setdefault, found[index], found[index]))
                for column, values in zip(columns, found):
                    column.extend(values)
            top[key] = None
        else:
            top[key], _ = pieces.value(_PLAIN_DECODER)
        if pieces.peek() == "}":
            pieces.pos += 1
            break
        pieces.take(",")
    if pieces.peek() != "" or not _shared_plainly(shared):
        raise _NotSettled  # more after the object, or a value that is not a text
    app_path, message = top.get("app_path"), top.get("message", "")
    if "findings" not in top or type(app_path) is not str or not app_path or type(message) is not str:
        raise _NotSettled
    return Findings(source, app_path, message, columns)


def _read_findings(name: str, source: str) -> list[Findings | Restore] | None:
    """The file *name* read in pieces, or None when the whole-text check must decide."""
    try:
        with open(name, "rb") as handle:
            return [_stream_findings(handle, source)]
    except (_NotSettled, OSError):
        return None


# ---------------------------------------------------------------- the store


#: The check time a save stamps on a record, as ``AppCheckData.save_to_db`` writes it.
_CHECK_TIME_FORMAT = "%Y-%m-%d %H:%M:%S"


def _save(held: list[output.AppCheckData]) -> bool:
    """Save the record taken out of *held* unless its stored status is current; whether it
    was written.

    This is ``AppCheckData.save_to_db``, taken apart so that the record and then its form
    are let go before the text goes to the store, which copies a large text twice while
    writing it: with the record and form still held, the save of a million findings
    needed half as much memory again. The record comes in a list so that this holds the
    only reference once the caller has none. Whether to write is asked of the store, by
    the record's rule (write unless the latest stored status equals the record's); a
    skipped save is told by the tool's own line, not by a warning.
    """
    record = held.pop()
    store = sqlitedb.SQLiteDB(_location())
    # The latest status from the store's listing column, not from the stored form that
    # record.is_changed would load: that is as large as the record again.
    latest = store.history(record.app_path, limit=1)
    if latest and latest[0]["compatible"] == record.compatible:
        return False
    record.app_check_time = output.time.strftime(_CHECK_TIME_FORMAT)  # the records' own clock
    form = record.as_dict()
    del record
    row = sqlitedb.Row(form)
    del form
    store.set_row(row)
    return True


def _is_url(location: str) -> bool:
    return location.startswith(("postgresql://", "postgres://"))


def _location() -> str:
    return output.BaseConfig.DB_PATH


_CREDENTIALS = re.compile(r"(postgres(?:ql)?://)[^/@\s]*@")


def _redact(text: str) -> str:
    """*text* without the user and password of any store URL in it: show where, never who."""
    return _CREDENTIALS.sub(r"\1", text)


def _shown_location() -> str:
    return _text(_redact(_location()))


def _open_store(*, create: bool) -> sqlitedb.SQLiteDB | None:
    """The store, or None when it does not exist and *create* is false.

    Reading commands must not leave a new empty store behind when the path is mistyped.
    """
    location = _location()
    if not create and not _is_url(location) and not os.path.exists(location):
        return None
    return sqlitedb.SQLiteDB(location)


def _needs(store: Any, *methods: str) -> None:
    missing = [m for m in methods if not hasattr(store, m)]
    if missing:
        raise UsageError(f"the store at {_shown_location()} keeps no history of checks"
                         f" (it lacks {', '.join(missing)}); this command needs one that does")


def _form(store: sqlitedb.SQLiteDB | None, app_path: str) -> dict[str, Any]:
    form = store.get(app_path) if store is not None else None
    if not form:
        raise NotStored(f"{_text(app_path)} is not stored in {_shown_location()}")
    return form


# ---------------------------------------------------------------- commands


@dataclass
class Session:
    """What a command works with: its arguments, the streams and the tool's name."""

    args: argparse.Namespace
    out: Output
    err: TextIO
    stdin: TextIO
    prog: str

    def note(self, text: str) -> None:
        print(f"{self.prog}: {text}", file=self.err)


def _read_all(
    session: Session, names: Sequence[str], parse: Callable[[str, str], list[Any]],
    stream: Callable[[str, str], list[Any] | None] | None = None,
) -> list[Any]:
    """Read and check every input before anything is stored; report all problems at once.

    *stream*, given a file's name, may read it in pieces; when it answers None, *parse*
    checks the whole text.
    """
    if list(names).count("-") > 1:
        raise UsageError("standard input ('-') can be read only once")
    progress = Progress(session.err, session.args.command)
    parsed: list[Any] = []
    errors: list[str] = []
    try:
        for name in names:
            label = "<stdin>" if name == "-" else name
            progress.update(f"reading {label}", force=True)
            try:
                items = None if stream is None or name == "-" else stream(name, _text(label))
                if items is None:
                    items = parse(_read_source(name, session.stdin), _text(label))
                parsed.extend(items)
                del items
            except UsageError as exc:
                errors.append(str(exc))
    finally:
        progress.done()
    if errors:
        raise UsageError("\n".join(errors) + "\nnothing was saved")
    return parsed


def cmd_record(session: Session) -> int:
    items = _read_all(session, session.args.files, lambda text, src: [parse_findings(text, src)],
                      _read_findings)
    progress = Progress(session.err, "record")
    try:
        for number, item in enumerate(items, 1):
            progress.update(f"saving {number:,} of {len(items):,}: {item.app_path}", force=True)
            if isinstance(item, Restore):
                store = _open_store(create=True)
                assert store is not None
                store.set(item.form)
                progress.done()
                session.out.line(f"restored: {_text(item.app_path)} (status"
                                 f" {_cell(item.form.get('compatible'))}, as exported)")
                continue
            findings, files = item.counts()
            held = [item.build()]
            item.columns = []  # the record holds them now
            app_path, status = held[0].app_path, held[0].compatible
            written = _save(held)
            progress.done()
            if written:
                session.out.line(
                    f"written: {_text(app_path)} (status {status},"
                    f" {_plural(findings, 'finding')} in {_plural(files, 'file')})")
            else:
                session.out.line(f"unchanged: {_text(app_path)} (stored status"
                                 f" {status} is current; not written)")
    finally:
        progress.done()
    return EXIT_OK


def _parse_lines(text: str, source: str) -> list[Restore]:
    items: list[Restore] = []
    problems: list[str] = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        where = f"line {number}: "
        try:
            data = _decode(line, source, _no_duplicates)
            if type(data) is not dict:
                raise UsageError(f"{source}: {where}must be a record document (a JSON object),"
                                 f" not {_json_type(data)}")
            items.append(_check_document(data, source, where))
        except UsageError as exc:
            head = f"{source}: "
            body = str(exc).removeprefix(head)
            if not body.startswith(where):
                body = where + body.replace("invalid JSON at line 1, ", "invalid JSON at ")
            problems.append(head + body)
    if problems:
        raise UsageError("\n".join(problems))
    return items


def cmd_import(session: Session) -> int:
    items: list[Restore] = _read_all(session, session.args.files, _parse_lines)
    store = _open_store(create=True)
    assert store is not None
    progress = Progress(session.err, "import")
    try:
        for number, item in enumerate(items, 1):
            store.set(item.form)
            progress.count(number, len(items))
    finally:
        progress.done()
    session.out.line(f"imported: {_plural(len(items), 'record')}")
    return EXIT_OK


def _entries(form: dict[str, Any]) -> list[tuple[Any, list[Any]]]:
    data = form.get("compatible_data")
    if not isinstance(data, dict):
        return []
    return [(key, list(value) if isinstance(value, list) else [value]) for key, value in data.items()]


def _column(entries: list[Any], key: str) -> list[Any]:
    try:
        return list(map(itemgetter(key), entries))
    except (KeyError, TypeError, IndexError):  # an entry that is not a full dict, in a stored form
        return [entry.get(key) if isinstance(entry, dict) else None for entry in entries]


_ENTRY_KEYS = (*FACTS, "compatible")


def _entry_columns(entries: list[Any]) -> list[list[Any]]:
    """The facts and statuses of child entries, a column each, in one pass over the entries."""
    try:
        return _transpose(list(map(itemgetter(*_ENTRY_KEYS), entries)), len(_ENTRY_KEYS))
    except (KeyError, TypeError, IndexError):
        return [_column(entries, key) for key in _ENTRY_KEYS]


def _cells(values: list[Any]) -> list[str]:
    """Table cells of one column; plain texts (nearly always all of them) pass as they are."""
    types = set(map(type, values))
    if types <= {str} and all(values) and all(map(str.isprintable, values)):
        return values
    if types <= {int}:
        return list(map(int.__repr__, values))
    return list(map(_cell, values))


def _width(text: str) -> int:
    """Columns *text* takes in a terminal: East Asian wide characters take two."""
    if text.isascii():
        return len(text)
    return sum(
        0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1
        for ch in text
    )


def _pad(cells: list[str], width: int, right: bool, ascii: bool) -> list[str]:
    if ascii:
        return list(map(str.rjust if right else str.ljust, cells, repeat(width)))
    pads = [" " * (width - _width(c)) for c in cells]
    return list(map(str.__add__, pads, cells)) if right else list(map(str.__add__, cells, pads))


class Table:
    """Columns of cells padded to their widest cell; rows are made as they are printed.

    The widths take one pass over every column; padding and joining wait until a row is
    wanted, so the first rows of a large table are out before the last are made.
    """

    _CHUNK = 4096

    def __init__(self, header: Sequence[str], columns: Sequence[list[str]], right: set[int],
                 indent: str = "") -> None:
        self.columns: Sequence[list[str]] = columns
        self.right: set[int] = right
        self.indent: str = indent
        self.widths: list[int] = []
        self.ascii: list[bool] = [all(map(str.isascii, column)) for column in columns]
        for i, column in enumerate(columns):
            widest = max(map(len if self.ascii[i] else _width, column), default=0)
            self.widths.append(max(widest, len(header[i])))
        self.head: str = (indent + "  ".join(
            (h.rjust if i in right else h.ljust)(w)
            for i, (h, w) in enumerate(zip(header, self.widths)))).rstrip()
        # A right-aligned last column leaves no trailing blanks to strip.
        self.strip: bool = right != {len(columns) - 1}

    def rows(self, indexes: Sequence[int] | None = None) -> Iterator[str]:
        """The rows at *indexes* (default: all), in that order, a few thousand lines a piece."""
        if indexes is None:
            indexes = range(len(self.columns[0]) if self.columns else 0)
        for start in range(0, len(indexes), self._CHUNK):
            part = indexes[start:start + self._CHUNK]
            if isinstance(part, range) and part.step == 1:
                cells = [column[part.start:part.stop] for column in self.columns]
            else:
                cells = [list(map(column.__getitem__, part)) for column in self.columns]
            padded = [_pad(c, self.widths[i], i in self.right, self.ascii[i])
                      for i, c in enumerate(cells)]
            rows: Iterable[str] = map("  ".join, zip(*padded))
            if self.strip:
                rows = map(str.rstrip, rows)
            yield "\n".join(map(self.indent.__add__, rows) if self.indent else rows)

    def lines(self) -> Iterator[str]:
        yield self.head
        yield from self.rows()


def _is_problem(status: Any) -> bool:
    return isinstance(status, (int, float)) and status in (0, -1)


def _status_counts(statuses: list[Any]) -> str:
    try:
        counts = Counter(statuses)
    except TypeError:  # a status that cannot be hashed, in a stored form
        counts = Counter(map(_cell, statuses))
    known = [f"{counts.pop(s, 0):,} with status {s}" for s in STATUSES]
    others = [f"{n:,} with status {_cell(s)}" for s, n in counts.items()]
    return ", ".join(known + others)


def _show_summary(form: dict[str, Any], store: sqlitedb.SQLiteDB,
                  entries: list[tuple[Any, list[Any]]]) -> list[str]:
    """The lines of ``show`` above the tables: the record's fields and its counts per status."""
    app_path = form.get("app_path")
    status = form.get("compatible")
    meaning = STATUS_MEANING.get(status) if type(status) is int else None
    message = form.get("message")
    message_lines = (message.splitlines() if isinstance(message, str) else [message]) or ["-"]
    statuses = list(chain.from_iterable(_column(items, "compatible") for _, items in entries))
    fields = [
        ("Application", _cell(app_path)),
        ("Status", f"{_cell(status)} ({meaning})" if meaning else _cell(status)),
    ]
    if statuses and status == 1 and all(s == -1 for s in statuses):
        fields.append(("", "every finding is -1 (cannot be decided), and that still gives 1"))
    if hasattr(store, "first_seen"):
        fields.append(("First seen", _cell(store.first_seen(app_path))))
    fields.append(("Last checked", _cell(form.get("app_check_time"))))
    if hasattr(store, "history"):
        fields.append(("Checks kept", f"{len(store.history(app_path)):,}"))
    fields.append(("Created", _cell(form.get("app_create_time"))))
    if statuses:
        fields.append(("Findings", f"{len(statuses):,}: {_status_counts(statuses)}"))
    fields.append(("Message", _cell(message_lines[0])))
    fields += [("", _cell(extra)) for extra in message_lines[1:]]
    label_width = max(len(label) for label, _ in fields)
    lines = [f"{label:<{label_width}}  {value}".rstrip() for label, value in fields]
    if not statuses:
        lines += ["", "No dependency findings."]
    return lines


def _show_tables(entries: list[tuple[Any, list[Any]]], problems_only: bool,
                 check: Callable[[], None]) -> Iterator[str]:
    """The tables of ``show``, one per type key, its findings grouped by file.

    *check* is called between the long steps of laying out a table (each a pass over all
    of its findings), to stop early when the output is no longer read.
    """
    header = ("PACKAGE", "VERSION", "LIBRARY", "FUNCTION", "STATUS")
    shown = 0
    for type_key, items in entries:
        check()
        columns = _entry_columns(items)
        if problems_only:
            keep = list(map(_is_problem, columns[-1]))
            columns = [list(compress(column, keep)) for column in columns]
        if not columns[0]:
            continue
        shown += 1
        cells = []
        for column in columns:
            check()
            cells.append(_cells(column))
        files = cells[0]
        check()
        table = Table(header, cells[1:], right={4}, indent="    ")
        check()
        by_file = _group_by_file(files)
        count = len(files)
        if problems_only:
            noun = _plural(count, "problem")
        else:
            noun = _plural(count, "dependency", "dependencies")
        yield ""
        yield f"{_cell(type_key)}: {noun} in {_plural(len(by_file), 'file')}"
        yield table.head
        for file_cell, indexes in by_file.items():
            yield f"  {file_cell}"
            yield from table.rows(indexes)
    if problems_only and not shown and any(items for _, items in entries):
        yield ""
        yield "No problems: no finding has status 0 or -1."


def _group_by_file(files: list[str]) -> dict[str, Sequence[int]]:
    """The row numbers of each file, files in the order they were first found."""
    starts = [0, *compress(range(1, len(files)), map(ne, files[1:], files[:-1]))]
    if len(starts) == len(set(files)):  # as a check writes them: each file's rows together
        ends = [*starts[1:], len(files)]
        return {files[a]: range(a, b) for a, b in zip(starts, ends)}
    by_file: dict[str, list[int]] = {}
    for index, file_cell in enumerate(files):
        by_file.setdefault(file_cell, []).append(index)
    return dict(by_file)


def cmd_show(session: Session) -> int:
    args = session.args
    store = _open_store(create=False)
    form = _form(store, args.app_path)
    assert store is not None
    if args.json:
        session.out.json(document("record", record=form))
    else:
        entries = [(type_key, items) for type_key, items in _entries(form) if items]
        session.out.lines(_show_summary(form, store, entries))
        # Out before the tables are made, which takes a pass over every finding: "| head"
        # gets the summary at once.
        session.out.flush()
        session.out.lines(_show_tables(entries, args.problems, session.out.check_reader))
    return EXIT_OK


def cmd_list(session: Session) -> int:
    args = session.args
    store = _open_store(create=False)
    apps = store.list_apps() if store is not None else []
    if args.status is not None:
        apps = [app for app in apps if app.get("compatible") == args.status
                and type(app.get("compatible")) is int]
    if args.json:
        session.out.json(document("applications", applications=apps))
        return EXIT_OK
    if not apps:
        which = "" if args.status is None else f" with status {args.status}"
        session.note(f"no application{which} stored in {_shown_location()}")
        return EXIT_OK
    columns = [list(map(_cell, map(methodcaller("get", key), apps)))
               for key in ("compatible", "app_check_time", "app_path")]
    session.out.lines(Table(("STATUS", "CHECKED", "APPLICATION"), columns, right={0}).lines())
    return EXIT_OK


def cmd_history(session: Session) -> int:
    args = session.args
    store = _open_store(create=False)
    if store is not None:
        _needs(store, "history")
    checks = store.history(args.app_path, limit=args.limit) if store is not None else []
    if not checks:
        raise NotStored(f"{_text(args.app_path)} is not stored in {_shown_location()}")
    if args.json:
        session.out.json(document("history", app_path=args.app_path, checks=checks))
        return EXIT_OK
    columns = [list(map(_cell, map(methodcaller("get", key), checks)))
               for key in ("check_id", "saved_at", "app_check_time", "compatible")]
    table = Table(("CHECK", "SAVED (UTC)", "CHECKED", "STATUS"), columns, right={0, 3})
    session.out.line(f"{_text(args.app_path)}: {_plural(len(checks), 'check')}, newest first")
    session.out.lines(table.lines())
    return EXIT_OK


def _finding_key(type_key: Any, entry: Any) -> tuple[str, ...]:
    facts = [entry.get(k) for k in FACTS] if isinstance(entry, dict) else [entry] * len(FACTS)
    return tuple(_json(v) if not isinstance(v, str) else v for v in (type_key, *facts))


def _findings_by_key(form: dict[str, Any]) -> dict[tuple[str, ...], Any]:
    found: dict[tuple[str, ...], Any] = {}
    for type_key, items in _entries(form):
        for entry in items:
            status = entry.get("compatible") if isinstance(entry, dict) else None
            found.setdefault(_finding_key(type_key, entry), status)
    return found


def diff_forms(old: dict[str, Any], new: dict[str, Any]) -> dict[str, list[dict[str, Any]]]:
    """Findings added, removed and with a changed status from *old* to *new*.

    A finding is known by its type key and its five facts; its status is what may change.
    """
    before, after = _findings_by_key(old), _findings_by_key(new)
    names = ("type", *FACTS)

    def described(key: tuple[str, ...], **status: Any) -> dict[str, Any]:
        return {**dict(zip(names, key)), **status}

    return {
        "added": [described(k, compatible=s) for k, s in after.items() if k not in before],
        "removed": [described(k, compatible=s) for k, s in before.items() if k not in after],
        "changed": [described(k, old=before[k], new=s) for k, s in after.items()
                    if k in before and (before[k] != s or type(before[k]) is not type(s))],
    }


def cmd_diff(session: Session) -> int:
    args = session.args
    store = _open_store(create=False)
    if store is not None:
        _needs(store, "history", "get_check")
    checks = store.history(args.app_path) if store is not None else []
    if not checks:
        raise NotStored(f"{_text(args.app_path)} is not stored in {_shown_location()}")
    assert store is not None
    if args.checks:
        if len(args.checks) != 2:
            raise UsageError("give two check numbers (see 'history'), or none for the last two")
        chosen = []
        known = {c["check_id"]: c for c in checks}
        for check_id in args.checks:
            if check_id not in known:
                raise NotStored(f"{_text(args.app_path)} has no check {check_id}"
                                " (see 'history' for its checks)")
            chosen.append(known[check_id])
        old, new = chosen
    elif len(checks) < 2:
        raise NotStored(f"{_text(args.app_path)} has only one check kept; nothing to compare")
    else:
        new, old = checks[0], checks[1]
    forms = [store.get_check(args.app_path, c["check_id"]) for c in (old, new)]
    if not forms[0] or not forms[1]:
        raise NotStored(f"{_text(args.app_path)}: a check asked for is no longer stored")
    changes = diff_forms(forms[0], forms[1])
    if args.json:
        session.out.json(document("diff", app_path=args.app_path, old=old, new=new, **changes))
        return EXIT_OK
    session.out.line(
        f"{_text(args.app_path)}: check {old['check_id']} ({_cell(old.get('app_check_time'))},"
        f" status {_cell(old.get('compatible'))}) -> check {new['check_id']}"
        f" ({_cell(new.get('app_check_time'))}, status {_cell(new.get('compatible'))})")
    rows = [("added", f"{_cell(f['compatible'])}", f) for f in changes["added"]]
    rows += [("removed", f"{_cell(f['compatible'])}", f) for f in changes["removed"]]
    rows += [("changed", f"{_cell(f['old'])} -> {_cell(f['new'])}", f) for f in changes["changed"]]
    if not rows:
        session.out.line("no finding was added, removed or changed its status")
        return EXIT_OK
    columns = [[r[0] for r in rows], [r[1] for r in rows]]
    columns += [[_cell(r[2][key]) for r in rows] for key in ("type", *FACTS)]
    table = Table(("CHANGE", "STATUS", "TYPE", "FILE", "PACKAGE", "VERSION", "LIBRARY",
                   "FUNCTION"), columns, right=set())
    counts = ", ".join(f"{len(changes[k]):,} {k}" for k in ("added", "removed", "changed"))
    session.out.line(counts)
    session.out.lines(table.lines())
    return EXIT_OK


def _confirm(session: Session, question: str) -> bool:
    """Ask on the terminal; False when there is none to ask on."""
    if not (session.stdin.isatty() and session.err.isatty()):
        return False
    session.err.write(f"{question} [y/N] ")
    session.err.flush()
    answer = session.stdin.readline()
    return answer.strip().lower() in ("y", "yes")


def cmd_delete(session: Session) -> int:
    args = session.args
    apps = list(dict.fromkeys(args.app_paths))
    store = _open_store(create=False)
    if store is not None:
        _needs(store, "delete")
    if len(apps) > 1 and not args.yes:
        if not _confirm(session, f"Delete {len(apps)} applications and all their checks?"):
            raise UsageError(f"deleting {len(apps)} applications needs --yes"
                             " (or an answer on a terminal); nothing was deleted")
    missing = 0
    for app_path in apps:
        removed = store.delete(app_path) if store is not None else 0
        if removed:
            session.out.line(f"deleted: {_text(app_path)} ({_plural(removed, 'check')})")
        else:
            missing += 1
            session.out.line(f"not stored: {_text(app_path)} (nothing deleted)")
    return EXIT_NOT_STORED if missing else EXIT_OK


def cmd_prune(session: Session) -> int:
    args = session.args
    if args.keep < 1:
        raise UsageError(f"--keep must be at least 1, not {args.keep}")
    store = _open_store(create=False)
    if store is not None:
        _needs(store, "prune")
    removed = store.prune(args.keep) if store is not None else 0
    session.out.line(f"pruned: {_plural(removed, 'check')} removed; each application keeps"
                     f" at most its last {_plural(args.keep, 'check')}")
    return EXIT_OK


def cmd_export(session: Session) -> int:
    store = _open_store(create=False)
    apps = store.list_apps() if store is not None else []
    progress = Progress(session.err, "export")
    try:
        for number, app in enumerate(apps, 1):
            assert store is not None
            form = store.get(app["app_path"])
            if form:  # deleted by someone else since the listing
                session.out.json(document("record", record=form))
            progress.count(number, len(apps))
    finally:
        progress.done()
    if not apps:
        session.note(f"no application stored in {_shown_location()}")
    return EXIT_OK


# ---------------------------------------------------------------- arguments


def _status(text: str) -> int:
    if text not in ("1", "0", "-1"):
        raise argparse.ArgumentTypeError(f"must be 1, 0 or -1, not {text!r}")
    return int(text)


def _args_record(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="findings file; '-' reads standard input")


def _args_import(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE",
                        help="JSON Lines file written by 'export'; '-' reads standard input")


def _args_show(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("app_path", metavar="APP_PATH", help="the application path as recorded")
    parser.add_argument("--json", action="store_true",
                        help="print the stored form as one JSON document (see 'record')")
    parser.add_argument("-p", "--problems", action="store_true",
                        help="list only the findings with status 0 or -1")


def _args_list(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--status", type=_status, metavar="{1,0,-1}", help="only applications with this status")
    parser.add_argument("--json", action="store_true", help="print one JSON document")


def _args_history(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("app_path", metavar="APP_PATH", help="the application path as recorded")
    parser.add_argument("--limit", type=int, metavar="N", help="only the newest N checks")
    parser.add_argument("--json", action="store_true", help="print one JSON document")


def _args_diff(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("app_path", metavar="APP_PATH", help="the application path as recorded")
    parser.add_argument("checks", nargs="*", type=int, metavar="CHECK",
                        help="two check numbers from 'history', older first (default: the last two)")
    parser.add_argument("--json", action="store_true", help="print one JSON document")


def _args_delete(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("app_paths", nargs="+", metavar="APP_PATH", help="an application path as recorded")
    parser.add_argument("-y", "--yes", action="store_true",
                        help="delete more than one application without asking")


def _args_prune(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--keep", type=int, required=True, metavar="K",
                        help="checks to keep per application, newest first (at least 1)")


class _EscapedLines:
    """A stream for a command that prints its own lines: each made safe for a terminal."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream
        self._pending = ""

    def write(self, text: str) -> None:
        *lines, self._pending = (self._pending + text).split("\n")
        for line in lines:
            self._stream.write(_text(line) + "\n")

    def flush(self) -> None:
        if self._pending:
            self._stream.write(_text(self._pending))
            self._pending = ""


def cmd_scan(session: Session) -> int:
    args = session.args
    args.prog = session.prog
    # --json output is JSON text already escaped; the summary and every report line are not.
    out: scan_command.Writer = session.out if args.json else _EscapedLines(session.out)
    err = _EscapedLines(session.err)
    try:
        return scan_command.run(args, out, err, save=lambda record: _save([record]))
    finally:
        for stream in (out, err):
            if isinstance(stream, _EscapedLines):
                stream.flush()


def _no_args(parser: argparse.ArgumentParser) -> None:
    pass


@dataclass(frozen=True)
class Command:
    """One subcommand: adding one to ``COMMANDS`` is all a new command needs."""

    name: str
    help: str
    description: str
    arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[Session], int]
    epilog: str = ""


COMMANDS: list[Command] = [
    Command("record", "save the findings of one or more applications",
            "Save the check findings of each FILE (one application per file). An application"
            " whose stored status is the same as the new one is not written again.",
            _args_record, cmd_record, FORMAT_HELP + "\n" + STATUS_HELP),
    Command("show", "print the stored record of one application",
            "Print the stored record of APP_PATH: status and what it means, first seen and"
            " last checked, message, counts per status, and its dependencies by type and"
            " file. Exit status 1 if it is not stored.",
            _args_show, cmd_show, STATUS_HELP),
    Command("list", "list the stored applications, newest check first",
            "List every stored application with its status and check time, newest check"
            " first.", _args_list, cmd_list, STATUS_HELP),
    Command("history", "list the checks kept of one application, newest first",
            "List the checks of APP_PATH kept in the store, newest first: check number, when"
            " it was saved, its check time and status. Exit status 1 if it is not stored.",
            _args_history, cmd_history),
    Command("diff", "what changed between two checks of one application",
            "Compare two checks of APP_PATH, by default the last two: the findings added, those"
            " removed and those whose status changed. A finding is known by its type and its"
            " five facts.", _args_diff, cmd_diff),
    Command("delete", "remove applications and all their checks",
            "Remove each APP_PATH and every check kept of it. More than one application is"
            " deleted only with --yes or after a yes on the terminal. Exit status 1 if one"
            " was not stored.", _args_delete, cmd_delete),
    Command("prune", "keep only the last K checks of every application",
            "Remove the older checks of every application, keeping its newest K.",
            _args_prune, cmd_prune),
    Command("export", "print every stored record as JSON Lines",
            "Print the current record of every stored application, one JSON document a line"
            " (the format of 'show --json'), for 'import'.", _no_args, cmd_export),
    Command("import", "store the records of an export",
            "Store every record of each FILE written by 'export', as it was exported. All files"
            " are checked before anything is stored.", _args_import, cmd_import),
    Command("scan", "check an application's ELF files against a target system",
            scan_command.DESCRIPTION, scan_command.add_arguments, cmd_scan),
]


def _version() -> str:
    from importlib import metadata

    try:
        return metadata.version("lantaris-check-db")
    except metadata.PackageNotFoundError:
        return "unknown"


class _VersionAction(argparse.Action):
    """--version, looked up only when asked for: reading the package metadata costs more
    than the rest of the start-up together."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS, help: str = "show program's version number and exit") -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: object, option_string: str | None = None) -> None:
        parser._print_message(f"{parser.prog} {_version()}\n", sys.stdout)
        parser.exit()


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    # --db is accepted before or after the subcommand; SUPPRESS keeps a
    # subcommand's absent --db from hiding one given before it.
    db_option = _Parser(add_help=False)
    db_option.add_argument(
        "--db",
        metavar="PATH",
        default=argparse.SUPPRESS,
        help="the store to use: a file, or a postgresql:// URL (default: $LANTARIS_DB_PATH,"
        " else $XDG_DATA_HOME/lantaris/check.db, i.e. ~/.local/share/lantaris/check.db)",
    )
    parser = _Parser(
        prog=prog or "lantaris-checkdb",
        description="Record, show, compare and manage the results of the lantaris application"
        " compatibility check.",
        epilog=STATUS_HELP + "\n" + EXIT_HELP,
        parents=[db_option],
        formatter_class=_Formatter,
    )
    parser.add_argument("--version", action=_VersionAction)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True,
                                     parser_class=_Parser)
    for command in COMMANDS:
        sub = commands.add_parser(command.name, parents=[db_option], help=command.help,
                                  description=command.description, epilog=command.epilog or None,
                                  formatter_class=_Formatter)
        command.arguments(sub)
        sub.set_defaults(run=command.run)
    return parser


def _subparser(parser: argparse.ArgumentParser, name: str) -> argparse.ArgumentParser:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            found = action.choices.get(name)
            if isinstance(found, argparse.ArgumentParser):
                return found
    return parser


@contextmanager
def _gc_paused() -> Iterator[None]:
    """Hold the cyclic garbage collector off while a command runs.

    The tool makes no reference cycles, but a large record is a million new objects, and
    the collections they trigger would walk all of them again and again: that took more
    than half the time of building a record.
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


@contextmanager
def _db_path(path: str | None) -> Iterator[None]:
    """Use *path* as the store for the duration of one command."""
    if path is None:
        yield
        return
    if not path:
        raise UsageError("--db needs a file path or a postgresql:// URL")
    saved = utils.BaseConfig.DB_PATH
    utils.BaseConfig.DB_PATH = path
    try:
        yield
    finally:
        utils.BaseConfig.DB_PATH = saved


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """Run the tool with *argv* (default: the process arguments); return the exit status."""
    parser = build_parser(prog)
    try:
        args, extra = parser.parse_known_args(argv)
        if extra:
            # Reported with the usage of the subcommand they were given to.
            _subparser(parser, args.command).error(f"unrecognized arguments: {' '.join(extra)}")
    except _ParserExit as exc:
        return exc.status
    out = Output(sys.stdout)
    session = Session(args, out, sys.stderr, sys.stdin, parser.prog)
    try:
        run: Callable[[Session], int] = args.run
        with _db_path(getattr(args, "db", None)), _gc_paused():
            status = run(session)
        out.flush()  # inside the try, so that a closed pipe is handled below
        return status
    except NotStored as exc:
        out.flush()
        session.note(str(exc))
        return EXIT_NOT_STORED
    except UsageError as exc:
        for line in str(exc).splitlines():
            session.note(line)
        return EXIT_ERROR
    except StoreError as exc:
        session.note(f"store error: {_text(_redact(str(exc)))}")
        return EXIT_ERROR
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
    except BrokenPipeError:
        # The reader went away (e.g. "| head"): stop quietly, and keep Python from
        # complaining again when it flushes stdout at exit.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return EXIT_BROKEN_PIPE
