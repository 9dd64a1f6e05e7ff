"""Wrong calls of every method: the exact TypeError, raised before the method does anything."""

from __future__ import annotations

import re

import pytest

from lantaris.check.db import output

App = output.AppCheckData
File = App.FileCheckData
FACTS = dict(file_path="f", dep_pkg_name="p", dep_pkg_version="v", dep_lib_path="l",
             dep_func_name="fn")


def count(name, qualifier, expected, given):
    plural = "" if expected == 1 else "s"
    return f"{name}() takes {qualifier} {expected} positional argument{plural} ({given} given)"


def unexpected(name, key):
    return f"{name}() got an unexpected keyword argument '{key}'"


def multiple(name, key):
    return f"{name}() got multiple values for keyword argument '{key}'"


# (description, call taking a fresh record, expected text)
WRONG_CALLS = [
    ("file record without a path", lambda r: File(), count("__init__", "at least", 2, 1)),
    ("file record with seven values", lambda r: File(*"abcdefg"), count("__init__", "at most", 7, 8)),
    ("file record keyword only, path missing", lambda r: File(dep_pkg_name="p"),
     count("__init__", "at least", 2, 1)),
    ("missing path reported before unknown keyword", lambda r: File(_type="elf"),
     count("__init__", "at least", 2, 1)),
    ("file record unknown keyword", lambda r: File("f", _type="elf"), unexpected("__init__", "_type")),
    ("file record path twice", lambda r: File("f", file_path="g"), multiple("__init__", "file_path")),
    ("file init without instance", lambda r: File.__init__(), count("__init__", "at least", 2, 0)),
    ("file as_dict without instance", lambda r: File.as_dict(), count("as_dict", "exactly", 1, 0)),
    ("file as_dict with extra", lambda r: File("f").as_dict(1), count("as_dict", "exactly", 1, 2)),
    ("record without path", lambda r: App(), count("__init__", "exactly", 2, 1)),
    ("record with two paths", lambda r: App("a", "b"), count("__init__", "exactly", 2, 3)),
    ("record with unknown keyword only", lambda r: App(path="a"), count("__init__", "exactly", 2, 1)),
    ("record with unknown keyword", lambda r: App(app_path="a", path="b"),
     unexpected("__init__", "path")),
    ("record repr without instance", lambda r: App.__repr__(), count("__repr__", "exactly", 1, 0)),
    ("status getter without instance", lambda r: vars(App)["compatible"].fget(),
     count("compatible", "exactly", 1, 0)),
    ("add one short", lambda r: r.add("elf", "f", "p", "v", "l"), count("add", "at least", 7, 6)),
    ("add one too many", lambda r: r.add(*range(8)), count("add", "at most", 8, 9)),
    ("add missing keyword", lambda r: r.add("elf", file_path="f", dep_pkg_version="v"),
     count("add", "at least", 7, 3)),
    ("add missing reported before unknown", lambda r: r.add("elf", bogus=1),
     count("add", "at least", 7, 2)),
    ("add unknown keyword", lambda r: r.add("elf", **FACTS, bogus=1), unexpected("add", "bogus")),
    ("add self by keyword too", lambda r: r.add("elf", **FACTS, self=r), multiple("add", "self")),
    ("add type twice", lambda r: r.add("elf", **FACTS, _type="so"), multiple("add", "_type")),
    ("add status twice", lambda r: r.add("elf", *FACTS.values(), 1, compatible=0),
     multiple("add", "compatible")),
    ("as_instance without form", lambda r: App.as_instance(), count("as_instance", "exactly", 2, 1)),
    ("as_instance with extra", lambda r: r.as_instance({}, {}), count("as_instance", "exactly", 2, 3)),
    ("as_instance unknown keyword", lambda r: App.as_instance(dict_data={}, data={}),
     unexpected("as_instance", "data")),
    ("convert without data", lambda r: r._covert_to_obj(), count("_covert_to_obj", "exactly", 2, 1)),
    ("as_dict with extra", lambda r: r.as_dict(None), count("as_dict", "exactly", 1, 2)),
    ("is_changed without store", lambda r: r.is_changed(), count("is_changed", "exactly", 2, 1)),
    ("is_changed store twice", lambda r: r.is_changed({}, db={}), multiple("is_changed", "db")),
    ("save_to_db with extra", lambda r: r.save_to_db(1), count("save_to_db", "exactly", 1, 2)),
    ("get_from_db without path", lambda r: App.get_from_db(), count("get_from_db", "exactly", 2, 1)),
    ("get_from_db path twice", lambda r: App.get_from_db("a", app_path="a"),
     multiple("get_from_db", "app_path")),
]


@pytest.mark.parametrize("call, text", [c[1:] for c in WRONG_CALLS], ids=[c[0] for c in WRONG_CALLS])
def test_wrong_call_texts(call, text, memory_store):
    record = App("/opt/app")
    before = vars(record).copy()
    with pytest.raises(TypeError, match=f"^{re.escape(text)}$"):
        call(record)
    # Nothing was done: no store was made, the record is as it was.
    assert memory_store.calls == []
    assert vars(record) == before and record.compatible_data == {}


def test_keywords_bind_like_positions():
    record = App(app_path="/a")
    App.add(self=record, compatible=0, dep_func_name="fn", dep_lib_path="l", dep_pkg_version="v",
            dep_pkg_name="p", file_path="f", _type="elf")
    record.add("elf", "f", "p", "v", "l", "fn", 0)
    first, second = record.compatible_data["elf"]
    assert first.as_dict() == second.as_dict()
    assert vars(File(**FACTS, compatible=-1)) == vars(File(*FACTS.values(), -1))
    assert App.as_instance(dict_data={"app_path": "/b"}).app_path == "/b"


def test_keyword_names_match_by_value_not_identity():
    # Keys built at run time are equal to, but not the same object as, the parameter names.
    key = "".join(["file", "_path"])
    assert File(**{key: "x"}).file_path == "x"

    class Name(str):
        def __eq__(self, other):  # never consulted: names compare by their characters
            raise AssertionError

        __hash__ = str.__hash__

    assert File(**{Name("file_path"): "y"}).file_path == "y"


def test_non_string_keywords_are_refused_by_the_host():
    with pytest.raises(TypeError, match="keywords must be strings"):
        File(**{1: "x"})
