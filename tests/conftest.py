"""Shared fixtures: the module under test, stand-in stores and isolated interpreters."""

from __future__ import annotations

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

from lantaris.check.db import output


@pytest.fixture
def App():
    return output.AppCheckData


@pytest.fixture
def File():
    return output.AppCheckData.FileCheckData


class MemoryStore:
    """A store object as the records use it: ``get`` and ``set``, with every call recorded."""

    forms: dict = {}
    calls: list = []

    def __init__(self, location):
        type(self).calls.append(("init", location))

    def get(self, app_path):
        type(self).calls.append(("get", app_path))
        return type(self).forms.get(app_path)

    def set(self, form):
        type(self).calls.append(("set", form))
        type(self).forms[form["app_path"]] = form


@pytest.fixture
def memory_store(monkeypatch):
    """A fresh MemoryStore class installed as the module's SQLiteDB."""
    store = type("MemoryStore", (MemoryStore,), {"forms": {}, "calls": []})
    monkeypatch.setattr(output, "SQLiteDB", store)
    return store


@pytest.fixture
def db_path(tmp_path, monkeypatch):
    """A real store file in a temporary folder, set as BaseConfig.DB_PATH."""
    path = tmp_path / "store" / "check.db"
    monkeypatch.setattr(output.BaseConfig, "DB_PATH", str(path))
    return path


def run_python(code: str, *, path: list[str] | None = None, env: dict | None = None, timeout=60):
    """Runs ``code`` in a new interpreter; returns the completed process."""
    environment = dict(os.environ)
    if path is not None:
        environment["PYTHONPATH"] = os.pathsep.join(path)
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=environment,
        timeout=timeout,
    )


@pytest.fixture
def fake_package(tmp_path):
    """A throwaway ``lantaris`` tree holding the real extension and stand-in collaborators.

    Returns a function taking the source of ``lantaris/utils.py`` and of
    ``lantaris/check/db/sqlitedb.py`` (None leaves that file out); it gives the folder to put
    first on the module search path.
    """

    def make(utils: str | None, sqlitedb: str | None) -> str:
        root = tmp_path / "pkg"
        db = root / "lantaris" / "check" / "db"
        db.mkdir(parents=True)
        for folder in (root / "lantaris", root / "lantaris" / "check", db):
            (folder / "__init__.py").write_text("")
        shutil.copy(output.__file__, db / pathlib.Path(output.__file__).name)
        if utils is not None:
            (root / "lantaris" / "utils.py").write_text(textwrap.dedent(utils))
        if sqlitedb is not None:
            (db / "sqlitedb.py").write_text(textwrap.dedent(sqlitedb))
        return str(root)

    return make


UTILS_SOURCE = """
    class BaseConfig:
        DB_PATH = "unused.db"
    import logging
    logger = logging.getLogger("fake")
    class DataNotExistsError(LookupError):
        pass
"""

SQLITEDB_SOURCE = """
    class SQLiteDB:
        def __init__(self, path):
            self.path = path
"""


from .pgserver import pg_server, pg_url, psycopg_installed  # noqa: E402,F401  (PostgreSQL fixtures)
