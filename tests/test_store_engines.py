"""The store's contract, run against both engines: exact round trips, refusals, typed keys,
listing order and the history of checks."""

from __future__ import annotations

import math
import pathlib
import threading
from datetime import datetime, timezone

import pytest
from hypothesis import HealthCheck, given, settings

from lantaris.check.db.sqlitedb import SQLiteDB, close_all, writes

from .test_store import REFUSED, Colour, Text, assert_exact, forms, make_form


@pytest.fixture(autouse=True)
def _close_connections():
    yield
    close_all()


@pytest.fixture(params=["sqlite", "postgres"])
def location(request, tmp_path):
    """Where a new empty store is, on each engine."""
    if request.param == "sqlite":
        return str(tmp_path / "data" / "check.db")
    return request.getfixturevalue("pg_url")


def checks_stored(location):
    db = SQLiteDB(location)
    return sorted((repr(i["app_path"]), i["checks"]) for i in db.list_apps())


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(form=forms)
def test_round_trip_is_exact(location, form):
    db = SQLiteDB(location)
    db.set(form)
    assert_exact(db.get(form["app_path"]), form)
    [latest] = db.history(form["app_path"], limit=1)
    assert_exact(db.get_check(form["app_path"], latest["check_id"]), form)


def test_strings_that_json_escapes_survive(location):
    tricky = ["", "\x00", "\ud800", "\udfff\ud800", "é漢🙂", '"\\/\b\f\n\r\t', "\u2028\u2029"]
    app = "\ud83d/app\x00"
    form = make_form(app_path=app, check_time="\x00\ud800 é")
    form["compatible_data"] = {s: [{"k" + s: s}] for s in tricky}
    db = SQLiteDB(location)
    db.set(form)
    assert_exact(db.get(app), form)
    assert db.list_apps()[0]["app_check_time"] == "\x00\ud800 é"


@pytest.mark.parametrize("change, error, place", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_values_name_their_place_and_write_nothing(location, change, error, place):
    db = SQLiteDB(location)
    earlier = make_form(tag=1)
    db.set(earlier)
    before = checks_stored(location)
    bad = make_form(tag=2)
    change(bad)
    count = writes()
    with pytest.raises(error) as caught:
        db.set(bad)
    assert place in str(caught.value)
    assert checks_stored(location) == before and writes() == count
    assert_exact(db.get("/opt/app"), earlier)


@pytest.mark.parametrize(
    "path, error",
    [(pathlib.Path("/opt/app"), TypeError), (b"/opt/app", TypeError), (Text("/opt/app"), TypeError),
     (Colour.RED, TypeError), (math.nan, ValueError)],
    ids=["Path", "bytes", "str-subclass", "int-enum", "nan"],
)
def test_reads_refuse_what_set_refuses(location, path, error):
    db = SQLiteDB(location)
    db.set(make_form(app_path="/opt/app"))
    db.set(make_form(app_path=1))
    for read in (db.get, db.history, db.first_seen, db.delete, lambda p: db.get_check(p, 1)):
        with pytest.raises(error, match=r"^app_path"):
            read(path)


def test_path_types_never_collide(location):
    paths = [5, "5", True, 1, 1.0, "true", None, "None", "null", 0, False, 0.0, -0.0, "", "0"]
    db = SQLiteDB(location)
    for i, path in enumerate(paths):
        db.set(make_form(app_path=path, tag=i, children=1))
    for i, path in enumerate(paths):
        assert_exact(db.get(path), make_form(app_path=path, tag=i, children=1))
        assert len(db.history(path)) == 1
    listed = [item["app_path"] for item in db.list_apps()]
    assert sorted(map(repr, listed)) == sorted(map(repr, paths))


def test_list_apps_newest_first_with_stored_values(location):
    db = SQLiteDB(location)
    assert db.list_apps() == []
    db.set(make_form("/b", check_time="2024-03-02 08:00:00", compatible=0))
    db.set(make_form("/a", check_time="2024-03-02 08:00:00", compatible=1))
    db.set(make_form("/c", check_time="2024-01-01 00:00:00", compatible="partly"))
    db.set(make_form("/old", check_time="2025-01-01 00:00:00"))
    db.set(make_form("/old", check_time="2023-12-31 23:59:59", compatible=0))  # moves down
    for path, when in [("/n9", 9), ("/n10", 10), ("/big", 2**70), ("/n9.5", 9.5), ("/neg", -(2**70))]:
        db.set(make_form(path, check_time=when, children=0))
    db.set({"app_path": 7})  # no time, no status
    db.set(make_form("/list-time", check_time=[1]))
    listed = db.list_apps()
    assert [(i["app_path"], i["compatible"], i["app_check_time"], i["checks"]) for i in listed] == [
        ("/a", 1, "2024-03-02 08:00:00", 1),
        ("/b", 0, "2024-03-02 08:00:00", 1),
        ("/c", "partly", "2024-01-01 00:00:00", 1),
        ("/old", 0, "2023-12-31 23:59:59", 2),
        ("/big", 1, 2**70, 1),
        ("/n10", 1, 10, 1),
        ("/n9.5", 1, 9.5, 1),
        ("/n9", 1, 9, 1),
        ("/neg", 1, -(2**70), 1),
        ("/list-time", 1, [1], 1),
        (7, None, None, 1),
    ]
    assert [i["first_seen"] for i in listed] == [db.first_seen(i["app_path"]) for i in listed]


def _parse_utc(text):
    when = datetime.fromisoformat(text)
    assert when.utcoffset() == timezone.utc.utcoffset(None)
    return when


def test_history_newest_first_with_first_seen_delete_and_prune(location):
    db = SQLiteDB(location)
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
def test_prune_keep_must_be_positive_int(location, bad):
    db = SQLiteDB(location)
    db.set(make_form())
    with pytest.raises(ValueError, match="keep"):
        db.prune(bad)
    assert len(db.history("/opt/app")) == 1


def test_history_refusals(location):
    db = SQLiteDB(location)
    with pytest.raises(ValueError, match="limit"):
        db.history("/a", limit=-1)
    with pytest.raises(TypeError, match="app_path"):
        db.history(b"/a")
    with pytest.raises(TypeError, match="check_id"):
        db.get_check("/a", "1")
    with pytest.raises(TypeError, match="app_path"):
        db.delete(["/a"])


def test_writes_counts_committed_saves_of_this_thread(location):
    db = SQLiteDB(location)
    start = writes()
    db.set(make_form())
    db.get("/opt/app")
    db.delete("/none")
    assert writes() == start + 1
    with pytest.raises(TypeError):
        db.set(make_form(app_path=b"/x"))
    assert writes() == start + 1
    other = []
    thread = threading.Thread(target=lambda: (SQLiteDB(location).set(make_form()), other.append(writes())))
    thread.start()
    thread.join()
    assert other == [1] and writes() == start + 1
