"""Small ELF applications and target roots for the scan tests, built with the C compiler.

``build(folder)`` makes:

- ``libfoo`` in two versions with symbol-version scripts: version 1 defines
  ``foo_old@FOO_1.0``; version 2 adds ``foo_new`` and the variable ``foo_counter`` at ``FOO_2.0``. Both have the soname
  ``libfoo.so.1``.
- an application ``app/``: ``bin/prog`` needs ``libfoo.so.1`` (calls both
  functions, reads ``foo_counter@FOO_2.0`` through a copy relocation), its own ``libbar.so`` found through ``RUNPATH=$ORIGIN/../lib``,
  and has a weak reference to ``maybe_there`` that nothing defines.
- target roots, each holding the C library of this machine and a dpkg
  database: ``new`` (libfoo 2), ``old`` (libfoo 1), ``missing`` (no libfoo),
  ``mixed`` (a 32-bit ``libfoo.so.1`` in the first default folder, the right
  one in the second).
"""

from __future__ import annotations

import os
import shutil
import struct
import subprocess
import textwrap
from dataclasses import dataclass
from pathlib import Path

MULTIARCH = "x86_64-linux-gnu"
LIBC_FILES = ("libc.so.6", "ld-linux-x86-64.so.2")


@dataclass
class Fixtures:
    app: Path
    prog: Path
    libbar: Path
    libfoo1: Path
    libfoo2: Path
    roots: dict[str, Path]


def _cc(*args: str | Path) -> None:
    subprocess.run(["cc", *map(str, args)], check=True, capture_output=True)


def _write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text))
    return path


def elf32_header(machine: int = 3) -> bytes:
    """A minimal 32-bit little-endian ELF shared-object header (no segments)."""
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    return ident + struct.pack("<HHIIIIIHHHHHH", 3, machine, 1, 0, 0, 0, 0, 52, 32, 0, 40, 0, 0)


def _library32(src: Path, out: Path) -> None:
    """A 32-bit build of *src*; a crafted 32-bit header when the compiler cannot make one
    (no multilib support), which is all the loader looks at before passing it over."""
    try:
        _cc("-m32", "-shared", "-fPIC", "-Wl,-soname,libfoo.so.1", "-o", out, src)
    except subprocess.CalledProcessError:
        out.write_bytes(elf32_header())


def _system_libc(root: Path) -> None:
    lib = root / "usr/lib" / MULTIARCH
    lib.mkdir(parents=True, exist_ok=True)
    for name in LIBC_FILES:
        shutil.copy2(f"/lib/{MULTIARCH}/{name}", lib / name)
    # Merged /usr, as on current Debian: the top-level folders are links into /usr.
    os.symlink("usr/lib", root / "lib")
    os.symlink("usr/lib", root / "lib64")
    os.symlink(f"/usr/lib/{MULTIARCH}/ld-linux-x86-64.so.2", lib.parent / "ld-linux-x86-64.so.2")


def _dpkg(root: Path, packages: dict[str, tuple[str, list[str]]]) -> None:
    info = root / "var/lib/dpkg/info"
    info.mkdir(parents=True, exist_ok=True)
    stanzas = []
    for name, (version, files) in packages.items():
        (info / f"{name}:amd64.list").write_text("/.\n/lib\n" + "".join(f"{f}\n" for f in files))
        stanzas.append(
            f"Package: {name}\nStatus: install ok installed\nArchitecture: amd64\nVersion: {version}\n"
        )
    (root / "var/lib/dpkg/status").write_text("\n".join(stanzas))


def _root(folder: Path, libfoo: Path | None, foo_version: str = "") -> Path:
    folder.mkdir(parents=True)
    _system_libc(folder)
    packages = {"libc6": ("2.36-9", [f"/lib/{MULTIARCH}/{n}" for n in LIBC_FILES])}
    if libfoo is not None:
        target = folder / "usr/lib" / MULTIARCH / "libfoo.so.1.0"
        shutil.copy2(libfoo, target)
        # An absolute link, written for the target system: it must resolve inside the root.
        os.symlink(f"/usr/lib/{MULTIARCH}/libfoo.so.1.0", target.parent / "libfoo.so.1")
        # The database names the merged-/usr files by their /lib spelling, as Debian does.
        packages["libfoo1"] = (foo_version, [f"/lib/{MULTIARCH}/libfoo.so.1.0", f"/lib/{MULTIARCH}/libfoo.so.1"])
    _dpkg(folder, packages)
    return folder


def build(folder: Path) -> Fixtures:
    src = folder / "src"
    _write(src / "foo1.map", "FOO_1.0 { global: foo_old; local: *; };\n")
    _write(src / "foo2.map", "FOO_1.0 { global: foo_old; local: *; };\nFOO_2.0 { global: foo_new; foo_counter; } FOO_1.0;\n")
    _write(src / "foo1.c", "int foo_old(void) { return 1; }\n")
    _write(src / "foo2.c", "int foo_old(void) { return 1; }\nint foo_new(void) { return 2; }\nint foo_counter = 7;\n")
    _write(src / "bar.c", "int bar(void) { return 3; }\n")
    _write(src / "prog.c", """\
        int foo_old(void);
        int foo_new(void);
        int bar(void);
        extern int foo_counter;  /* data: the program gets a copy relocation */
        extern int maybe_there(void) __attribute__((weak));
        int main(void) { return foo_old() + foo_new() + bar() + foo_counter + (maybe_there ? maybe_there() : 0); }
        """)
    build_dir = folder / "build"
    build_dir.mkdir()
    libfoo1, libfoo2 = build_dir / "v1/libfoo.so.1", build_dir / "v2/libfoo.so.1"
    for lib, c, script in ((libfoo1, "foo1.c", "foo1.map"), (libfoo2, "foo2.c", "foo2.map")):
        lib.parent.mkdir()
        _cc("-shared", "-fPIC", "-Wl,-soname,libfoo.so.1", f"-Wl,--version-script={src / script}",
            "-o", lib, src / c)
    os.symlink("libfoo.so.1", libfoo2.parent / "libfoo.so")

    app = folder / "app"
    (app / "bin").mkdir(parents=True)
    (app / "lib").mkdir()
    libbar = app / "lib/libbar.so"
    _cc("-shared", "-fPIC", "-o", libbar, src / "bar.c")
    prog = app / "bin/prog"
    _cc("-o", prog, src / "prog.c", f"-L{libfoo2.parent}", f"-L{app / 'lib'}", "-lfoo", "-lbar",
        "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/../lib")
    (app / "README").write_text("not an ELF file\n")

    roots = {
        "new": _root(folder / "roots/new", libfoo2, "2.0-1"),
        "old": _root(folder / "roots/old", libfoo1, "1.0-1"),
        "missing": _root(folder / "roots/missing", None),
        "mixed": _root(folder / "roots/mixed", None),
    }
    # The first default folder is /lib/<multiarch> (here a link into /usr/lib): put the 32-bit
    # library in a real folder searched before it.
    mixed = roots["mixed"]
    (mixed / "etc").mkdir()
    (mixed / "etc/ld.so.conf").write_text("include /etc/ld.so.conf.d/*.conf\n")
    _write(mixed / "etc/ld.so.conf.d/a.conf", "# 32-bit first\n/opt/lib32\n")
    _write(mixed / "etc/ld.so.conf.d/b.conf", "/opt/foo/lib\n")
    (mixed / "opt/lib32").mkdir(parents=True)
    _library32(src / "foo1.c", mixed / "opt/lib32/libfoo.so.1")
    (mixed / "opt/foo/lib").mkdir(parents=True)
    shutil.copy2(libfoo2, mixed / "opt/foo/lib/libfoo.so.1")
    return Fixtures(app, prog, libbar, libfoo1, libfoo2, roots)
