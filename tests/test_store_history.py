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
from datetime import datetime, timezone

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


def _parse_utc(text):
    when = datetime.fromisoformat(text)
    assert when.utcoffset() == timezone.utc.utcoffset(None)
    return when


def test_history_newest_first_with_first_seen_delete_and_prune(db_path):
    db = SQLiteDB(db_path)
    assert (db.history("/a"), db.first_seen("/a"), db.get_check("/a", 1)) == ([], None, None)
    before = datetime.now(timezone.utc)
    forms = [make_form("/a", tag=i, compatible=i % 2, children=i) for i in range(4)]
    for form in forms:
        db.set(form)
    db.set(make_form("/b", tag=9))
    history = db.history("/a")
    assert [h["app_check_time"] for h in history] == [f["app_check_time"] for f in reversed(forms)]
    assert [h["compatible"] for h in history] == [1, 0, 1, 0]
    ids = [h["check_id"] for h in history]
    assert ids == sorted(ids, reverse=True) and len(set(ids)) == 4
    saved = [_parse_utc(h["saved_at"]) for h in history]
    assert saved == sorted(saved, reverse=True) and saved[-1] >= before
    assert db.first_seen("/a") == history[-1]["saved_at"]
    for entry, form in zip(history, reversed(forms)):
        assert_exact(db.get_check("/a", entry["check_id"]), form)
    assert db.get_check("/b", ids[0]) is None  # an id of another application
    assert db.history("/a", limit=2) == history[:2]
    assert db.history("/a", limit=0) == []

    assert db.prune(2) == 2  # /a loses its two oldest, /b keeps its only one
    assert db.history("/a") == history[:2]
    assert db.first_seen("/a") == history[-1]["saved_at"]  # survives pruning
    assert_exact(db.get("/a"), forms[-1])
    assert db.prune(2) == 0
    listed = {item["app_path"]: item["checks"] for item in db.list_apps()}
    assert listed == {"/a": 2, "/b": 1}

    assert db.delete("/a") == 2
    assert (db.get("/a"), db.history("/a"), db.first_seen("/a")) == (None, [], None)
    assert db.delete("/a") == 0
    db.set(forms[0])  # a new first sighting, and ids keep growing past deleted ones
    assert db.history("/a")[0]["check_id"] > ids[0]
    assert db.first_seen("/a") > history[0]["saved_at"]


@pytest.mark.parametrize("bad", [0, -1, True, 1.0, None])
def test_prune_keep_must_be_positive_int(db_path, bad):
    db = SQLiteDB(db_path)
    db.set(make_form())
    with pytest.raises(ValueError, match="keep"):
        db.prune(bad)
    assert len(db.history("/opt/app")) == 1


def test_history_refusals(db_path):
    db = SQLiteDB(db_path)
    with pytest.raises(ValueError, match="limit"):
        db.history("/a", limit=-1)
    with pytest.raises(TypeError, match="app_path"):
        db.history(b"/a")
    with pytest.raises(TypeError, match="check_id"):
        db.get_check("/a", "1")
    with pytest.raises(TypeError, match="app_path"):
        db.delete(["/a"])


def test_writes_counts_committed_saves_of_this_thread(db_path):
    db = SQLiteDB(db_path)
    start = writes()
    db.set(make_form())
    db.get("/opt/app")
    db.delete("/none")
    assert writes() == start + 1
    with pytest.raises(TypeError):
        db.set(make_form(app_path=b"/x"))
    assert writes() == start + 1
    other = []
    thread = threading.Thread(target=lambda: (SQLiteDB(db_path).set(make_form()), other.append(writes())))
    thread.start()
    thread.join()
    assert other == [1] and writes() == start + 1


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
