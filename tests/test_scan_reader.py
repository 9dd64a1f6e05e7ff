"""The ELF reader on real, truncated and corrupted files, and the pieces of path resolution."""

from __future__ import annotations

import os
import struct
import subprocess
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from lantaris.check.scan import _elf, scan
from lantaris.check.scan.dpkg import Packages
from lantaris.check.scan.loader import expand, parse_cache, parse_conf
from lantaris.check.scan.tree import Tree

LIBZ = Path("/lib/x86_64-linux-gnu/libz.so.1")
pytestmark = pytest.mark.skipif(not LIBZ.exists(), reason="needs this machine's libz")


@pytest.fixture(scope="module")
def libz() -> bytes:
    return LIBZ.read_bytes()


def read_bytes(tmp_path: Path, data: bytes, name: str = "lib.so"):
    path = tmp_path / name
    path.write_bytes(data)
    return _elf.read(path, definitions=True)


class Layout:
    """Offsets of the fields of a 64-bit little-endian ELF file that the corruptions aim at."""

    def __init__(self, data: bytes) -> None:
        self.data = data
        (self.phoff,) = struct.unpack_from("<Q", data, 32)
        phentsize, phnum = struct.unpack_from("<HH", data, 54)
        self.loads = []
        for i in range(phnum):
            ph = self.phoff + i * phentsize
            p_type, _flags, offset, vaddr, _paddr, filesz = struct.unpack_from("<IIQQQQ", data, ph)
            if p_type == 1:
                self.loads.append((vaddr, offset, filesz))
            if p_type == 2:
                self.dynamic_ph, self.dynamic = ph, offset
        self.tags = {}
        off = self.dynamic
        while True:
            tag, value = struct.unpack_from("<qQ", data, off)
            if tag == 0:
                break
            self.tags.setdefault(tag, (off, value))
            off += 16

    def offset(self, vaddr: int) -> int:
        return next(o + vaddr - v for v, o, n in self.loads if v <= vaddr < v + n)

    def patch(self, at: int, fmt: str, value: int) -> bytes:
        data = bytearray(self.data)
        struct.pack_into(fmt, data, at, value)
        return bytes(data)


def test_reads_a_real_library(libz):
    elf = _elf.read(LIBZ, definitions=True)
    assert (elf.elf_class, elf.machine, elf.soname) == (64, 62, "libz.so.1")
    assert "libc.so.6" in elf.needed and "ZLIB_1.2.9" in elf.defined_versions
    # This libz defines inflate without a version, which the loader takes for any version.
    assert elf.defines("inflate", "ZLIB_1.2.0") and elf.defines("inflate", "ZLIB_9.9")
    assert not elf.defines("no_such_function")
    libc = _elf.read("/lib/x86_64-linux-gnu/libc.so.6", definitions=True)
    assert libc.defines("memcpy", "GLIBC_2.14") and libc.defines("memcpy", "GLIBC_2.2.5")
    assert libc.defines("memcpy") and not libc.defines("memcpy", "GLIBC_9.9")
    assert any(name == "memcpy" and version.startswith("GLIBC_") for name, version, *_ in elf.imports)


def test_not_elf_and_unreadable(tmp_path):
    assert read_bytes(tmp_path, b"#!/bin/sh\n") is None
    assert read_bytes(tmp_path, b"") is None
    os.mkfifo(tmp_path / "fifo")
    assert _elf.read(tmp_path / "fifo") is None  # and does not block
    with pytest.raises(FileNotFoundError):
        _elf.read(tmp_path / "absent")


def test_every_truncation_is_a_clean_error(libz, tmp_path):
    layout = Layout(libz)
    cuts = sorted({5, 20, 63, 64, layout.phoff + 10, layout.dynamic + 8, *range(0, len(libz), 997)})
    errors = set()
    for cut in cuts:
        try:
            elf = read_bytes(tmp_path, libz[:cut])
        except _elf.ElfError as exc:
            errors.add(str(exc).split(" at offset")[0])
        else:
            # Only what lies past every table the reader uses may be cut off unnoticed.
            assert elf is None or cut > layout.dynamic
    assert "the ELF header" in errors or "the ELF identification is truncated" in errors
    assert any("program header" in e or "dynamic" in e for e in errors)


@pytest.mark.parametrize(
    "what, corrupt, message",
    [
        ("program headers", lambda l: l.patch(32, "<Q", 1 << 40), "the program header table"),
        ("dynamic segment", lambda l: l.patch(l.dynamic_ph + 8, "<Q", len(l.data) - 4), "the dynamic segment"),
        ("string table size", lambda l: l.patch(l.tags[10][0] + 8, "<Q", 1 << 33), "the dynamic string table"),
        ("needed name", lambda l: l.patch(l.tags[1][0] + 8, "<Q", 1 << 30), "a DT_NEEDED entry: string index"),
        ("symbol table address", lambda l: l.patch(l.tags[6][0] + 8, "<Q", 1 << 50), "is in no loaded segment"),
        ("needed version entries", lambda l: l.patch(l.offset(l.tags[0x6FFFFFFE][1]) + 8, "<I", 1 << 31),
         "the needed versions (.gnu.version_r)"),
        ("version definitions", lambda l: l.patch(l.offset(l.tags[0x6FFFFFFC][1]) + 12, "<I", 1 << 31),
         "the version definitions (.gnu.version_d)"),
        ("symbol entry size", lambda l: l.patch(l.tags[11][0] + 8, "<Q", 1 << 62), "dynamic symbol entries of"),
    ],
)
def test_lying_tables_are_named(libz, tmp_path, what, corrupt, message):
    with pytest.raises(_elf.ElfError, match=message.replace("(", r"\(").replace(")", r"\)")):
        read_bytes(tmp_path, corrupt(Layout(libz)))


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(changes=st.lists(st.tuples(st.integers(0, 0x3FFF), st.integers(0, 255)), min_size=1, max_size=8))
def test_corrupted_headers_never_crash(libz, tmp_path, changes):
    # The first 16 KiB hold the headers and every dynamic table of this library.
    data = bytearray(libz)
    for at, value in changes:
        data[at] = value
    try:
        read_bytes(tmp_path, bytes(data))
    except _elf.ElfError as exc:
        assert str(exc)


def tiny_elf(dynamic, blob: bytes) -> bytes:
    """A 64-bit shared object: one segment mapping the whole file at address 0, a dynamic
    section of *dynamic(blob_offset)* (tag, value) pairs and then *blob*."""
    head = 64 + 2 * 56
    entries = dynamic(0)
    blob_at = head + 16 * (len(entries) + 1)
    entries = dynamic(blob_at)
    size = blob_at + len(blob)
    ehdr = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    ehdr += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, 64, 0, 0, 64, 56, 2, 64, 0, 0)
    load = struct.pack("<IIQQQQQQ", 1, 4, 0, 0, 0, size, size, 0x1000)
    dyn = struct.pack("<IIQQQQQQ", 2, 4, head, head, head, blob_at - head, blob_at - head, 8)
    table = b"".join(struct.pack("<qQ", t, v) for t, v in [*entries, (0, 0)])
    return ehdr + load + dyn + table + blob


def test_tables_pointing_into_one_another_stay_small(tmp_path):
    # Many DT_NEEDED entries naming suffixes of one long string: copying each would take memory
    # growing with the square of the file's size.
    long = b"x" * 200_000 + b"\0"
    many = lambda at: [(5, at), (10, len(long)), *((1, i * 1000) for i in range(150))]
    with pytest.raises(_elf.ElfError, match="add up to more than"):
        read_bytes(tmp_path, tiny_elf(many, long))
    # Version-need entries that all share one list of versions.
    strings = b"\0libx.so\0V_1\0"
    aux = struct.pack("<IHHII", 0, 0, 2, 9, 0)

    def shared(at):
        needs = at + len(strings)
        return [(5, at), (10, len(strings)), (0x6FFFFFFE, needs), (0x6FFFFFFF, 50)]

    needs = b"".join(struct.pack("<HHIII", 1, 1, 1, 16 * (50 - k), 16) for k in range(50))
    with pytest.raises(_elf.ElfError, match="loops or is shared"):
        read_bytes(tmp_path, tiny_elf(shared, strings + needs + aux))
    # The same file with one entry reads cleanly: the builder makes a valid file.
    one = lambda at: [(5, at), (10, len(strings)), (0x6FFFFFFE, at + len(strings)), (0x6FFFFFFF, 1)]
    elf = read_bytes(tmp_path, tiny_elf(one, strings + struct.pack("<HHIII", 1, 1, 1, 16, 0) + aux))
    assert elf.needed_versions == (("libx.so", "V_1", False),)


def test_elf_file_comes_only_from_read():
    with pytest.raises(TypeError):
        _elf.ElfFile()


def test_scan_of_a_corrupted_copy_names_file_and_reason(libz, tmp_path):
    bad = tmp_path / "libbad.so"
    bad.write_bytes(Layout(libz).patch(32, "<Q", 1 << 40))
    record = scan(str(bad))
    assert [e.compatible for e in record.compatible_data["elf"]] == [-1]
    assert record.message.startswith(f"{bad}: the program header table at offset 0x10000000000 lies outside")


@pytest.mark.parametrize(
    "links, path, expected",
    [
        ({"lib": "usr/lib"}, "/lib/x", "/usr/lib/x"),
        ({"lib": "/usr/lib"}, "/lib/x", "/usr/lib/x"),  # absolute: from the root, not the host
        ({"usr/lib/x": "/../../../../etc/hostname"}, "/usr/lib/x", None),  # .. stays at the root
        ({"usr/lib/x": "../../../../../etc"}, "/usr/lib/x", "/etc"),
        ({"usr/lib/a": "b", "usr/lib/b": "a"}, "/usr/lib/a", None),  # a loop
        ({}, "/usr/lib/../../../usr/lib/x", "/usr/lib/x"),
        ({}, "/usr/lib/missing", None),
        ({}, "/usr/lib" + "/." * 5000 + "/x", "/usr/lib/x"),  # many components, no deep recursion
    ],
)
def test_tree_resolves_inside_the_root(tmp_path, links, path, expected):
    (tmp_path / "usr/lib").mkdir(parents=True)
    (tmp_path / "usr/lib/x").write_text("x")
    (tmp_path / "etc").mkdir()
    for link, target in links.items():
        if (tmp_path / link).exists():
            (tmp_path / link).unlink()
        os.symlink(target, tmp_path / link)
    assert Tree(str(tmp_path)).resolve(path) == expected


@pytest.mark.parametrize(
    "entry, expected",
    [
        ("$ORIGIN/../lib", "/opt/app/bin/../lib"),
        ("${ORIGIN}/x:y", "/opt/app/bin/x:y"),
        ("/usr/$LIB/plugins", "/usr/lib/x86_64-linux-gnu/plugins"),
        ("/opt/$PLATFORM", "/opt/x86_64"),
        ("/opt/$UNKNOWN/lib", None),
        ("/plain", "/plain"),
    ],
)
def test_expand_tokens(entry, expected):
    assert expand(entry, "/opt/app/bin", 64, 62) == expected


def test_loader_cache_matches_ldconfig():
    data = Path("/etc/ld.so.cache").read_bytes()
    ours = {(name, path) for name, paths in parse_cache(data).items() for path in paths}
    listed = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    theirs = set()
    for line in listed.splitlines():
        name, arrow, path = line.strip().partition(" => ")
        if not arrow:
            continue
        theirs.add((name.split(" (")[0], path))
    assert ours == theirs
    assert parse_cache(data[: len(data) // 2]).keys() <= parse_cache(data).keys()
    assert parse_cache(b"garbage") == {}


def test_conf_includes_and_loops(tmp_path):
    (tmp_path / "etc/ld.so.conf.d").mkdir(parents=True)
    (tmp_path / "etc/ld.so.conf").write_text("/first # comment\ninclude ld.so.conf.d/*.conf\n/last\n")
    (tmp_path / "etc/ld.so.conf.d/b.conf").write_text("/b\ninclude /etc/ld.so.conf\n")
    (tmp_path / "etc/ld.so.conf.d/a.conf").write_text("hwcap 1 x\n/a/\n")
    assert parse_conf(Tree(str(tmp_path)), "/etc/ld.so.conf") == ["/first", "/a", "/b", "/last"]


def test_package_database(tmp_path):
    info = tmp_path / "var/lib/dpkg/info"
    info.mkdir(parents=True)
    (info / "libz1:amd64.list").write_text("/.\n/lib\n/lib/x86_64-linux-gnu/libz.so.1\n")
    (info / "old:amd64.list").write_text("/usr/lib/libold.so.2\n")
    (info / "tool.list").write_text("/usr/bin/tool\n")
    (tmp_path / "var/lib/dpkg/status").write_text(
        "Package: libz1\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1:1.2-3\n"
        "Description: a library\n Package: evil\n Version: 9\n\n"
        "Package: old\nStatus: deinstall ok config-files\nVersion: 0.1\n\n"
        "Package: tool\nVersion: 2.0\nStatus: install ok installed\n"  # no blank line at the end
    )
    packages = Packages(Tree(str(tmp_path)))
    # Found at /usr/lib/..., listed as /lib/... (merged /usr); the name without its architecture.
    assert packages.owner("/usr/lib/x86_64-linux-gnu/libz.so.1") == ("libz1", "1:1.2-3")
    assert packages.owner("/usr/lib/libold.so.2") == ("old", "")  # listed, but not installed
    assert packages.owner("/usr/bin/tool") == ("tool", "2.0")
    assert packages.owner("/usr/lib/nobody.so", "/lib/nobody.so") == ("", "")
    assert Packages(Tree(str(tmp_path / "var"))).owner("/usr/bin/tool") == ("", "")  # no database
