"""The application record: construction, text form, add and the aggregated status."""

from __future__ import annotations

import builtins
import re
import time
import types

import pytest

from lantaris.check.db import output

App = output.AppCheckData
File = App.FileCheckData
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


def record_with(*statuses, key="elf"):
    record = App("/opt/app")
    for status in statuses:
        record.add(key, "f", "p", "v", "l", "fn", status)
    return record


class Status:
    """A stand-in dependency record: the aggregation reads nothing but `compatible`."""

    def __init__(self, compatible):
        self.compatible = compatible


# ---- construction ------------------------------------------------------------------------------

def test_new_record():
    path = object()
    record = App(path)
    assert list(vars(record)) == ["app_path", "app_check_time", "app_create_time", "message",
                                  "compatible_data"]
    assert record.app_path is path and record.message == "" and record.compatible_data == {}
    assert STAMP.match(record.app_check_time) and STAMP.match(record.app_create_time)
    assert record.app_check_time <= record.app_create_time
    assert record.compatible == 1 and type(record.compatible) is int
    other = App(path)
    assert other.compatible_data is not record.compatible_data


def test_clock_is_read_twice_with_fresh_lookups(monkeypatch):
    readings = []

    def clock(name):
        def strftime(pattern):
            readings.append((name, pattern))
            return f"{name}-{len(readings)}"
        return types.SimpleNamespace(strftime=strftime)

    monkeypatch.setattr(output, "time", clock("module"))
    record = App("/a")
    assert (record.app_check_time, record.app_create_time) == ("module-1", "module-2")
    assert readings == [("module", "%Y-%m-%d %H:%M:%S")] * 2

    # Without a module-level `time`, the builtins are asked; without either, NameError.
    monkeypatch.delattr(output, "time")
    monkeypatch.setattr(builtins, "time", clock("builtin"), raising=False)
    assert App("/a").app_create_time == "builtin-4"
    monkeypatch.delattr(builtins, "time")
    with pytest.raises(NameError, match=r"^name 'time' is not defined$"):
        App("/a")


def test_second_clock_reading_may_be_a_later_second(monkeypatch):
    ticks = iter(["2024-05-06 07:08:09", "2024-05-06 07:08:10"])
    monkeypatch.setattr(output, "time", types.SimpleNamespace(strftime=lambda p: next(ticks)))
    record = App("/a")
    assert (record.app_check_time, record.app_create_time) == (
        "2024-05-06 07:08:09", "2024-05-06 07:08:10")


def test_clock_errors_pass_unchanged(monkeypatch):
    def broken(pattern):
        raise OSError("no clock")

    monkeypatch.setattr(output, "time", types.SimpleNamespace(strftime=broken))
    with pytest.raises(OSError, match="no clock"):
        App("/a")


def test_real_clock_text():
    before = time.strftime("%Y-%m-%d %H:%M:%S")
    record = App("/a")
    after = time.strftime("%Y-%m-%d %H:%M:%S")
    assert before <= record.app_check_time <= record.app_create_time <= after


# ---- text form ---------------------------------------------------------------------------------

class Formatted:
    def __format__(self, spec):
        return f"formatted[{spec}]"


class Shown(str):
    def __str__(self):
        return "shown"


@pytest.mark.parametrize(
    "path, text",
    [
        ("/opt/app/bin/tool", "/opt/app/bin/tool"),
        ("", ""),
        (5, "5"),
        (True, "True"),
        (2.5, "2.5"),
        (None, "None"),
        (Formatted(), "formatted[]"),
        (Shown("raw"), "shown"),
        (("a", 1), "('a', 1)"),
    ],
)
def test_repr(path, text):
    record = App(path)
    assert repr(record) == f"<AppCheckData(app_path={text})>"
    assert str(record) == repr(record)


def test_repr_failures():
    record = App("/a")
    record.app_path = type("Bad", (), {"__format__": lambda self, spec: 42})()
    with pytest.raises(TypeError, match="__format__ must return a str, not int"):
        repr(record)
    del record.app_path
    with pytest.raises(AttributeError, match="app_path"):
        repr(record)


# ---- add ----------------------------------------------------------------------------------------

def test_add_files_records_in_order():
    record = App("/a")
    record.add("elf", "f1", "p", "v", "l", "fn")
    record.add("so", "f2", "p", "v", "l", "fn", 0)
    record.add("elf", "f3", "p", "v", "l", "fn", -1)
    record.add("elf", "f3", "p", "v", "l", "fn", -1)  # duplicates are kept
    data = record.compatible_data
    assert list(data) == ["elf", "so"]
    assert [r.file_path for r in data["elf"]] == ["f1", "f3", "f3"]
    assert data["elf"][0].compatible == 1 and type(data["elf"][0]) is File
    assert record.add(_type="so", **data["so"][0].as_dict()) is None
    assert data["so"][0].as_dict() == data["so"][1].as_dict()


def test_add_uses_the_record_s_factory_before_touching_the_data():
    order = []

    class Tracking(App):
        @property
        def compatible_data(self):
            order.append("data")
            return self.__dict__["compatible_data"]

        @compatible_data.setter
        def compatible_data(self, value):
            self.__dict__["compatible_data"] = value

        class FileCheckData(File):
            def __init__(self, *args):
                order.append(("factory", args))
                super().__init__(*args)

    record = Tracking("/a")
    record.add("elf", "f", "p", "v", "l", "fn")
    assert order == [("factory", ("f", "p", "v", "l", "fn", 1)), "data"]
    # An instance attribute takes the place of the class attribute.
    record.FileCheckData = lambda *args: ("made", args)
    record.add("elf", "g", "p", "v", "l", "fn", 0)
    assert record.compatible_data["elf"][-1] == ("made", ("g", "p", "v", "l", "fn", 0))


def test_add_through_any_setdefault_and_append():
    calls = []

    class Group:
        def append(self, item):
            calls.append(("append", item.file_path))

    class Mapping:
        def setdefault(self, key, default):
            calls.append(("setdefault", key, default))
            return Group()

    record = App("/a")
    record.compatible_data = Mapping()
    record.add(("tuple", "key"), "f", "p", "v", "l", "fn")
    assert calls == [("setdefault", ("tuple", "key"), []), ("append", "f")]


def test_add_makes_a_new_default_list_every_time():
    seen = []

    class Recording(dict):
        def setdefault(self, key, default):
            seen.append(default)
            return super().setdefault(key, default)

    record = App("/a")
    record.compatible_data = Recording()
    record.add("elf", "f", "p", "v", "l", "fn")
    record.add("elf", "f", "p", "v", "l", "fn")
    assert seen[0] is not seen[1] and seen[1] == []
    assert len(record.compatible_data["elf"]) == 2


class Refusing(File):
    def __init__(self, *args):
        raise RuntimeError("no record")


@pytest.mark.parametrize(
    "prepare, error, text",
    [
        (lambda r: setattr(r, "FileCheckData", Refusing), RuntimeError, "no record"),
        (lambda r: delattr(r, "compatible_data"), AttributeError, "compatible_data"),
        (lambda r: setattr(r, "compatible_data", None), AttributeError,
         "'NoneType' object has no attribute 'setdefault'"),
        (lambda r: setattr(r, "compatible_data", [1]), AttributeError,
         "'list' object has no attribute 'setdefault'"),
        (lambda r: setattr(r, "compatible_data", {"elf": ("a",)}), AttributeError,
         "'tuple' object has no attribute 'append'"),
    ],
    ids=["factory fails", "data missing", "data None", "no setdefault", "filed value lacks append"],
)
def test_add_failures(prepare, error, text):
    record = App("/a")
    prepare(record)
    before = {k: (v.copy() if isinstance(v, dict) else v) for k, v in vars(record).items()}
    with pytest.raises(error, match=re.escape(text)):
        record.add("elf", "f", "p", "v", "l", "fn")
    assert vars(record) == before


def test_add_with_unhashable_type_key():
    record = App("/a")
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        record.add(["elf"], "f", "p", "v", "l", "fn")
    assert record.compatible_data == {}


# ---- aggregated status ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "statuses, expected",
    [
        ([], 1),
        ([1], 1),
        ([1, -1], 1),
        ([-1], 1),
        ([0], 0),
        ([1, 0], 0),
        ([0, -1], -1),
        ([1, 0, -1], -1),
        ([True], 1),
        ([False, -1], -1),
        ([True, 1, False], 0),
        ([None], 0),
        ([None, -1], -1),
        ([2, 7, 1], 1),
        ([2, 0], 0),
        (["a text", "0"], 1),
        ([""], 0),
        ([0, -1.0], -1),
        ([-1.0, 0.0], -1),
        ([0] * 1000 + [-1], -1),
        ([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1], -1),  # more distinct values than fit untracked
        ([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 1),
        ([10**30, 0, -1], -1),  # a big int does not fit a machine word
        ([1, "x", 0, -1], -1),  # an other status in the middle
    ],
)
def test_aggregation(statuses, expected):
    for record in (record_with(*statuses), record_with(*statuses, key=("spread", len(statuses)))):
        value = record.compatible
        assert value == expected and type(value) is int


def test_aggregation_over_several_keys_and_empty_lists():
    record = App("/a")
    record.compatible_data = {"elf": [Status(1)], "so": [], "jar": [Status(0)], "py": [Status(-1)]}
    assert record.compatible == -1
    record.compatible_data = {"elf": [], "so": []}
    assert record.compatible == 1


def test_unhashable_status_and_missing_attribute():
    record = App("/a")
    record.compatible_data = {"elf": [Status([0])]}
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        record.compatible
    record.compatible_data = {"elf": [object()]}
    with pytest.raises(AttributeError, match="compatible"):
        record.compatible
    record.compatible_data = {"elf": 5}
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        record.compatible
    del record.compatible_data
    with pytest.raises(AttributeError, match="compatible_data"):
        record.compatible


def test_builtin_all_is_captured_at_import(monkeypatch):
    monkeypatch.setattr(builtins, "all", lambda values: False)
    assert record_with(1).compatible == 1
    monkeypatch.setattr(output, "all", lambda values: False, raising=False)
    assert record_with(1).compatible == 1


def test_statuses_are_collected_as_a_set():
    class Loud:
        """Hashes like -1 and equals it: the set keeps the first of the two."""

        def __hash__(self):
            return hash(-1)

        def __eq__(self, other):
            return other == -1

        def __bool__(self):
            return False

    assert record_with(Loud()).compatible == -1
    assert record_with(0, Loud()).compatible == -1
    assert record_with(-1, Loud()).compatible == 1  # Loud() is the same member as -1


# ---- the items walk ---------------------------------------------------------------------------

class Items:
    """A mapping-like object whose items() returns what it is given."""

    def __init__(self, result):
        self.result = result

    def items(self):
        return self.result


def gen(*pairs):
    yield from pairs


@pytest.mark.parametrize(
    "data, outcome",
    [
        (Items([("elf", [Status(0)])]), 0),
        (Items((("elf", [Status(0)]), ("so", [Status(-1)]))), -1),
        (Items(gen(["elf", [Status(0)]])), 0),
        (Items([iter(("elf", [Status(0)]))]), 0),
        (Items({"elf": [Status(0)]}.items()), 0),
        (Items([("a", [1], "extra")]), (ValueError, "too many values to unpack (expected 2)")),
        (Items([("a",)]), (ValueError, "need more than 1 value to unpack")),
        (Items([()]), (ValueError, "need more than 0 values to unpack")),
        (Items([None]), (TypeError, "'NoneType' object is not iterable")),
        (Items(5), (TypeError, "'int' object is not iterable")),
        (None, (AttributeError, "'NoneType' object has no attribute 'items'")),
        (5, (AttributeError, "'int' object has no attribute 'items'")),
        ([("elf", [])], (AttributeError, "'list' object has no attribute 'items'")),
    ],
)
def test_items_walk(data, outcome):
    record = App("/a")
    record.compatible_data = data
    if isinstance(outcome, int):
        assert record.compatible == outcome
    else:
        error, text = outcome
        with pytest.raises(error, match=f"^{re.escape(text)}$"):
            record.compatible


def test_dict_subclass_is_walked_through_its_items():
    class Hidden(dict):
        def items(self):
            return [("elf", [Status(0)])]

    record = App("/a")
    record.compatible_data = Hidden(elf=[Status(1)])
    assert record.compatible == 0


def test_exact_dict_is_walked_without_items():
    record = record_with(0)
    assert type(record.compatible_data) is dict
    # dict.items cannot be replaced, so a walk through it would look the same; size changes show
    # that the walk checks before every step, including the one that finds the end.
    grow = record.compatible_data

    class Growing:
        @property
        def compatible(self):
            grow[len(grow)] = []
            return 1

    grow["elf"] = [Growing()]
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        record.compatible


# ---- host code that changes what is being walked --------------------------------------------

class Mutator:
    def __init__(self, action, status=1):
        self.action = action
        self.status = status

    @property
    def compatible(self):
        self.action()
        return self.status


def test_walk_survives_its_list_being_cleared_and_its_data_replaced():
    record = App("/a")
    records = []
    records.extend([Mutator(records.clear, 0), Status(-1), Status(-1)])
    record.compatible_data = {"elf": records, "so": [Status(1)]}
    assert record.compatible == 0  # the list was emptied after its first element

    record.compatible_data = {"elf": [Mutator(lambda: setattr(record, "compatible_data", None), 0),
                                      Status(-1)]}
    assert record.compatible == -1  # the walk goes on over the dict it started with
    assert record.compatible_data is None


def test_walk_survives_its_list_growing():
    record = App("/a")
    records = []

    def grow():
        if len(records) < 5:
            records.append(Mutator(grow, 0))

    records.append(Mutator(grow))
    record.compatible_data = {"elf": records}
    assert record.compatible == 0 and len(records) == 5  # every appended element was visited


def test_walk_survives_deleted_attributes_and_popped_keys():
    record = App("/a")
    data = {}
    data["elf"] = [Mutator(lambda: (delattr(record, "compatible_data"), data.pop("elf")), 0)]
    record.compatible_data = data
    with pytest.raises(RuntimeError, match="dictionary changed size"):
        record.compatible
    assert not hasattr(record, "compatible_data")


def test_items_result_mutated_during_the_walk():
    pairs = []
    pairs.extend([("elf", [Mutator(pairs.clear, 0)]), ("so", [Status(-1)])])
    record = App("/a")
    record.compatible_data = Items(pairs)
    assert record.compatible == 0
