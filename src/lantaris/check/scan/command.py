"""The ``scan`` subcommand of ``lantaris-checkdb``.

Exit status: 0 scanned, and nothing the application needs is missing; 3
scanned, and at least one dependency is missing (a finding of status 0);
2 a usage error or a store that cannot be used (reported by the caller).
"""

from __future__ import annotations

import argparse
import os
import sys
from collections import Counter
from json.encoder import encode_basestring_ascii as _quote
from collections.abc import Callable, Iterator
from typing import Any, Protocol

from lantaris.check.scan import TYPE_KEY, Finding, check_files

__all__ = ["EXIT_INCOMPATIBLE", "Writer", "add_arguments", "run"]


class Writer(Protocol):
    """Where the command prints: a text stream, or anything with its write."""

    def write(self, text: str, /) -> object: ...

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_INCOMPATIBLE = 3

DESCRIPTION = """\
Check the ELF files of an application against a target system, without
running them: for each file, needed library and required symbol, whether
the system under --root provides it (status 1), does not (0), or whether
that cannot be decided without running the program (-1)."""

EPILOG = """\
Exit status: 0 scanned, and no dependency is missing (some may be
undecided); 3 scanned, and at least one dependency is missing (status 0);
2 usage error or unusable store."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """Add the options of ``scan`` to its (sub)parser."""
    parser.description = DESCRIPTION
    parser.epilog = EPILOG
    parser.formatter_class = argparse.RawDescriptionHelpFormatter
    parser.add_argument("path", metavar="PATH", help="an ELF file, or a folder walked for ELF files")
    parser.add_argument(
        "--root", metavar="DIR", default="/", help="the target system's root folder (default: /)"
    )
    parser.add_argument("--json", action="store_true", help="print the findings in the format 'record' reads")
    parser.add_argument(
        "--record", action="store_true",
        help="save the record to the store (with --json, its outcome goes to standard error)",
    )
    parser.add_argument(
        "--jobs", metavar="N", type=_jobs, default=1,
        help="check files in N worker processes (0: one per core; default: 1)",
    )


def _jobs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, not {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value or (len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)


# ---------------------------------------------------------------- rendering in the workers


def render_json(findings: list[Finding]) -> str:
    """The findings as lines of a findings file (each ending with ",\\n")."""
    prefixes: dict[tuple[str, str, str, str], str] = {}
    lines = []
    for file_path, package, version, library, func, status in findings:
        key = (file_path, package, version, library)
        prefix = prefixes.get(key)
        if prefix is None:
            prefix = prefixes[key] = (
                f'    {{"type": "{TYPE_KEY}", "file_path": {_quote(file_path)},'
                f' "dep_pkg_name": {_quote(package)}, "dep_pkg_version": {_quote(version)},'
                f' "dep_lib_path": {_quote(library)}, "dep_func_name": '
            )
        lines.append(f'{prefix}{_quote(func)}, "compatible": {status}}},\n')
    return "".join(lines)


def render_summary(findings: list[Finding]) -> tuple[Counter[int], list[Finding]]:
    """Counts per status, and the findings that are not status 1."""
    counts: Counter[int] = Counter(f[5] for f in findings)
    return counts, [f for f in findings if f[5] != 1]


# ---------------------------------------------------------------- the command


def run(args: argparse.Namespace, out: Writer, err: Writer, save: Callable[[Any], bool]) -> int:
    """Run ``scan`` with the parsed *args*; *save* saves a record and tells whether it was
    written (the CLI's own save, which knows the store's rules). Returns the exit status."""
    prog = getattr(args, "prog", "lantaris-checkdb")
    if not os.path.exists(args.path):
        print(f"{prog}: {args.path}: no such file or folder", file=err)
        return EXIT_USAGE
    if not os.path.isdir(args.root):
        print(f"{prog}: --root {args.root}: not a folder", file=err)
        return EXIT_USAGE
    errors: list[str] = []
    if args.json:
        # With --record as well, standard output stays a findings file.
        incompatible = _write_json(args, out, errors, (err, save) if args.record else None)
    elif args.record:
        incompatible = _record(args, out, errors, save)
    else:
        incompatible = _summary(args, out, errors)
    for line in errors:
        print(f"{prog}: {line}", file=err)
    return EXIT_INCOMPATIBLE if incompatible else EXIT_OK


def _outcomes(args: argparse.Namespace, render: Any, errors: list[str]) -> Iterator[tuple[str, Any]]:
    for file_path, rendered, error in check_files(args.path, args.root, args.jobs, render):
        if error is not None:
            errors.append(f"{file_path}: {error}")
        if rendered is not None:
            yield file_path, rendered


def _message(errors: list[str]) -> str:
    return "; ".join(errors)


def _write_json(
    args: argparse.Namespace, out: Writer, errors: list[str],
    saving: tuple[Writer, Callable[[Any], bool]] | None = None,
) -> bool:
    """Print the findings file; with *saving* (where to report, the save), also save the record."""
    from lantaris.check.db.output import AppCheckData  # the store's modules: only when used

    record = AppCheckData(args.path) if saving else None
    counts = [0, 0]
    # Written as it is found, so that memory stays flat however many findings there are
    # (unless the record is kept as well).
    out.write(f'{{\n  "app_path": {_quote(args.path)},\n  "findings": [\n')
    pending = ""
    incompatible = False
    for _file, rendered in _outcomes(args, render_json_and_tuples if saving else render_json, errors):
        if record is not None:
            text, items = rendered
            _add(record, items, counts)
        else:
            text = rendered
        if not text:
            continue
        if pending:
            out.write(pending)
        incompatible = incompatible or '"compatible": 0}' in text
        pending = text
    out.write(pending[:-2] + "\n" if pending else "")
    out.write(f'  ],\n  "message": {_quote(_message(errors))}\n}}\n')
    if saving and record is not None:
        _save(args, record, counts, errors, *saving)
    return incompatible


def render_json_and_tuples(findings: list[Finding]) -> tuple[str, list[Finding]]:
    return render_json(findings), findings


def _add(record: Any, items: list[Finding], counts: list[int]) -> None:
    counts[0] += 1
    for finding in items:
        record.add(TYPE_KEY, *finding)
    counts[1] += len(items)


def _save(args: argparse.Namespace, record: Any, counts: list[int], errors: list[str],
          report: Writer, save: Callable[[Any], bool]) -> None:
    record.message = _message(errors)
    status = record.compatible
    what = f"{counts[1]} findings in {counts[0]} files"
    if save(record):
        print(f"written: {args.path} (status {status}, {what})", file=report)
    else:
        print(f"unchanged: {args.path} (stored status {status} is current; not written)", file=report)


def _record(args: argparse.Namespace, out: Writer, errors: list[str], save: Callable[[Any], bool]) -> bool:
    from lantaris.check.db.output import AppCheckData  # the store's modules: only when used

    record = AppCheckData(args.path)
    counts = [0, 0]
    for _file, items in _outcomes(args, _as_tuples, errors):
        _add(record, items, counts)
    _save(args, record, counts, errors, out, save)
    return any(e.compatible == 0 for e in record.compatible_data.get(TYPE_KEY, ()))


def _as_tuples(findings: list[Finding]) -> list[Finding]:
    return findings


def _summary(args: argparse.Namespace, out: Writer, errors: list[str]) -> bool:
    counts: Counter[int] = Counter()
    missing: dict[str, list[Finding]] = {}
    undecided: dict[str, Counter[str]] = {}
    packages: dict[str, str] = {}
    files = 0
    for _file, (file_counts, file_problems) in _outcomes(args, render_summary, errors):
        files += 1
        counts.update(file_counts)
        for finding in file_problems:
            file_path, package, version, library, func, status = finding
            if package:
                packages[library] = f"{package} {version}".strip()
            if status == 0:
                missing.setdefault(library, []).append(finding)
            elif func:
                undecided.setdefault(library, Counter())[func] += 1
    total = sum(counts.values())
    print(f"Application  {args.path}", file=out)
    print(f"Root         {os.path.abspath(args.root)}", file=out)
    print(f"Checked      {files} ELF files, {total} findings", file=out)
    for status, meaning in ((1, "found"), (0, "missing"), (-1, "undecided")):
        print(f"  status {status:>2}  {counts.get(status, 0):>7}  {meaning}", file=out)
    if missing:
        print("\nMissing (status 0), by library:", file=out)
        for library in sorted(missing):
            entries = missing[library]
            if all(not f[4] for f in entries):
                print(f"  {library} (not found)", file=out)
            else:
                owner = f" ({packages[library]})" if library in packages else ""
                print(f"  {library or '(defined by no library)'}{owner}", file=out)
            for file_path, _p, _v, _l, func, _s in entries:
                print(f"    {file_path}  {func or '(needs the library)'}", file=out)
    if undecided:
        # Mostly weak references of the C runtime's start files (__gmon_start__ and kin):
        # one line per library, each symbol once with the number of files referring to it.
        print("\nUndecided (status -1), by library:", file=out)
        for library in sorted(undecided):
            names = ", ".join(f"{name} ({n})" for name, n in sorted(undecided[library].items()))
            print(f"  {library or '(defined by no library)'}: {names}", file=out)
    if errors:
        print(f"\nUnreadable (status -1): {len(errors)} files, named on standard error", file=out)
    return counts.get(0, 0) > 0


def main(argv: list[str] | None = None) -> int:
    """``python -m lantaris.check.scan ...``: ``lantaris-checkdb scan ...``."""
    from lantaris.check.db.cli import main as cli_main

    return cli_main(["scan", *(sys.argv[1:] if argv is None else argv)])
