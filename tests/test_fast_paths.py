"""Hot paths take shortcuts only for the unmodified classes; every case here runs the same
operation through a modified class, a subclass or a replaced attribute, so that the generic
route runs too, and checks that both agree."""

from __future__ import annotations

import copy
import gc
import json
import pickle
import sys
import time
import types

import pytest

from lantaris.check.db import output

from .conftest import run_python

App = output.AppCheckData
File = App.FileCheckData
FACTS = ("bin/a", "libc", "2.31", "/lib/libc.so.6", "printf")
KEYS = ["file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name",
        "compatible"]


def built(cls=App, statuses=(1, 0, -1, 1)):
    record = cls("/opt/app")
    for i, status in enumerate(statuses):
        record.add("elf" if i % 2 else "so", f"bin/{i}", "libc", "2.31", "/lib/libc.so.6",
                   "printf", status)
    return record


class SubFile(File):
    pass


class SubApp(App):
    pass


# ---- construction of the two classes --------------------------------------------------------

@pytest.mark.parametrize("cls", [File, SubFile])
@pytest.mark.parametrize(
    "args, kwargs",
    [
        (FACTS + (0,), {}),
        (("f",), {}),
        ((), dict(zip(KEYS, FACTS + (-1,)))),
        (("f", "p"), {"compatible": 0, "dep_func_name": "fn"}),
    ],
)
def test_dependency_records_agree_with_a_subclass(cls, args, kwargs):
    record = cls(*args, **kwargs)
    reference = SubFile(*args, **kwargs)
    assert list(vars(record).items()) == list(vars(reference).items())
    assert record.as_dict() == reference.as_dict()


def test_replaced_init_and_setattr_are_honoured(monkeypatch):
    calls = []
    original = vars(File)["__init__"]

    def init(self, *args, **kwargs):
        calls.append("init")
        original(self, *args, **kwargs)

    monkeypatch.setattr(File, "__init__", init)
    assert File("f").file_path == "f" and calls == ["init"]
    monkeypatch.undo()

    monkeypatch.setattr(File, "__setattr__", lambda self, name, value: (
        calls.append(name), object.__setattr__(self, name, value.upper() if name == "file_path"
                                               else value)))
    assert File("h").file_path == "H"
    assert App("/a").add("elf", *FACTS) is None
    assert calls[1:] == KEYS + KEYS


def test_replaced_new_is_honoured():
    # In a new interpreter: a class whose __new__ was set and deleted again is left with the
    # host's generic __new__ slot for good, which would break later tests here.
    result = run_python("""
        from lantaris.check.db.output import AppCheckData
        calls = []
        File = AppCheckData.FileCheckData
        File.__new__ = lambda cls, *args: calls.append(args) or object.__new__(cls)
        File("g")
        AppCheckData("/a").add("elf", "f", "p", "v", "l", "fn")
        print(calls)
    """)
    assert result.stdout.strip() == "[('g',), ('f', 'p', 'v', 'l', 'fn', 1)]", result.stderr


def test_class_level_descriptors_take_part(monkeypatch):
    seen = []
    monkeypatch.setattr(File, "compatible", property(lambda self: 0,
                                                     lambda self, value: seen.append(value)),
                        raising=False)
    record = built(statuses=(1, 1))
    assert seen == [1, 1]
    assert record.compatible == 0  # statuses are read through the property
    assert all(e["compatible"] == 0 for e in record.as_dict()["compatible_data"]["so"])


def test_replaced_app_init_and_defaults(monkeypatch):
    monkeypatch.setattr(App, "__init__", lambda self, path: setattr(self, "only", path))
    assert vars(App("/a")) == {"only": "/a"}
    monkeypatch.undo()
    monkeypatch.setattr(vars(File)["__init__"], "__defaults__", ("d1", "d2", "d3", "d4", 0))
    assert File("f").as_dict() == dict(zip(KEYS, ("f", "d1", "d2", "d3", "d4", 0)))


def test_construction_errors_match_the_generic_route():
    for cls in (File, SubFile):
        with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 2 positional"):
            cls()
        with pytest.raises(TypeError, match="multiple values for keyword argument 'self'"):
            cls("f", self=1)
        with pytest.raises(TypeError, match=r"at most 7 positional arguments \(9 given\)"):
            cls(*range(8))


# ---- reading and converting records ------------------------------------------------------------

def test_instance_dicts_and_deleted_attributes():
    record = built(statuses=(1, 1))
    dependency = record.compatible_data["elf"][0]
    vars(dependency)["compatible"] = 0  # the instance dict now holds the attributes
    assert record.compatible == 0
    assert record.as_dict()["compatible_data"]["elf"][0]["compatible"] == 0
    del dependency.dep_func_name
    with pytest.raises(AttributeError, match="dep_func_name"):
        record.as_dict()
    del dependency.compatible
    with pytest.raises(AttributeError, match="compatible"):
        record.compatible


def test_instance_and_class_as_dict_are_honoured(monkeypatch):
    record = built()
    record.compatible_data["elf"][0].as_dict = lambda: "own"
    form = record.as_dict()
    assert form["compatible_data"]["elf"][0] == "own"
    assert isinstance(form["compatible_data"]["elf"][1], dict)
    monkeypatch.setattr(File, "as_dict", lambda self: "class")
    assert record.as_dict()["compatible_data"]["so"] == ["class", "class"]


def test_child_entries_are_ordinary_dicts():
    record = App("/a")
    record.add("elf", "f", ["mutable"], "v", "l", "fn")
    record.add("elf", "f", "p", "v", "l", "fn")
    with_list, plain = record.as_dict()["compatible_data"]["elf"]
    display = {"file_path": "f", "dep_pkg_name": "p", "dep_pkg_version": "v",
               "dep_lib_path": "l", "dep_func_name": "fn", "compatible": 1}
    assert plain == display and list(plain) == list(display)
    assert sys.getsizeof(plain) <= sys.getsizeof(display)
    assert gc.is_tracked(with_list)  # it can be part of a cycle
    plain["extra"] = 1
    del plain["file_path"]
    assert list(plain) == KEYS[1:] + ["extra"]
    assert json.loads(json.dumps(with_list)) == with_list
    assert pickle.loads(pickle.dumps(plain)) == plain == copy.deepcopy(plain)
    # Entries made later are not touched by what was done to an earlier one.
    later = record.as_dict()["compatible_data"]["elf"][1]
    assert later == display and list(later) == KEYS
    assert sys.getsizeof(later) <= sys.getsizeof(display)
    later.clear()
    later.update(display, more=1)
    assert list(later) == KEYS + ["more"]


def test_instance_and_class_factories_are_honoured(monkeypatch):
    record = App("/a")
    record.FileCheckData = SubFile
    record.add("elf", *FACTS)
    assert type(record.compatible_data["elf"][0]) is SubFile
    monkeypatch.setattr(App, "FileCheckData", SubFile)
    other = App("/b")
    other.add("elf", *FACTS)
    assert type(other.compatible_data["elf"][0]) is SubFile


@pytest.mark.parametrize("cls", [App, SubApp])
def test_records_agree_with_a_subclass(cls):
    record, reference = built(cls), built(SubApp)
    for r in (record, reference):
        r.app_check_time = r.app_create_time = "t"
    assert record.as_dict() == reference.as_dict()
    assert record.compatible == reference.compatible == -1
    assert repr(record) == repr(reference)


def test_a_replaced_data_attribute_and_repr_are_honoured(monkeypatch):
    record = built()
    vars(record)  # the record's attributes move into a dict
    record.compatible_data = {"elf": [types.SimpleNamespace(compatible=0)]}
    assert record.compatible == 0
    monkeypatch.setattr(App, "__repr__", lambda self: "replaced")
    assert repr(record) == "replaced"
    monkeypatch.undo()
    assert repr(record) == "<AppCheckData(app_path=/opt/app)>"


@pytest.mark.parametrize(
    "keys",
    [
        ["elf", "elf", "so"],
        [1, "1", 1.0, True],
        ["elf", type("S", (str,), {})("elf"), "so"],
        [("t",), "elf", ("t",)],
    ],
)
def test_filing_matches_dict_setdefault(keys):
    record = App("/a")
    expected: dict = {}
    for key in keys:
        record.add(key, *FACTS)
        expected.setdefault(key, []).append(key)
    assert [(k, len(v)) for k, v in record.compatible_data.items()] == \
        [(k, len(v)) for k, v in expected.items()]


def test_reading_forms_with_equal_but_distinct_keys():
    form = json.loads(json.dumps(built().as_dict()))  # keys are new strings, not interned ones
    shuffled = [{k: e[k] for k in reversed(list(e))} for e in form["compatible_data"]["elf"]]
    form["compatible_data"]["elf"] = shuffled + [{"file_path": "x", "dep_pkg_name": "",
                                                  "dep_pkg_version": "", "dep_lib_path": "",
                                                  "dep_func_name": ""}]
    rebuilt = App.as_instance(form)
    assert [r.file_path for r in rebuilt.compatible_data["elf"]] == ["bin/1", "bin/3", "x"]
    assert rebuilt.compatible_data["elf"][-1].compatible == 1


# ---- timestamps and the captured builtin -------------------------------------------------------

def test_timestamps_match_the_host_strftime():
    before = time.strftime("%Y-%m-%d %H:%M:%S")
    record = App("/a")
    after = time.strftime("%Y-%m-%d %H:%M:%S")
    assert before <= record.app_check_time <= after
    assert type(record.app_check_time) is str


def test_replaced_strftime_is_honoured(monkeypatch):
    monkeypatch.setattr(time, "strftime", lambda pattern: "from the patched module")
    assert App("/a").app_check_time == "from the patched module"
    monkeypatch.undo()
    monkeypatch.setattr(output, "time", types.SimpleNamespace(strftime=lambda p: time.asctime()))
    assert App("/a").app_create_time.count(":") == 2  # asctime's own text


def test_aggregation_with_a_replaced_all_before_import():
    result = run_python("""
        import builtins
        real = builtins.all
        builtins.all = lambda values: real(values)  # a replacement, captured at import
        from lantaris.check.db.output import AppCheckData
        table = [[], [1], [1, -1], [-1], [0], [1, 0], [0, -1], [1, 0, -1], [None, -1], [2, 0]]
        out = []
        for statuses in table:
            record = AppCheckData("/a")
            for s in statuses:
                record.add("elf", "f", "p", "v", "l", "fn", s)
            out.append(record.compatible)
        print(out)
    """)
    assert result.stdout.strip() == "[1, 1, 1, 1, 0, 0, -1, -1, -1, 0]", result.stderr


def test_reading_a_form_uses_a_replaced_add(monkeypatch):
    form = built().as_dict()
    seen = []
    monkeypatch.setattr(App, "add", lambda self, _type, **entry: seen.append((_type, entry)))
    assert App.as_instance(form).compatible_data == {}
    assert [t for t, _ in seen] == ["so", "so", "elf", "elf"]
    assert seen[0][1] == form["compatible_data"]["so"][0]
    monkeypatch.undo()
    monkeypatch.setattr(vars(App)["add"], "__defaults__", (-1,))
    entry = {k: v for k, v in form["compatible_data"]["so"][0].items() if k != "compatible"}
    assert App.as_instance({"compatible_data": {"x": [entry]}}).compatible_data["x"][0] \
        .compatible == -1
