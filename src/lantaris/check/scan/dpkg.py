"""Which package of the target system owns a file, from its own dpkg database.

The database is read directly (``var/lib/dpkg/info/*.list`` for the files of
each package, ``var/lib/dpkg/status`` for the versions), so that a root of
another release works without its tools. On a merged-/usr system a file found
at ``/usr/lib/...`` may be listed as ``/lib/...`` (and the reverse), so both
spellings are looked up.
"""

from __future__ import annotations

from lantaris.check.scan.tree import Tree

__all__ = ["Packages"]

_INFO = "/var/lib/dpkg/info"
_LIST_LIMIT = 256 << 20
# Top-level folders that merged /usr turns into links to their /usr counterparts.
_MERGED = ("/bin/", "/sbin/", "/lib/", "/lib32/", "/lib64/", "/libx32/")


def _bare(name: str) -> str:
    """The package name without its architecture qualifier (``zlib1g:amd64`` -> ``zlib1g``)."""
    return name.partition(":")[0]


class Packages:
    """The owners and versions of the dpkg database in *tree* (empty when it has none)."""

    def __init__(self, tree: Tree) -> None:
        self.tree = tree
        self._libraries: dict[str, str] | None = None
        self._all: dict[str, str] | None = None
        self._versions: dict[str, str] | None = None

    def _load_owners(self, libraries_only: bool) -> dict[str, str]:
        owners: dict[str, str] = {}
        # Folders are listed by many packages; the first package (in name order) to list a
        # path is taken as its owner, so later ones are entered first and overwritten.
        for name, data in reversed(self.tree.read_folder(_INFO, ".list", _LIST_LIMIT)):
            if data:
                lines = _lines_with(data, b".so") if libraries_only else data.split(b"\n")
                package = _bare(name[:-5])
                owners.update((line.decode("utf-8", "surrogateescape"), package) for line in lines)
        owners.pop("", None)
        return owners

    def _load_versions(self) -> dict[str, str]:
        versions: dict[str, str] = {}
        data = self.tree.read_bytes("/var/lib/dpkg/status", _LIST_LIMIT)
        if not data:
            return versions
        for stanza in data.decode("utf-8", "surrogateescape").split("\n\n"):
            # Three fields of some fifty: each looked for where a line starts.
            package, version = _field(stanza, "Package"), _field(stanza, "Version")
            if package and version and _field(stanza, "Status").endswith(" installed"):
                versions.setdefault(package, version)
        return versions

    def tables(self) -> tuple[dict[str, str], dict[str, str]]:
        """What a library's owner is looked up in (the owners of paths with ".so" in them, and
        the versions), read now; for adopt() in another process."""
        if self._libraries is None:
            self._libraries = self._load_owners(libraries_only=True)
        if self._versions is None:
            self._versions = self._load_versions()
        return self._libraries, self._versions

    def adopt(self, tables: tuple[dict[str, str], dict[str, str]]) -> None:
        """Take the tables another process read from the same database."""
        self._libraries, self._versions = tables

    def owner(self, *paths: str) -> tuple[str, str]:
        """(package, version) of the first of *paths* (absolute paths in the tree) that a
        package owns, trying each also in its other merged-/usr spelling; ("", "") if none."""
        if self._versions is None:
            self._versions = self._load_versions()
        for path in paths:
            owners = self._owners(path)
            for spelling in _spellings(path):
                package = owners.get(spelling)
                if package is not None:
                    return package, self._versions.get(package, "")
        return "", ""

    def _owners(self, path: str) -> dict[str, str]:
        # Nearly every library's name has ".so" in it, and indexing only those paths takes a
        # fifth of the time; the full index is made only if a library is named otherwise.
        if ".so" in path:
            if self._libraries is None:
                self._libraries = self._load_owners(libraries_only=True)
            return self._libraries
        if self._all is None:
            self._all = self._load_owners(libraries_only=False)
        return self._all


def _lines_with(data: bytes, word: bytes) -> list[bytes]:
    """The lines of *data* that contain *word*, found by jumping from one *word* to the next
    (far fewer than the lines)."""
    lines = []
    at = data.find(word)
    while at >= 0:
        start = data.rfind(b"\n", 0, at) + 1
        end = data.find(b"\n", at)
        if end < 0:
            end = len(data)
        lines.append(data[start:end])
        at = data.find(word, end)
    return lines


def _field(stanza: str, key: str) -> str:
    """The value of the field *key* of a status stanza ("" when it has none)."""
    if stanza.startswith(key + ":"):
        at = len(key) + 1
    else:
        at = stanza.find(f"\n{key}:")
        if at < 0:
            return ""
        at += len(key) + 2
    end = stanza.find("\n", at)
    return stanza[at:].strip() if end < 0 else stanza[at:end].strip()


def _spellings(path: str) -> tuple[str, ...]:
    if path.startswith("/usr/") and path[4:].startswith(_MERGED):
        return (path, path[4:])
    if path.startswith(_MERGED):
        return (path, "/usr" + path)
    return (path,)
