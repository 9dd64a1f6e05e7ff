"""Check an application's ELF files against a target system, without running them.

``scan(path, root="/")`` returns an :class:`AppCheckData` whose findings, under
the type key ``"elf"``, say for each file, needed library and symbol whether
the target system under *root* provides it (1), does not (0), or whether that
cannot be decided without running the program (-1).
"""

from __future__ import annotations

import os
import threading
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING, Any

from lantaris.check.scan.scanner import Finding, Scanner, elf_candidates

if TYPE_CHECKING:
    from lantaris.check.db.output import AppCheckData

__all__ = ["TYPE_KEY", "Finding", "Scanner", "Outcome", "check_files", "scan"]

TYPE_KEY = "elf"

#: One file's outcome: (file_path, rendered findings or None when not an ELF file, error or None).
Outcome = tuple[str, Any, "str | None"]

# Files per task handed to a fresh worker process: enough to amortise the hand-over, few
# enough that the workers finish together.
_CHUNK = 16
# Chunks per forked worker.
_CHUNKS_PER_JOB = 4

_worker: Scanner | None = None


def _error_text(exc: BaseException) -> str:
    if isinstance(exc, OSError):
        return f"cannot read: {exc.strerror or exc}"
    return str(exc)


def _check_one(scanner: Scanner, file_path: str, render: Callable[[list[Finding]], Any]) -> Outcome:
    try:
        findings = scanner.check(file_path, file_path)
    except (OSError, ValueError) as exc:
        reason = _error_text(exc)
        return file_path, render([(file_path, "", "", "", "", -1)]), reason
    if findings is None:
        return file_path, None, None
    return file_path, render(findings), None


def _init_worker(root: str) -> None:
    global _worker
    _worker = Scanner(root)


def _check_chunk(files: list[str], render: Callable[[list[Finding]], Any]) -> list[Outcome]:
    assert _worker is not None
    return [_check_one(_worker, f, render) for f in files]


def _as_list(findings: list[Finding]) -> list[Finding]:
    return findings


def check_files(
    path: str,
    root: str = "/",
    jobs: int = 1,
    render: Callable[[list[Finding]], Any] = _as_list,
    scanner: Scanner | None = None,
) -> Iterator[Outcome]:
    """Check every ELF file at or under *path* against the system under *root*.

    Yields one outcome per regular file, in walk order: its path, *render*
    applied to its findings (None when it is not an ELF file) and the reason it
    could not be read (None when it could; its findings are then one finding
    of status -1). With *jobs* > 1 the files are checked in that many worker
    processes; *render* then runs in the workers and must be a module-level
    function, and what it returns must pickle.
    """
    files = elf_candidates(path)
    if jobs <= 1:
        scanner = scanner or Scanner(root)
        for file_path in files:
            yield _check_one(scanner, file_path, render)
        return
    if threading.active_count() == 1:
        yield from _forked(files, jobs, render, scanner or Scanner(root))
        return
    # fork is only safe while this process runs no other thread: fresh workers instead, which
    # read everything themselves.
    import multiprocessing  # only here: it costs a tenth of the start-up

    chunks = list(_chunks(files, _CHUNK))
    if not chunks:
        return
    count = min(jobs, len(chunks))
    with multiprocessing.get_context("forkserver").Pool(count, _init_worker, (root,)) as pool:
        for outcomes in pool.imap(_CheckChunk(render), chunks):
            yield from outcomes


def _forked(
    files: Iterator[str], jobs: int, render: Callable[[list[Finding]], Any], scanner: Scanner
) -> Iterator[Outcome]:
    from lantaris.check.scan import workers  # only here: one process needs none of it

    paths = list(files)
    # Reading the first ELF file here reads the libraries nearly every file needs (the C
    # library and its kin) once, for all workers.
    for file_path in paths:
        if scanner.prepare(file_path):
            break
    # Contiguous chunks, a few per worker: neighbours share libraries, and the few let the
    # workers finish together.
    count = min(workers.MAX_CHUNKS, len(paths), jobs * _CHUNKS_PER_JOB)
    if not count:
        return
    size = -(-len(paths) // count)
    chunks = [paths[i : i + size] for i in range(0, len(paths), size)]
    # The package database is read by the parent while the workers read their files and
    # libraries; they need it only to name the owners.
    adopted = False

    def prepare(chunk: list[str]) -> None:
        for file_path in chunk:
            scanner.prepare(file_path)

    def work(chunk: list[str], tables: tuple[dict[str, str], dict[str, str]]) -> list[Outcome]:
        nonlocal adopted
        if not adopted:
            scanner.packages.adopt(tables)
            adopted = True
        return [_check_one(scanner, f, render) for f in chunk]

    count = min(jobs, len(chunks))
    for outcomes in workers.run(chunks, count, prepare, work, scanner.packages.tables):
        yield from outcomes


class _CheckChunk:
    """A picklable call of _check_chunk with a fixed renderer."""

    def __init__(self, render: Callable[[list[Finding]], Any]) -> None:
        self.render = render

    def __call__(self, files: list[str]) -> list[Outcome]:
        return _check_chunk(files, self.render)


def _chunks(items: Iterator[str], size: int) -> Iterator[list[str]]:
    chunk = []
    for item in items:
        chunk.append(item)
        if len(chunk) == size:
            yield chunk
            chunk = []
    if chunk:
        yield chunk


def scan(path: str, root: str = "/", jobs: int = 1) -> AppCheckData:
    """The check record of the application at *path* (one ELF file or a folder) against the
    system under *root*; ``app_path`` is *path* as given. Files that could not be read are
    named with the reason in the record's ``message``."""
    from lantaris.check.db.output import AppCheckData  # the store's modules: only when used

    if not os.path.exists(path):
        raise FileNotFoundError(2, "No such file or directory", path)
    record = AppCheckData(path)
    errors = []
    for file_path, findings, error in check_files(path, root, jobs):
        if error is not None:
            errors.append(f"{file_path}: {error}")
        for finding in findings or ():
            record.add(TYPE_KEY, *finding)
    if errors:
        record.message = "; ".join(errors)
    return record
