"""The type stub of the native module, checked with mypy against the installed package."""

from __future__ import annotations

import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
EXAMPLE = HERE / "typing_example.py"

# Each line marked "# error" must be reported, and no other: a stub that is
# missing (everything Any) or too loose lets these through.
WRONG_USES = '''\
from lantaris.check.db.output import AppCheckData

record = AppCheckData("/opt/a")
record.compatible = 1  # error: read-only property
status: str = record.compatible  # error: the status is an int
record.add("elf", "/opt/a/bin/a")  # error: the facts are required
record.add("elf", "/f", "p", "1", "/l", "f", status=1)  # error: no such keyword
record.add(["elf"], "/f", "p", "1", "/l", "f")  # error: a type key must be hashable
AppCheckData.FileCheckData()  # error: file_path is required
AppCheckData.FileCheckData("/f", compatible=0).as_dict(True)  # error: no parameters
AppCheckData()  # error: app_path is required
record.save_to_db(True)  # error: no parameters
record.is_changed("/path/to/check.db")  # error: a store object, not its path
flag: str = record.is_changed(record)  # error: returns bool, and a record is no store
loaded: int = AppCheckData.get_from_db("/opt/a")  # error: returns a record
AppCheckData.as_instance([("app_path", "/opt/a")])  # error: needs a mapping
record.covert_to_obj({})  # error: the method is spelled _covert_to_obj
AppCheckData.FileCheckData("/f").dep_pkg_name = None
'''


@pytest.fixture(scope="module")
def mypy_cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def run_mypy(*args: str, cwd: pathlib.Path, cache: pathlib.Path) -> subprocess.CompletedProcess:
    # Run outside the source tree so that only the installed package is found.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(cache), "--no-color-output",
         "--no-error-summary", *args],
        capture_output=True, text=True, cwd=cwd, env=env, timeout=300,
    )


def test_usage_example_passes_strict_mode(tmp_path, mypy_cache):
    shutil.copy(EXAMPLE, tmp_path / EXAMPLE.name)
    result = run_mypy("--strict", EXAMPLE.name, cwd=tmp_path, cache=mypy_cache)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_command_line_tool_passes_strict_mode(tmp_path, mypy_cache):
    # The tool is a real client of the stub: what it relies on must stay typed.
    result = run_mypy("--strict", "-p", "lantaris.check.db.cli", cwd=tmp_path, cache=mypy_cache)
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_usage_example_runs(tmp_path):
    env = {**os.environ, "LANTARIS_DB_PATH": str(tmp_path / "check.db")}
    result = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True,
                            cwd=tmp_path, env=env, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "not stored: 数据不存在\n"


def test_wrong_uses_are_rejected(tmp_path, mypy_cache):
    (tmp_path / "wrong.py").write_text(WRONG_USES)
    result = run_mypy("--strict", "wrong.py", cwd=tmp_path, cache=mypy_cache)
    assert result.returncode == 1, result.stdout + result.stderr
    reported = {int(m.group(1)) for m in re.finditer(r"^wrong\.py:(\d+): error:", result.stdout, re.M)}
    marked = {n for n, line in enumerate(WRONG_USES.splitlines(), 1) if "# error" in line}
    assert reported == marked, result.stdout


def test_stub_matches_the_extension(tmp_path):
    # stubtest imports the extension and compares every member, parameter
    # name, kind and default with the stub.
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull,
         "lantaris.check.db.output"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr

