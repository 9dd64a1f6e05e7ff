"""The check itself: each ELF file of an application against a target system.

For every ELF file the needed libraries are found as the loader of the target
system would find them, breadth-first, so that the symbol scope is the
loader's; then each symbol the file requires is bound in that scope. The
outcome is one finding per (file, library, symbol), as tuples
``(file_path, dep_pkg_name, dep_pkg_version, dep_lib_path, dep_func_name, compatible)``.
"""

from __future__ import annotations

import os
import posixpath
import stat
from collections import deque
from collections.abc import Iterator

from lantaris.check.scan import _elf
from lantaris.check.scan.dpkg import Packages
from lantaris.check.scan.loader import SystemPaths, expand
from lantaris.check.scan.tree import Tree

__all__ = ["Finding", "Scanner", "elf_candidates"]

_ET_DYN = 3

#: (file_path, dep_pkg_name, dep_pkg_version, dep_lib_path, dep_func_name, compatible)
Finding = tuple[str, str, str, str, str, int]


class Loaded:
    """An ELF object as the loader would have it: where it was found and what it holds."""

    __slots__ = ("tree", "path", "real", "elf", "in_system")

    def __init__(self, tree: Tree, path: str, real: str, elf: _elf.ElfFile, in_system: bool) -> None:
        self.tree: Tree = tree
        self.path: str = path  # as found, inside its tree
        self.real: str = real  # canonical, inside its tree
        self.elf: _elf.ElfFile = elf
        self.in_system: bool = in_system  # part of the target system, not of the application outside it

    @property
    def origin(self) -> str:
        return posixpath.dirname(self.path)


class Scanner:
    """Checks ELF files against the system under *root*; caches what it reads, so one scanner
    serves any number of files of one application."""

    def __init__(self, root: str = "/") -> None:
        self.system_tree: Tree = Tree(root)
        self.host_tree: Tree = self.system_tree if self.system_tree.root == "/" else Tree("/")
        self.paths: SystemPaths = SystemPaths(self.system_tree)
        self.packages: Packages = Packages(self.system_tree)
        self._objects: dict[tuple[int, str], Loaded | None] = {}
        self._found: dict[tuple[object, ...], Loaded | None] = {}
        self._owners: dict[tuple[int, str], tuple[str, str]] = {}
        self._prepared: dict[str, _elf.ElfFile] = {}  # by prepare(), for check()

    # ------------------------------------------------------------ loading objects

    def _load(self, tree: Tree, path: str, real: str) -> Loaded | None:
        key = (id(tree), real)
        try:
            return self._objects[key]
        except KeyError:
            pass
        loaded = None
        try:
            elf = _elf.read(tree.host(real), definitions=True)
        except (OSError, ValueError):
            # A candidate the loader cannot map is passed over as it is.
            elf = None
        if elf is not None:
            loaded = Loaded(tree, path, real, elf, tree is self.system_tree)
        self._objects[key] = loaded
        return loaded

    def _candidate(self, tree: Tree, path: str, elf_class: int, machine: int) -> Loaded | None:
        real = tree.resolve(path)
        if real is None:
            return None
        # resolve() followed links and ".." physically; findings name the path the loader
        # tried, tidied.
        shown = posixpath.normpath(path)
        found = self._load(tree, shown, real)
        if found is None or found.elf.elf_class != elf_class or found.elf.machine != machine:
            return None
        if found.path != shown:
            # The same file reached under another name: the loader names it by that path.
            found = Loaded(found.tree, shown, found.real, found.elf, found.in_system)
        return found

    def _search_folders(self, chain: tuple[Loaded, ...]) -> tuple[tuple[Tree, str], ...]:
        """The RPATH/RUNPATH folders for a library needed by chain[0] (loaded by chain[1], ...)."""
        requester = chain[0]
        entries: list[tuple[Loaded, str]] = []
        runpath = requester.elf.runpath
        if runpath is None:
            for obj in chain:
                if obj.elf.rpath:
                    entries += [(obj, e) for e in obj.elf.rpath.split(":")]
        else:
            entries += [(requester, e) for e in runpath.split(":")]
        folders = []
        for obj, entry in entries:
            folder = expand(entry, obj.origin, requester.elf.elf_class, requester.elf.machine)
            # An empty or relative entry means the working folder of the process: unknowable here.
            if not folder or not folder.startswith("/"):
                continue
            tree = obj.tree if "$" in entry else self.system_tree
            folders.append((tree, folder))
        return tuple(folders)

    def find(self, name: str, chain: tuple[Loaded, ...]) -> Loaded | None:
        """The library the loader would load for DT_NEEDED *name* of chain[0]."""
        requester = chain[0].elf
        elf_class, machine = requester.elf_class, requester.machine
        folders = self._search_folders(chain)
        key = (name, tuple((id(t), f) for t, f in folders), elf_class, machine)
        try:
            return self._found[key]
        except KeyError:
            pass
        found = None
        if "/" in name:
            # A name with a slash is a path, not searched for; relative ones depend on the
            # working folder of the process and are not resolved.
            if name.startswith("/"):
                found = self._candidate(self.system_tree, name, elf_class, machine)
        else:
            found = self._search(name, folders, elf_class, machine)
        self._found[key] = found
        return found

    def _search(
        self, name: str, folders: tuple[tuple[Tree, str], ...], elf_class: int, machine: int
    ) -> Loaded | None:
        for tree, folder in folders:
            found = self._candidate(tree, f"{folder.rstrip('/')}/{name}", elf_class, machine)
            if found is not None:
                return found
        system = self.system_tree
        if self.paths.cache is not None:
            for path in self.paths.cache.get(name, ()):
                found = self._candidate(system, path, elf_class, machine)
                if found is not None:
                    return found
        for folder in (*self.paths.conf_folders, *self.paths.defaults(elf_class, machine)):
            found = self._candidate(system, f"{folder.rstrip('/')}/{name}", elf_class, machine)
            if found is not None:
                return found
        return None

    # ------------------------------------------------------------ one file

    def scope(self, target: Loaded) -> tuple[list[Loaded], dict[str, Loaded | None]]:
        """The loader's breadth-first load order from *target*, and every needed name met
        mapped to what it loaded (None: not found)."""
        order = [target]
        by_name: dict[str, Loaded | None] = {}
        by_real = {(id(target.tree), target.real): target}
        if target.elf.soname:
            by_name[target.elf.soname] = target
        queue: deque[tuple[Loaded, ...]] = deque([(target,)])
        while queue:
            chain = queue.popleft()
            for name in chain[0].elf.needed:
                if name in by_name:
                    continue
                lib = self.find(name, chain)
                if lib is not None:
                    # The loader loads a file once, whatever name leads to it.
                    seen = by_real.get((id(lib.tree), lib.real))
                    if seen is not None:
                        by_name[name] = seen
                        continue
                    by_real[(id(lib.tree), lib.real)] = lib
                    order.append(lib)
                    queue.append((lib, *chain))
                by_name[name] = lib
        return order, by_name

    def owner(self, lib: Loaded) -> tuple[str, str]:
        """(package, version) of the system's package owning *lib*; empty for the application's."""
        if not lib.in_system:
            return "", ""
        key = (id(lib.tree), lib.path)
        found = self._owners.get(key)
        if found is None:
            found = self._owners[key] = self.packages.owner(lib.real, lib.path)
        return found

    def check(self, file_path: str, host_path: str) -> list[Finding] | None:
        """The findings of the file *file_path* (named so in the findings; *host_path* on this
        machine); None when it is not an ELF file. Raises OSError or ValueError (the reader's
        ElfError) when it cannot be read."""
        tree, real = self._place(host_path)
        elf = self._prepared.pop(host_path, None) or self._read_target(tree, real)
        if elf is None:
            return None
        target = Loaded(tree, real, real, elf, tree is self.system_tree)
        # A shared library, not a program: it has no interpreter of its own.
        library = elf.type == _ET_DYN and elf.interp is None
        findings: list[Finding] = []
        if elf.interp is not None and self.system_tree.resolve(elf.interp) is None:
            findings.append((file_path, "", "", elf.interp, "", 0))
        if not elf.dynamic:
            return findings
        order, by_name = self.scope(target)
        missing = {name for name, lib in by_name.items() if lib is None}
        for name in elf.needed:
            if name in missing:
                findings.append((file_path, "", "", name, "", 0))
        # A library missing further down the tree stops the program from starting as well.
        for name in sorted(missing - set(elf.needed)):
            findings.append((file_path, "", "", name, "", 0))

        lost_versions = set()
        for file, version, weak in elf.needed_versions:
            provider = by_name.get(file)
            if (provider is not None and not weak and provider.elf.versioned
                    and version not in provider.elf.defined_versions):
                lost_versions.add((file, version))

        providers = order[1:]
        bound = _elf.bind(elf, [lib.elf for lib in providers])
        named: dict[int, tuple[str, str, str]] = {}
        for (name, version, version_file, weak, _copy), index in zip(elf.imports, bound):
            func = f"{name}@{version}" if version else name
            if (version_file, version) in lost_versions:
                lib = by_name[version_file]
                assert lib is not None
                package, pkg_version = self.owner(lib)
                findings.append((file_path, package, pkg_version, lib.path, func, 0))
                continue
            if index >= 0:
                facts = named.get(index)
                if facts is None:
                    lib = providers[index]
                    facts = named[index] = (*self.owner(lib), lib.path)
                findings.append((file_path, *facts, func, 1))
                continue
            if version_file in missing or (not version_file and missing):
                continue  # told once, by the missing library's own finding
            # Nothing in scope defines it: the program fails when it binds the symbol, unless
            # the reference is weak, when the outcome depends on who defines it at run time.
            # A library's unversioned reference may be bound to the program that loads it,
            # which the loader searches first (plugins, call-backs): not decidable from here.
            undecided = weak or (library and not version_file)
            findings.append((file_path, "", "", version_file, func, -1 if undecided else 0))
        return findings

    def _read_target(self, tree: Tree, real: str) -> _elf.ElfFile | None:
        known = self._objects.get((id(tree), real))
        # What a file defines matters only when it serves another file: read as a provider
        # later if it does.
        return known.elf if known is not None else _elf.read(tree.host(real))

    def prepare(self, host_path: str) -> bool:
        """Read the file *host_path* and the libraries the loader would load for it, deciding
        nothing yet (no package is looked up): check() then finds them read. Whether it is an
        ELF file that could be read."""
        try:
            tree, real = self._place(host_path)
            elf = self._read_target(tree, real)
        except (OSError, ValueError):
            return False  # check() tells why
        if elf is None:
            return False
        self._prepared[host_path] = elf
        if elf.dynamic:
            self.scope(Loaded(tree, real, real, elf, tree is self.system_tree))
        return True

    def _place(self, host_path: str) -> tuple[Tree, str]:
        """The tree an application file belongs to (the target system's when it lies inside the
        root) and its canonical path there."""
        absolute = os.path.abspath(host_path)
        root = self.system_tree.root
        if root != "/" and absolute.startswith(root + "/"):
            inner = self.system_tree.resolve(absolute[len(root):])
            if inner is not None:
                return self.system_tree, inner
        # The host's own files: resolved by the same walk, whose folder cache makes it cheap.
        return self.host_tree, self.host_tree.resolve(absolute) or absolute


def elf_candidates(path: str) -> Iterator[str]:
    """The regular files at or under *path*, each once (by device and inode), in name order.

    Links to files are followed; links to folders are not, which keeps link
    loops and links out of the application from widening the walk. Special
    files are skipped; whether a file is ELF is decided by the reader from
    its magic bytes.
    """
    seen: set[tuple[int, int]] = set()

    def regular(p: str) -> bool:
        try:
            st = os.stat(p)
        except OSError:
            return False
        if not stat.S_ISREG(st.st_mode) or (st.st_dev, st.st_ino) in seen:
            return False
        seen.add((st.st_dev, st.st_ino))
        return True

    if not os.path.isdir(path):
        if regular(path):
            yield path
        return
    stack = [path]
    while stack:
        folder = stack.pop()
        try:
            with os.scandir(folder) as it:
                entries = sorted(it, key=lambda e: e.name)
        except OSError:
            continue
        subfolders = []
        for entry in entries:
            try:
                is_dir = entry.is_dir(follow_symlinks=False)
            except OSError:
                continue
            if is_dir:
                subfolders.append(entry.path)
            elif regular(entry.path):
                yield entry.path
        stack.extend(reversed(subfolders))
