"""The dependency record: what it keeps and the child entry it gives back."""

from __future__ import annotations

import pytest

from lantaris.check.db import output

File = output.AppCheckData.FileCheckData
KEYS = ["file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name",
        "compatible"]


def test_defaults_and_child_entry_order():
    record = File("/opt/app/bin/tool")
    assert list(vars(record).items()) == [
        ("file_path", "/opt/app/bin/tool"), ("dep_pkg_name", ""), ("dep_pkg_version", ""),
        ("dep_lib_path", ""), ("dep_func_name", ""), ("compatible", 1)]
    entry = record.as_dict()
    assert type(entry) is dict and list(entry) == KEYS
    assert entry["compatible"] == 1 and type(entry["compatible"]) is int


@pytest.mark.parametrize(
    "values",
    [
        ("f", "pkg", None, "lib", "fn", 0),
        ("f", "pkg", "1.0", ["mutable"], "fn", -1),
        (b"bytes", 3.5, ("t",), {"k": 1}, object(), "a text status"),
    ],
)
def test_values_are_kept_as_the_same_objects(values):
    by_position = File(*values)
    by_keyword = File(**dict(zip(reversed(KEYS), reversed(values))))
    for record in (by_position, by_keyword):
        entry = record.as_dict()
        assert all(entry[k] is v for k, v in zip(KEYS, values))
        assert all(getattr(record, k) is v for k, v in zip(KEYS, values))


def test_child_entries_are_fresh_but_share_values():
    shared = ["lib"]
    record = File("f", dep_lib_path=shared)
    first, second = record.as_dict(), record.as_dict()
    assert first == second and first is not second
    first["file_path"] = "changed"
    assert record.file_path == "f" and second["file_path"] == "f"
    assert second["dep_lib_path"] is shared
    record.compatible = -1  # a later change shows in the next entry
    assert record.as_dict()["compatible"] == -1


def test_entry_rebuilds_an_equal_record():
    entry = File("f", "p", "v", "l", "fn", 0).as_dict()
    assert File(**entry).as_dict() == entry
    assert File("f") != File("f") and len({File("f"), File("f")}) == 2  # identity semantics


def test_assignments_go_through_the_type_in_order():
    seen = []

    class Tracing(File):
        def __setattr__(self, name, value):
            seen.append(name)
            if name == "dep_lib_path":
                raise ValueError("refused")
            super().__setattr__(name, value)

    with pytest.raises(ValueError, match="refused"):
        Tracing("f", "p", "v", "l")
    assert seen == KEYS[:4]
    # A subclass that accepts everything gets all six, in order.
    seen.clear()
    Tracing.__setattr__ = lambda self, name, value: (seen.append(name),
                                                     object.__setattr__(self, name, value))
    assert vars(Tracing("f")) and seen == KEYS


def test_child_entry_of_a_record_missing_an_attribute():
    record = File("f")
    del record.dep_func_name
    with pytest.raises(AttributeError, match="dep_func_name"):
        record.as_dict()
    assert list(vars(record)) == [k for k in KEYS if k != "dep_func_name"]


def test_attributes_read_through_properties_and_getattr():
    class Derived(File):
        @property
        def dep_pkg_name(self):
            return "derived"

        @dep_pkg_name.setter
        def dep_pkg_name(self, value):
            pass

        def __getattr__(self, name):
            return "missing:" + name

    record = Derived("f")
    del record.compatible
    assert record.as_dict()["dep_pkg_name"] == "derived"
    assert record.as_dict()["compatible"] == "missing:compatible"
