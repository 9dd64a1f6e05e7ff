"""Where the dynamic loader of a target system finds a needed library.

The order is the loader's: the RPATH of the requesting object and of the
objects that loaded it (only when the requester has no RUNPATH), the
requester's RUNPATH, the system's loader cache (``/etc/ld.so.cache``; when it
has none, the folders ``/etc/ld.so.conf`` names, which the cache is built
from), then the default folders. A candidate of another ELF class or machine
is passed over, as the loader passes over it.
"""

from __future__ import annotations

import fnmatch
import struct

from lantaris.check.scan.tree import Tree

__all__ = ["SystemPaths", "expand", "multiarch"]

_MACHINES = {
    # (ELF class, e_machine): (multiarch triplet, $PLATFORM)
    (64, 62): ("x86_64-linux-gnu", "x86_64"),
    (32, 3): ("i386-linux-gnu", "i686"),
    (32, 62): ("x86_64-linux-gnux32", "x86_64"),
    (64, 183): ("aarch64-linux-gnu", "aarch64"),
    (32, 40): ("arm-linux-gnueabihf", "v7l"),
    (64, 243): ("riscv64-linux-gnu", "riscv64"),
    (64, 21): ("powerpc64le-linux-gnu", "ppc64le"),
    (64, 22): ("s390x-linux-gnu", "s390x"),
}

_CACHE_MAGIC = b"glibc-ld.so.cache1.1"
_OLD_MAGIC = b"ld.so-1.7.0"
_CACHE_LIMIT = 64 << 20  # far above any real cache; a bigger file is not read whole
_CONF_DEPTH = 8


def multiarch(elf_class: int, machine: int) -> tuple[str, str]:
    """The multiarch triplet and the $PLATFORM of an ELF class and machine ("" when unknown)."""
    return _MACHINES.get((elf_class, machine), ("", ""))


def expand(entry: str, origin: str, elf_class: int, machine: int) -> str | None:
    """A DT_RPATH/DT_RUNPATH entry with $ORIGIN, $LIB and $PLATFORM replaced; None when it
    names a token the loader does not know (it ignores such an entry)."""
    if "$" not in entry:
        return entry
    triplet, platform = multiarch(elf_class, machine)
    values = {
        "ORIGIN": origin,
        "LIB": f"lib/{triplet}" if triplet else ("lib64" if elf_class == 64 else "lib"),
        "PLATFORM": platform,
    }
    out = []
    i = 0
    while i < len(entry):
        ch = entry[i]
        if ch != "$":
            out.append(ch)
            i += 1
            continue
        if entry.startswith("{", i + 1):
            end = entry.find("}", i + 2)
            if end < 0:
                return None
            name, i = entry[i + 2 : end], end + 1
        else:
            j = i + 1
            while j < len(entry) and (entry[j].isalnum() or entry[j] == "_"):
                j += 1
            name, i = entry[i + 1 : j], j
        value = values.get(name)
        if not value:
            return None
        out.append(value)
    return "".join(out)


def parse_cache(data: bytes) -> dict[str, list[str]]:
    """The entries of a loader cache: library name -> paths, in the cache's order.

    Only the current format is read; a file in the old format alone gives
    nothing, and a malformed one gives what could be read before the fault.
    """
    start = 0
    if data.startswith(_OLD_MAGIC):
        # An old-format table may come first; the current one follows, 8-byte aligned.
        if len(data) < 16:
            return {}
        (count,) = struct.unpack_from("<I", data, 12)
        start = (16 + count * 12 + 7) & ~7
    if data[start : start + len(_CACHE_MAGIC)] != _CACHE_MAGIC or len(data) < start + 48:
        return {}
    count, _strings = struct.unpack_from("<II", data, start + 20)
    entries: dict[str, list[str]] = {}
    base = start + 48
    count = min(count, (len(data) - base) // 24)

    def text(offset: int) -> str | None:
        # String offsets count from the start of the current-format header.
        offset += start
        end = data.find(b"\0", offset)
        if offset >= len(data) or end < 0:
            return None
        return data[offset:end].decode("utf-8", "surrogateescape")

    for i in range(count):
        _flags, key, value = struct.unpack_from("<iII", data, base + i * 24)
        name, path = text(key), text(value)
        if name and path and path.startswith("/"):
            entries.setdefault(name, []).append(path)
    return entries


def parse_conf(tree: Tree, path: str, depth: int = 0, seen: set[str] | None = None) -> list[str]:
    """The folders named by the loader configuration file *path* of *tree*, includes followed."""
    seen = set() if seen is None else seen
    real = tree.resolve(path)
    if real is None or real in seen or depth > _CONF_DEPTH:
        return []
    seen.add(real)
    data = tree.read_bytes(real, 1 << 20)
    if data is None:
        return []
    folders: list[str] = []
    for raw in data.decode("utf-8", "surrogateescape").splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("include") and line[7:8].isspace():
            for pattern in line[8:].split():
                if not pattern.startswith("/"):
                    pattern = real.rpartition("/")[0] + "/" + pattern
                folder, _, glob = pattern.rpartition("/")
                for name in sorted(fnmatch.filter(tree.listdir(folder or "/"), glob)):
                    folders += parse_conf(tree, f"{folder}/{name}", depth + 1, seen)
        elif line.startswith("hwcap") and line[5:6].isspace():
            continue
        else:
            # "dir=type" is an old form that named the libraries' kind.
            folders.append(line.split("=", 1)[0].rstrip("/") or "/")
    return folders


class SystemPaths:
    """The loader cache, configured folders and default folders of the system in *tree*."""

    def __init__(self, tree: Tree) -> None:
        self.tree = tree
        data = tree.read_bytes("/etc/ld.so.cache", _CACHE_LIMIT)
        self.cache: dict[str, list[str]] | None = parse_cache(data) if data else None
        # Without a cache the loader has only its defaults; the configured folders are what
        # the cache of that system would list, so they stand in for it.
        self.conf_folders: list[str] = [] if self.cache else parse_conf(tree, "/etc/ld.so.conf")
        self._defaults: dict[tuple[int, int], tuple[str, ...]] = {}

    def defaults(self, elf_class: int, machine: int) -> tuple[str, ...]:
        key = (elf_class, machine)
        folders = self._defaults.get(key)
        if folders is None:
            triplet, _ = multiarch(elf_class, machine)
            found: list[str] = []
            if triplet:
                found += [f"/lib/{triplet}", f"/usr/lib/{triplet}"]
            if elf_class == 64:
                found += ["/lib64", "/usr/lib64"]
            found += ["/lib", "/usr/lib"]
            folders = self._defaults[key] = tuple(found)
        return folders
