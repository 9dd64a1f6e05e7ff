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
        self.root: str = os.path.abspath(root)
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
        return _read_regular(self.host(real), limit)

    def read_folder(self, path: str, suffix: str, limit: int) -> list[tuple[str, bytes]]:
        """(name, at most *limit* bytes) of each regular file of the folder *path* whose name
        ends with *suffix*, in name order; files that cannot be read are left out."""
        real = self.resolve(path)
        if real is None:
            return []
        try:
            with os.scandir(self.host(real)) as it:
                entries = sorted((e for e in it if e.name.endswith(suffix)), key=lambda e: e.name)
        except OSError:
            return []
        files = []
        for entry in entries:
            try:
                plain = entry.is_file(follow_symlinks=False)
            except OSError:
                plain = False
            # A plain file is read by the name the folder listing gave, with no walk; a link
            # is followed inside the tree.
            data = (_read_regular(entry.path, limit) if plain
                    else self.read_bytes(f"{real.rstrip('/')}/{entry.name}", limit))
            if data is not None:
                files.append((entry.name, data))
        return files


def _read_regular(host_path: str, limit: int) -> bytes | None:
    try:
        # O_NONBLOCK: a FIFO in an image must not hang the scan.
        fd = os.open(host_path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            return None
        # One read for a file that does not grow meanwhile: its size and one byte more.
        want = info.st_size + 1
        chunks = []
        while limit > 0:
            asked = min(limit, want, 1 << 20)
            chunk = os.read(fd, asked)
            chunks.append(chunk)
            limit -= len(chunk)
            if len(chunk) < asked:
                break
            want = 1 << 20
        return b"".join(chunks)
    except OSError:
        return None
    finally:
        os.close(fd)
