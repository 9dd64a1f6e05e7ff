"""Nothing the native code remembers between calls may stand in for an equal-but-distinct or a
freed object: every case here uses values made afresh for each call and dropped at once,
interleaved over several records and dicts, so that a remembered address would be reused."""

from __future__ import annotations

import gc
import json
import textwrap

import pytest

from lantaris.check.db import output

from .conftest import run_python

App = output.AppCheckData
File = App.FileCheckData
FACTS = ("f", "p", "v", "l", "fn")


def fresh(text: str) -> str:
    """An equal string that is not the interned one (nor any earlier one)."""
    return "".join(list(text))


def counts(record) -> dict:
    return {key: len(value) for key, value in record.compatible_data.items()}


def test_short_lived_type_keys_file_under_their_own_key():
    records = [App("/a"), App("/b")]
    for i in range(30):
        for record in records:
            for kind in ["ELF", "PY", "SO_"]:
                record.add(kind.lower(), f"f{i}", "p", "v", "l", "fn", 1)
    for record in records:
        assert counts(record) == {"elf": 30, "py": 30, "so_": 30}
        for key, records_filed in record.compatible_data.items():
            assert all(r.file_path.startswith("f") for r in records_filed)


def test_short_lived_keys_with_dicts_replaced_between_calls():
    record = App("/a")
    seen = []
    for i in range(40):
        if i % 7 == 0:
            record.compatible_data = {}  # a new dict, perhaps at a freed one's address
            seen.append(record.compatible_data)
        record.add(fresh("elf") if i % 2 else fresh("so"), f"f{i}", *FACTS[1:])
    assert sum(map(len, record.compatible_data.values())) == 40 - 35
    assert counts(record) == {"elf": 3, "so": 2}
    assert all(len(v) == len({id(x) for x in v}) for v in record.compatible_data.values())


def test_filed_lists_are_new_and_unshared():
    a, b = App("/a"), App("/b")
    for record in (a, b):
        record.add(fresh("elf"), *FACTS)
        record.add(fresh("so"), *FACTS)
    lists = [a.compatible_data["elf"], a.compatible_data["so"], b.compatible_data["elf"],
             b.compatible_data["so"]]
    assert len({id(x) for x in lists}) == 4
    assert [len(x) for x in lists] == [1, 1, 1, 1]


class GrabbingKey:
    """A key equal to "elf" whose comparison takes hold of every empty list the collector sees,
    the new list handed to setdefault among them."""

    grabbed: list = []

    def __hash__(self):
        return hash("elf")

    def __eq__(self, other):
        GrabbingKey.grabbed.extend(obj for obj in gc.get_objects() if type(obj) is list and not obj)
        return other == "elf"


def test_a_list_kept_for_the_next_call_cannot_be_reached_by_host_code():
    record = App("/a")
    record.add("elf", *FACTS)
    try:
        for _ in range(3):
            record.add(GrabbingKey(), *FACTS)  # finds "elf"; its own new list is dropped
            record.add(fresh("new") + str(len(record.compatible_data)), *FACTS)
        grabbed = {id(obj) for obj in GrabbingKey.grabbed}
        assert counts(record)["elf"] == 4
        for key, filed in record.compatible_data.items():
            assert key == "elf" or id(filed) not in grabbed, "a list host code held was filed"
            assert all(isinstance(item, File) for item in filed), key
    finally:
        GrabbingKey.grabbed.clear()


@pytest.mark.parametrize("cls_name, name, set_on, use", [
    ("App", "add", "record", "convert"),
    ("App", "FileCheckData", "record", "add"),
    ("File", "as_dict", "element", "as_dict"),
])
def test_instance_members_named_by_an_equal_but_distinct_string(cls_name, name, set_on, use):
    cls = App if cls_name == "App" else File
    calls = []

    def run(make_record, make_element):
        record = make_record("/a")
        element = make_element("f")
        # The name enters the class's attribute tables as a string that is not the interned one.
        other = make_record("/other") if cls is App else make_element("other")
        vars(other)[fresh(name)] = 0
        target = record if set_on == "record" else element

        def member(*args, **kwargs):
            calls.append((name, args, kwargs))
            return {"own": True} if name == "as_dict" else (
                File(*args, **kwargs) if name == "FileCheckData" else None)

        setattr(target, name, member)
        if use == "convert":
            record._covert_to_obj({"elf": [{"file_path": "x"}]})
        elif use == "add":
            record.add("elf", *FACTS)
        else:
            record.compatible_data = {"elf": [element]}
            return record.as_dict()["compatible_data"]
        return None

    class SubApp(App):
        pass

    class SubFile(File):
        pass

    got = run(App, File)
    native_calls, calls[:] = list(calls), []
    expected = run(SubApp, SubFile)
    assert got == expected
    assert native_calls == calls and calls, "the instance member must run, as with a subclass"


def test_entries_whose_keys_are_equal_but_distinct_strings():
    # A decoder may give every entry key objects of its own; the call's keyword names must be
    # the entry's own, whatever the previous entry used.
    def entry(path, func="", status=1, key=str):
        facts = {"file_path": path, "dep_pkg_name": "", "dep_pkg_version": "", "dep_lib_path": "",
                 "dep_func_name": func, "compatible": status}
        return {key(k): v for k, v in facts.items()}

    entries = [json.loads(json.dumps(entry(f"f{i}", status=i % 3 - 1))) for i in range(6)]
    entries.insert(3, entry("h", "g", key=fresh))
    record = App.as_instance({"app_path": "/a", "compatible_data": {"elf": entries}})
    got = [(r.file_path, r.dep_func_name, r.compatible) for r in record.compatible_data["elf"]]
    assert got == [("f0", "", -1), ("f1", "", 0), ("f2", "", 1), ("h", "g", 1), ("f3", "", -1),
                   ("f4", "", 0), ("f5", "", 1)]


def reordered(obj, fresh_keys=False):
    """The attributes moved: each taken out and put back in reverse order (keys made afresh)."""
    attrs = vars(obj)
    items = list(attrs.items())
    attrs.clear()
    for key, value in reversed(items):
        attrs[fresh(key) if fresh_keys else key] = value


@pytest.mark.parametrize("change", [
    pytest.param(lambda obj: reordered(obj), id="reordered"),
    pytest.param(lambda obj: reordered(obj, fresh_keys=True), id="equal-but-distinct keys"),
    pytest.param(lambda obj: [delattr(obj, n) or setattr(obj, n, v)
                              for n, v in list(vars(obj).items())[:2]], id="deleted and re-added"),
    pytest.param(lambda obj: vars(obj).update(extra=0), id="an extra attribute"),
])
def test_attributes_found_wherever_the_instance_keeps_them(change):
    # Reads may start where __init__ put an attribute; what is found there is checked each time.
    record = App("/a")
    record.add("elf", "f", "p", "v", "l", "fn", 0)
    record.add("elf", "g", "p", "v", "l", "fn", 1)
    before = (record.compatible, record.as_dict(), repr(record))
    for obj in [record, *record.compatible_data["elf"]]:
        change(obj)
    assert (record.compatible, record.as_dict(), repr(record)) == before
    record.compatible_data["elf"][0].compatible = 1
    record.app_path = "/b"
    assert (record.compatible, repr(record)) == (1, "<AppCheckData(app_path=/b)>")


# ---- deep recursion through the native members ----------------------------------------------

RECURSION = """
    import sys, threading
    from lantaris.check.db.output import AppCheckData
    sys.setrecursionlimit({limit})

    def attempt(name, call):
        try:
            call()
        except RecursionError:
            print(name, "RecursionError")
        else:
            print(name, "returned")

    def run():
        r = AppCheckData("/a")
        r.compatible_data = {{"x": [r]}}
        attempt("compatible", lambda: r.compatible)
        attempt("as_dict", r.as_dict)
        r.app_path = r
        attempt("repr", lambda: repr(r))
        s = AppCheckData("/s")
        s.add = lambda *a, **k: s._covert_to_obj({{"x": [{{"file_path": "f"}}]}})
        attempt("convert", lambda: s._covert_to_obj({{"x": [{{"file_path": "f"}}]}}))
        File = AppCheckData.FileCheckData
        File.__init__ = lambda self, *args: File(*args)
        attempt("construct", lambda: File("f"))
        del File.__init__

    {where}
"""


@pytest.mark.parametrize("limit", [1000, 10_000, 100_000, 1_000_000])
@pytest.mark.parametrize("where", ["run()", "t = threading.Thread(target=run); t.start(); t.join()"],
                         ids=["main thread", "other thread"])
def test_self_containing_records_end_in_recursion_error(limit, where):
    result = run_python(RECURSION.format(limit=limit, where=where), timeout=120)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split("\n")[:5] == [f"{name} RecursionError" for name in
                                             ("compatible", "as_dict", "repr", "convert",
                                              "construct")]


def test_the_fast_paths_are_on_exactly_where_the_layout_is_known():
    import os
    import sys

    known = {(3, 11): "CPython 3.11", (3, 12): "CPython 3.12", (3, 13): "CPython 3.13"}
    expected = known.get(sys.version_info[:2], "off")
    if os.environ.get("LANTARIS_FAST_PATHS") == "0":
        expected = "off"
    assert type(vars(App)["add"]).fast_paths == expected
