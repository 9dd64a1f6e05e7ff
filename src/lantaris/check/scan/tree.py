"""Paths inside a root folder, resolved as if it were ``/``.

A target system is often an unpacked or mounted image whose symlinks are
written for that system: ``/lib -> usr/lib``, ``libz.so.1 -> /usr/lib/...``.
Following them with the host's own resolution would leave the image and
report the host's files. :class:`Tree` follows every link itself: an absolute
target starts again at the root, and ``..`` at the root stays there, so no
path it gives leaves the root.
"""

from __future__ import annotations

import os
import stat

__all__ = ["Tree"]

# The kernel's own limit on links followed in one lookup.
_MAX_LINKS = 40


class Tree:
    """The files under *root* (a host folder) as seen by a system rooted there."""

    def __init__(self, root: str) -> None:
        self.root = os.path.abspath(root)
        self._prefix = "" if self.root == "/" else self.root
        self._resolved: dict[str, str | None] = {}

    def host(self, path: str) -> str:
        """The host path of *path*, an absolute path inside the tree."""
        return self._prefix + path

    def resolve(self, path: str) -> str | None:
        """The canonical form of the absolute *path* inside the tree, links followed;
        None when it does not exist or its links loop."""
        try:
            return self._resolved[path]
        except KeyError:
            pass
        head, _, name = path.rpartition("/")
        if not head:
            result = self._walk("", name)
        else:
            # Files of one folder are looked up again and again: the folder is resolved once.
            # No recursion here, so that a path of many components cannot exhaust the stack.
            try:
                folder = self._resolved[head]
            except KeyError:
                folder = self._resolved[head] = self._walk("", head)
            result = None if folder is None else self._walk("" if folder == "/" else folder, name)
        self._resolved[path] = result
        return result

    def _walk(self, current: str, rest: str) -> str | None:
        """Resolve the relative path *rest* from the canonical folder *current* ("" is the root)."""
        parts = rest.split("/")
        parts.reverse()
        links = 0
        while parts:
            part = parts.pop()
            if part in ("", "."):
                continue
            if part == "..":
                current = current.rpartition("/")[0]
                continue
            candidate = f"{current}/{part}"
            try:
                mode = os.lstat(self._prefix + candidate).st_mode
            except (OSError, ValueError):
                return None
            if not stat.S_ISLNK(mode):
                current = candidate
                continue
            links += 1
            if links > _MAX_LINKS:
                return None
            try:
                target = os.readlink(self._prefix + candidate)
            except OSError:
                return None
            if target.startswith("/"):
                current = ""
            more = target.split("/")
            more.reverse()
            parts.extend(more)
        return current or "/"

    def listdir(self, path: str) -> list[str]:
        """Names in the folder *path* of the tree (empty when it is not a folder)."""
        real = self.resolve(path)
        if real is None:
            return []
        try:
            return os.listdir(self.host(real))
        except OSError:
            return []

    def read_bytes(self, path: str, limit: int) -> bytes | None:
        """At most *limit* bytes of the regular file *path* of the tree, or None."""
        real = self.resolve(path)
        if real is None:
            return None
        try:
            # O_NONBLOCK: a FIFO in an image must not hang the scan.
            fd = os.open(self.host(real), os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            return None
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None
            chunks = []
            while limit > 0:
                chunk = os.read(fd, min(limit, 1 << 20))
                if not chunk:
                    break
                chunks.append(chunk)
                limit -= len(chunk)
            return b"".join(chunks)
        except OSError:
            return None
        finally:
            os.close(fd)
