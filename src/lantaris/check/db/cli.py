"""Command-line tool for the check record store: ``lantaris-checkdb``.

Subcommands: ``record`` saves findings files, ``show`` prints one stored
application, ``list`` prints all of them. Exit status: 0 success, 1 the
application is not stored, 2 a usage error, a bad input file or a store that
cannot be used. Keeping 1 for "not stored" alone lets scripts test for it.
"""

from __future__ import annotations

import argparse
import difflib
import json
import logging
import os
import sys
import unicodedata
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import Any, NoReturn, TextIO

from lantaris import utils
from lantaris.check.db import output
from lantaris.check.db.sqlitedb import StoreError
from lantaris.check.scan import command as scan_command

__all__ = ["main"]

EXIT_OK = 0
EXIT_NOT_STORED = 1
EXIT_ERROR = 2

STATUSES = (1, 0, -1)
#: The five dependency facts of a finding besides its status, in ``add``'s order.
FACTS = ("file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name")
_TOP_KEYS = ("app_path", "message", "findings")
_FINDING_KEYS = ("type", *FACTS, "compatible")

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
are refused, so that a misspelt key is not silently dropped. All files are
checked before anything is saved; if one is bad, nothing is saved.
"""


class UsageError(Exception):
    """A problem with what the user asked for; reported without a traceback."""


class _ParserExit(Exception):
    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


class _Parser(argparse.ArgumentParser):
    # argparse exits by itself; raising lets main() return the status instead,
    # which keeps main() callable from Python.
    def exit(self, status: int = 0, message: str | None = None) -> NoReturn:
        if message:
            self._print_message(message, sys.stderr)
        raise _ParserExit(status)


# ---------------------------------------------------------------- input files


@dataclass
class Findings:
    """One validated findings file."""

    source: str
    app_path: str
    message: str
    findings: list[dict[str, Any]] = field(default_factory=list)

    def build(self) -> output.AppCheckData:
        record = output.AppCheckData(self.app_path)
        record.message = self.message
        for finding in self.findings:
            record.add(
                finding["type"],
                finding["file_path"],
                finding["dep_pkg_name"],
                finding["dep_pkg_version"],
                finding["dep_lib_path"],
                finding["dep_func_name"],
                finding.get("compatible", 1),
            )
        return record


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
            raise ValueError(f"the key {key!r} appears twice in one object")
        result[key] = value
    return result


def _check_keys(obj: dict[str, Any], allowed: Sequence[str], where: str, problems: _Problems) -> None:
    for key in obj:
        if key not in allowed:
            close = difflib.get_close_matches(key, allowed, n=1)
            hint = f"did you mean {close[0]!r}?" if close else f"allowed: {', '.join(allowed)}"
            problems.add(where, f"unknown key {key!r} ({hint})")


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
            shown = json.dumps(status, ensure_ascii=False)
            problems.add(f"{where}.compatible", f"must be 1, 0 or -1, not {shown}")


def parse_findings(text: str, source: str) -> Findings:
    """Validate the findings file *text*; raise UsageError naming *source* and every problem."""
    try:
        data = json.loads(text, object_pairs_hook=_no_duplicates)
    except json.JSONDecodeError as exc:
        raise UsageError(
            f"{source}: invalid JSON at line {exc.lineno}, column {exc.colno}: {exc.msg}"
        ) from None
    except ValueError as exc:  # a repeated key, or an integer too long to convert
        raise UsageError(f"{source}: {exc}") from None
    except RecursionError:
        raise UsageError(f"{source}: the JSON is nested too deeply") from None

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
    return Findings(source, data["app_path"], data.get("message", ""), data["findings"])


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
        raise UsageError(f"{label}: cannot read: {exc.strerror or exc}") from None
    try:
        return raw.decode("utf-8-sig")
    except UnicodeDecodeError as exc:
        raise UsageError(f"{label}: not UTF-8 text (byte {exc.start}: {exc.reason})") from None


# ---------------------------------------------------------------- saving


class _SkipCatcher(logging.Filter):
    """Notes, and keeps off the console, the record's "already stored" warning.

    The tool prints its own line for each application, so the library's
    warning would say the same thing twice.
    """

    def __init__(self, app_path: str) -> None:
        super().__init__()
        self.expected = f"应用软件{app_path}已经存在于数据库当中,不需要更新！"
        self.skipped = False

    def filter(self, record: logging.LogRecord) -> bool:
        if record.levelno == logging.WARNING and record.getMessage() == self.expected:
            self.skipped = True
            return False
        return True


def _save(record: output.AppCheckData) -> bool:
    """Save *record*; True when it was written, False when the stored status was current."""
    catcher = _SkipCatcher(record.app_path)
    log = output.logger
    log.addFilter(catcher)
    try:
        record.save_to_db()
    finally:
        log.removeFilter(catcher)
    return not catcher.skipped


def _count(record: output.AppCheckData) -> tuple[int, int]:
    """Number of findings and of distinct files of *record*."""
    findings = 0
    files = set()
    for entries in record.compatible_data.values():
        for entry in entries:
            findings += 1
            files.add(entry.file_path)
    return findings, len(files)


def cmd_record(args: argparse.Namespace, out: TextIO, stdin: TextIO) -> int:
    if args.files.count("-") > 1:
        raise UsageError("standard input ('-') can be read only once")
    parsed: list[Findings] = []
    errors: list[str] = []
    for name in args.files:
        try:
            parsed.append(parse_findings(_read_source(name, stdin), "<stdin>" if name == "-" else name))
        except UsageError as exc:
            errors.append(str(exc))
    if errors:
        raise UsageError("\n".join(errors) + "\nnothing was saved")
    for item in parsed:
        record = item.build()
        written = _save(record)
        findings, files = _count(record)
        if written:
            noun = "finding" if findings == 1 else "findings"
            where = "file" if files == 1 else "files"
            print(
                f"written: {record.app_path} (status {record.compatible},"
                f" {findings} {noun} in {files} {where})",
                file=out,
            )
        else:
            print(
                f"unchanged: {record.app_path} (stored status {record.compatible}"
                " is current; not written)",
                file=out,
            )
    return EXIT_OK


# ---------------------------------------------------------------- reports


def _width(text: str) -> int:
    """Columns *text* takes in a terminal: East Asian wide characters take two."""
    return sum(
        0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1
        for ch in text
    )


def _cell(value: Any) -> str:
    """A table cell for a stored value: text as it is, other values as JSON, "-" when empty."""
    if value is None or value == "":
        return "-"
    text = value if isinstance(value, str) else json.dumps(value, ensure_ascii=False)
    # A line break or tab inside a value would tear the table apart.
    return text if text.isprintable() else repr(text)[1:-1]


def _table(header: Sequence[str], rows: Sequence[Sequence[str]], right: set[int]) -> list[str]:
    """Lines of a table with columns padded to their widest cell; *right* columns flush right."""
    widths = [max(_width(row[i]) for row in (header, *rows)) for i in range(len(header))]
    lines = []
    for row in (header, *rows):
        cells = []
        for i, text in enumerate(row):
            pad = " " * (widths[i] - _width(text))
            cells.append(pad + text if i in right else text + pad)
        lines.append("  ".join(cells).rstrip())
    return lines


def _show_text(record: output.AppCheckData, out: TextIO) -> None:
    message = record.message if isinstance(record.message, str) else _cell(record.message)
    message_lines = message.splitlines() or ["-"]
    fields = [
        ("Application", _cell(record.app_path)),
        ("Status", str(record.compatible)),
        ("Checked", _cell(record.app_check_time)),
        ("Created", _cell(record.app_create_time)),
        ("Message", message_lines[0]),
    ]
    label_width = max(len(label) for label, _ in fields)
    for label, value in fields:
        print(f"{label:<{label_width}}  {value}".rstrip(), file=out)
    for extra in message_lines[1:]:
        print(f"{'':<{label_width}}  {extra}".rstrip(), file=out)

    if not any(record.compatible_data.values()):
        print("\nNo dependency findings.", file=out)
        return
    header = ("PACKAGE", "VERSION", "LIBRARY", "FUNCTION", "STATUS")
    for type_key, entries in record.compatible_data.items():
        if not entries:
            continue
        # Rows of one file together, files in the order they were first found.
        by_file: dict[str, list[tuple[str, ...]]] = {}
        for entry in entries:
            by_file.setdefault(_cell(entry.file_path), []).append((
                _cell(entry.dep_pkg_name),
                _cell(entry.dep_pkg_version),
                _cell(entry.dep_lib_path),
                _cell(entry.dep_func_name),
                _cell(entry.compatible),
            ))
        # One table for the whole type key, so columns line up across files.
        lines = iter(_table(header, [row for rows in by_file.values() for row in rows], right={4}))
        noun = "file" if len(by_file) == 1 else "files"
        print(f"\n{_cell(type_key)}: {len(entries)} dependencies in {len(by_file)} {noun}", file=out)
        print(f"    {next(lines)}", file=out)
        for file_cell, rows in by_file.items():
            print(f"  {file_cell}", file=out)
            for _ in rows:
                print(f"    {next(lines)}", file=out)


def _is_url(location: Any) -> bool:
    return type(location) is str and location.startswith(("postgresql://", "postgres://"))


def _store_exists() -> bool:
    # show and list only read: they must not leave a new empty store behind
    # (SQLiteDB creates the file) when the path is mistyped. A server's store is never
    # made by reading, so it is asked.
    location = output.BaseConfig.DB_PATH
    return _is_url(location) or os.path.exists(location)


def _store_name() -> str:
    """The store as messages name it: a URL without its password."""
    location = output.BaseConfig.DB_PATH
    return output.SQLiteDB(location).path if _is_url(location) else str(location)


def _dump_json(data: Any, out: TextIO) -> None:
    json.dump(data, out, ensure_ascii=False, indent=2)
    out.write("\n")


def cmd_show(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    record = None
    if _store_exists():
        try:
            record = output.AppCheckData.get_from_db(args.app_path)
        except utils.DataNotExistsError:
            pass
    if record is None:
        print(f"{args.prog}: {args.app_path} is not stored in {_store_name()}", file=err)
        return EXIT_NOT_STORED
    if args.json:
        _dump_json(record.as_dict(), out)
    else:
        _show_text(record, out)
    return EXIT_OK


def cmd_list(args: argparse.Namespace, out: TextIO, err: TextIO) -> int:
    apps = output.SQLiteDB(output.BaseConfig.DB_PATH).list_apps() if _store_exists() else []
    if args.status is not None:
        apps = [app for app in apps if app["compatible"] == args.status]
    if args.json:
        # The documented fields only: the store's listing has grown history counts since.
        _dump_json([{k: a[k] for k in ("app_path", "compatible", "app_check_time")} for a in apps], out)
        return EXIT_OK
    if not apps:
        which = "" if args.status is None else f" with status {args.status}"
        print(f"{args.prog}: no application{which} stored in {_store_name()}", file=err)
        return EXIT_OK
    rows = [(_cell(a["compatible"]), _cell(a["app_check_time"]), _cell(a["app_path"])) for a in apps]
    for line in _table(("STATUS", "CHECKED", "APPLICATION"), rows, right={0}):
        print(line, file=out)
    return EXIT_OK


# ---------------------------------------------------------------- arguments


def _status(text: str) -> int:
    if text not in ("1", "0", "-1"):
        raise argparse.ArgumentTypeError(f"must be 1, 0 or -1, not {text!r}")
    return int(text)


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    # --db is accepted before or after the subcommand; SUPPRESS keeps a
    # subcommand's absent --db from hiding one given before it.
    db_option = _Parser(add_help=False)
    db_option.add_argument(
        "--db",
        metavar="PATH",
        default=argparse.SUPPRESS,
        help="the store to use: a SQLite file, or a postgresql:// URL (default:"
        " $LANTARIS_DB_PATH, else $XDG_DATA_HOME/lantaris/check.db, i.e."
        " ~/.local/share/lantaris/check.db)",
    )
    parser = _Parser(
        prog=prog or "lantaris-checkdb",
        description="Record, show and list the results of the lantaris application"
        " compatibility check.",
        epilog="Exit status: 0 success, 1 the application is not stored,"
        " 2 usage error, bad input file or unusable store.",
        parents=[db_option],
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    record = commands.add_parser(
        "record",
        parents=[db_option],
        help="save the findings of one or more applications",
        description="Save the check findings of each FILE (one application per file)."
        " An application whose stored status is the same as the new one is not"
        " written again.",
        epilog=FORMAT_HELP,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    record.add_argument("files", nargs="+", metavar="FILE", help="findings file; '-' reads standard input")
    record.set_defaults(handler="record")

    show = commands.add_parser(
        "show",
        parents=[db_option],
        help="print the stored record of one application",
        description="Print the stored record of APP_PATH: status, times, message and"
        " its dependencies by type and file. Exit status 1 if it is not stored.",
    )
    show.add_argument("app_path", metavar="APP_PATH", help="the application path as recorded")
    show.add_argument("--json", action="store_true", help="print the record's dictionary form as JSON")
    show.set_defaults(handler="show")

    listing = commands.add_parser(
        "list",
        parents=[db_option],
        help="list the stored applications, newest check first",
        description="List every stored application with its status and check time,"
        " newest check first.",
    )
    listing.add_argument(
        "--status", type=_status, metavar="{1,0,-1}", help="only applications with this status"
    )
    listing.add_argument(
        "--json",
        action="store_true",
        help="print a JSON list of {app_path, compatible, app_check_time} objects",
    )
    listing.set_defaults(handler="list")

    scan = commands.add_parser(
        "scan", parents=[db_option], help="check an application's ELF files against a target system"
    )
    scan_command.add_arguments(scan)
    scan.set_defaults(handler="scan")
    return parser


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
    out, err = sys.stdout, sys.stderr
    try:
        args = parser.parse_args(argv)
    except _ParserExit as exc:
        return exc.status
    args.prog = parser.prog
    handlers: dict[str, Callable[[], int]] = {
        "record": lambda: cmd_record(args, out, sys.stdin),
        "show": lambda: cmd_show(args, out, err),
        "list": lambda: cmd_list(args, out, err),
        "scan": lambda: scan_command.run(args, out, err, save=_save),
    }
    try:
        with _db_path(getattr(args, "db", None)):
            status = handlers[args.handler]()
        out.flush()  # inside the try, so that a closed pipe is handled below
        return status
    except UsageError as exc:
        for line in str(exc).splitlines():
            print(f"{parser.prog}: {line}", file=err)
        return EXIT_ERROR
    except StoreError as exc:
        print(f"{parser.prog}: store error: {exc}", file=err)
        return EXIT_ERROR
    except KeyboardInterrupt:
        return 130
    except BrokenPipeError:
        # The reader went away (e.g. "| head"): stop quietly with the status
        # of a tool ended by SIGPIPE, and keep Python from complaining again
        # when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, out.fileno())
        return 128 + 13
