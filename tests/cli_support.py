"""What the command-line tests share: a temporary store, an in-process runner, findings files."""

from __future__ import annotations

import io
import json
import pathlib
import subprocess
import sys
import unicodedata

import pytest

from lantaris import utils
from lantaris.check.db import cli, output

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "imageview-findings.json"
EXAMPLE_APP = "/opt/imageview/bin/imageview"
FACTS = ("file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name")
EMPTY_LIST = '{"format":1,"kind":"applications","applications":[]}\n'


@pytest.fixture(autouse=True)
def default_store(tmp_path, monkeypatch):
    """The store used without --db; never the user's real one."""
    path = tmp_path / "default" / "check.db"
    monkeypatch.setattr(utils.BaseConfig, "DB_PATH", str(path))
    return path


@pytest.fixture
def db(tmp_path):
    return str(tmp_path / "store" / "check.db")


@pytest.fixture
def run(capsys, monkeypatch):
    """Runs the tool in-process; returns (exit status, stdout, stderr)."""

    def run(*argv: str, stdin: str | bytes | None = None):
        if stdin is not None:
            data = stdin.encode() if isinstance(stdin, str) else stdin
            monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))
        code = cli.main(list(argv))
        out, err = capsys.readouterr()
        return code, out, err

    return run


@pytest.fixture
def clock(monkeypatch):
    """Makes the records' clock return the given texts in turn, so check times are known."""

    class Clock:
        def __init__(self):
            self.times: list[str] = []

        def strftime(self, pattern):
            return self.times.pop(0) if self.times else "2024-01-01 00:00:00"

    fake = Clock()
    monkeypatch.setattr(output, "time", fake)
    return fake


def finding(file_path="/opt/a/bin/a", compatible=1, **facts):
    entry = {"type": "elf", "file_path": file_path, "dep_pkg_name": "libc6",
             "dep_pkg_version": "2.36", "dep_lib_path": "/lib/libc.so.6",
             "dep_func_name": "printf", "compatible": compatible}
    entry.update(facts)
    return entry


def write(folder: pathlib.Path, name: str, content) -> str:
    path = folder / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(path)


def app_file(folder, app_path, statuses, name=None):
    data = {"app_path": app_path, "findings": [finding(compatible=s) for s in statuses]}
    return write(folder, name or f"{abs(hash(app_path))}.json", data)


def display_width(text):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in text)



TOOL = [sys.executable, "-m", "lantaris.check.db"]


def tool(*argv: str, stdin: bytes | None = None, env: dict | None = None, **options):
    """Runs the tool as its own process; returns the completed process, output as bytes."""
    return subprocess.run([*TOOL, *argv], input=stdin, capture_output=True, env=env,
                          timeout=120, **options)
