"""Forked worker processes for ``scan --jobs``.

The parent reads what every file shares (the loader cache, the C library and
its kin) before it forks, so each worker starts with it for nothing. The work
is cut into contiguous chunks of files: neighbours in a folder tend to need
the same libraries, which a worker then reads once for all of them. Chunk
numbers wait in one pipe that every worker reads from (a read of a few bytes
from a pipe is atomic, so each number goes to exactly one worker, and a
worker that finishes early takes the next). Each worker sends its results
back through a pipe of its own; they are given out in chunk order, so the
output is that of one process.

A chunk is done in two steps. The first (reading the files and libraries)
needs nothing from the parent; the second needs a value the parent makes
while the workers run (the package database). Until that value has come, a
worker goes on with the first step of further chunks, so nobody waits.
"""

from __future__ import annotations

import fcntl
import gc
import os
import pickle
import select
import signal
import struct
import sys
from collections.abc import Callable, Iterator
from typing import Generic, TypeVar

__all__ = ["MAX_CHUNKS", "run"]

T = TypeVar("T")
V = TypeVar("V")
R = TypeVar("R")

_TASK = struct.Struct("<I")
_HEADER = struct.Struct("<IQ")  # chunk number, length of the pickled result
#: All chunk numbers are written before any worker starts, so they must fit the smallest
#: buffer a pipe can have (one page).
MAX_CHUNKS = 4096 // _TASK.size
# A larger pipe lets a worker hand over a chunk's result in one write instead of waiting for
# the parent to drain 64 KiB at a time.
_PIPE_SIZE = 1 << 20
_READ = 1 << 20


class _ParentGone(Exception):
    """The parent closed the pipe without making the value."""


class _Later(Generic[V]):
    """The parent's value for the workers. Made before the fork; the parent's set() writes
    the value into an anonymous file and closes its end of a pipe, whose end of file tells
    the workers it is there."""

    def __init__(self) -> None:
        self._file = _anonymous_file()
        self._ready_r, self._ready_w = os.pipe()
        self._value: V | None = None
        self._has = False

    def forked(self) -> None:
        """In a worker, at once: only the parent may hold the pipe open."""
        self._close_ready()

    def set(self, value: V) -> None:
        """In the parent."""
        _write_all(self._file, pickle.dumps(value, pickle.HIGHEST_PROTOCOL))
        self._close_ready()

    def ready(self) -> bool:
        """In a worker: whether get() would not wait."""
        if not self._has:
            poller = select.poll()  # not select(): the descriptor may be above its limit
            poller.register(self._ready_r, select.POLLIN)
            return bool(poller.poll(0))
        return True

    def get(self) -> V:
        """In a worker; waits for set()."""
        if not self._has:
            os.read(self._ready_r, 1)  # end of file once the parent has set the value (or died)
            data = _read_all(self._file)
            if not data:
                raise _ParentGone  # it failed or was stopped, and tells why itself
            self._value, self._has = pickle.loads(data), True
        return self._value  # type: ignore[return-value]

    def close(self) -> None:
        self._close_ready()
        for fd in (self._ready_r, self._file):
            os.close(fd)

    def _close_ready(self) -> None:
        if self._ready_w >= 0:
            os.close(self._ready_w)
            self._ready_w = -1


def _anonymous_file() -> int:
    if hasattr(os, "memfd_create"):
        return os.memfd_create("lantaris-scan", os.MFD_CLOEXEC)
    import tempfile

    with tempfile.TemporaryFile() as handle:
        return os.dup(handle.fileno())


def _read_all(fd: int) -> bytes:
    chunks, offset = [], 0
    while True:
        chunk = os.pread(fd, _READ, offset)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)
        offset += len(chunk)


def run(
    chunks: list[list[T]],
    workers: int,
    prepare: Callable[[list[T]], object],
    work: Callable[[list[T], V], R],
    alongside: Callable[[], V],
) -> Iterator[R]:
    """``work(chunk, value)`` for every chunk after ``prepare(chunk)``, in *workers* forked
    processes, where *value* is what ``alongside()`` returns in the parent, which runs it once
    the workers are started; the results in chunk order. *prepare* and *work* run in the
    workers (inherited, not pickled); what *work* returns and *value* must pickle. Only safe
    while this process runs no other thread."""
    if len(chunks) > MAX_CHUNKS:
        raise ValueError(f"at most {MAX_CHUNKS} chunks, not {len(chunks)}")
    if not chunks:
        return
    task_r, task_w = os.pipe()
    try:
        os.write(task_w, b"".join(_TASK.pack(i) for i in range(len(chunks))))
    finally:
        os.close(task_w)  # a worker reading after the last number gets end of file
    later: _Later[V] = _Later()
    children: dict[int, int] = {}  # read end of a worker's result pipe -> its pid
    done = False
    try:
        # Objects the collector never visits are not written to, so their pages stay shared
        # with the parent instead of being copied into every worker.
        gc.freeze()
        try:
            for _ in range(workers):
                result_r, result_w = os.pipe()
                pid = os.fork()
                if pid == 0:  # pragma: no cover - the worker; it ends in os._exit
                    later.forked()
                    os.close(result_r)
                    for fd in children:
                        os.close(fd)
                    _serve(task_r, result_w, chunks, prepare, work, later)
                os.close(result_w)
                children[result_r] = pid
        finally:
            gc.unfreeze()
            os.close(task_r)
        later.set(alongside())
        yield from _collect(children, len(chunks))
        done = True
    finally:
        _stop(children, kill=not done)
        later.close()


def _serve(
    tasks: int, out: int, chunks: list[list[T]], prepare: Callable[[list[T]], object],
    work: Callable[[list[T], V], R], later: _Later[V],
) -> None:
    status = 1
    try:
        try:
            fcntl.fcntl(out, fcntl.F_SETPIPE_SZ, _PIPE_SIZE)
        except OSError:
            pass  # above the system's limit for this user: the default size works too
        prepared: list[int] = []

        def send() -> None:
            value = later.get()
            for index in prepared:
                payload = pickle.dumps(work(chunks[index], value), pickle.HIGHEST_PROTOCOL)
                _write_all(out, _HEADER.pack(index, len(payload)))
                _write_all(out, payload)
            prepared.clear()

        while True:
            task = os.read(tasks, _TASK.size)
            if not task:
                break
            (index,) = _TASK.unpack(task)
            prepare(chunks[index])
            prepared.append(index)
            if later.ready():
                send()
        send()
        status = 0
    except (BrokenPipeError, KeyboardInterrupt, _ParentGone):
        pass  # the parent stopped, or the user the scan: the parent tells
    except BaseException:
        import traceback

        traceback.print_exc()
    finally:
        try:
            sys.stderr.flush()
        finally:
            # Never back into the parent's code: no atexit handlers, no flushing of the
            # parent's buffered output a second time.
            os._exit(status)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _collect(children: dict[int, int], count: int) -> Iterator[R]:
    poller = select.poll()
    buffers: dict[int, bytearray] = {}
    for fd in children:
        poller.register(fd, select.POLLIN)
        buffers[fd] = bytearray()
    results: dict[int, R] = {}
    next_index = 0
    open_pipes = len(children)
    while open_pipes:
        for fd, _events in poller.poll():
            data = os.read(fd, _READ)
            if not data:
                poller.unregister(fd)
                open_pipes -= 1
                continue
            buffer = buffers[fd]
            buffer += data
            start = 0
            with memoryview(buffer) as view:
                while len(view) - start >= _HEADER.size:
                    index, length = _HEADER.unpack_from(view, start)
                    end = start + _HEADER.size + length
                    if len(view) < end:
                        break
                    results[index] = pickle.loads(view[start + _HEADER.size : end])
                    start = end
            if start:
                del buffer[:start]
        while next_index in results:
            yield results.pop(next_index)
            next_index += 1
    if next_index != count:
        raise RuntimeError(f"a worker process failed: {count - next_index} of {count} chunks unchecked")


def _stop(children: dict[int, int], kill: bool) -> None:
    """Reap the workers; with *kill*, end them first (the consumer stopped early, or a
    worker failed)."""
    for fd, pid in children.items():
        try:
            os.close(fd)
        except OSError:
            pass
        try:
            if kill:
                os.kill(pid, signal.SIGTERM)
            os.waitpid(pid, 0)
        except (ChildProcessError, ProcessLookupError):
            pass
    children.clear()
