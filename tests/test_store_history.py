"""The SQLite store's history of checks, the migration of older files and reading without
write access."""

from __future__ import annotations

import os
import pathlib
import pickle
import shutil
import sqlite3
import tempfile
import threading

import pytest

from lantaris.check.db import sqlitedb
from lantaris.check.db.sqlitedb import SQLiteDB, StoreError, close_all, writes

from .test_store import assert_exact, make_form


@pytest.fixture(autouse=True)
def _close_connections():
    yield
    close_all()


@pytest.fixture
def db_path(tmp_path):
    return tmp_path / "data" / "check.db"


def test_a_failed_save_is_not_counted(db_path):
    db = SQLiteDB(db_path)
    db.set(make_form())
    conn = sqlite3.connect(db_path)
    conn.execute("PRAGMA user_version=99")
    conn.close()
    start = writes()
    with pytest.raises(StoreError):
        db.set(make_form(tag=2))
    assert writes() == start


# ------------------------------------------------------------------ format 1

FORMAT_1 = """
CREATE TABLE IF NOT EXISTS app_check (
    app_key TEXT PRIMARY KEY NOT NULL,
    check_order,
    check_time TEXT,
    compatible TEXT,
    form TEXT NOT NULL
)
"""


def make_format_1(path, forms):
    """A store file as the version before history wrote it."""
    path.parent.mkdir(parents=True, exist_ok=True)
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(FORMAT_1)
    for form in forms:
        row = sqlitedb.Row(form)
        conn.execute(
            "INSERT OR REPLACE INTO app_check VALUES (?, ?, ?, ?, ?)",
            (row.key, row.check_order, row.check_time, row.compatible, row.text),
        )
    conn.execute("PRAGMA application_id=1280201795")
    conn.execute("PRAGMA user_version=1")
    conn.close()


def _tables(path):
    conn = sqlite3.connect(path)
    try:
        names = {n for (n,) in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        return names, conn.execute("PRAGMA user_version").fetchone()[0]
    finally:
        conn.close()


def test_format_1_is_read_as_it_is_and_migrated_by_the_first_write(db_path):
    old = [make_form("/a", tag=1), make_form(5, tag=2, compatible=0), make_form("/c", tag=3)]
    make_format_1(db_path, old)
    content = db_path.read_bytes()
    db = SQLiteDB(db_path)
    assert_exact(db.get("/a"), old[0])
    assert_exact(db.get(5), old[1])
    assert db.get("5") is None
    listed = db.list_apps()
    assert [(i["app_path"], i["checks"], i["first_seen"]) for i in listed] == [
        ("/c", 1, None), (5, 1, None), ("/a", 1, None)]
    [entry] = db.history(5)
    assert (entry["compatible"], entry["saved_at"]) == (0, None)
    assert_exact(db.get_check(5, entry["check_id"]), old[1])
    assert db.first_seen("/a") is None
    close_all()
    assert db_path.read_bytes() == content  # reading changed nothing
    assert _tables(db_path) == ({"app_check"}, 1)

    db = SQLiteDB(db_path)
    newer = make_form("/a", tag=4, compatible=0)
    db.set(newer)
    names, version = _tables(db_path)
    assert "app_check" not in names and version == sqlitedb.SCHEMA_VERSION
    assert_exact(db.get("/a"), newer)
    assert_exact(db.get(5), old[1])
    history = db.history("/a")
    assert [h["saved_at"] is None for h in history] == [False, True]
    assert_exact(db.get_check("/a", history[1]["check_id"]), old[0])
    assert db.history(5)[0]["check_id"] == entry["check_id"]  # ids survive the migration
    assert db.first_seen("/a") is None  # saved before first saves were recorded
    assert [i["app_path"] for i in db.list_apps()] == ["/a", "/c", 5]


def test_migration_is_one_transaction(db_path):
    # An index already holding a name the new schema needs makes the migration fail
    # part-way, after two tables are made; the file must stay exactly as format 1 had it.
    make_format_1(db_path, [make_form("/a")])
    conn = sqlite3.connect(db_path)
    conn.execute("CREATE INDEX app_check_history_by_app ON app_check (form)")
    conn.commit()
    conn.close()
    db = SQLiteDB(db_path)
    start = writes()
    with pytest.raises(StoreError, match="already exists"):
        db.set(make_form("/b"))
    close_all()
    assert _tables(db_path) == ({"app_check"}, 1)
    assert_exact(SQLiteDB(db_path).get("/a"), make_form("/a"))
    assert writes() == start


# ------------------------------------------------------------------ no write access

@pytest.fixture
def shared_dir():
    """A folder another user can reach (the test's own temp folders are private)."""
    folder = tempfile.mkdtemp(prefix="lantaris-ro-")
    os.chmod(folder, 0o755)
    yield folder
    for root, dirs, _ in os.walk(folder):
        for name in dirs:
            os.chmod(os.path.join(root, name), 0o755)
    shutil.rmtree(folder)


def as_reader(task):
    """Run *task* in a forked child without write rights (as nobody when we are root)."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            os.close(read_end)
            close_all()
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            try:
                result = ("ok", task())
            except BaseException as exc:  # reported to the parent
                result = ("error", f"{type(exc).__name__}: {exc}")
            with os.fdopen(write_end, "wb") as out:
                pickle.dump(result, out)
        except BaseException:
            code = 1
        finally:
            os._exit(code)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as source:
        data = source.read()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return pickle.loads(data)


def _read_all(path):
    db = SQLiteDB(path)
    return db.get("/a"), [i["app_path"] for i in db.list_apps()], len(db.history("/a"))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("locked", ["folder", "file", "both"])
@pytest.mark.parametrize("fmt", [1, 2])
def test_reading_needs_no_write_access(shared_dir, locked, fmt):
    folder = os.path.join(shared_dir, "store")
    os.mkdir(folder)
    path = os.path.join(folder, "check.db")
    forms = [make_form("/a", tag=1), make_form("/b", tag=2)]
    if fmt == 1:
        make_format_1(pathlib.Path(path), forms)
    else:
        for form in forms:
            SQLiteDB(path).set(form)
        close_all()
    if locked in ("file", "both"):
        os.chmod(path, 0o444)
    if locked in ("folder", "both"):
        os.chmod(folder, 0o555)
    content = pathlib.Path(path).read_bytes()

    status, (form, listed, checks) = as_reader(lambda: _read_all(path))
    assert status == "ok"
    assert_exact(form, forms[0])
    assert (sorted(listed), checks) == (["/a", "/b"], 1)
    status, message = as_reader(lambda: SQLiteDB(path).set(make_form("/c")))
    assert status == "error" and message.startswith("StoreError") and path in message
    assert pathlib.Path(path).read_bytes() == content
    if locked != "file":
        assert os.listdir(folder) == ["check.db"]


@pytest.mark.skipif(
    not hasattr(os, "fork") or os.geteuid() != 0, reason="needs root: a writer where others may not"
)
def test_reader_in_a_locked_folder_sees_a_writer_s_later_saves(shared_dir):
    folder = os.path.join(shared_dir, "store")
    os.mkdir(folder)
    path = os.path.join(folder, "check.db")
    SQLiteDB(path).set(make_form("/a", tag=1))
    close_all()
    os.chmod(folder, 0o555)

    def read_twice():
        db = SQLiteDB(path)
        first = db.get("/a")["app_check_time"]
        os.write(go_write, b"x")
        os.read(written, 1)
        return first, db.get("/a")["app_check_time"]

    go_read, go_write = os.pipe()
    written, done = os.pipe()

    def writer():
        os.read(go_read, 1)
        SQLiteDB(path).set(make_form("/a", tag=2))  # root, or the owner, may write
        os.write(done, b"x")

    thread = threading.Thread(target=writer)
    thread.start()
    status, times = as_reader(read_twice)
    thread.join()
    assert status == "ok", times
    assert times == ("2024-03-01 10:00:01", "2024-03-01 10:00:02")
