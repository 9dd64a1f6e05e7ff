"""The dictionary form: as_dict, as_instance and _covert_to_obj."""

from __future__ import annotations

import copy
import gc
import re
import weakref

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from lantaris.check.db import output

App = output.AppCheckData
File = App.FileCheckData
FORM_KEYS = ["app_path", "app_check_time", "app_create_time", "message", "compatible",
             "compatible_data"]
FACT_KEYS = ["file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name"]
ENTRY = dict(zip(FACT_KEYS, ["f", "p", "v", "l", "fn"]), compatible=0)


def sample():
    record = App("/opt/app")
    record.add("elf", "bin/a", "libc", "2.31", "/lib/libc.so.6", "printf")
    record.add("elf", "bin/b", "libm", "2.31", "/lib/libm.so.6", "cos", 0)
    record.add("so", "lib/c.so", "libz", "1.2", "/lib/libz.so", "inflate", -1)
    return record


# ---- as_dict ----------------------------------------------------------------------------------

def test_form_layout():
    record = sample()
    record.message = "checked"
    form = record.as_dict()
    assert list(form) == FORM_KEYS
    assert form["app_path"] is record.app_path and form["message"] is record.message
    assert form["compatible"] == -1
    assert list(form["compatible_data"]) == ["elf", "so"]
    assert form["compatible_data"]["elf"][1] == {
        "file_path": "bin/b", "dep_pkg_name": "libm", "dep_pkg_version": "2.31",
        "dep_lib_path": "/lib/libm.so.6", "dep_func_name": "cos", "compatible": 0}


def test_form_key_order_does_not_follow_attribute_order():
    record = object.__new__(App)
    record.compatible_data = {}
    record.message = "m"
    record.app_create_time = "c"
    record.app_check_time = "t"
    record.app_path = "/a"
    form = record.as_dict()
    assert list(form) == FORM_KEYS
    assert form["compatible"] == 1 and type(form["compatible"]) is int
    assert form["compatible_data"] == {}


def test_forms_are_fresh_containers_sharing_leaves():
    record = sample()
    shared = ["mutable"]
    record.add("jar", "x.jar", shared, "1", "l", "f")
    record.compatible_data["empty"] = []
    first, second = record.as_dict(), record.as_dict()
    assert first == second and first is not second
    assert first["compatible_data"] is not second["compatible_data"]
    assert first["compatible_data"]["elf"] is not second["compatible_data"]["elf"]
    assert first["compatible_data"]["empty"] == []
    first["compatible_data"]["elf"].clear()
    assert len(second["compatible_data"]["elf"]) == 2 and len(record.compatible_data["elf"]) == 2
    assert second["compatible_data"]["jar"][0]["dep_pkg_name"] is shared


def test_form_reads_attributes_and_elements_generically():
    class Derived(App):
        message = property(lambda self: "from a property", lambda self, value: None)

    record = Derived("/a")
    element = type("Element", (), {"compatible": 1, "as_dict": lambda self: "entry"})()
    record.compatible_data = {"any": [element]}
    form = record.as_dict()
    assert form["message"] == "from a property"
    assert form["compatible_data"] == {"any": ["entry"]}


class Growing:
    compatible = 1

    def __init__(self, target):
        self.target = target

    def as_dict(self):
        self.target["new"] = []
        return {}


@pytest.mark.parametrize(
    "prepare, error, text",
    [
        (lambda r: delattr(r, "app_create_time"), AttributeError, "app_create_time"),
        (lambda r: setattr(r, "compatible_data", None), AttributeError,
         "'NoneType' object has no attribute 'items'"),
        (lambda r: setattr(r, "compatible_data", {"elf": 3}), TypeError,
         "'int' object is not iterable"),
        (lambda r: setattr(r, "compatible_data", {"elf": [type("E", (), {"compatible": 1})()]}),
         AttributeError, "'E' object has no attribute 'as_dict'"),
        (lambda r: r.compatible_data["elf"].append(Growing(r.compatible_data)), RuntimeError,
         "dictionary changed size during iteration"),
        (lambda r: setattr(r, "compatible_data", {"elf": [type("E", (), {"compatible": [1]})()]}),
         TypeError, "unhashable type: 'list'"),
    ],
    ids=["attribute missing", "data None", "list not iterable", "element without as_dict",
         "data grows", "status raises"],
)
def test_as_dict_failures(prepare, error, text):
    record = sample()
    prepare(record)
    with pytest.raises(error, match=re.escape(text)):
        record.as_dict()


# ---- as_instance ------------------------------------------------------------------------------

def test_round_trip_of_a_sample():
    record = sample()
    record.compatible_data["empty"] = []
    form = record.as_dict()
    kept = copy.deepcopy(form)
    rebuilt = App.as_instance(form)
    assert form == kept  # the caller's form is untouched
    assert type(rebuilt) is App
    for name in ("app_path", "app_check_time", "app_create_time", "message"):
        assert getattr(rebuilt, name) is getattr(record, name)
    assert list(rebuilt.compatible_data) == ["elf", "so"]  # the empty key is gone
    assert all(type(r) is File for r in rebuilt.compatible_data["elf"])
    assert rebuilt.compatible == record.compatible == -1
    expected = dict(form, compatible_data={k: v for k, v in form["compatible_data"].items() if v})
    assert rebuilt.as_dict() == expected
    assert list(rebuilt.as_dict()["compatible_data"]) == ["elf", "so"]


values = st.one_of(st.text(max_size=8), st.integers(), st.none(), st.booleans(),
                   st.floats(allow_nan=False), st.lists(st.integers(), max_size=2))
statuses = st.sampled_from([1, 0, -1, True, False, 2, None, -1.0, "x"])
type_keys = st.one_of(st.text(max_size=5), st.integers(-3, 3), st.tuples(st.text(max_size=2)))


@settings(max_examples=150, deadline=None)
@given(
    path=st.one_of(st.text(), st.integers(), st.none()),
    message=st.text(),
    groups=st.lists(st.tuples(type_keys, st.lists(st.tuples(
        st.lists(values, min_size=5, max_size=5), statuses), max_size=4)), max_size=5),
)
def test_round_trip_property(path, message, groups):
    record = App(path)
    record.message = message
    for key, findings in groups:
        record.compatible_data.setdefault(key, [])  # keys may stay empty
        for facts, status in findings:
            record.add(key, *facts, status)
    form = record.as_dict()
    rebuilt = App.as_instance(form)
    again = rebuilt.as_dict()
    filled = {k: v for k, v in form["compatible_data"].items() if v}
    assert list(again) == FORM_KEYS
    assert list(again["compatible_data"]) == list(filled)
    assert again == dict(form, compatible_data=filled)
    assert rebuilt.compatible == record.compatible
    assert rebuilt.app_path is record.app_path


def test_reading_a_form():
    form = {"compatible_data": {"elf": [dict(ENTRY), dict(ENTRY, compatible=-1)]},
            "app_path": "/a", "compatible": 1, "message": "m", "extra": [1]}
    record = App.as_instance(form)
    assert record.app_path == "/a" and record.message == "m" and record.extra == [1]
    assert record.compatible == -1  # derived again; the stored 1 is not read
    assert "extra" not in record.as_dict() and "compatible" not in vars(record)
    assert re.match(r"\d{4}-", record.app_check_time) and record.app_create_time


def test_reading_a_sparse_form():
    record = App.as_instance({})
    assert record.app_path is None and record.compatible_data == {} and record.compatible == 1
    assert record.message == ""
    entry = {k: ENTRY[k] for k in FACT_KEYS}  # no status: the default of add
    assert App.as_instance({"compatible_data": {"elf": [entry]}}).compatible_data["elf"][0] \
        .compatible == 1


def test_reading_any_mapping_like_object():
    class Form:
        def __init__(self, data):
            self.data = data

        def get(self, key, default):
            return self.data.get(key, default)

        def items(self):
            return iter(list(self.data.items()))

    data = sample().as_dict()
    assert App.as_instance(Form(data)).as_dict() == App.as_instance(data).as_dict()


def test_child_entries_as_pairs_and_mappings():
    class Entry:
        def keys(self):
            return ENTRY.keys()

        def __getitem__(self, key):
            return ENTRY[key]

    form = {"compatible_data": {"elf": [list(ENTRY.items()), Entry(), dict(ENTRY)]}}
    records = App.as_instance(form).compatible_data["elf"]
    assert [r.as_dict() for r in records] == [ENTRY] * 3


def test_keys_compare_by_host_equality():
    class Key:
        def __init__(self, text):
            self.text = text

        def __eq__(self, other):
            return self.text == other

        __hash__ = object.__hash__

    record = App.as_instance({Key("compatible_data"): {"elf": [ENTRY]}, Key("compatible"): 5})
    assert len(record.compatible_data["elf"]) == 1

    class Raising(Key):
        def __eq__(self, other):
            raise LookupError("no equality")

        __hash__ = object.__hash__

    with pytest.raises(LookupError, match="no equality"):
        App.as_instance({Raising("x"): 1})


def test_a_key_naming_a_method_shadows_it():
    calls = []
    form = {"add": lambda *args, **kwargs: calls.append((args, kwargs)),
            "compatible_data": {"elf": [ENTRY]}}
    record = App.as_instance(form)
    assert calls == [(("elf",), ENTRY)] and record.compatible_data == {}
    # After "compatible_data" the key only leaves an attribute behind.
    record = App.as_instance({"compatible_data": {"elf": [ENTRY]}, "add": "later"})
    assert record.add == "later" and len(record.compatible_data["elf"]) == 1


def test_data_first_reads_like_the_written_order():
    form = sample().as_dict()
    reordered = {"compatible_data": form["compatible_data"],
                 **{k: v for k, v in form.items() if k != "compatible_data"}}
    assert App.as_instance(reordered).as_dict() == App.as_instance(form).as_dict()


def test_subclass_builds_and_fills_its_own_records():
    calls = []

    class Sub(App):
        def __init__(self, app_path):
            calls.append(("init", app_path))
            super().__init__(app_path)

        def _covert_to_obj(self, compatible_data):
            calls.append(("convert", list(compatible_data)))
            super()._covert_to_obj(compatible_data)

        def add(self, _type, *args, **kwargs):
            calls.append(("add", _type))
            super().add(_type, *args, **kwargs)

    record = Sub.as_instance(sample().as_dict())
    assert type(record) is Sub
    assert calls == [("init", "/opt/app"), ("convert", ["elf", "so"]), ("add", "elf"),
                     ("add", "elf"), ("add", "so")]
    assert type(sample().as_instance({})) is App  # through an instance: its class


def test_convert_appends_after_held_records():
    record = sample()
    record._covert_to_obj({"elf": [ENTRY], "jar": []})
    assert [r.file_path for r in record.compatible_data["elf"]] == ["bin/a", "bin/b", "f"]
    assert "jar" not in record.compatible_data


def test_the_caller_s_entries_are_never_handed_to_add():
    seen = []

    class Keeping(App):
        def add(self, _type, **kwargs):
            seen.append(kwargs)
            kwargs.clear()

    entry = dict(ENTRY)
    Keeping("/a")._covert_to_obj({"elf": [entry, entry]})
    assert entry == ENTRY and seen[0] is not entry and seen[1] is not entry


def counting(name, given):
    return f"add() takes at least 7 positional arguments ({given} given)"


MISSING = [(key, position) for position, key in enumerate(FACT_KEYS, start=2)]


@pytest.mark.parametrize(
    "data, error, text",
    [
        (None, AttributeError, "'NoneType' object has no attribute 'get'"),
        (type("OnlyGet", (), {"get": lambda s, k, d: d})(), AttributeError,
         "'OnlyGet' object has no attribute 'items'"),
        ({1: "one"}, TypeError, "attribute name must be string, not 'int'"),
        ({"compatible_data": None}, AttributeError, "'NoneType' object has no attribute 'items'"),
        ({"compatible_data": {"elf": [None]}}, TypeError,
         "argument after ** must be a mapping, not NoneType"),
        ({"compatible_data": {"elf": [5]}}, TypeError, "'int' object is not iterable"),
        ({"compatible_data": {"elf": 5}}, TypeError, "'int' object is not iterable"),
        *[({"compatible_data": {"elf": [{k: v for k, v in ENTRY.items() if k != key}]}},
           TypeError, counting("add", position)) for key, position in MISSING],
        ({"compatible_data": {"elf": [{"dep_pkg_name": "p", "bogus": 1}]}}, TypeError,
         counting("add", 2)),
        ({"compatible_data": {"elf": [dict(ENTRY, bogus=1)]}}, TypeError,
         "add() got an unexpected keyword argument 'bogus'"),
        ({"compatible_data": {"elf": [dict(ENTRY, _type="so")]}}, TypeError,
         "add() got multiple values for keyword argument '_type'"),
        ({"compatible_data": {"elf": [dict(ENTRY, self=None)]}}, TypeError,
         "add() got multiple values for keyword argument 'self'"),
        ({"compatible_data": {"elf": [{**ENTRY, 1: 2}]}}, TypeError, "keywords must be strings"),
        ({"compatible_data": {"elf": [list(ENTRY.items()) + [(3, 4)]]}}, TypeError,
         "keywords must be strings"),
    ],
)
def test_as_instance_failures(data, error, text):
    made = []

    class Watched(App):
        def __init__(self, app_path):
            super().__init__(app_path)
            made.append(weakref.ref(self))

    kept = copy.deepcopy(data)
    with pytest.raises(error, match=f"^{re.escape(text)}$"):
        Watched.as_instance(data)
    if isinstance(data, dict):
        assert data == kept
    gc.collect()
    assert all(ref() is None for ref in made)  # a half-built record is dropped
    if data is None:
        assert made == []  # no record was made before the lookup of get failed


def test_records_added_before_a_failing_entry_stay():
    record = App("/a")
    with pytest.raises(TypeError):
        record._covert_to_obj({"elf": [ENTRY, ENTRY, None]})
    assert len(record.compatible_data["elf"]) == 2
