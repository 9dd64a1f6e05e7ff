#!/usr/bin/env python3
"""Reference-leak check of lantaris.check.db.output, in the manner of CPython's -R option.

Every case is one success path or one error path of a method, of the construction of a
dependency record, of the argument binding, of the items walk, or of saving and loading through
a stand-in store and through the real SQLite store. Each case runs in rounds; after a round the
garbage collector runs and three figures are taken: the memory blocks the interpreter's allocator
holds (sys.getallocatedblocks), the objects the collector tracks (gc.get_objects) and the summed
reference counts of objects every call touches (None, True, the small status integers, the
classes, the method objects, the module's collaborators). A figure that leaks grows every round;
noise goes both ways. So a case fails only when one figure grew in every round after warm-up.

Before it is repeated, each case is run once and must raise exactly the exception it declares
(or none), so a case cannot drift into another path unnoticed.

Usage: python scripts/leakcheck.py [-k TEXT] [--rounds N] [--warmup N] [--iterations N] [--list]
Exit status: 0 no leak, 1 a case leaked, 2 a case did not behave as declared or the check
cannot run here (for example with PYTHONMALLOC=malloc, where no blocks are counted).
"""

from __future__ import annotations

import argparse
import array
import atexit
import gc
import logging
import os
import shutil
import sys
import tempfile
import time
import types

from lantaris.check.db import output, sqlitedb

App = output.AppCheckData
File = App.FileCheckData
FACTS = ("f", "p", "v", "l", "fn")
ENTRY = {"file_path": "f", "dep_pkg_name": "p", "dep_pkg_version": "v", "dep_lib_path": "l",
         "dep_func_name": "fn", "compatible": 0}
ENTRY_KEYS = list(ENTRY)


class Boom(Exception):
    pass


def boom(*args, **kwargs):
    raise Boom


class Case:
    def __init__(self, name, setup, expect, scale, blocks=True):
        self.name = name
        self.setup = setup
        self.blocks = blocks
        self.expect = expect
        self.scale = scale


CASES: list[Case] = []


def case(name, expect=None, scale=1.0, blocks=True):
    """Registers `setup`, which prepares the objects and returns the operation to repeat.
    `scale` shrinks the iterations of costly cases (deep recursion, the real store). With
    `blocks` false the allocator's block count is shown but not judged: a save through the real
    store also runs the sqlite3 module and the clock, whose caches take a few blocks in most
    rounds; its objects and references are judged as everywhere."""

    def register(setup):
        CASES.append(Case(name, setup, expect, scale, blocks))
        return setup

    return register


def sample(path="/opt/app"):
    record = App(path)
    record.add("elf", "bin/a", "libc", "2.31", "/lib/libc.so.6", "printf")
    record.add("elf", "bin/b", "libm", "2.31", "/lib/libm.so.6", "cos", 0)
    record.add("so", "lib/c.so", "libz", "1.2", "/lib/libz.so", "inflate", -1)
    return record


class Stand:
    """A dependency stand-in: the generic attribute and method routes."""

    def __init__(self, status):
        self.compatible = status

    def as_dict(self):
        return {"file_path": "s", "compatible": self.compatible}


class Items:
    def __init__(self, result):
        self.result = result

    def items(self):
        return self.result


class Formats:
    def __init__(self, result):
        self.result = result

    def __format__(self, spec):
        if isinstance(self.result, type):
            raise self.result
        return self.result


class Status:
    def __init__(self, truth=None, hash_value=5):
        self.truth = truth
        self.hash_value = hash_value

    def __hash__(self):
        if self.hash_value is None:
            raise Boom
        return self.hash_value

    def __bool__(self):
        if self.truth is None:
            raise Boom
        return self.truth


class Patched:
    """Rebinds module names around each call; every value is made once, at setup."""

    def __init__(self, call, **names):
        self.call = call
        self.names = names
        self.saved = {}

    def __call__(self):
        for name, value in self.names.items():
            self.saved[name] = getattr(output, name)
            if value is DELETE:
                delattr(output, name)
            else:
                setattr(output, name, value)
        try:
            return self.call()
        finally:
            for name, value in self.saved.items():
                setattr(output, name, value)
            self.saved.clear()


DELETE = object()


class Clock:
    def strftime(self, pattern):
        return "2024-05-06 07:08:09"


class Memory:
    """A stand-in store class; the class keeps one form per path."""

    forms: dict = {}

    def __init__(self, location):
        pass

    def get(self, path):
        return type(self).forms.get(path)

    def set(self, form):
        type(self).forms[form["app_path"]] = form


def memory_store(forms=None):
    return type("Memory", (Memory,), {"forms": dict(forms or {})})


def store_with(**methods):
    return type("Store", (), {"__init__": lambda self, location: None, **methods})


class Warnings:
    """A logger stand-in that only counts."""

    def __init__(self):
        self.count = 0

    def warning(self, text):
        self.count += 1


class Counting(logging.Handler):
    def __init__(self):
        super().__init__()
        self.count = 0

    def emit(self, record):
        self.count += 1


COUNTING = Counting()


def expect_true(condition, text):
    """Setups check that the path they prepared is the one taken."""
    if not condition:
        raise AssertionError(text)


# ---- dependency record --------------------------------------------------------------------

@case("FileCheckData: positional")
def _():
    return lambda: File("f", "p", "v", "l", "fn", 0)


@case("FileCheckData: keywords")
def _():
    return lambda: File(compatible=0, file_path="f", dep_func_name="fn", dep_pkg_name="p")


@case("FileCheckData: defaults")
def _():
    return lambda: File("f")


@case("FileCheckData: subclass")
def _():
    class Sub(File):
        pass
    return lambda: Sub("f", "p", compatible=-1)


@case("FileCheckData: through __init__ directly")
def _():
    init = vars(File)["__init__"]
    dep = File("f")
    return lambda: init(dep, "g", dep_lib_path="l")


@case("FileCheckData: too few", TypeError)
def _():
    return lambda: File()


@case("FileCheckData: too many", TypeError)
def _():
    return lambda: File(1, 2, 3, 4, 5, 6, 7)


@case("FileCheckData: unexpected keyword", TypeError)
def _():
    return lambda: File("f", _type="x")


@case("FileCheckData: keyword repeats a position", TypeError)
def _():
    return lambda: File("f", file_path="g")


@case("FileCheckData: keyword not a string", TypeError)
def _():
    kwargs = {1: 2}
    return lambda: File("f", **kwargs)


@case("FileCheckData: missing required with keywords", TypeError)
def _():
    return lambda: File(dep_pkg_name="p")


@case("FileCheckData: assignment fails", Boom)
def _():
    class Refusing(File):
        def __setattr__(self, name, value):
            if name == "dep_lib_path":
                raise Boom
            super().__setattr__(name, value)
    return lambda: Refusing("f")


@case("FileCheckData.as_dict")
def _():
    dep = File("f", "p", "v", "l", "fn", 0)
    return dep.as_dict


@case("FileCheckData.as_dict: subclass with a property")
def _():
    class Sub(File):
        compatible = property(lambda self: 0, lambda self, value: None)
    dep = Sub("f")
    return dep.as_dict


@case("FileCheckData.as_dict: attribute missing", AttributeError)
def _():
    dep = File("f")
    del dep.dep_pkg_version
    return dep.as_dict


@case("FileCheckData.as_dict: wrong call", TypeError)
def _():
    dep = File("f")
    return lambda: dep.as_dict(1)


# ---- application record: construction and text form ---------------------------------------

@case("AppCheckData()")
def _():
    return lambda: App("/opt/app")


@case("AppCheckData(): keyword")
def _():
    return lambda: App(app_path="/opt/app")


@case("AppCheckData(): subclass")
def _():
    class Sub(App):
        pass
    return lambda: Sub("/opt/app")


@case("AppCheckData(): clock in Python")
def _():
    return Patched(lambda: App("/a"), time=Clock())


@case("AppCheckData(): wrong call", TypeError)
def _():
    return lambda: App()


@case("AppCheckData(): time missing", NameError)
def _():
    return Patched(lambda: App("/a"), time=DELETE)


@case("AppCheckData(): strftime fails", Boom)
def _():
    return Patched(lambda: App("/a"), time=types.SimpleNamespace(strftime=boom))


@case("repr: text path")
def _():
    record = App("/opt/app/bin/tool")
    return lambda: repr(record)


@case("repr: wide text path")
def _():
    record = App("/opt/应用/工具")
    return lambda: repr(record)


@case("repr: int, float, None paths")
def _():
    records = [App(5), App(2.5), App(None)]
    return lambda: [repr(r) for r in records]


@case("repr: through the method and a subclass")
def _():
    class Sub(App):
        pass
    record = Sub(Formats("shown"))
    return lambda: (App.__repr__(record), repr(record), str(record))


@case("repr: path missing", AttributeError)
def _():
    record = App("/a")
    del record.app_path
    return lambda: repr(record)


@case("repr: format raises", Boom)
def _():
    record = App(Formats(Boom))
    return lambda: repr(record)


@case("repr: format answers an int", TypeError)
def _():
    record = App(Formats(5))
    return lambda: repr(record)


@case("repr: path is the record", RecursionError, scale=0.05)
def _():
    record = App("/a")
    record.app_path = record
    return lambda: repr(record)


# ---- application record: aggregated status and add ----------------------------------------

def with_data(data):
    record = App("/a")
    record.compatible_data = data
    return lambda: record.compatible


@case("compatible: empty")
def _():
    return lambda: App("/a").compatible


@case("compatible: 0 and -1")
def _():
    return lambda: sample().compatible


@case("compatible: many distinct statuses")
def _():
    return with_data({"elf": [File("f", compatible=s) for s in range(-3, 12)]})


@case("compatible: huge int, floats, None, texts")
def _():
    return with_data({"elf": [File("f", compatible=s) for s in (10**40, -1.0, None, "x", 0)]})


@case("compatible: stand-ins")
def _():
    return with_data({"elf": [Stand(0), Stand(-1)], "so": (Stand(1),)})


@case("compatible: dict subclass and items object")
def _():
    class Sub(dict):
        pass
    records = [File("f", compatible=0)]
    data = [Sub(elf=records), Items([("elf", records)]), Items((("elf", records),)),
            Items({"elf": records}.items()), Items([["elf", records]])]
    targets = [App("/a") for _ in data]
    for target, item in zip(targets, data):
        target.compatible_data = item
    return lambda: [t.compatible for t in targets]


@case("compatible: status unhashable", TypeError)
def _():
    return with_data({"elf": [File("f", compatible=[1])]})


@case("compatible: status hash raises after many", Boom)
def _():
    return with_data({"elf": [File("f", compatible=s) for s in range(12)] +
                      [File("g", compatible=Status(True, None))]})


@case("compatible: status truth raises", Boom)
def _():
    return with_data({"elf": [File("f", compatible=Status(None))]})


@case("compatible: record lacks status", AttributeError)
def _():
    dep = File("f")
    del dep.compatible
    return with_data({"elf": [dep]})


@case("compatible: data missing", AttributeError)
def _():
    record = App("/a")
    del record.compatible_data
    return lambda: record.compatible


@case("compatible: data None", AttributeError)
def _():
    return with_data(None)


@case("compatible: data without items", AttributeError)
def _():
    return with_data([1])


@case("compatible: pair of three", ValueError)
def _():
    return with_data(Items([("a", [], 3)]))


@case("compatible: pair of one", ValueError)
def _():
    return with_data(Items([("a",)]))


@case("compatible: pair None", TypeError)
def _():
    return with_data(Items([None]))


@case("compatible: items not iterable", TypeError)
def _():
    return with_data(Items(5))


@case("compatible: list not iterable", TypeError)
def _():
    return with_data({"elf": 5})


@case("compatible: data changes size", RuntimeError)
def _():
    data = {}

    class Growing:
        @property
        def compatible(self):
            data["new"] = []
            return 1

    def op():
        data.clear()
        data["elf"] = [Growing()]
        return record.compatible

    record = App("/a")
    record.compatible_data = data
    return op


def adding(record, *args, **kwargs):
    """record.add(...), then the filed list emptied so that nothing piles up."""

    def op():
        try:
            return record.add(*args, **kwargs)
        finally:
            data = record.__dict__.get("compatible_data")
            if isinstance(data, dict):
                data.clear()

    return op


@case("add: new key")
def _():
    return adding(App("/a"), "elf", *FACTS)


@case("add: existing key")
def _():
    record = App("/a")

    def op():
        record.add("elf", *FACTS, 0)
        record.add("elf", *FACTS)
        record.compatible_data["elf"].clear()

    return op


@case("add: keywords")
def _():
    return adding(App("/a"), _type="elf", **ENTRY)


@case("add: non-text key")
def _():
    return adding(App("/a"), ("tuple", 1), *FACTS)


@case("add: subclass factory and subclass record")
def _():
    class Sub(App):
        class FileCheckData(File):
            pass
    return adding(Sub("/a"), "elf", *FACTS)


@case("add: instance factory")
def _():
    record = App("/a")
    record.FileCheckData = lambda *args: args
    return adding(record, "elf", *FACTS)


@case("add: through setdefault and append of other objects")
def _():
    class Group:
        def append(self, item):
            pass

    class Mapping:
        def setdefault(self, key, default):
            return Group()

    record = App("/a")
    record.compatible_data = Mapping()
    return lambda: record.add("elf", *FACTS)


@case("add: key unhashable", TypeError)
def _():
    return adding(App("/a"), ["list"], *FACTS)


@case("add: data None", AttributeError)
def _():
    record = App("/a")
    record.compatible_data = None
    return lambda: record.add("elf", *FACTS)


@case("add: filed value without append", AttributeError)
def _():
    record = App("/a")
    record.compatible_data = {"elf": ()}
    return lambda: record.add("elf", *FACTS)


@case("add: factory fails", Boom)
def _():
    record = App("/a")
    record.FileCheckData = boom
    return lambda: record.add("elf", *FACTS)


@case("add: too few", TypeError)
def _():
    record = App("/a")
    return lambda: record.add("elf", "f", "p", "v", "l")


@case("add: too many", TypeError)
def _():
    record = App("/a")
    return lambda: record.add("elf", *FACTS, 1, 2)


@case("add: unexpected keyword", TypeError)
def _():
    record = App("/a")
    return lambda: record.add("elf", *FACTS, bogus=1)


@case("add: keyword repeats a position", TypeError)
def _():
    record = App("/a")
    return lambda: record.add("elf", *FACTS, _type="so")


@case("add: defaults replaced")
def _():
    add = vars(App)["add"]
    record = App("/a")
    replaced = (0,)
    original = add.__defaults__

    def op():
        add.__defaults__ = replaced
        try:
            record.add("elf", *FACTS)
        finally:
            add.__defaults__ = original
            record.compatible_data.clear()

    return op


# ---- dictionary form ----------------------------------------------------------------------

@case("as_dict")
def _():
    record = sample()
    record.compatible_data["empty"] = []
    return record.as_dict


@case("as_dict: stand-ins and an instance as_dict")
def _():
    record = App("/a")
    dep = File("f")
    dep.as_dict = lambda: "own"
    record.compatible_data = {"elf": [Stand(0), dep], "so": (Stand(1),)}
    return record.as_dict


@case("as_dict: subclass with properties")
def _():
    class Sub(App):
        message = property(lambda self: "m", lambda self, value: None)
    record = Sub("/a")
    record.add("elf", *FACTS)
    return record.as_dict


@case("as_dict: attribute missing", AttributeError)
def _():
    record = sample()
    del record.app_create_time
    return record.as_dict


@case("as_dict: data None", AttributeError)
def _():
    record = App("/a")
    record.compatible_data = None
    return record.as_dict


@case("as_dict: element without as_dict", AttributeError)
def _():
    record = App("/a")
    record.compatible_data = {"elf": [types.SimpleNamespace(compatible=1)]}
    return record.as_dict


@case("as_dict: element as_dict raises", Boom)
def _():
    record = App("/a")
    record.compatible_data = {"elf": [File("f"), types.SimpleNamespace(compatible=1, as_dict=boom)]}
    return record.as_dict


@case("as_dict: list not iterable", TypeError)
def _():
    record = App("/a")
    record.compatible_data = {"elf": 3}
    return record.as_dict


@case("as_dict: record in its own list", RecursionError, scale=0.05)
def _():
    record = App("/a")
    record.compatible_data = {"elf": [Stand(1)]}
    record.compatible_data["elf"].append(record)
    return record.as_dict


def converting(data, record_class=App):
    record = record_class("/a")

    def op():
        try:
            return record._covert_to_obj(data)
        finally:
            record.compatible_data.clear()

    return op


class Pairs:
    def __init__(self, pairs):
        self.pairs = pairs

    def __iter__(self):
        return iter(self.pairs)


class Mapping:
    def __init__(self, entry):
        self.entry = entry

    def keys(self):
        return self.entry.keys()

    def __getitem__(self, key):
        return self.entry[key]


class Loose(dict):
    pass


class Sly(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


@case("_covert_to_obj: exact dict entries")
def _():
    return converting({"elf": [ENTRY, dict(ENTRY), ENTRY], "so": [], "jar": (ENTRY,)})


@case("_covert_to_obj: entries with different keys")
def _():
    short = {k: v for k, v in ENTRY.items() if k != "compatible"}
    reordered = dict(reversed(list(ENTRY.items())))
    return converting({"elf": [ENTRY, short, reordered, ENTRY, short]})


@case("_covert_to_obj: text-subclass keys")
def _():
    return converting({"elf": [{Sly(k): v for k, v in ENTRY.items()}]})


@case("_covert_to_obj: dict subclass, pairs and mapping entries")
def _():
    return converting({"elf": [Loose(ENTRY), list(ENTRY.items()), Pairs(list(ENTRY.items())),
                               Mapping(ENTRY)]})


@case("_covert_to_obj: subclass add")
def _():
    class Sub(App):
        def add(self, _type, **kwargs):
            super().add(_type, **kwargs)
    return converting({"elf": [ENTRY, Loose(ENTRY)]}, Sub)


@case("_covert_to_obj: items object")
def _():
    return converting(Items([("elf", [ENTRY])]))


@case("_covert_to_obj: entry None", TypeError)
def _():
    return converting({"elf": [ENTRY, None]})


for _position, _key in enumerate(ENTRY_KEYS[:5]):
    case(f"_covert_to_obj: {_key} missing", TypeError)(
        lambda key=_key: converting({"elf": [{k: v for k, v in ENTRY.items() if k != key}]}))


@case("_covert_to_obj: unexpected key", TypeError)
def _():
    return converting({"elf": [dict(ENTRY, bogus=1)]})


@case("_covert_to_obj: unexpected key after a missing one", TypeError)
def _():
    return converting({"elf": [{"dep_pkg_name": "p", "bogus": 1}]})


@case("_covert_to_obj: _type key", TypeError)
def _():
    return converting({"elf": [dict(ENTRY, _type="so")]})


@case("_covert_to_obj: self key", TypeError)
def _():
    return converting({"elf": [dict(ENTRY, self=None)]})


@case("_covert_to_obj: key not a string", TypeError)
def _():
    return converting({"elf": [{**ENTRY, 1: 2}]})


@case("_covert_to_obj: pairs with a key not a string", TypeError)
def _():
    return converting({"elf": [list(ENTRY.items()) + [(3, 4)]]})


@case("_covert_to_obj: seventeen keys", TypeError)
def _():
    return converting({"elf": [dict(ENTRY, **{f"x{i}": i for i in range(11)})]})


@case("_covert_to_obj: pair of three", ValueError)
def _():
    return converting({"elf": [[("a", 1, 2)]]})


@case("_covert_to_obj: entry dict() refuses", TypeError)
def _():
    return converting({"elf": [5]})


@case("_covert_to_obj: data None", AttributeError)
def _():
    return converting(None)


@case("as_instance: full form")
def _():
    form = sample().as_dict()
    return lambda: App.as_instance(form)


@case("as_instance: sparse form, extra key, data first")
def _():
    forms = [{}, {"app_path": "/a", "extra": 1}, {"compatible_data": {"elf": [ENTRY]},
                                                  "app_path": "/b"}]
    return lambda: [App.as_instance(f) for f in forms]


@case("as_instance: mapping-like form and subclass")
def _():
    class Form:
        def get(self, key, default):
            return {"app_path": "/a"}.get(key, default)

        def items(self):
            return [("message", "m"), ("compatible_data", {"elf": [ENTRY]})]

    class Sub(App):
        pass

    form = Form()
    return lambda: (App.as_instance(form), Sub.as_instance(form), Sub("/x").as_instance(form))


@case("as_instance: form None", AttributeError)
def _():
    return lambda: App.as_instance(None)


@case("as_instance: form without items", AttributeError)
def _():
    form = types.SimpleNamespace(get=lambda key, default: default)
    return lambda: App.as_instance(form)


@case("as_instance: key not a string", TypeError)
def _():
    form = {"app_path": "/a", 1: "one"}
    return lambda: App.as_instance(form)


@case("as_instance: child entry fails", TypeError)
def _():
    form = {"app_path": "/a", "compatible_data": {"elf": [ENTRY, {"file_path": "f"}]}}
    return lambda: App.as_instance(form)


@case("as_instance: wrong call", TypeError)
def _():
    return lambda: App.as_instance()


# ---- save and load ------------------------------------------------------------------------

class Db:
    def __init__(self, stored):
        self.stored = stored

    def get(self, path):
        return self.stored


def asking(stored, answer):
    record, db = sample(), Db(stored)
    if answer is not None:
        expect_true(record.is_changed(db) is answer, f"is_changed did not answer {answer}")
    return lambda: record.is_changed(db)


for _name, _stored, _answer, _expect in [
    ("nothing stored", None, True, None), ("empty form stored", {}, True, None),
    ("same status", {"compatible": -1}, False, None),
    ("other status", {"compatible": 1}, True, None),
    ("stored status of another type", {"compatible": Formats("x")}, True, None),
    ("no status stored", {"other": 1}, None, KeyError),
    ("stored text", "text", None, TypeError),
]:
    case(f"is_changed: {_name}", _expect)(
        lambda stored=_stored, answer=_answer: asking(stored, answer))


@case("is_changed: get raises", Boom)
def _():
    record = sample()
    db = types.SimpleNamespace(get=boom)
    return lambda: record.is_changed(db)


@case("is_changed: no get", AttributeError)
def _():
    record = sample()
    return lambda: record.is_changed(None)


@case("is_changed: equality raises", Boom)
def _():
    class Odd:
        def __eq__(self, other):
            raise Boom

    record = sample()
    db = Db({"compatible": Odd()})
    return lambda: record.is_changed(db)


def saving(record, store, logger=None, **names):
    return Patched(record.save_to_db, SQLiteDB=store, logger=logger or Warnings(), **names)


@case("save_to_db: write")
def _():
    store = memory_store()
    op = saving(sample(), store)
    op()
    expect_true(store.forms["/opt/app"]["compatible"] == -1, "the form was not written")
    return op


@case("save_to_db: skip")
def _():
    record = sample()
    logger = Warnings()
    op = saving(record, memory_store({"/opt/app": {"compatible": -1}}), logger=logger)
    op()
    expect_true(logger.count == 1, "no warning: the save did not skip")
    return op


@case("save_to_db: skip, through the package logger")
def _():
    record = sample()
    record.app_path = 5  # a path that is not a text: its format text goes into the warning
    op = saving(record, memory_store({5: {"compatible": -1}}), logger=output.logger)
    before = COUNTING.count
    op()
    expect_true(COUNTING.count == before + 1, "no warning logged: the save did not skip")
    return op


SAVE_FAILURES = [
    ("store fails", boom, {}, Boom),
    ("get fails", store_with(get=boom), {}, Boom),
    ("no status stored", store_with(get=lambda s, p: {"other": 1}), {}, KeyError),
    ("stored value not subscriptable", store_with(get=lambda s, p: 7), {}, TypeError),
    ("clock fails", store_with(get=lambda s, p: None, set=lambda s, f: None),
     {"time": types.SimpleNamespace(strftime=boom)}, Boom),
    ("no set", store_with(get=lambda s, p: None), {}, AttributeError),
    ("set fails", store_with(get=lambda s, p: None, set=boom), {}, Boom),
    ("warning fails", store_with(get=lambda s, p: {"compatible": -1}), {
        "logger": types.SimpleNamespace(warning=boom)}, Boom),
    ("store class missing", DELETE, {}, NameError),
    ("config without a location", memory_store(), {"BaseConfig": object()}, AttributeError),
]
for _name, _store, _names, _expect in SAVE_FAILURES:
    case(f"save_to_db: {_name}", _expect)(
        lambda store=_store, names=_names: saving(sample(), store, **names))


@case("save_to_db: as_dict fails", Boom)
def _():
    record = sample()
    record.as_dict = boom
    return saving(record, memory_store())


@case("save_to_db: is_changed answers badly", TypeError)
def _():
    record = sample()
    record.is_changed = lambda db: Status(1)
    return saving(record, memory_store())


@case("save_to_db: wrong call", TypeError)
def _():
    record = sample()
    return lambda: record.save_to_db(1)


def loading(path, store, **names):
    return Patched(lambda: App.get_from_db(path), SQLiteDB=store, **names)


@case("get_from_db: found")
def _():
    return loading("/opt/app", memory_store({"/opt/app": sample().as_dict()}))


@case("get_from_db: found through a subclass")
def _():
    class Sub(App):
        pass
    store = memory_store({"/opt/app": sample().as_dict()})
    return Patched(lambda: Sub("/x").get_from_db("/opt/app"), SQLiteDB=store)


@case("get_from_db: nothing stored", output.DataNotExistsError)
def _():
    return loading("/missing", memory_store())


@case("get_from_db: empty form stored", output.DataNotExistsError)
def _():
    return loading("/empty", memory_store({"/empty": {}}))


@case("get_from_db: stored form unusable", TypeError)
def _():
    return loading("/bad", memory_store({"/bad": {"compatible_data": {"elf": [None]}}}))


@case("get_from_db: error replaced by a class", KeyError)
def _():
    return loading("/missing", memory_store(), DataNotExistsError=lambda message: KeyError)


@case("get_from_db: error replaced by an instance", ValueError)
def _():
    return loading("/missing", memory_store(), DataNotExistsError=ValueError)


@case("get_from_db: error replaced by a non-exception", TypeError)
def _():
    return loading("/missing", memory_store(), DataNotExistsError=lambda message: 5)


@case("get_from_db: store fails", Boom)
def _():
    return loading("/missing", boom)


# ---- the real store -----------------------------------------------------------------------

STORE_DIR = tempfile.mkdtemp(prefix="lantaris-leakcheck-")
STORE_PATH = os.path.join(STORE_DIR, "check.db")


@atexit.register
def _remove_store():
    sqlitedb.close_all()
    shutil.rmtree(STORE_DIR, ignore_errors=True)


def real_store(call, logger=None):
    return Patched(call, SQLiteDB=sqlitedb.SQLiteDB,
                   BaseConfig=types.SimpleNamespace(DB_PATH=STORE_PATH),
                   logger=logger or Warnings())


def stored_status(path):
    return sqlitedb.SQLiteDB(STORE_PATH).get(path)["compatible"]


@case("real store: save (write, the status changes every call)", scale=0.2, blocks=False)
def _():
    record = sample("/real/write")
    dep = record.compatible_data["so"][0]

    def flip():
        dep.compatible = 0 if dep.compatible == -1 else -1
        record.save_to_db()

    op = real_store(flip)
    op()
    expect_true(stored_status("/real/write") == 0, "the first save did not write")
    op()
    expect_true(stored_status("/real/write") == -1, "the second save did not write")
    return op


@case("real store: save (skip)", scale=0.2)
def _():
    record = sample("/real/skip")
    logger = Warnings()
    op = real_store(record.save_to_db, logger)
    op()
    op()
    expect_true(logger.count == 1, "the second save did not skip")
    return op


@case("real store: load", scale=0.2)
def _():
    real_store(sample("/real/load").save_to_db)()
    op = real_store(lambda: App.get_from_db("/real/load"))
    expect_true(op().as_dict()["compatible_data"] == sample().as_dict()["compatible_data"],
                "the loaded record differs")
    return op


@case("real store: load of a missing path", output.DataNotExistsError, scale=0.2)
def _():
    return real_store(lambda: App.get_from_db("/real/missing"))


@case("real store: form it refuses", TypeError, scale=0.2)
def _():
    record = sample("/real/refused")
    record.message = object()
    return real_store(record.save_to_db)


@case("real store: path it refuses", TypeError, scale=0.2)
def _():
    record = sample(("not", "storable"))
    return real_store(record.save_to_db)


# ---- method objects -----------------------------------------------------------------------

@case("methods: binding, names and defaults")
def _():
    record = App("/a")
    functions = [vars(App)[n] for n in ("add", "as_dict", "__init__")] + [vars(File)["__init__"]]

    def op():
        for function in functions:
            (function.__name__, function.__qualname__, function.__defaults__, function.__doc__,
             function.__module__, function.__dict__, function.__code__, function.__kwdefaults__,
             function.__get__(record, App), function.__get__(None, App), repr(function),
             function.__reduce__())
        return record.add, App.as_instance, record.get_from_db, App.compatible.fget

    return op


@case("methods: attributes set and cleared")
def _():
    function = vars(App)["add"]
    defaults = function.__defaults__
    replacement = (0,)

    def op():
        function.__defaults__ = replacement
        function.__defaults__ = defaults
        function.tag = 1
        del function.tag
        function.__kwdefaults__ = {}
        function.__kwdefaults__ = None

    return op


@case("methods: attribute of the wrong type", TypeError)
def _():
    function = vars(App)["add"]

    def op():
        function.__defaults__ = [1]

    return op


@case("methods: collector walks them")
def _():
    functions = list(vars(App).values()) + list(vars(File).values())
    return lambda: [gc.get_referents(f) for f in functions]


# ---- the measurement ----------------------------------------------------------------------

def watched():
    """Objects every call touches; a missing decrement shows as a growing count."""
    objects = [None, True, False, 0, 1, -1, "", App, File, output, output.time, output.logger,
               output.SQLiteDB, output.BaseConfig, output.DataNotExistsError, Boom]
    objects += list(vars(App).values()) + list(vars(File).values())
    objects += [vars(App)["compatible"].fget, vars(App)["as_instance"].__func__,
                vars(App)["get_from_db"].__func__]
    objects += ENTRY_KEYS + ["app_path", "compatible_data", "message", "elf"]
    return objects


WATCHED = []


def snapshot():
    gc.collect()
    blocks = sys.getallocatedblocks()
    tracked = len(gc.get_objects())
    refs = sum(sys.getrefcount(obj) for obj in WATCHED)
    return blocks, tracked, refs


def verify(case, op):
    """The declared behaviour, on one call."""
    try:
        op()
    except BaseException as error:  # noqa: BLE001 - any other outcome is reported
        if case.expect is not None and type(error) is case.expect:
            return None
        return f"raised {type(error).__name__}: {error}"
    if case.expect is not None:
        return f"did not raise {case.expect.__name__}"
    return None


def measure(case, rounds, warmup, iterations):
    """(calls, first snapshot, last snapshot, deltas per figure), or a problem text."""
    try:
        op = case.setup()
    except Exception as error:  # noqa: BLE001 - reported as the case's problem
        return None, f"setup failed: {type(error).__name__}: {error}"
    problem = verify(case, op)
    if problem:
        return None, problem
    per_round = max(1, int(iterations * case.scale) // (rounds + warmup))
    expected = case.expect or ()

    def run():
        for _ in range(per_round):
            try:
                op()
            except expected:
                pass

    for _ in range(warmup):
        run()
    # Storage for the figures exists before the first one is taken, holds no int objects (their
    # references would count), and only the last snapshot is kept, so that the measurement
    # itself changes no figure from round to round.
    deltas = [array.array("q", bytes(8 * rounds)) for _ in range(3)]
    first = previous = snapshot()
    for number in range(rounds):
        run()
        current = snapshot()
        for figure in range(3):
            deltas[figure][number] = current[figure] - previous[figure]
        previous = current
    return (per_round * (rounds + warmup), first, previous, deltas), None


def grew_every_round(deltas):
    return bool(deltas) and all(d > 0 for d in deltas)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("-k", dest="select", default="", help="run only cases whose name has TEXT")
    parser.add_argument("--rounds", type=int, default=8, help="measured rounds (default 8)")
    parser.add_argument("--warmup", type=int, default=2, help="rounds before measuring (2)")
    parser.add_argument("--iterations", type=int, default=10_000,
                        help="calls per case over all rounds (default 10000)")
    parser.add_argument("--list", action="store_true", help="list the cases and stop")
    args = parser.parse_args(argv)

    cases = [c for c in CASES if args.select in c.name]
    if args.list:
        print("\n".join(c.name for c in cases))
        return 0
    if sys.getallocatedblocks() == 0:
        print("leakcheck: the allocator counts no blocks here (PYTHONMALLOC=malloc?); "
              "run it with the default allocator", file=sys.stderr)
        return 2
    if not cases:
        print(f"leakcheck: no case matches {args.select!r}", file=sys.stderr)
        return 2

    # The package logger must not print 10,000 warnings, nor keep them.
    package_logger = logging.getLogger("lantaris")
    package_logger.addHandler(COUNTING)
    package_logger.propagate = False
    WATCHED[:] = watched()

    started = time.monotonic()
    leaks, wrong = [], []
    width = max(len(c.name) for c in cases)
    print(f"{'case':<{width}}  {'calls':>6}  {'blocks before':>13} {'after':>8}  "
          f"{'objects before':>14} {'after':>8}  verdict")
    for case in cases:
        result, problem = measure(case, args.rounds, args.warmup, args.iterations)
        if problem:
            wrong.append(case.name)
            print(f"{case.name:<{width}}  {'':>6}  WRONG BEHAVIOUR: {problem}")
            continue
        calls, first, last, deltas = result
        verdicts = [f"{label} grew every round {deltas[index].tolist()}"
                    for index, label in enumerate(("blocks", "objects", "references"))
                    if (index or case.blocks) and grew_every_round(deltas[index])]
        verdict = "LEAK: " + "; ".join(verdicts) if verdicts else "ok"
        if verdicts:
            leaks.append(case.name)
        print(f"{case.name:<{width}}  {calls:>6}  {first[0]:>13} {last[0]:>8}  "
              f"{first[1]:>14} {last[1]:>8}  {verdict}", flush=True)

    elapsed = time.monotonic() - started
    print(f"\nleakcheck: {len(cases)} cases, {len(leaks)} leaking, {len(wrong)} not behaving as "
          f"declared, {elapsed:.0f} s")
    for name in leaks:
        print(f"  leak: {name}")
    for name in wrong:
        print(f"  wrong behaviour: {name}")
    if wrong:
        return 2
    return 1 if leaks else 0


if __name__ == "__main__":
    sys.exit(main())
