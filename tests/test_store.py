"""The SQLite store of check records: exactness, refusals, keys, damaged files."""

from __future__ import annotations

import collections
import copy
import enum
import json
import math
import os
import pathlib
import sqlite3
import subprocess
import sys
import threading
from decimal import Decimal

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from lantaris.check.db.sqlitedb import MAX_DEPTH, SQLiteDB, StoreError, close_all

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"


@pytest.fixture(autouse=True)
def _close_connections():
    yield
    close_all()


@pytest.fixture
def db_path(tmp_path):
    # Nested so that every test also goes through the creation of missing folders.
    return tmp_path / "data" / "lantaris" / "check.db"


def make_form(app_path="/opt/app", children=10, tag=0, compatible=1, check_time=None):
    return {
        "app_path": app_path,
        "app_check_time": check_time if check_time is not None else f"2024-03-01 10:00:{tag:02d}",
        "app_create_time": "2024-02-28 09:30:00",
        "message": f"run {tag}",
        "compatible": compatible,
        "compatible_data": {
            "elf": [
                {
                    "file_path": f"/opt/app/bin/tool{i}",
                    "dep_pkg_name": "libfoo",
                    "dep_pkg_version": "1.2.3-4",
                    "dep_lib_path": f"/usr/lib/libfoo.so.{i}",
                    "dep_func_name": f"foo_init_{tag}",
                    "compatible": i % 2,
                }
                for i in range(children)
            ]
        },
    }


def assert_exact(got, want, where="form"):
    """Equal, and of the same types and dict key order all the way down."""
    assert type(got) is type(want), f"{where}: {type(got).__name__} != {type(want).__name__}"
    if type(want) is dict:
        assert list(got) == list(want), f"{where}: key order {list(got)} != {list(want)}"
        for key in want:
            assert_exact(got[key], want[key], f"{where}[{key!r}]")
    elif type(want) is list:
        assert len(got) == len(want), f"{where}: length"
        for i, (g, w) in enumerate(zip(got, want)):
            assert_exact(g, w, f"{where}[{i}]")
    elif type(want) is float:
        assert repr(got) == repr(want), where  # keeps -0.0 apart from 0.0
    else:
        assert got == want, where


def raw_rows(path):
    """Every stored check as (key, form text), oldest first; none before the first write."""
    conn = sqlite3.connect(path)
    try:
        if not conn.execute("SELECT 1 FROM sqlite_master WHERE name = 'app_check_history'").fetchall():
            return []
        return conn.execute("SELECT app_key, form FROM app_check_history ORDER BY check_id").fetchall()
    finally:
        conn.close()


# ------------------------------------------------------------------ round trip

json_leaf = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(),
    st.floats(allow_nan=False, allow_infinity=False),
    st.text(),
)
json_value = st.recursive(
    json_leaf,
    lambda inner: st.lists(inner, max_size=4) | st.dictionaries(st.text(), inner, max_size=4),
    max_leaves=12,
)
child = st.fixed_dictionaries(
    {
        k: json_value
        for k in (
            "file_path",
            "dep_pkg_name",
            "dep_pkg_version",
            "dep_lib_path",
            "dep_func_name",
            "compatible",
        )
    }
)
app_path = st.one_of(
    st.text(), st.integers(), st.booleans(), st.none(), st.floats(allow_nan=False, allow_infinity=False)
)
forms = st.fixed_dictionaries(
    {
        "app_path": app_path,
        "app_check_time": json_value,
        "app_create_time": json_value,
        "message": json_value,
        "compatible": json_value,
        # Random key insertion order checks that nested order survives.
        "compatible_data": st.dictionaries(st.text(), st.lists(child, max_size=4), max_size=4),
    }
)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(form=forms)
def test_round_trip_is_exact(db_path, form):
    db = SQLiteDB(db_path)
    assert db.set(form) is None
    got = db.get(form["app_path"])
    assert_exact(got, form)
    assert got is not db.get(form["app_path"])  # a new dict every call


def test_strings_that_json_escapes_survive(db_path):
    tricky = ["", "\x00", "\ud800", "\udfff\ud800", "é漢🙂", '"\\/\b\f\n\r\t', "\u2028\u2029"]
    form = make_form(app_path="\ud83d/app\x00")
    form["compatible_data"] = {s: [{"k" + s: s}] for s in tricky}
    db = SQLiteDB(db_path)
    db.set(form)
    assert_exact(db.get("\ud83d/app\x00"), form)


def test_set_replaces_and_absent_gives_none(db_path):
    db = SQLiteDB(db_path)
    assert db.get("/opt/app") is None
    db.set(make_form(tag=1, children=50))
    newer = make_form(tag=2, children=3, compatible=0)
    newer["extra"] = [1, 2]
    db.set(newer)
    assert_exact(db.get("/opt/app"), newer)
    assert [key for key, _ in raw_rows(db_path)] == ['"/opt/app"'] * 2  # both checks kept
    got = db.get("/opt/app")
    got["compatible_data"]["elf"].clear()  # the caller's copy is its own
    assert_exact(db.get("/opt/app"), newer)
    assert db.get("/opt/other") is None


def test_persists_across_objects_and_processes(db_path):
    SQLiteDB(db_path).set(make_form(tag=1))
    assert_exact(SQLiteDB(str(db_path)).get("/opt/app"), make_form(tag=1))
    script = f"""
import json, sys
sys.path.insert(0, {str(SRC)!r})
from lantaris.check.db.sqlitedb import SQLiteDB
db = SQLiteDB(sys.argv[1])
print(json.dumps(db.get("/opt/app")))
db.set({{"app_path": "/opt/child", "compatible": 0, "n": [1.5, None, True]}})
"""
    done = subprocess.run(
        [sys.executable, "-W", "error", "-c", script, str(db_path)],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    assert_exact(json.loads(done.stdout), make_form(tag=1))
    # The connection cached here must see the other process's commit.
    assert_exact(
        SQLiteDB(db_path).get("/opt/child"),
        {"app_path": "/opt/child", "compatible": 0, "n": [1.5, None, True]},
    )


# ------------------------------------------------------------------ refusals

class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    pass


def _child(form, index=3):
    return form["compatible_data"]["elf"][index]


REFUSED = [
    # (id, change to a valid form, exception, location in the message)
    ("int-type-key", lambda f: f.__setitem__("compatible_data", {5: []}), TypeError, "form['compatible_data']"),
    ("none-key", lambda f: _child(f).__setitem__(None, 1), TypeError, "form['compatible_data']['elf'][3]"),
    ("bool-key", lambda f: f.__setitem__(True, 1), TypeError, "form has the key True"),
    ("str-subclass-key", lambda f: _child(f, 9).__setitem__(Text("k"), 1), TypeError,
     "form['compatible_data']['elf'][9]"),
    ("tuple", lambda f: f["compatible_data"].__setitem__("elf", tuple(f["compatible_data"]["elf"])),
     TypeError, "form['compatible_data']['elf']"),
    ("set", lambda f: _child(f).__setitem__("dep_lib_path", {"a"}), TypeError,
     "form['compatible_data']['elf'][3]['dep_lib_path']"),
    ("bytes", lambda f: _child(f).__setitem__("dep_lib_path", b"/usr/lib"), TypeError,
     "form['compatible_data']['elf'][3]['dep_lib_path']"),
    ("object", lambda f: _child(f, 0).__setitem__("file_path", object()), TypeError,
     "form['compatible_data']['elf'][0]['file_path']"),
    ("path-object", lambda f: _child(f).__setitem__("file_path", pathlib.Path("/x")), TypeError,
     "form['compatible_data']['elf'][3]['file_path']"),
    ("decimal", lambda f: f.__setitem__("compatible", Decimal("1")), TypeError, "form['compatible']"),
    ("int-enum", lambda f: _child(f).__setitem__("compatible", Colour.RED), TypeError,
     "form['compatible_data']['elf'][3]['compatible']"),
    ("str-subclass", lambda f: f.__setitem__("message", Text("m")), TypeError, "form['message']"),
    ("dict-subclass", lambda f: f.__setitem__("compatible_data", collections.OrderedDict(f["compatible_data"])),
     TypeError, "form['compatible_data']"),
    ("list-subclass", lambda f: f["compatible_data"].__setitem__("elf", collections.UserList()),
     TypeError, "form['compatible_data']['elf']"),
    ("nan", lambda f: _child(f).__setitem__("compatible", math.nan), ValueError,
     "form['compatible_data']['elf'][3]['compatible']"),
    ("inf", lambda f: f.__setitem__("app_check_time", math.inf), ValueError, "form['app_check_time']"),
    ("-inf-in-list", lambda f: f["compatible_data"]["elf"].append([0.5, -math.inf]), ValueError,
     "form['compatible_data']['elf'][10][1]"),
    ("int-too-long", lambda f: _child(f).__setitem__("compatible", 10**5000), ValueError,
     "form['compatible_data']['elf'][3]['compatible']"),
    ("contains-itself", lambda f: _child(f).__setitem__("dep_lib_path", f["compatible_data"]), ValueError,
     "form['compatible_data']['elf'][3]['dep_lib_path'] is form['compatible_data'] again"),
    ("app-path-type", lambda f: f.__setitem__("app_path", pathlib.Path("/opt/app")), TypeError, "form['app_path']"),
    ("app-path-list", lambda f: f.__setitem__("app_path", ["/opt/app"]), TypeError, "form['app_path']"),
    ("app-path-nan", lambda f: f.__setitem__("app_path", math.nan), ValueError, "form['app_path']"),
]


@pytest.mark.parametrize(
    "change, error, location", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED]
)
def test_refused_values_name_their_place_and_write_nothing(db_path, change, error, location):
    db = SQLiteDB(db_path)
    earlier = make_form(tag=1)
    db.set(earlier)
    before = raw_rows(db_path)
    bad = make_form(tag=2)
    change(bad)
    with pytest.raises(error) as caught:
        db.set(bad)
    assert location in str(caught.value)
    assert raw_rows(db_path) == before
    assert_exact(db.get("/opt/app"), earlier)


def _nested(depth):
    value: list = []
    for _ in range(depth - 1):
        value = [value]
    return value


def test_nesting_limit(db_path):
    db = SQLiteDB(db_path)
    deepest = {"app_path": "/deep", "x": _nested(MAX_DEPTH - 1)}  # containers at levels 1..199
    db.set(deepest)
    assert_exact(db.get("/deep"), deepest)
    with pytest.raises(ValueError, match="nested more than"):
        db.set({"app_path": "/deeper", "x": _nested(MAX_DEPTH)})
    assert db.get("/deeper") is None


def test_a_shared_subtree_is_not_a_cycle(db_path):
    shared = {"dep_pkg_name": "libfoo", "compatible": 1}
    form = {"app_path": "/opt/app", "compatible_data": {"elf": [shared, shared], "so": [shared]}}
    db = SQLiteDB(db_path)
    db.set(form)
    assert_exact(db.get("/opt/app"), copy.deepcopy(form))


@pytest.mark.parametrize(
    "form, error",
    [
        ([("app_path", "/opt/app")], TypeError),
        (None, TypeError),
        (collections.OrderedDict(app_path="/opt/app"), TypeError),
        ({"compatible": 1}, ValueError),
    ],
    ids=["list", "none", "ordered-dict", "no-app-path"],
)
def test_refused_forms(db_path, form, error):
    db = SQLiteDB(db_path)
    with pytest.raises(error):
        db.set(form)
    assert raw_rows(db_path) == []


@pytest.mark.parametrize(
    "path, error",
    [
        (pathlib.Path("/opt/app"), TypeError),
        (b"/opt/app", TypeError),
        (("/opt", "app"), TypeError),
        (["/opt/app"], TypeError),
        (Text("/opt/app"), TypeError),
        (Colour.RED, TypeError),
        (math.nan, ValueError),
    ],
    ids=["Path", "bytes", "tuple", "list", "str-subclass", "int-enum", "nan"],
)
def test_get_refuses_what_set_refuses(db_path, path, error):
    db = SQLiteDB(db_path)
    # Even where an equal storable path is stored, a different type is a caller bug.
    db.set(make_form(app_path="/opt/app"))
    db.set(make_form(app_path=1))
    with pytest.raises(error, match=r"^app_path"):
        db.get(path)
    with pytest.raises(error, match=r"form\['app_path'\]"):
        db.set(make_form(app_path=path))


# ------------------------------------------------------------------ damaged or foreign files

def _assert_untouched(path, content):
    assert path.read_bytes() == content


def test_not_a_database_is_refused_and_left_alone(tmp_path):
    path = tmp_path / "check.db"
    content = b"not a database at all\n" * 300
    path.write_bytes(content)
    with pytest.raises(StoreError) as caught:
        SQLiteDB(path)
    assert str(path) in str(caught.value) and caught.value.path == str(path)
    assert "not a SQLite database" in str(caught.value)
    _assert_untouched(path, content)


def test_another_programs_database_is_refused_and_left_alone(tmp_path):
    path = tmp_path / "check.db"
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE notes (body TEXT)")
    conn.execute("INSERT INTO notes VALUES ('keep me')")
    conn.commit()
    conn.close()
    content = path.read_bytes()
    with pytest.raises(StoreError, match="other program"):
        SQLiteDB(path)
    _assert_untouched(path, content)
    assert not (tmp_path / "check.db-wal").exists()  # not even switched to WAL


def _bump_version(path, version=99):
    conn = sqlite3.connect(path)
    conn.execute(f"PRAGMA user_version={version}")
    conn.close()


def test_newer_format_is_refused_on_open(db_path):
    SQLiteDB(db_path).set(make_form())
    close_all()
    _bump_version(db_path)
    content = db_path.read_bytes()
    with pytest.raises(StoreError, match="newer version") as caught:
        SQLiteDB(db_path)
    assert str(db_path) in str(caught.value)
    _assert_untouched(db_path, content)


def test_newer_format_under_an_open_connection_is_not_written(db_path):
    db = SQLiteDB(db_path)
    db.set(make_form(tag=1))
    _bump_version(db_path)  # e.g. a newer lantaris migrated the file meanwhile
    with pytest.raises(StoreError, match="format 99"):
        db.set(make_form(tag=2))
    with pytest.raises(StoreError, match="format 99"):
        db.get("/opt/app")
    _bump_version(db_path, 2)
    assert_exact(db.get("/opt/app"), make_form(tag=1))


@pytest.mark.parametrize(
    "text, complaint",
    [
        ('{"app_path": "/opt/app", "compatible"', "not valid JSON"),
        ('{"app_path": "/opt/app", "compatible": NaN}', "not valid JSON"),
        ("[1, 2]", "not a form"),
        ('"/opt/app"', "not a form"),
        ('{"compatible": 1}', "not a form"),
        ('{"app_path": "/opt/other"}', "belongs to '/opt/other'"),
        ('{"app_path": 5}', "belongs to 5"),
    ],
    ids=["truncated", "nan", "list", "string", "no-app-path", "other-app", "other-type"],
)
def test_damaged_row_gives_a_clear_error(db_path, text, complaint):
    db = SQLiteDB(db_path)
    db.set(make_form())
    db.set(make_form("/opt/fine"))
    conn = sqlite3.connect(db_path)
    conn.execute("UPDATE app_check_history SET form = ? WHERE app_key = ?", (text, '"/opt/app"'))
    conn.commit()
    conn.close()
    with pytest.raises(StoreError) as caught:
        db.get("/opt/app")
    message = str(caught.value)
    assert complaint in message and str(db_path) in message and "'/opt/app'" in message
    assert caught.value.app_path == "/opt/app"
    assert ('"/opt/app"', text) in raw_rows(db_path)
    assert_exact(db.get("/opt/fine"), make_form("/opt/fine"))


def test_store_error_is_a_sqlite_error_and_pickles():
    import pickle

    error = pickle.loads(pickle.dumps(StoreError("boom", "/x.db", 5)))
    assert isinstance(error, sqlite3.DatabaseError)
    assert (str(error), error.path, error.app_path) == ("boom", "/x.db", 5)


# ------------------------------------------------------------------ stale files

def _make_other_store(path):
    """A finished store file at *path* holding /opt/other, built out of process."""
    script = f"""
import sys
sys.path.insert(0, {str(SRC)!r})
from lantaris.check.db.sqlitedb import SQLiteDB
SQLiteDB(sys.argv[1]).set({{"app_path": "/opt/other", "compatible": 1}})
"""
    subprocess.run([sys.executable, "-W", "error", "-c", script, str(path)], check=True, timeout=60)


@pytest.mark.parametrize("how", ["deleted", "deleted-with-wal", "replaced", "moved-away"])
def test_a_file_changed_between_calls_is_never_written_through_a_stale_handle(tmp_path, db_path, how):
    db = SQLiteDB(db_path)
    db.set(make_form(tag=1))
    db.set(make_form("/opt/gone"))  # must not come back from the old file's WAL
    expected = {'"/opt/app"'}
    if how == "deleted":
        os.remove(db_path)  # leaves the WAL behind, as an unwary user would
    elif how == "deleted-with-wal":
        for suffix in ("", "-wal", "-shm"):
            pathlib.Path(f"{db_path}{suffix}").unlink(missing_ok=True)
    elif how == "replaced":
        other = tmp_path / "other.db"
        _make_other_store(other)
        os.replace(other, db_path)
        expected.add('"/opt/other"')
    else:
        os.rename(db_path, tmp_path / "moved.db")
    db.set(make_form(tag=2))
    if how == "moved-away":  # the moved file keeps what was committed to it
        assert {k for k, _ in raw_rows(tmp_path / "moved.db")} == {'"/opt/app"', '"/opt/gone"'}
    close_all()
    conn = sqlite3.connect(db_path)
    try:
        assert conn.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
        rows = dict(conn.execute("SELECT app_key, form FROM app_check_history ORDER BY check_id"))
    finally:
        conn.close()
    assert set(rows) == expected
    assert_exact(json.loads(rows['"/opt/app"']), make_form(tag=2))


def test_get_after_delete_sees_the_new_empty_file(db_path):
    db = SQLiteDB(db_path)
    db.set(make_form())
    for suffix in ("", "-wal", "-shm"):
        pathlib.Path(f"{db_path}{suffix}").unlink(missing_ok=True)
    assert db.get("/opt/app") is None
    assert db.list_apps() == []


# ------------------------------------------------------------------ connections

def _open_fds():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_connections_of_ended_threads_are_closed(db_path):
    SQLiteDB(db_path).set(make_form())
    before = _open_fds()

    def use():
        db = SQLiteDB(db_path)
        db.set(make_form(tag=threading.get_ident() % 60))
        db.get("/opt/app")

    for _ in range(40):
        thread = threading.Thread(target=use)
        thread.start()
        thread.join()
    assert _open_fds() - before < 10  # one connection holds about 3 descriptors


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_forked_child_opens_its_own_connection(db_path):
    db = SQLiteDB(db_path)
    db.set(make_form(tag=1))
    pid = os.fork()
    if pid == 0:  # child: report through the exit code only
        code = 1
        try:
            child_db = SQLiteDB(db_path)
            if child_db.get("/opt/app") == make_form(tag=1):
                child_db.set(make_form("/opt/child", tag=3))
                code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    db.set(make_form(tag=2))  # the parent's connection still works
    assert_exact(db.get("/opt/child"), make_form("/opt/child", tag=3))
    assert_exact(db.get("/opt/app"), make_form(tag=2))


def test_path_like_and_relative_paths_share_a_file(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    SQLiteDB("rel/check.db").set(make_form())
    assert SQLiteDB(tmp_path / "rel" / "check.db").path == str(tmp_path / "rel" / "check.db")
    assert_exact(SQLiteDB(tmp_path / "rel" / "check.db").get("/opt/app"), make_form())


def test_unopenable_location_is_a_store_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(StoreError, match=str(blocker)):
        SQLiteDB(blocker / "check.db")
    (tmp_path / "dir.db").mkdir()
    with pytest.raises(StoreError, match="dir.db"):
        SQLiteDB(tmp_path / "dir.db")
    with pytest.raises(TypeError):
        SQLiteDB(os.fsencode(tmp_path / "bytes.db"))
