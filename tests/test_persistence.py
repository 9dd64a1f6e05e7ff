"""Saving and loading: is_changed, save_to_db and get_from_db, with stand-in and real stores."""

from __future__ import annotations

import gc
import logging
import types
import weakref

import pytest

from lantaris.check.db import output, sqlitedb
from lantaris.utils import DataNotExistsError

from .conftest import run_python

App = output.AppCheckData
WARNING = "应用软件{}已经存在于数据库当中,不需要更新！"


def sample(path="/opt/app", status=0):
    record = App(path)
    record.add("elf", "bin/a", "libc", "2.31", "/lib/libc.so.6", "printf")
    record.add("so", "lib/b.so", "libz", "1.2", "/lib/libz.so", "inflate", status)
    return record


class Ticking:
    """A clock whose every reading is a new text."""

    def __init__(self):
        self.count = 0

    def strftime(self, pattern):
        assert pattern == "%Y-%m-%d %H:%M:%S"
        self.count += 1
        return f"2024-05-06 07:08:{self.count:02d}"


@pytest.fixture
def clock(monkeypatch):
    ticking = Ticking()
    monkeypatch.setattr(output, "time", ticking)
    return ticking


# ---- is_changed -------------------------------------------------------------------------------

class Store:
    def __init__(self, stored):
        self.stored = stored
        self.asked = []

    def get(self, app_path):
        self.asked.append(app_path)
        return self.stored


@pytest.mark.parametrize(
    "stored, expected",
    [
        (None, True), ({}, True), (0, True), ("", True), ([], True),
        ({"compatible": 0}, False), ({"compatible": 1}, True), ({"compatible": -1}, True),
        ({"compatible": 0.0}, False), ({"compatible": False}, False),
        # any subscriptable value answers for itself
        (type("Stored", (), {"__getitem__": lambda self, key: 0})(), False),
    ],
)
def test_is_changed(stored, expected):
    record = sample(status=0)
    store = Store(stored)
    result = record.is_changed(store)
    assert result is expected and store.asked == ["/opt/app"]


def test_is_changed_order_of_reads():
    order = []

    class Watched(App):
        @property
        def app_path(self):
            order.append("app_path")
            return "/a"

        @app_path.setter
        def app_path(self, value):
            pass

        @property
        def compatible(self):
            order.append("compatible")
            return 1

    class Status:
        def __eq__(self, other):
            order.append(("eq", other))
            return NotImplemented

    class Lookup:
        def __getattr__(self, name):
            order.append(("lookup", name))
            return lambda path: {"compatible": Status()}

    record = Watched("/a")
    order.clear()
    assert record.is_changed(Lookup()) is True  # the reflected int == Status is False
    assert order == [("lookup", "get"), "app_path", "compatible", ("eq", 1)]


@pytest.mark.parametrize(
    "stored, error, text",
    [
        ({"status": 1}, KeyError, "'compatible'"),
        (5, TypeError, "'int' object is not subscriptable"),
        ({"compatible": type("Bad", (), {"__eq__": lambda s, o: 1 / 0})()},
         ZeroDivisionError, None),
        ({"compatible": type("NoBool", (), {
            "__eq__": lambda s, o: type("V", (), {"__bool__": lambda s: 1 / 0})()})()},
         ZeroDivisionError, None),
    ],
)
def test_is_changed_failures(stored, error, text):
    reads = []

    class Watched(App):
        @property
        def compatible(self):
            reads.append("compatible")
            return 1

    with pytest.raises(error, match=text) as excinfo:
        Watched("/a").is_changed(Store(stored))
    if error is KeyError:
        assert excinfo.value.args == ("compatible",) and reads == []


# ---- save_to_db -------------------------------------------------------------------------------

def test_first_save_writes(memory_store, clock, monkeypatch, caplog):
    monkeypatch.setattr(output.BaseConfig, "DB_PATH", "/somewhere/check.db")
    record = sample()
    created = record.app_create_time
    assert record.save_to_db() is None
    (init, get, put), = [memory_store.calls]
    assert init == ("init", "/somewhere/check.db") and get == ("get", "/opt/app")
    form = put[1]
    assert form == record.as_dict() and form["app_check_time"] == "2024-05-06 07:08:03"
    assert record.app_check_time == "2024-05-06 07:08:03" and record.app_create_time == created
    assert caplog.records == []


def test_equal_status_is_skipped_with_one_warning(memory_store, clock, caplog):
    record = sample(status=0)
    record.save_to_db()
    checked = record.app_check_time
    record.message = "changed"
    record.add("elf", "bin/c", "p", "v", "l", "f", 0)
    memory_store.calls.clear()
    with caplog.at_level(logging.WARNING, logger="lantaris"):
        record.save_to_db()
    assert [c[0] for c in memory_store.calls] == ["init", "get"]
    assert record.app_check_time == checked
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("lantaris", logging.WARNING, WARNING.format("/opt/app"))]


def test_changed_status_writes_again(memory_store, clock):
    record = sample(status=0)
    record.save_to_db()
    record.compatible_data["so"][0].compatible = 1
    record.save_to_db()
    forms = [c[1] for c in memory_store.calls if c[0] == "set"]
    assert [f["compatible"] for f in forms] == [0, 1]
    assert forms[1]["app_check_time"] > forms[0]["app_check_time"]


@pytest.mark.parametrize("path, text", [(5, "5"), (None, "None"), (("a", 1), "('a', 1)")])
def test_warning_text_of_other_paths(memory_store, path, text, monkeypatch):
    messages = []
    monkeypatch.setattr(output, "logger", types.SimpleNamespace(warning=messages.append))
    record = App(path)
    memory_store.forms[path] = {"compatible": 1}
    record.save_to_db()
    assert messages == [WARNING.format(text)]
    assert WARNING.format("/opt/app") == "应用软件/opt/app已经存在于数据库当中,不需要更新！"


def test_names_and_members_are_looked_up_at_every_save(memory_store, monkeypatch):
    record = sample()
    locations = []

    class Other(memory_store):
        def __init__(self, location):
            locations.append(location)

    monkeypatch.setattr(output, "SQLiteDB", Other)
    monkeypatch.setattr(output.BaseConfig, "DB_PATH", "first")
    record.save_to_db()
    monkeypatch.setattr(output, "BaseConfig", types.SimpleNamespace(DB_PATH="second"))
    record.is_changed = lambda db: False  # the record's own member, as looked up on it
    messages = []
    monkeypatch.setattr(output, "logger", types.SimpleNamespace(warning=messages.append))
    record.save_to_db()
    assert locations == ["first", "second"] and len(messages) == 1


class Failing(Exception):
    pass


def fail(*args, **kwargs):
    raise Failing


def store_with(**methods):
    return type("Store", (), {"__init__": lambda self, location: None, **methods})


EMPTY = lambda self, path: None  # noqa: E731
SAME = lambda self, path: {"compatible": 0}  # noqa: E731


@pytest.mark.parametrize(
    "store, patch, renewed",
    [
        (fail, None, False),
        (store_with(get=fail), None, False),
        (store_with(get=lambda s, p: {"other": 1}), None, False),
        (store_with(get=lambda s, p: 7), None, False),
        (store_with(get=EMPTY, set=fail), "clock", False),
        (store_with(get=EMPTY), None, True),                  # no set
        (store_with(get=EMPTY, set=lambda s, f: None), "as_dict", True),
        (store_with(get=EMPTY, set=fail), None, True),
        (store_with(get=SAME), "logger", False),
    ],
    ids=["store fails", "get fails", "no compatible", "not subscriptable", "clock fails",
         "no set", "as_dict fails", "set fails", "warning fails"],
)
def test_save_failures(store, patch, renewed, monkeypatch):
    monkeypatch.setattr(output, "SQLiteDB", store)
    record = sample()
    if patch == "clock":
        monkeypatch.setattr(output, "time", types.SimpleNamespace(strftime=fail))
    elif patch == "as_dict":
        record.as_dict = fail
    elif patch == "logger":
        monkeypatch.setattr(output, "logger", types.SimpleNamespace(warning=fail))
    checked = record.app_check_time = "before"
    with pytest.raises((Failing, KeyError, TypeError, AttributeError)):
        record.save_to_db()
    assert (record.app_check_time != checked) is renewed


def test_store_without_set_is_refused_before_the_form_is_built(monkeypatch):
    monkeypatch.setattr(output, "SQLiteDB", store_with(get=EMPTY))
    record = sample()
    record.as_dict = lambda: pytest.fail("as_dict must not run")
    with pytest.raises(AttributeError, match="'Store' object has no attribute 'set'"):
        record.save_to_db()


def test_check_time_that_cannot_be_set(memory_store):
    class Fixed(App):
        app_check_time = property(lambda self: "fixed")

    record = object.__new__(Fixed)
    record.app_path, record.compatible_data = "/a", {}
    with pytest.raises(AttributeError):
        record.save_to_db()
    assert [c[0] for c in memory_store.calls] == ["init", "get"]


def test_store_object_is_released(monkeypatch):
    made = []

    class Tracked:
        def __init__(self, location):
            made.append(weakref.ref(self))

        def get(self, path):
            return {"status": 1} if path == "/broken" else None

        def set(self, form):
            pass

    monkeypatch.setattr(output, "SQLiteDB", Tracked)
    sample().save_to_db()
    with pytest.raises(DataNotExistsError):
        App.get_from_db("/missing")
    with pytest.raises(KeyError):
        App("/broken").save_to_db()
    gc.collect()
    assert len(made) == 3 and all(ref() is None for ref in made)


# ---- get_from_db ------------------------------------------------------------------------------

def test_get_from_db(memory_store):
    original = sample()
    memory_store.forms["/opt/app"] = original.as_dict()
    loaded = App.get_from_db("/opt/app")
    assert type(loaded) is App and loaded.as_dict() == original.as_dict()
    assert [c[0] for c in memory_store.calls] == ["init", "get"]

    class Sub(App):
        pass

    assert type(Sub.get_from_db("/opt/app")) is Sub
    assert type(Sub("/x").get_from_db("/opt/app")) is Sub


@pytest.mark.parametrize("stored", [None, {}, 0])
def test_get_from_db_when_nothing_is_stored(memory_store, stored):
    memory_store.forms["/opt/app"] = stored
    with pytest.raises(DataNotExistsError) as excinfo:
        App.get_from_db("/opt/app")
    assert excinfo.value.args == ("数据不存在",) and type(excinfo.value) is DataNotExistsError


@pytest.mark.parametrize(
    "replacement, error, text",
    [
        (lambda message: KeyError, KeyError, None),  # a class: raised as a new instance of it
        (lambda message: "not an exception", TypeError, "exceptions must derive from BaseException"),
        (lambda message: ValueError(message * 2), ValueError, "数据不存在数据不存在"),
    ],
)
def test_get_from_db_raises_by_host_rules(memory_store, monkeypatch, replacement, error, text):
    monkeypatch.setattr(output, "DataNotExistsError", replacement)
    with pytest.raises(error, match=text):
        App.get_from_db("/absent")


def test_get_from_db_passes_form_errors(memory_store):
    memory_store.forms["/bad"] = {"compatible_data": {"elf": [None]}}
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping"):
        App.get_from_db("/bad")


# ---- through the real store -------------------------------------------------------------------

def stored_form(db_path, app_path):
    return sqlitedb.SQLiteDB(str(db_path)).get(app_path)


def test_real_store_save_skip_and_rewrite(db_path, clock, caplog):
    record = sample(status=0)
    record.save_to_db()
    assert db_path.exists()
    first = stored_form(db_path, "/opt/app")
    assert first == record.as_dict()

    record.message = "not saved: the status is unchanged"
    with caplog.at_level(logging.WARNING, logger="lantaris"):
        record.save_to_db()
    assert [r.getMessage() for r in caplog.records] == [WARNING.format("/opt/app")]
    assert stored_form(db_path, "/opt/app") == first

    record.compatible_data["so"][0].compatible = 1
    record.save_to_db()
    second = stored_form(db_path, "/opt/app")
    assert second["compatible"] == 1 and second["message"] == record.message
    assert second["app_check_time"] > first["app_check_time"]


def test_real_store_round_trip(db_path):
    record = sample(status=-1)
    record.add("jar", "lib/x.jar", "guava", "31", "/usr/share/java/guava.jar", "of", 0)
    record.save_to_db()
    loaded = App.get_from_db("/opt/app")
    assert loaded.as_dict() == record.as_dict()
    assert list(loaded.compatible_data) == ["elf", "so", "jar"] and loaded.compatible == -1
    with pytest.raises(DataNotExistsError, match="数据不存在"):
        App.get_from_db("/opt/other")


def test_real_store_persists_across_processes(db_path):
    sample().save_to_db()
    result = run_python(f"""
        from lantaris.check.db.output import AppCheckData
        from lantaris.utils import BaseConfig
        BaseConfig.DB_PATH = {str(db_path)!r}
        record = AppCheckData.get_from_db("/opt/app")
        print(record.compatible, sorted(record.compatible_data))
    """)
    assert result.stdout.strip() == "0 ['elf', 'so']", result.stderr


def test_store_location_from_the_environment(tmp_path):
    target = tmp_path / "env" / "check.db"
    result = run_python("""
        from lantaris.check.db.output import AppCheckData
        from lantaris.utils import BaseConfig
        AppCheckData("/from/env").save_to_db()
        print(BaseConfig.DB_PATH)
    """, env={"LANTARIS_DB_PATH": str(target)})
    assert result.stdout.strip() == str(target), result.stderr
    assert stored_form(target, "/from/env")["app_path"] == "/from/env"
