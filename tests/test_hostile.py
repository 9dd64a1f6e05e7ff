"""Hostile objects: callbacks that raise, answer with the wrong type, or change the very record,
container, class or module name that a method is working on.

Whatever they do, a method ends with the exception the documented behaviour names or the hostile
object's own, never crashes the interpreter, and leaves the record as documented. The native code
holds borrowed references and takes fast paths for the unmodified classes; these tests aim at the
moments where host code runs in between.
"""

from __future__ import annotations

import contextlib
import gc
import os
import pathlib
import re
import sys
import textwrap
import types

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from benchmarks import reference
from lantaris.check.db import output

from .conftest import run_python

App = output.AppCheckData
File = App.FileCheckData
FACT_KEYS = ["file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name"]
ENTRY_KEYS = FACT_KEYS + ["compatible"]
ENTRY = dict(zip(ENTRY_KEYS, ["f", "p", "v", "l", "fn", 0]))
FORM_KEYS = ["app_path", "app_check_time", "app_create_time", "message", "compatible",
             "compatible_data"]
# Under valgrind or a sanitizer the property-based tests run fewer examples.
EXAMPLES = int(os.environ.get("LANTARIS_HOSTILE_EXAMPLES", "200"))
HYPOTHESIS = settings(derandomize=True, database=None, deadline=None, max_examples=EXAMPLES,
                      suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


class Boom(Exception):
    """The hostile objects' own error."""


def boom(*args, **kwargs):
    raise Boom


def facts(record):
    return [getattr(record, key) for key in ENTRY_KEYS]


def filed(record):
    """The record's dependency records as {type key: [six attribute values, ...]}."""
    return {key: [facts(r) for r in records] for key, records in record.compatible_data.items()}


def raises(error, text=None):
    return pytest.raises(error, match=None if text is None else f"^{re.escape(text)}$")


def store_error(obj, name):
    """What the host says when `obj.<name> = value` finds no place for a new attribute: the
    wording differs between host versions, so it is taken from the running one."""
    try:
        setattr(obj, name, None)
    except AttributeError as error:
        return str(error)
    raise AssertionError(f"{type(obj).__name__} objects take new attributes")


def is_error(expected):
    if isinstance(expected, tuple) and expected:
        expected = expected[0]
    return isinstance(expected, type) and issubclass(expected, BaseException)


def outcome(call, expected):
    """Runs `call`: `expected` is an exception class or an (exception class, text) pair that it
    must raise; anything else means it must succeed, and its result is returned."""
    if not is_error(expected):
        return call()
    with raises(*expected) if isinstance(expected, tuple) else pytest.raises(expected):
        call()
    return None


@pytest.fixture
def guarded(monkeypatch):
    """Restores the module's names and the classes' members that a hostile callback rebinds or
    deletes; registers the current values so that teardown puts them back."""
    for name in ("time", "SQLiteDB", "BaseConfig", "logger", "DataNotExistsError"):
        monkeypatch.setattr(output, name, getattr(output, name))
    for cls, names in ((App, ["FileCheckData", "add", "as_dict", "_covert_to_obj", "__init__",
                              "__repr__", "is_changed"]),
                       (File, ["__init__", "as_dict"])):
        for name in names:
            monkeypatch.setattr(cls, name, vars(cls)[name])
    for function in (vars(App)["add"], vars(File)["__init__"]):
        monkeypatch.setattr(function, "__defaults__", function.__defaults__)
    return monkeypatch


@contextlib.contextmanager
def module_names(**replacements):
    """Rebinds module names for a block (usable where function-scoped fixtures are not)."""
    saved = {name: getattr(output, name) for name in
             ("time", "SQLiteDB", "BaseConfig", "logger", "DataNotExistsError")}
    try:
        for name, value in replacements.items():
            setattr(output, name, value)
        yield
    finally:
        for name, value in saved.items():
            setattr(output, name, value)


class Once:
    """Runs `action` the first time it is called, nothing afterwards (bounded re-entrancy)."""

    def __init__(self, action):
        self.action = action
        self.done = False

    def __call__(self, *args):
        if not self.done:
            self.done = True
            return self.action(*args)
        return None


# ---- construction and the clock -------------------------------------------------------------

class Clock:
    def __init__(self, text, action=None):
        self.text = text
        self.action = action
        self.readings = 0

    def strftime(self, pattern):
        self.readings += 1
        if self.action is not None:
            self.action()
        return self.text


@pytest.mark.parametrize(
    "first_action, expected",
    [
        (lambda second: setattr(output, "time", second), ("first", "second")),
        (lambda second: delattr(output, "time"), (NameError, "name 'time' is not defined")),
        (lambda second: setattr(output, "time", types.SimpleNamespace()),
         (AttributeError, "'types.SimpleNamespace' object has no attribute 'strftime'")),
        (lambda second: App("/nested"), ("first", "first")),  # re-entrant construction
    ],
    ids=["rebound", "deleted", "rebound to an object without strftime", "re-entrant"],
)
def test_clock_changes_the_module_between_the_two_readings(guarded, first_action, expected):
    second = Clock("second")
    first = Clock("first")
    first.action = Once(lambda: first_action(second))
    output.time = first
    record = outcome(lambda: App("/a"), expected)
    if record is not None:
        assert (record.app_check_time, record.app_create_time) == expected


def test_clock_answers_with_any_object(guarded):
    text = ["not", "a", "text"]
    output.time = Clock(text)
    record = App("/a")
    assert record.app_check_time is text and record.app_create_time is text
    output.time = types.SimpleNamespace(strftime=None)
    with raises(TypeError, "'NoneType' object is not callable"):
        App("/a")


# ---- text form ------------------------------------------------------------------------------

class Formats:
    def __init__(self, action):
        self.action = action

    def __format__(self, spec):
        assert spec == ""
        return self.action(self)


class Text(str):
    pass


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda record: Formats(boom), Boom),
        (lambda record: Formats(lambda s: 5), (TypeError, "__format__ must return a str, not int")),
        (lambda record: Formats(lambda s: Text("sub")), "<AppCheckData(app_path=sub)>"),
        (lambda record: Formats(lambda s: (delattr(record, "app_path"), "gone")[1]),
         "<AppCheckData(app_path=gone)>"),
        (lambda record: Formats(lambda s: (setattr(record, "app_path", "x"), repr(record))[1]),
         "<AppCheckData(app_path=<AppCheckData(app_path=x)>)>"),
        (lambda record: record, RecursionError),
    ],
    ids=["raises", "not a text", "text subclass", "deletes app_path", "re-enters repr", "itself"],
)
def test_repr_of_hostile_paths(make, expected):
    record = App("/a")
    # The slot, the method through the class, str() and format() all give the same text.
    for show in (repr, str, App.__repr__, lambda r: f"{r}"):
        record.app_path = make(record)
        text = outcome(lambda: show(record), expected)
        if text is not None:
            assert text == expected


def test_repr_follows_the_class_when_the_method_is_replaced_or_removed(guarded):
    record = App("/a")
    App.__repr__ = lambda self: "mine"
    assert repr(record) == "mine"
    del App.__repr__
    assert repr(record).startswith("<lantaris.check.db.output.AppCheckData object at 0x")
    App.__repr__ = vars(File)["as_dict"]  # a native method of the other class
    with raises(AttributeError, "'AppCheckData' object has no attribute 'file_path'"):
        repr(record)


# ---- add ------------------------------------------------------------------------------------

class Marker:
    def __init__(self, label):
        self.label = label

    def __repr__(self):
        return f"Marker({self.label!r})"


def factory_doing(action):
    """An instance factory that runs `action(record)` once and then builds the real record."""

    def make(record):
        once = Once(action)

        def factory(*args):
            once(record)
            return File(*args)

        return factory

    return make


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda r: setattr(r, "compatible_data", {"new": []}),
         lambda r, old, result: filed(r) == {"new": [], "elf": [["f", "p", "v", "l", "fn", 1]]}
         and old == {}),
        (lambda r: delattr(r, "compatible_data"), AttributeError),
        (lambda r: setattr(r, "compatible_data", None),
         (AttributeError, "'NoneType' object has no attribute 'setdefault'")),
        (lambda r: r.add("elf", "inner", "p", "v", "l", "fn", 0),
         lambda r, old, result: [x.file_path for x in r.compatible_data["elf"]] == ["inner", "f"]),
        (lambda r: r.compatible_data.setdefault("elf", []).extend([1, 2]),
         lambda r, old, result: len(r.compatible_data["elf"]) == 3),
        (lambda r: r.compatible_data.update({k: [] for k in range(100)}),  # forces a resize
         lambda r, old, result: len(r.compatible_data) == 101 and len(r.compatible_data["elf"]) == 1),
        (boom, Boom),
    ],
    ids=["replaces data", "deletes data", "sets data None", "re-enters add", "files under the key",
         "resizes data", "raises"],
)
def test_factory_that_changes_the_record(action, expected):
    record = App("/a")
    old = record.compatible_data
    record.FileCheckData = factory_doing(action)(record)
    result = outcome(lambda: record.add("elf", "f", "p", "v", "l", "fn"), expected)
    if is_error(expected):
        assert old == {}  # nothing was filed
    else:
        assert result is None and expected(record, old, result)


def test_class_attribute_factory_replaced_mid_call(guarded):
    made = []

    class First(File):
        def __init__(self, *args):
            App.FileCheckData = Second  # the next add looks the class attribute up again
            made.append("first")
            super().__init__(*args)

    class Second(File):
        def __init__(self, *args):
            del App.FileCheckData
            made.append("second")
            super().__init__(*args)

    App.FileCheckData = First
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn")
    record.add("elf", "g", "p", "v", "l", "fn")
    with raises(AttributeError, "'AppCheckData' object has no attribute 'FileCheckData'"):
        record.add("elf", "h", "p", "v", "l", "fn")
    assert made == ["first", "second"]
    assert [type(r) for r in record.compatible_data["elf"]] == [First, Second]


class Group:
    def __init__(self, append):
        self.append = append


class Mapping:
    def __init__(self, setdefault):
        self.setdefault = setdefault


@pytest.mark.parametrize(
    "setdefault, expected",
    [
        (boom, Boom),
        (lambda key, default: None, (AttributeError, "'NoneType' object has no attribute 'append'")),
        (lambda key, default: (), (AttributeError, "'tuple' object has no attribute 'append'")),
        (lambda key, default: Group(boom), Boom),
        (lambda key, default: Group(lambda item: "ignored"), None),
        (lambda key, default: default, None),  # the fresh list, filed nowhere
        (lambda key, default: Group(None), (TypeError, "'NoneType' object is not callable")),
    ],
    ids=["raises", "None", "tuple", "append raises", "append answers", "fresh list", "append None"],
)
def test_setdefault_and_append_that_misbehave(setdefault, expected):
    record = App("/a")
    record.compatible_data = Mapping(setdefault)
    assert outcome(lambda: record.add("elf", "f", "p", "v", "l", "fn"), expected) is None


def test_append_that_re_enters_add_on_the_same_record():
    record = App("/a")
    order = []

    class Reentrant(list):
        def append(self, item):
            order.append(item.file_path)
            if item.file_path == "outer":
                record.add("elf", "inner", "p", "v", "l", "fn")
            super().append(item)

    record.compatible_data["elf"] = Reentrant()
    record.add("elf", "outer", "p", "v", "l", "fn")
    assert order == ["outer", "inner"]
    assert [r.file_path for r in record.compatible_data["elf"]] == ["inner", "outer"]


class Key:
    """A type key whose hashing and comparison run host code."""

    def __init__(self, hash_value=0, eq=None, hash_action=None):
        self.hash_value = hash_value
        self.eq = eq
        self.hash_action = hash_action

    def __hash__(self):
        if self.hash_action is not None:
            self.hash_action()
        return self.hash_value

    def __eq__(self, other):
        return NotImplemented if self.eq is None else self.eq(other)


def test_type_keys_with_hostile_hash_and_eq():
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn")
    before = filed(record)
    for key, error in [(Key(hash_action=boom), Boom), (Key(hash("elf"), eq=boom), Boom),
                       (Key(hash("elf"), eq=lambda other: Status(truth=boom)), Boom)]:
        with pytest.raises(error):
            record.add(key, "g", "p", "v", "l", "fn")
        assert filed(record) == before

    class BadHash:
        __hash__ = lambda self: "no"  # noqa: E731

    with raises(TypeError, "__hash__ method should return an integer"):
        record.add(BadHash(), "g", "p", "v", "l", "fn")

    # NotImplemented from __eq__ means "not equal": the key is filed separately. (A key whose
    # comparison empties the dict is left out: it corrupts the host's own dict.setdefault.)
    record.add(Key(hash("elf")), "h", "p", "v", "l", "fn")
    assert len(record.compatible_data) == 2


def test_defaults_of_add_replaced_mid_call(guarded):
    add = vars(App)["add"]

    def factory(*args):
        add.__defaults__ = (Marker("new"),)
        gc.collect()  # the old tuple would be freed here if the call did not hold it
        return File(*args)

    add.__defaults__ = (Marker("old"),)
    record = App("/a")
    record.FileCheckData = factory
    record.add("elf", "f", "p", "v", "l", "fn")
    assert record.compatible_data["elf"][0].compatible.label == "old"
    del record.FileCheckData
    record.add("elf", "g", "p", "v", "l", "fn")
    assert record.compatible_data["elf"][1].compatible.label == "new"
    add.__defaults__ = None
    with raises(TypeError, "add() takes exactly 8 positional arguments (7 given)"):
        record.add("elf", "h", "p", "v", "l", "fn")
    add.__defaults__ = ()
    record.add("elf", "h", "p", "v", "l", "fn", 0)
    assert len(record.compatible_data["elf"]) == 3


def test_defaults_of_the_record_constructor_replaced_while_it_assigns(guarded):
    init = vars(File)["__init__"]
    seen = []

    class Replacing(File):
        def __setattr__(self, name, value):
            if name == "file_path":
                init.__defaults__ = tuple(Marker(f"new{i}") for i in range(5))
                gc.collect()
            seen.append(name)
            super().__setattr__(name, value)

    init.__defaults__ = tuple(Marker(f"old{i}") for i in range(5))
    record = Replacing("f")
    assert seen == ENTRY_KEYS
    assert [getattr(record, key).label for key in ENTRY_KEYS[1:]] == [f"old{i}" for i in range(5)]
    assert File("g").dep_pkg_name.label == "new0"
    init.__defaults__ = tuple(range(10))  # longer than the parameters: the last ones apply
    assert File("g").compatible == 9
    with raises(AttributeError, store_error(0, "file_path")):
        init()  # every parameter has a default now, `self` included


# ---- the aggregated status -------------------------------------------------------------------

class IntLike(int):
    pass


STATUS_POOL = [1, 0, -1, True, False, 2, -2, 7, 10**30, -10**30, 1.0, -1.0, 0.0, None, "", "x",
               IntLike(0), IntLike(-1), IntLike(1), (), (0,), frozenset()]


def model_status(statuses):
    collected = set()
    for status in statuses:
        collected.add(status)
    if all(list(collected)):
        return 1
    return -1 if -1 in collected else 0


class Stand:
    """A stand-in dependency record (the generic attribute route)."""

    def __init__(self, compatible):
        self.compatible = compatible


@HYPOTHESIS
@given(st.lists(st.lists(st.one_of(st.sampled_from(STATUS_POOL), st.integers(-20, 20)),
                         max_size=14), max_size=4))
def test_aggregation_follows_the_set_rule(groups):
    record = App("/a")
    for number, statuses in enumerate(groups):
        record.compatible_data[number] = []  # empty groups take part as well
        for status in statuses:
            record.add(number, "f", "p", "v", "l", "fn", status)
    expected = model_status(status for statuses in groups for status in statuses)
    result = record.compatible
    assert result == expected and type(result) is int
    record.compatible_data = {n: [Stand(s) for s in statuses] for n, statuses in enumerate(groups)}
    assert record.compatible == expected


class Status:
    """A status value whose hashing, comparison and truth run host code."""

    def __init__(self, hash_value=12345, eq=None, truth=None):
        self.hash_value = hash_value
        self.eq = eq
        self.truth = truth

    def __hash__(self):
        if callable(self.hash_value):
            return self.hash_value()
        return self.hash_value

    def __eq__(self, other):
        return NotImplemented if self.eq is None else self.eq(other)

    def __bool__(self):
        return True if self.truth is None else self.truth()


MANY = list(range(2, 12))  # more distinct integers than the collector keeps without a set


@pytest.mark.parametrize(
    "statuses, expected",
    [
        ([1, 0, Status(hash_value=boom)], Boom),
        (MANY + [Status(hash_value=boom)], Boom),
        ([1, Status(truth=boom)], Boom),
        ([Status(truth=lambda: 2)], (TypeError, "__bool__ should return bool, returned int")),
        ([0, Status(hash(-1), eq=boom)], Boom),            # compared with -1 in the membership test
        ([-1, Status(hash(-1), eq=boom)], Boom),           # compared with -1 while collected
        ([0, Status(hash(-1), eq=lambda other: True)], -1),
        ([0, Status(hash(-1), eq=lambda other: Status(truth=boom))], Boom),
        (MANY + [0, -1], -1),
        (MANY + [0, 10**40], 0),
        ([10**40, 0, -1.0], -1),
        ([[1]], (TypeError, "unhashable type: 'list'")),
        (MANY + [[1]], (TypeError, "unhashable type: 'list'")),
    ],
    ids=["hash raises", "hash raises after many", "truth raises", "truth not bool",
         "eq with -1 raises", "eq while collecting raises", "equal to -1", "eq answers badly",
         "many ints", "huge int", "huge int and float", "unhashable", "unhashable after many"],
)
def test_hostile_status_values(statuses, expected):
    record = App("/a")
    for status in statuses:
        record.add("elf", "f", "p", "v", "l", "fn", status)
    before = filed(record)
    result = outcome(lambda: record.compatible, expected)
    assert result == (None if is_error(expected) else expected)
    assert filed(record) == before


def test_status_hashing_that_changes_the_record():
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn", 0)
    data = record.compatible_data

    def replace():
        record.compatible_data = None
        data["elf"].clear()  # the list being walked
        return 7

    record.add("elf", "g", "p", "v", "l", "fn", Status(hash_value=replace))
    record.add("elf", "h", "p", "v", "l", "fn", -1)
    assert record.compatible == 0  # the walk ended with the emptied list
    assert record.compatible_data is None


class Records:
    """A record list that is not a list: iteration runs host code."""

    def __init__(self, items, on_iter=None, on_next=None):
        self.items = list(items)
        self.on_iter = on_iter
        self.on_next = on_next

    def __iter__(self):
        if self.on_iter is not None:
            return self.on_iter(self)
        return self

    def __next__(self):
        if self.on_next is not None:
            self.on_next(self)
        if not self.items:
            raise StopIteration
        return self.items.pop(0)


def yielding_after(action, *items):
    action()
    yield from items


class Again:
    """An iterable that can be walked many times, running `action` at every start."""

    def __init__(self, items, action):
        self.items = items
        self.action = action

    def __iter__(self):
        return yielding_after(self.action, *self.items)


NO_DATA = (AttributeError, "'AppCheckData' object has no attribute 'compatible_data'")


@pytest.mark.parametrize(
    "make, status, entries",
    [
        (lambda r: Records([], on_iter=boom), Boom, Boom),
        (lambda r: Records([], on_iter=lambda s: 5),
         (TypeError, "iter() returned non-iterator of type 'int'"),
         (TypeError, "iter() returned non-iterator of type 'int'")),
        (lambda r: Records([File("f", compatible=0)], on_next=Once(boom)), Boom, Boom),
        (lambda r: Records([File("f", compatible=0), File("g")],
                           on_next=lambda s: r.compatible_data.__setitem__("x", [])),
         (RuntimeError, "dictionary changed size during iteration"),
         (RuntimeError, "dictionary changed size during iteration")),
        # as_dict reads the status (one walk) before it reads the data for the form.
        (lambda r: Records([File("f", compatible=0)],
                           on_next=lambda s: r.__dict__.pop("compatible_data", None)), 0, NO_DATA),
        (lambda r: Records([File("f", compatible=0)], on_next=lambda s: s.items.clear()), 1, 0),
        (lambda r: iter([File("f", compatible=0)]), 0, 0),  # used up by the status
        (lambda r: yielding_after(lambda: r.__dict__.pop("message", None),
                                  File("f", compatible=0)), 0, 0),
        (lambda r: Again([File("f", compatible=0)], lambda: r.__dict__.pop("message", None)),
         0, 1),
    ],
    ids=["iter raises", "iter not an iterator", "next raises", "data grows", "data deleted",
         "list emptied", "an iterator", "a generator changing the record",
         "an iterable changing the record"],
)
def test_record_lists_that_run_host_code(make, status, entries):
    record = App("/a")
    record.compatible_data = {"elf": make(record)}
    assert outcome(lambda: record.compatible, status) == (None if is_error(status) else status)
    record.message = ""
    record.compatible_data = {"elf": make(record)}
    form = outcome(record.as_dict, entries)
    if not is_error(entries):
        assert len(form["compatible_data"]["elf"]) == entries
        assert form["message"] == ""  # read before the walk changed the record


# ---- the fast paths follow every change of the classes ---------------------------------------

def first_entry(record):
    return record.as_dict()["compatible_data"]["elf"][0]


def new_dependency(record):
    record.add("so", "g", "p", "v", "l", "fn")
    return record.compatible_data.pop("so")[0]


def without_status(record):
    dep = File("g")
    del dep.compatible
    record.compatible_data["so"] = [dep]
    try:
        return record.compatible
    finally:
        del record.compatible_data["so"]


@pytest.mark.parametrize(
    "cls, name, value, check",
    [
        (File, "compatible", property(lambda self: 0), lambda r: r.compatible == 0),
        (File, "file_path", property(lambda self: "class"),
         lambda r: first_entry(r)["file_path"] == "class"),
        (File, "as_dict", lambda self: "entry", lambda r: first_entry(r) == "entry"),
        (File, "__getattribute__",
         lambda self, name: 0 if name == "compatible" else object.__getattribute__(self, name),
         lambda r: r.compatible == 0),
        (File, "__getattr__", lambda self, name: 0, lambda r: without_status(r) == 0),
        (File, "__init__", lambda self, *args: None, lambda r: vars(new_dependency(r)) == {}),
        (File, "__setattr__", lambda self, name, value: object.__setattr__(self, name, "set"),
         lambda r: set(vars(new_dependency(r)).values()) == {"set"}),
        (App, "__init__", lambda self, path: setattr(self, "made", path),
         lambda r: vars(App("/x")) == {"made": "/x"}),
        (App, "__setattr__", lambda self, name, value: object.__setattr__(self, name, "set"),
         lambda r: App("/x").app_path == "set"),
        (App, "compatible_data", property(lambda self: {"elf": [File("f", compatible=0)]}),
         lambda r: r.compatible == 0 and first_entry(r)["compatible"] == 0),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_fast_paths_follow_changes_to_the_classes(guarded, cls, name, value, check):
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn")
    normal = record.as_dict()
    original = vars(cls).get(name)
    for _ in range(3):  # a verdict cached about the class must be dropped and found again
        setattr(cls, name, value)
        assert check(record)
        if original is None:
            delattr(cls, name)
        else:
            setattr(cls, name, original)
        assert record.as_dict() == normal and record.compatible == 1
        assert vars(App("/b"))["app_path"] == "/b" and vars(File("g"))["file_path"] == "g"


def test_fast_paths_follow_a_replaced_constructor():
    # In its own interpreter: once __new__ was assigned, the host cannot make a class allocate
    # the ordinary way again.
    result = run_python("""
        from lantaris.check.db import output
        App = output.AppCheckData
        File = App.FileCheckData
        record = App("/a")
        for _ in range(2):
            record.add("elf", "f", "p", "v", "l", "fn")
        File.__new__ = staticmethod(lambda cls, *args: ("file", args))
        App.__new__ = staticmethod(lambda cls, path: ("app", path))
        record.add("elf", "g", "p", "v", "l", "fn")
        print(File("f"), App("/a"), record.compatible_data["elf"][-1])
    """)
    assert result.stdout.strip() == (
        "('file', ('f',)) ('app', '/a') ('file', ('g', 'p', 'v', 'l', 'fn', 1))"), result.stderr


def test_instance_attributes_that_hide_members_of_dependency_records():
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn", 0)
    dep = record.compatible_data["elf"][0]
    dep.as_dict = lambda: "own"
    assert record.as_dict()["compatible_data"]["elf"] == ["own"]
    del dep.as_dict
    assert record.as_dict()["compatible_data"]["elf"][0]["compatible"] == 0
    del dep.compatible
    with raises(AttributeError, "'FileCheckData' object has no attribute 'compatible'"):
        record.compatible
    with raises(AttributeError, "'FileCheckData' object has no attribute 'compatible'"):
        record.as_dict()
    vars(dep)["compatible"] = -1  # through the attribute dict itself
    vars(dep).pop("file_path")
    assert record.compatible == 1
    with raises(AttributeError, "'FileCheckData' object has no attribute 'file_path'"):
        record.as_dict()
    dep.file_path = "back"
    assert record.as_dict()["compatible_data"]["elf"][0]["file_path"] == "back"


def test_objects_whose_class_was_changed_are_read_by_their_own_attributes():
    class Other:
        pass

    other = Other()
    for index, name in enumerate("abcdefgh"):
        setattr(other, name, index)  # attributes in the places File keeps its six
    other.compatible = 0
    other.__class__ = File
    record = App("/a")
    record.compatible_data = {"elf": [other]}
    assert record.compatible == 0
    with raises(AttributeError, "'FileCheckData' object has no attribute 'file_path'"):
        record.as_dict()

    dep = File("f", compatible=0)
    dep.__class__ = Other
    record.compatible_data = {"elf": [dep]}
    assert record.compatible == 0
    with raises(AttributeError, "'Other' object has no attribute 'as_dict'"):
        record.as_dict()


def test_many_attributes_on_dependency_records():
    record = App("/a")
    records = []
    for number in range(40):  # beyond what the class keeps inline for every instance
        dep = File(f"f{number}", compatible=number % 2)
        for extra in range(number):
            setattr(dep, f"extra{extra}", extra)
        records.append(dep)
    record.compatible_data = {"elf": records}
    assert record.compatible == 0
    entries = record.as_dict()["compatible_data"]["elf"]
    assert [e["file_path"] for e in entries] == [f"f{n}" for n in range(40)]
    assert all(list(e) == ENTRY_KEYS for e in entries)
    late = File("late")
    assert vars(late) == {"file_path": "late", "dep_pkg_name": "", "dep_pkg_version": "",
                          "dep_lib_path": "", "dep_func_name": "", "compatible": 1}


# ---- as_dict --------------------------------------------------------------------------------

class Element:
    """An element whose as_dict runs `action(record)` and answers with `result`."""

    compatible = 1

    def __init__(self, action, result=None):
        self.action = action
        self.result = {} if result is None else result

    def as_dict(self):
        self.action()
        return self.result


def record_with_element(action, result=None):
    record = App("/a")
    record.add("elf", "first", "p", "v", "l", "fn")
    record.compatible_data["elf"].append(Element(lambda: action(record), result))
    record.add("elf", "last", "p", "v", "l", "fn")
    record.add("so", "other", "p", "v", "l", "fn")
    return record


def entry_paths(form):
    return {key: [e.get("file_path") if isinstance(e, dict) else e for e in entries]
            for key, entries in form["compatible_data"].items()}


@pytest.mark.parametrize(
    "action, expected",
    [
        (lambda r: r.compatible_data["elf"].clear(), {"elf": ["first", None], "so": ["other"]}),
        (lambda r: r.compatible_data["elf"].append(Element(lambda: None, "grown")),
         {"elf": ["first", None, "last", "grown"], "so": ["other"]}),
        (lambda r: r.compatible_data.pop("so"), (RuntimeError,
                                                 "dictionary changed size during iteration")),
        (lambda r: setattr(r, "compatible_data", {}), {"elf": ["first", None, "last"],
                                                       "so": ["other"]}),
        (lambda r: [delattr(r, n) for n in FORM_KEYS if n != "compatible"],
         {"elf": ["first", None, "last"], "so": ["other"]}),
        (lambda r: r.as_dict(), RecursionError),  # the element calls back into the same walk
        (boom, Boom),
    ],
    ids=["list cleared", "list grown", "key popped", "data replaced", "attributes deleted",
         "re-entered", "raises"],
)
def test_element_as_dict_that_changes_the_record(action, expected):
    record = record_with_element(action)
    form = outcome(record.as_dict, expected)
    if not is_error(expected):
        assert list(form) == FORM_KEYS and entry_paths(form) == expected


def test_element_as_dict_re_entering_once():
    inner = []
    record = record_with_element(lambda: None)
    record.compatible_data["elf"][1].action = Once(lambda: inner.append(record.as_dict()))
    form = record.as_dict()
    assert entry_paths(form) == entry_paths(inner[0]) == {"elf": ["first", None, "last"],
                                                          "so": ["other"]}


@pytest.mark.parametrize("result", [None, 5, "text", [1, 2], Element(lambda: None)])
def test_element_as_dict_answering_any_object(result):
    record = App("/a")
    record.compatible_data["elf"] = [type("E", (), {"compatible": 1,
                                                    "as_dict": lambda self: result})()]
    assert record.as_dict()["compatible_data"]["elf"][0] is result


@pytest.mark.parametrize("name", FORM_KEYS)
def test_attribute_getters_that_raise(name):
    class Hostile(App):
        pass

    setattr(Hostile, name, property(boom))
    record = object.__new__(Hostile)
    vars(record).update(app_path="/a", app_check_time="t", app_create_time="t", message="",
                        compatible_data={"elf": [File("f")]})
    with pytest.raises(Boom):
        record.as_dict()


def test_type_key_that_fails_when_hashed_again():
    record = App("/a")
    calls = []

    def second_time_fails():
        calls.append(1)
        if len(calls) > 1:
            raise Boom

    key = Key(hash_value=3, hash_action=second_time_fails)
    record.compatible_data[key] = [File("f")]
    with pytest.raises(Boom):
        record.as_dict()  # the key is hashed again to file it in the new form


def test_compatible_data_that_changes_on_every_read():
    class Shifting(App):
        @property
        def compatible_data(self):
            self.__dict__["reads"] = self.__dict__.get("reads", 0) + 1
            return {self.__dict__["reads"]: [File("f", compatible=0)]}

    record = object.__new__(Shifting)
    vars(record).update(app_path="/a", app_check_time="t", app_create_time="t", message="")
    form = record.as_dict()
    assert form["compatible"] == 0 and list(form["compatible_data"]) == [2]


# ---- _covert_to_obj and as_instance ----------------------------------------------------------

class Pairs:
    """A dict()-convertible child entry: an iterable of pairs whose iteration runs `action`."""

    def __init__(self, pairs, action=None):
        self.pairs = list(pairs)
        self.action = action

    def __iter__(self):
        if self.action is not None:
            self.action()
        return iter(self.pairs)


def pairs(action=None, **changes):
    return Pairs(dict(ENTRY, **changes).items(), action)


@pytest.mark.parametrize(
    "build, expected",
    [
        # Pops a type key from the mapping being walked.
        (lambda r, data: {"elf": [ENTRY, pairs(lambda: data.pop("so"))], "so": [ENTRY]},
         ((RuntimeError, "dictionary changed size during iteration"), {"elf": 2})),
        # Empties the list being walked: the walk ends after this element.
        (lambda r, data: {"elf": [pairs(lambda: data["elf"].clear()), ENTRY]},
         (None, {"elf": 1})),
        # Grows the list being walked: the new element is visited too.
        (lambda r, data: {"elf": [pairs(lambda: data["elf"].append(dict(ENTRY)))]},
         (None, {"elf": 2})),
        # Deletes the record's data: add cannot file the entry.
        (lambda r, data: {"elf": [ENTRY, pairs(lambda: delattr(r, "compatible_data"))]},
         ((AttributeError, "'AppCheckData' object has no attribute 'compatible_data'"), None)),
        # Replaces the record's data: this and later entries go to the new one.
        (lambda r, data: {"elf": [ENTRY, pairs(lambda: setattr(r, "compatible_data", {})), ENTRY]},
         (None, {"elf": 2})),
        # Iteration of the entry raises.
        (lambda r, data: {"elf": [ENTRY, pairs(boom)]}, (Boom, {"elf": 1})),
        # A pair of three values.
        (lambda r, data: {"elf": [Pairs([("a", 1, 2)])]},
         ((ValueError, "dictionary update sequence element #0 has length 3; 2 is required"), {})),
    ],
    ids=["key popped", "list emptied", "list grown", "data deleted", "data replaced",
         "entry raises", "bad pair"],
)
def test_entries_that_change_the_form_or_the_record(build, expected):
    record = App("/a")
    data = {}
    data.update(build(record, data))
    error, counts = expected
    outcome(lambda: record._covert_to_obj(data), error)
    if counts is not None:
        assert {k: len(v) for k, v in record.compatible_data.items()} == counts


def test_add_is_looked_up_before_each_entry_is_converted(guarded):
    record = App("/a")
    calls = []
    replaced = lambda _type, **kwargs: calls.append(kwargs["file_path"])  # noqa: E731
    entries = [pairs(lambda: setattr(record, "add", replaced), file_path="converting"),
               dict(ENTRY, file_path="exact"), pairs(file_path="pairs")]
    record._covert_to_obj({"elf": entries})
    # The element whose conversion replaced add still went to the add looked up before it.
    assert [r.file_path for r in record.compatible_data["elf"]] == ["converting"]
    assert calls == ["exact", "pairs"]

    del record.add
    entries = [pairs(lambda: delattr(App, "add")), dict(ENTRY)]
    with raises(AttributeError, "'AppCheckData' object has no attribute 'add'"):
        record._covert_to_obj({"elf": entries})
    assert len(record.compatible_data["elf"]) == 2


def test_class_members_replaced_while_entries_are_filed(guarded):
    record = App("/a")

    class Other(File):
        pass

    add = vars(App)["add"]
    entries = [ENTRY, pairs(lambda: setattr(App, "FileCheckData", Other)),
               {k: v for k, v in ENTRY.items() if k != "compatible"},
               pairs(lambda: setattr(add, "__defaults__", (Marker("late"),))),
               {k: v for k, v in ENTRY.items() if k != "compatible"}]
    record._covert_to_obj({"elf": entries})
    deps = record.compatible_data["elf"]
    # FileCheckData is looked up inside add, after the entry was converted.
    assert [type(d) for d in deps] == [File, Other, Other, Other, Other]
    assert deps[2].compatible == 1 and deps[4].compatible.label == "late"


class Sly(str):
    """A keyword name whose comparison and hashing run host code."""

    action = None

    def __eq__(self, other):
        if Sly.action is not None:
            Sly.action()
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def test_keyword_names_that_run_host_code_while_add_binds_them():
    record = App("/a")
    entry = {Sly(k): v for k, v in ENTRY.items()}
    seen = []

    class Named(App):
        # Named parameters make the host compare the keyword names with them.
        def add(self, _type, file_path, dep_pkg_name, dep_pkg_version, dep_lib_path,
                dep_func_name, compatible=1):
            seen.append((file_path, compatible))
            return super().add(_type, file_path, dep_pkg_name, dep_pkg_version, dep_lib_path,
                               dep_func_name, compatible)

    named = Named("/a")
    Sly.action = Once(lambda: (entry.clear(), gc.collect()))
    try:
        named._covert_to_obj({"elf": [entry]})
        record._covert_to_obj({"elf": [{Sly(k): v for k, v in ENTRY.items()}]})
    finally:
        Sly.action = None
    assert seen == [("f", 0)]
    assert filed(named) == filed(record) == {"elf": [list(ENTRY.values())]}


class Loose(dict):
    """A dict subclass: the generic route (dict() of the entry) instead of the exact-dict one."""


KEY_POOL = ENTRY_KEYS + ["_type", "self", "bogus", Sly("file_path"), Sly("extra"), 1, None]
VALUE_POOL = ["v", 0, -1, None, 1.5]


@HYPOTHESIS
@given(st.lists(st.dictionaries(st.sampled_from(KEY_POOL), st.sampled_from(VALUE_POOL),
                                max_size=9), min_size=1, max_size=6),
       st.booleans())
def test_exact_dict_entries_file_like_any_mapping(entries, share_keys):
    # Entries of one form often share their key objects, and the filing of exact dicts reuses
    # keyword names between entries that do; both kinds are compared with the generic route.
    if not share_keys:
        entries = [{(k + ".")[:-1] if type(k) is str else k: v for k, v in entry.items()}
                   for entry in entries]

    def filing(wrap):
        record = App("/a")
        try:
            record._covert_to_obj({"elf": [wrap(e) for e in entries]})
            error = None
        except Exception as exc:  # noqa: BLE001 - the outcome is what is compared
            error = (type(exc), str(exc))
        return error, filed(record)

    assert filing(dict) == filing(Loose) == filing(lambda e: list(e.items()))


@HYPOTHESIS
@given(st.integers(0, 20))
def test_entries_with_many_keys(count):
    entry = dict(ENTRY, **{f"extra{i}": i for i in range(count)})
    record = App("/a")
    if count:
        with raises(TypeError, "add() got an unexpected keyword argument 'extra0'"):
            record._covert_to_obj({"elf": [entry]})
    else:
        record._covert_to_obj({"elf": [entry]})
    with raises(TypeError) if count else contextlib.nullcontext():
        record.add("so", **entry)


class FormKey:
    """A form key whose comparison with the names the conversion looks for runs host code."""

    def __init__(self, eq):
        self.eq = eq

    def __eq__(self, other):
        return self.eq(other)

    def __hash__(self):
        return 1


@pytest.mark.parametrize(
    "eq, expected",
    [
        (boom, Boom),
        (lambda other: Status(truth=boom), Boom),
        (lambda other: other == "compatible_data", {"elf": 1}),  # converted as the data
        (lambda other: other == "compatible", None),             # skipped like the status
        (lambda other: NotImplemented, (TypeError, "attribute name must be string, not 'FormKey'")),
    ],
    ids=["raises", "answers badly", "equals compatible_data", "equals compatible",
         "not implemented"],
)
def test_form_keys_with_hostile_equality(eq, expected):
    made = []

    class Watched(App):
        def __init__(self, app_path):
            super().__init__(app_path)
            made.append(self)

    form = {"app_path": "/a", FormKey(eq): {"elf": [ENTRY]}}
    record = outcome(lambda: Watched.as_instance(form), expected)
    if not is_error(expected):
        assert {k: len(v) for k, v in record.compatible_data.items()} == (expected or {})
    assert len(made) == 1


def test_form_key_comparison_that_changes_the_form():
    form = {"app_path": "/a"}
    form[FormKey(lambda other: form.setdefault("late", 1) and other == "compatible")] = 1
    with raises(RuntimeError, "dictionary changed size during iteration"):
        App.as_instance(form)

    shrinking = {"app_path": "/a", "message": "m"}
    shrinking[FormKey(lambda other: (shrinking.pop("message", None), other == "compatible")[1])] = 1
    with raises(RuntimeError, "dictionary changed size during iteration"):
        App.as_instance(shrinking)


class Form:
    """A form that is not a dict: get and items are its own."""

    def __init__(self, items, get=lambda key, default: default):
        self._items = items
        self.get = get

    def items(self):
        return self._items() if callable(self._items) else self._items


@pytest.mark.parametrize(
    "form, expected",
    [
        (Form([], get=boom), Boom),
        (Form(boom), Boom),
        (Form(["ab"]), {"a": "b"}),  # a two-character text unpacks into a name and a value
        (Form([iter(["message", "m"])]), {"message": "m"}),
        (Form([("message", "m"), "abc"]), (ValueError, "too many values to unpack (expected 2)")),
        (Form([("app_path", "/x"), ("compatible_data", {"elf": [ENTRY]})]), {"app_path": "/x"}),
        (Form(lambda: (p for p in [("message", "m"), None])),
         (TypeError, "cannot unpack non-iterable NoneType object")),
        (Form(lambda: (p for p in [("message", "m"), Records([], on_iter=boom)])), Boom),
    ],
    ids=["get raises", "items raises", "text pair", "iterator pair", "three values",
         "pairs list", "generator with None", "pair whose iteration raises"],
)
def test_forms_that_are_not_dicts(form, expected):
    record = outcome(lambda: App.as_instance(form), expected[0] if isinstance(expected, tuple)
                     else expected)
    if record is not None:
        assert {k: getattr(record, k) for k in expected} == expected


@pytest.mark.parametrize(
    "new, expected",
    [
        (lambda cls, path: None, (AttributeError, store_error(None, "message"))),
        (lambda cls, path: boom(), Boom),
        (lambda cls, path: types.SimpleNamespace(),
         (AttributeError, "'types.SimpleNamespace' object has no attribute '_covert_to_obj'")),
    ],
    ids=["None", "raises", "another object"],
)
def test_classes_whose_construction_misbehaves(new, expected):
    class Odd(App):
        def __new__(cls, path):
            return new(cls, path)

    outcome(lambda: Odd.as_instance({"message": "m", "compatible_data": {"elf": [ENTRY]}}),
            expected)


def test_re_entrant_conversion_on_the_same_record():
    class Nested(App):
        def add(self, _type, **kwargs):
            super().add(_type, **kwargs)
            if _type == "outer":
                self._covert_to_obj({"inner": [kwargs, kwargs]})

        def _covert_to_obj(self, compatible_data):
            super()._covert_to_obj(compatible_data)
            super()._covert_to_obj({})

    record = Nested.as_instance({"compatible_data": {"outer": [ENTRY]}})
    assert {k: len(v) for k, v in record.compatible_data.items()} == {"outer": 1, "inner": 2}


def test_converting_a_record_s_own_data():
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn")
    with raises(TypeError, "'FileCheckData' object is not iterable"):
        record._covert_to_obj(record.compatible_data)
    record._covert_to_obj(record.as_dict()["compatible_data"])
    assert len(record.compatible_data["elf"]) == 2
    form = record.as_dict()
    form["compatible_data"]["elf"].append(form)  # an entry that is the whole form
    with raises(TypeError, "add() takes at least 7 positional arguments (2 given)"):
        App.as_instance(form)


# ---- is_changed, save_to_db and get_from_db --------------------------------------------------

class Stored(dict):
    """A stored form whose truth and subscription run host code."""

    def __init__(self, *args, truth=None, item=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.truth = truth
        self.item = item

    def __bool__(self):
        return True if self.truth is None else self.truth()

    def __getitem__(self, key):
        return self.item(key) if self.item else super().__getitem__(key)


class Db:
    def __init__(self, stored=None, **members):
        self.stored = stored
        vars(self).update(members)

    def get(self, path):
        return self.stored


@pytest.mark.parametrize(
    "make_db, expected",
    [
        (lambda r: Db(Stored(compatible=1, truth=boom)), Boom),
        (lambda r: Db(Stored(compatible=1, truth=lambda: delattr(r, "compatible_data") or True)),
         (AttributeError, "'AppCheckData' object has no attribute 'compatible_data'")),
        (lambda r: Db(Stored(truth=lambda: True, item=boom)), Boom),
        (lambda r: Db(Stored(compatible=Status(eq=boom))), Boom),
        (lambda r: Db(Stored(compatible=Status(eq=lambda o: Status(truth=boom)))), Boom),
        (lambda r: Db(Stored(compatible=Status())), True),        # NotImplemented: not equal
        (lambda r: Db(Stored(compatible=Status(eq=lambda o: 1))), False),
        (lambda r: Db(Stored(compatible=1, truth=lambda: setattr(r, "app_path", None) or True)),
         False),
        (lambda r: Db("text"), TypeError),
        (lambda r: Db(get=None), (TypeError, "'NoneType' object is not callable")),
        (lambda r: Db(get=lambda path: delattr(r, "app_path")), True),
        (lambda r: Db(get=lambda path: r.is_changed(Db({"compatible": 0}))),
         (TypeError, "'bool' object is not subscriptable")),
        (lambda r: type("Db", (), {"get": property(boom)})(), Boom),
    ],
    ids=["truth raises", "truth deletes data", "subscript raises", "eq raises",
         "eq answers badly", "eq not implemented", "eq answers 1", "truth changes path",
         "text stored", "get None", "get deletes path", "get re-enters", "get property raises"],
)
def test_is_changed_with_hostile_stored_values(make_db, expected):
    record = App("/a")
    db = make_db(record)
    result = outcome(lambda: record.is_changed(db), expected)
    assert result is (None if is_error(expected) else expected)


class Store:
    """A store class whose get runs `on_get(record)`; every write is recorded on the class."""

    sets: list = []
    stored = None
    record = None
    on_get = None
    made: list = []

    def __init__(self, location):
        type(self).made.append(location)

    def get(self, path):
        if type(self).on_get is not None:
            type(self).on_get(type(self).record)
        return type(self).stored

    def set(self, form):
        type(self).sets.append(form)


def store_class(**attributes):
    return type("Store", (Store,), {"sets": [], "made": [], **attributes})


class Warnings:
    def __init__(self, action=None):
        self.texts = []
        self.action = action

    def warning(self, text):
        if self.action is not None:
            self.action()
        self.texts.append(text)


PATH_GONE = (AttributeError, "'AppCheckData' object has no attribute 'app_path'")


@pytest.mark.parametrize(
    "stored, on_get, expected, writes, renewed",
    [
        # Rebinding the store class mid-save: the form goes to the store object already made.
        (None, lambda r: setattr(output, "SQLiteDB", store_class()), None, 1, True),
        (None, lambda r: delattr(output, "time"), (NameError, "name 'time' is not defined"), 0,
         False),
        ({"compatible": 1}, lambda r: delattr(output, "logger"),
         (NameError, "name 'logger' is not defined"), 0, False),
        (None, lambda r: delattr(r, "app_path"), PATH_GONE, 0, True),   # as_dict fails
        ({"compatible": 1}, lambda r: delattr(r, "app_path"), PATH_GONE, 0, False),
        (None, lambda r: r.__dict__.update(is_changed=lambda db: Status(truth=boom)), None, 1,
         True),
        (None, Once(lambda r: r.save_to_db()), None, 2, True),   # re-entrant save: both write
        ({"compatible": 1}, Once(lambda r: r.save_to_db()), None, 0, False),
        (None, lambda r: setattr(r, "as_dict", lambda: "not a form"), None, 1, True),
        (None, lambda r: setattr(output, "BaseConfig", None), None, 1, True),
    ],
    ids=["store class rebound", "time deleted", "logger deleted", "path deleted (write)",
         "path deleted (skip)", "is_changed replaced", "re-entrant write", "re-entrant skip",
         "as_dict replaced", "config removed"],
)
def test_save_with_a_store_that_changes_things(guarded, stored, on_get, expected, writes,
                                               renewed):
    store = store_class(stored=stored, on_get=staticmethod(on_get))
    output.SQLiteDB = store
    warnings = Warnings()
    output.logger = warnings
    record = App("/a")
    store.record = record
    record.app_check_time = "before"
    assert outcome(record.save_to_db, expected) is None
    assert (record.app_check_time != "before") is renewed
    assert len(store.sets) == writes
    assert len(warnings.texts) == (2 if stored and expected is None else 0)


@pytest.mark.parametrize(
    "setup, expected",
    [
        (lambda r: setattr(r, "is_changed", lambda db: Status(truth=boom)), Boom),
        (lambda r: setattr(r, "is_changed", lambda db: Status(truth=lambda: 1)),
         (TypeError, "__bool__ should return bool, returned int")),
        (lambda r: setattr(output, "BaseConfig", type("C", (), {"DB_PATH": property(boom)})()),
         Boom),
        (lambda r: setattr(r, "app_path", Formats(boom)), Boom),
        (lambda r: setattr(r, "app_path", Formats(lambda s: (delattr(r, "app_path"), "p")[1])),
         "应用软件p已经存在于数据库当中,不需要更新！"),
        (lambda r: setattr(output, "logger", Warnings(Once(r.save_to_db))),
         "应用软件/a已经存在于数据库当中,不需要更新！"),
    ],
    ids=["truth raises", "truth not bool", "location raises", "path format raises",
         "path format deletes path", "warning re-enters"],
)
def test_save_when_the_skip_path_misbehaves(guarded, setup, expected):
    store = store_class(stored={"compatible": 1})
    output.SQLiteDB = store
    output.logger = Warnings()
    record = App("/a")
    record.app_check_time = "before"
    setup(record)
    outcome(record.save_to_db, expected)
    if not is_error(expected):
        assert output.logger.texts[-1] == expected
    assert store.sets == [] and record.__dict__.get("app_check_time", "before") == "before"


class CallsBack(Exception):
    pass


class Odd(Exception):
    def __new__(cls):
        return 5


@pytest.mark.parametrize(
    "stored, replacement, expected",
    [
        (Stored(truth=boom), None, Boom),
        (None, type("Refusing", (Exception,), {"__init__": boom}), Boom),
        (None, lambda message: Odd, (TypeError, f"calling {Odd!r} should have returned an "
                                     "instance of BaseException, not <class 'int'>")),
        (None, lambda message: CallsBack, CallsBack),
        (None, lambda message: CallsBack(message), CallsBack),
        (None, lambda message: 5, (TypeError, "exceptions must derive from BaseException")),
        (Stored({"app_path": "/b"}, truth=lambda: setattr(output, "DataNotExistsError", 1) or True),
         None, "/b"),
        (Stored(truth=lambda: setattr(output, "DataNotExistsError", CallsBack) or False), None,
         CallsBack),
    ],
    ids=["truth raises", "error class refuses", "error class answers badly", "a class",
         "an instance", "not an exception", "error rebound, found", "error rebound, missing"],
)
def test_get_from_db_with_hostile_results(guarded, stored, replacement, expected):
    output.SQLiteDB = store_class(stored=stored)
    if replacement is not None:
        output.DataNotExistsError = replacement
    record = outcome(lambda: App.get_from_db("/a"), expected)
    if not is_error(expected):
        assert record.app_path == expected


def test_get_from_db_through_a_class_whose_rebuild_misbehaves(guarded):
    output.SQLiteDB = store_class(stored={"app_path": "/a", "compatible_data": {"elf": [ENTRY]}})

    class Refusing(App):
        as_instance = classmethod(boom)

    class Looping(App):
        @classmethod
        def as_instance(cls, form):
            return cls.get_from_db(form["app_path"])

    with pytest.raises(Boom):
        Refusing.get_from_db("/a")
    with pytest.raises(RecursionError):
        Looping.get_from_db("/a")
    assert App.get_from_db("/a").compatible == 0


# ---- members of the record itself that raise or re-enter ---------------------------------

def save(record):
    with module_names(SQLiteDB=store_class(stored=None), logger=Warnings()):
        record.save_to_db()


def load(record):
    with module_names(SQLiteDB=store_class(stored={"app_path": "/a"})):
        type(record).get_from_db("/a")


@pytest.mark.parametrize(
    "name, call",
    [
        ("app_path", repr),
        ("compatible_data", lambda r: r.compatible),
        ("FileCheckData", lambda r: r.add("elf", "f", "p", "v", "l", "fn")),
        ("compatible_data", lambda r: r.add("elf", "f", "p", "v", "l", "fn")),
        ("add", lambda r: r._covert_to_obj({"elf": [ENTRY]})),
        ("add", lambda r: r._covert_to_obj({"elf": [Loose(ENTRY)]})),
        ("_covert_to_obj", lambda r: type(r).as_instance({"compatible_data": {}})),
        ("message", lambda r: type(r).as_instance({"message": "m"})),
        ("app_path", lambda r: r.is_changed(Db(None))),
        ("compatible", lambda r: r.is_changed(Db({"compatible": 1}))),
        ("is_changed", save),
        ("as_dict", save),
        ("app_check_time", save),
        ("as_instance", load),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_record_members_that_raise(name, call):
    class Hostile(App):
        def __getattribute__(self, attribute):
            if attribute == name:
                raise Boom
            return super().__getattribute__(attribute)

        def __setattr__(self, attribute, value):
            if attribute == name and attribute in ("message", "app_check_time"):
                raise Boom
            super().__setattr__(attribute, value)

    record = object.__new__(Hostile)
    vars(record).update(app_path="/a", app_check_time="t", app_create_time="t", message="",
                        compatible_data={"elf": [File("f")]})
    if name == "as_instance":
        Hostile.as_instance = classmethod(boom)
    with pytest.raises(Boom):
        call(record)


def test_status_and_conversion_re_entered_from_inside():
    record = App("/a")
    inner = []

    class Peeking:
        @property
        def compatible(self):
            once()
            return 0

    once = Once(lambda: inner.append(record.compatible))
    record.compatible_data = {"elf": [Peeking(), File("f", compatible=-1)]}
    assert record.compatible == -1 and inner == [-1]

    class Nested(App):
        def __init__(self, app_path):
            super().__init__(app_path)
            if app_path == "/outer":
                self.inner = type(self).as_instance({"app_path": "/inner",
                                                     "compatible_data": {"elf": [ENTRY]}})

    outer = Nested.as_instance({"app_path": "/outer", "compatible_data": {"so": [ENTRY]}})
    assert list(outer.compatible_data) == ["so"] and list(outer.inner.compatible_data) == ["elf"]


# ---- collection while a call runs ----------------------------------------------------------

# A collection can start at any allocation and run finalizers of unrelated garbage; these
# replace members that the running call has just looked up. Each runs in its own interpreter,
# since a reference the call failed to hold would be used after it was freed.
#
# Up to 3.11 the collection runs inside the allocation that crosses the threshold. From 3.12 on
# that allocation only schedules it, and it runs at the evaluation loop's next check: inside a
# native call only where the call runs host code. So each script runs against the plain classes
# too, on the same interpreter, and the native outcome must be theirs.
COLLECTING = """
    import gc, sys
    {module}

    App = module.AppCheckData
    File = App.FileCheckData
    ran = []

    class Trigger:
        def __init__(self, action):
            self.me = self
            self.action = action

        def __del__(self):
            self.action()

    def during_next_allocation(action):
        gc.collect()
        gc.disable()
        Trigger(action)
        gc.set_threshold(1)
        gc.enable()

    class Form:
        # A form that is not a dict: its get and items are host code that the conversion calls.
        def __init__(self, **fields):
            self.fields = fields

        def get(self, key, default):
            return self.fields.get(key, default)

        def items(self):
            return self.fields.items()

    {body}
    gc.disable()
    print(ran)
"""
NATIVE = "from lantaris.check.db import output as module"
PLAIN = (f"sys.path.insert(0, {str(pathlib.Path(reference.__file__).resolve().parents[1])!r}); "
         "from benchmarks import reference as module")


def collecting(body, module=NATIVE):
    return COLLECTING.format(module=module, body=textwrap.indent(body, "    ").lstrip())


# A conversion of a `Form(...)`, with the form and the bound method made beforehand so that the
# first allocation comes inside the call. It calls the form's items after making the record,
# which is where a collection that this allocation scheduled runs from 3.12 on.
CONVERT = ("convert = App.as_instance\nform = Form({fields})\nduring_next_allocation({action})\n"
           "obj = convert(form)")
ENTRY_FIELDS = f"compatible_data={{'elf': [{ENTRY!r}]}}"


@pytest.mark.parametrize(
    "body, expected, late",
    [
        ("during_next_allocation(lambda: setattr(App, '__init__', "
         "lambda self, *a: ran.append(a)))\nobj = App('/a')", "[('/a',)]", None),
        ("during_next_allocation(lambda: setattr(File, '__init__', "
         "lambda self, *a: ran.append(a)))\nobj = File('f')", "[('f',)]", None),
        ("record = App('/a')\nduring_next_allocation(lambda: setattr(File, '__init__', "
         "lambda self, *a: ran.append(a)))\nrecord.add('elf', 'f', 'p', 'v', 'l', 'fn')",
         "[('f', 'p', 'v', 'l', 'fn', 1)]", None),
        ("record = App('/a')\nduring_next_allocation(lambda: setattr(File, '__setattr__', "
         "lambda self, n, v: ran.append(n)))\nrecord.add('elf', 'f', 'p', 'v', 'l', 'fn')",
         str(ENTRY_KEYS), "[]"),
        (CONVERT.format(action="lambda: setattr(App, '__setattr__', lambda self, n, v: "
                               "(ran.append(n), object.__setattr__(self, n, v)))",
                        fields="app_path='/a', message='m'"),
         "['app_path', 'app_check_time', 'app_create_time', 'message', 'compatible_data', "
         "'app_path', 'message']",
         "['app_path', 'message']"),
        (CONVERT.format(action="lambda: setattr(File, '__init__', lambda self, *a: ran.append(a))",
                        fields=ENTRY_FIELDS), "[('f', 'p', 'v', 'l', 'fn', 0)]", None),
        (CONVERT.format(action="lambda: setattr(File, '__setattr__', "
                               "lambda self, n, v: ran.append(n))",
                        fields=ENTRY_FIELDS), str(ENTRY_KEYS), None),
    ],
    ids=["record class", "dependency class", "dependency via add", "setattr via add",
         "record setattr via conversion", "dependency class via conversion",
         "setattr via conversion"],
)
def test_members_replaced_by_a_collection_during_construction(body, expected, late):
    # The host looks __init__ (and __setattr__) up after allocating the instance, so the
    # replacement is the one that runs; a call that kept the old one would use freed memory.
    # From 3.12 on a collection that an allocation schedules waits for host code to run: the
    # plain classes reach theirs when their own __init__ starts, the native calls only where
    # they call host code (a conversion's form.items, after the record is made), or after the
    # call. `late` is that outcome where it differs from the plain classes'; either way the
    # member that runs is the one in place at the time, and nothing freed is used.
    native, plain = (run_python(collecting(body, module)) for module in (NATIVE, PLAIN))
    assert (native.returncode, plain.returncode) == (0, 0), native.stderr[-3000:] + plain.stderr
    if sys.version_info < (3, 12):
        assert native.stdout.strip() == plain.stdout.strip() == expected
    elif late is None:
        assert native.stdout == plain.stdout, f"native {native.stdout!r}, plain {plain.stdout!r}"
    else:
        assert native.stdout.strip() == late


def test_collection_during_other_calls():
    # The same kind of finalizer, aimed at members and values held by running calls.
    result = run_python(collecting(textwrap.dedent("""
    record = App('/a')
    record.add('elf', 'f', 'p', 'v', 'l', 'fn', 0)
    add = vars(App)['add']
    steps = [
        lambda: setattr(add, '__defaults__', (object(),)),
        lambda: setattr(record, 'compatible_data', None),
        lambda: delattr(App, 'as_dict'),
        lambda: setattr(record, 'app_path', object()),
    ]
    for step in steps:
        for call in (lambda: record.add('elf', 'g', 'p', 'v', 'l', 'fn'),
                     lambda: record.compatible, lambda: App.as_dict(record), lambda: repr(record),
                     lambda: App.as_instance({'app_path': '/b', 'compatible_data': {'e': [{
                         'file_path': 'x', 'dep_pkg_name': '', 'dep_pkg_version': '',
                         'dep_lib_path': '', 'dep_func_name': ''}]}})):
            record.compatible_data = {'elf': [File('f', compatible=0)]}
            during_next_allocation(step)
            try:
                call()
            except (AttributeError, TypeError):
                pass
            gc.disable()
            if not hasattr(App, 'as_dict'):
                App.as_dict = add  # any member will do: the class only needs one again
    ran.append('done')
    """)))
    assert (result.returncode, result.stdout.strip()) == (0, "['done']"), result.stderr[-3000:]


AT_EVERY_ALLOCATION = """
    import gc, itertools, sys
    from lantaris.check.db import output

    App = output.AppCheckData
    File = App.FileCheckData
    add = vars(App)["add"]
    ENTRY = {"file_path": "f", "dep_pkg_name": "p", "dep_pkg_version": "v", "dep_lib_path": "l",
             "dep_func_name": "fn", "compatible": 0}

    # Host code that the calls run midway (from 3.12 on the only places where a collection can
    # start inside them): the clock, the hash of a type key, a record's status, a store's get.
    class Clock:
        def strftime(self, pattern):
            return "2024-01-02 03:04:05"

    class Kind(str):
        def __hash__(self):
            return str.__hash__(self)

    class Late(File):
        @property
        def compatible(self):
            return self.__dict__.get("status", -1)

        @compatible.setter
        def compatible(self, value):
            self.__dict__["status"] = value

    class Db:
        def get(self, path):
            return form

    HOOKS = {f.__code__ for f in (Clock.strftime, Kind.__hash__, Late.compatible.fget,
                                  Late.compatible.fset, Db.get)}
    output.time = Clock()

    class Sub(File):
        pass

    record = App("/a")
    entry = dict(ENTRY)
    data = {"elf": [entry, dict(ENTRY)], Kind("so"): [entry]}
    form = {"app_path": "/b", "message": "m", "compatible_data": data}

    def restore():
        entry.clear()
        entry.update(ENTRY)
        data["elf"][:] = [entry, dict(ENTRY)]
        record.compatible_data = {"elf": [File("f", compatible=0), File("g", compatible=-1),
                                          Late("h", compatible=-1)]}
        record.app_path = "/a"
        add.__defaults__ = (1,)
        App.FileCheckData = File

    actions = [
        lambda: entry.update({f"x{i}": i for i in range(20)}),
        lambda: entry.pop("dep_lib_path", None),
        lambda: entry.clear(),
        lambda: data["elf"].append(dict(ENTRY)),
        lambda: data["elf"].clear(),
        lambda: record.__dict__.pop("compatible_data", None),
        lambda: record.__dict__.get("compatible_data", {}).clear(),
        lambda: [vars(d).clear() for d in record.__dict__.get("compatible_data", {}).get("elf", [])],
        lambda: setattr(record, "compatible_data", None),
        lambda: setattr(record, "app_path", [object()]),
        lambda: setattr(add, "__defaults__", (object(),)),
        lambda: setattr(add, "__defaults__", None),
        lambda: setattr(App, "FileCheckData", Sub),
        lambda: setattr(File, "as_dict", vars(File)["as_dict"]),
        restore,
    ]
    steps = itertools.cycle(actions)
    armed = [True]
    ran = [0]
    in_hooks = [0]

    class Trigger:
        def __init__(self):
            self.me = self

        def __del__(self):
            if armed[0]:
                ran[0] += 1
                in_hooks[0] += sys._getframe(1).f_code in HOOKS
                next(steps)()
                Trigger()  # the next collection runs the next step

    calls = [
        lambda: record.compatible,
        lambda: record.as_dict(),
        lambda: record.add("elf", "f", "p", "v", "l", "fn"),
        lambda: record.add(Kind("so"), "f", "p", "v", "l", "fn"),
        lambda: record._covert_to_obj(data),
        lambda: App.as_instance(form),
        lambda: repr(record),
        lambda: File("f", "p", compatible=0),
        lambda: App("/x"),
        lambda: record.is_changed(Db()),
    ]
    restore()
    Trigger()
    gc.set_threshold(1)
    for _ in range(300):
        for call in calls:
            try:
                call()
            except (AttributeError, TypeError, RuntimeError, KeyError, ValueError):
                pass
    armed[0] = False
    gc.set_threshold(700)
    restore()
    gc.collect()
    print(record.compatible, len(App.as_instance(form).compatible_data), ran[0], in_hooks[0])
"""


def test_collections_at_every_allocation_change_what_calls_hold():
    # With the threshold at 1 a collection starts at nearly every allocation, and each runs the
    # finalizer of the next step: whatever a call holds only as a borrowed reference is changed
    # or freed under it. Only the documented exceptions may come of that. Apart, for a crash.
    # Up to 3.11 the collections run inside the allocations, the native ones included; from 3.12
    # on they run at the evaluation loop's checks, so inside a native call only in the host code
    # it runs, and the steps taken there are counted apart. The outcome printed first is fixed by
    # restore() on every version, so a plain-class run would add nothing here.
    result = run_python(AT_EVERY_ALLOCATION, timeout=300)
    assert result.returncode == 0, result.stderr[-3000:]
    compatible, kinds, steps, in_hooks = result.stdout.split()
    assert (compatible, kinds) == ("-1", "2")
    if sys.version_info < (3, 12):
        assert int(steps) > 1000
    else:
        assert int(in_hooks) > 300


# ---- chaos: random records and forms from hostile pieces -------------------------------------

EXPECTED = (Boom, TypeError, AttributeError, ValueError, KeyError, RuntimeError, RecursionError,
            NameError)


def hostile_piece(draw_plan):
    """Values for facts, statuses, paths and keys, some of which run host code."""
    kind, arg = draw_plan
    if kind == "plain":
        return arg
    if kind == "status":
        return Status(hash_value=boom if arg == 0 else arg, eq=None if arg % 2 else boom,
                      truth=boom if arg == 3 else None)
    if kind == "format":
        return Formats(boom if arg else (lambda s: "shown"))
    if kind == "key":
        return Key(hash_value=arg, eq=(lambda other: arg == 1), hash_action=boom if arg == 2
                   else None)
    raise AssertionError(kind)


PLANS = st.one_of(
    st.tuples(st.just("plain"), st.sampled_from([1, 0, -1, "", "x", None, 2.5, True, [1]])),
    st.tuples(st.just("status"), st.integers(0, 5)),
    st.tuples(st.just("format"), st.booleans()),
    st.tuples(st.just("key"), st.integers(0, 3)),
)

MUTATIONS = [
    lambda r: r.compatible_data.clear() if isinstance(r.compatible_data, dict) else None,
    lambda r: r.__dict__.pop("compatible_data", None),
    lambda r: setattr(r, "compatible_data", {"fresh": [File("n", compatible=0)]}),
    lambda r: r.__dict__.pop("app_path", None),
    lambda r: setattr(r, "message", Formats(boom)),
    lambda r: [lst.clear() for lst in list(getattr(r, "compatible_data", {}).values())
               if isinstance(lst, list)],
    lambda r: r.compatible_data.setdefault(len(r.compatible_data), [])
    if isinstance(r.compatible_data, dict) else None,
    lambda r: r.add("elf", "again", "p", "v", "l", "fn"),
]


class Chaotic:
    """A dependency stand-in whose members run one planned mutation of the record."""

    def __init__(self, record, mutation, status):
        self.record = record
        self.mutation = mutation
        self.status = status
        self.fired = False

    def fire(self):
        if not self.fired:  # once: bounded re-entrancy
            self.fired = True
            MUTATIONS[self.mutation](self.record)

    @property
    def compatible(self):
        self.fire()
        return self.status

    def as_dict(self):
        self.fire()
        return {"file_path": "c", "dep_pkg_name": "", "dep_pkg_version": "", "dep_lib_path": "",
                "dep_func_name": "", "compatible": self.status}


CALLS = ["compatible", "as_dict", "repr", "add", "roundtrip", "covert", "is_changed", "save",
         "load"]


@settings(HYPOTHESIS, max_examples=5 * EXAMPLES)
@given(st.lists(st.tuples(st.sampled_from(["file", "chaotic", "pairs"]), PLANS, PLANS,
                          st.integers(0, len(MUTATIONS) - 1)), max_size=8),
       st.lists(st.sampled_from(CALLS), min_size=1, max_size=6),
       PLANS)
def test_chaos(pieces, calls, path_plan):
    record = App(hostile_piece(path_plan))
    forms = {}

    class Chaos(Store):
        sets = []

        def get(self, path):
            try:
                return forms.get(path)
            except TypeError:
                return None

        def set(self, form):
            try:
                forms[form["app_path"]] = form
            except TypeError:
                pass

    for kind, key_plan, fact_plan, mutation in pieces:
        key = hostile_piece(key_plan)
        try:
            if kind == "file":
                record.add(key, hostile_piece(fact_plan), "p", "v", "l", "fn",
                           hostile_piece(fact_plan))
            elif kind == "chaotic":
                record.compatible_data.setdefault(key, []).append(
                    Chaotic(record, mutation, hostile_piece(fact_plan)))
            else:
                record._covert_to_obj({key: [Pairs(dict(ENTRY, compatible=hostile_piece(
                    fact_plan)).items(), Once(lambda: MUTATIONS[mutation](record)))]})
        except EXPECTED:
            pass

    with module_names(SQLiteDB=Chaos, logger=Warnings()):
        for call in calls:
            try:
                if call == "compatible":
                    result = record.compatible
                    assert result in (1, 0, -1) and type(result) is int
                elif call == "as_dict":
                    form = record.as_dict()
                    assert type(form) is dict and list(form) == FORM_KEYS
                elif call == "repr":
                    assert repr(record).startswith("<AppCheckData(app_path=")
                elif call == "add":
                    assert record.add("elf", "f", "p", "v", "l", "fn") is None
                    assert isinstance(record.compatible_data["elf"][-1], File)
                elif call == "roundtrip":
                    copy = App.as_instance(record.as_dict())
                    assert type(copy) is App
                elif call == "covert":
                    assert record._covert_to_obj(record.as_dict()["compatible_data"]) is None
                elif call == "is_changed":
                    assert record.is_changed(Db(forms.get("/nothing"))) is True
                elif call == "save":
                    assert record.save_to_db() is None
                else:
                    with contextlib.suppress(output.DataNotExistsError):
                        App.get_from_db(getattr(record, "app_path", None))
            except EXPECTED:
                pass
    assert sys.getrecursionlimit() > 0  # still a working interpreter
