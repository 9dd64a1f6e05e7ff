"""The benchmark's plain-Python baseline behaves like the native module, and the runner works.

The speed comparison is only fair if both sides do the same work, so the baseline is held
to the native module's observable behaviour on the operations the benchmark times.
No timings are asserted here.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

from benchmarks import reference, workloads
from lantaris.check.db import output

ROOT = Path(__file__).resolve().parent.parent
IMPLS = pytest.mark.parametrize("impl", [output, reference], ids=["native", "reference"])
TIMESTAMP = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


def timeless(form):
    return {k: v for k, v in form.items() if k not in ("app_check_time", "app_create_time")}


def both(build):
    """Runs build(impl) for the native module and the baseline; returns both results."""
    return build(output), build(reference)


def test_records_built_the_same_way_have_equal_forms_and_attribute_order():
    native, plain = both(lambda impl: workloads.build_record(impl, 200))
    assert list(vars(native)) == list(vars(plain))
    assert timeless(native.as_dict()) == timeless(plain.as_dict())
    assert list(native.as_dict()["compatible_data"]) == list(plain.as_dict()["compatible_data"])
    for record in (native, plain):
        assert TIMESTAMP.fullmatch(record.app_check_time)
        assert TIMESTAMP.fullmatch(record.app_create_time)
    dep_native = native.compatible_data["elf"][0]
    dep_plain = plain.compatible_data["elf"][0]
    assert list(vars(dep_native)) == list(vars(dep_plain))
    assert list(dep_native.as_dict().items()) == list(dep_plain.as_dict().items())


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
        ([True, False], 0),
        ([None], 0),
        ([2, "text"], 1),
        ([0, -1.0], -1),
        ([0] * 1000 + [-1], -1),
    ],
)
def test_aggregated_status_matches(statuses, expected):
    def build(impl):
        record = impl.AppCheckData("/opt/app")
        for i, status in enumerate(statuses):
            record.add("elf" if i % 2 else "so", f"bin/{i}", "libc", "2.31", "/lib/libc.so.6",
                       "printf", status)
        return record.compatible

    native, plain = both(build)
    assert native == plain == expected
    assert type(native) is type(plain) is int


def test_empty_type_list_and_all_captured_at_import(monkeypatch):
    def build(impl):
        record = impl.AppCheckData("/opt/app")
        record.compatible_data["elf"] = []
        record.add("so", "a", "b", "c", "d", "e", 0)
        return record

    native, plain = both(build)
    monkeypatch.setattr("builtins.all", lambda values: True)
    assert native.compatible == plain.compatible == 0


@pytest.mark.parametrize("app_path", ["/opt/app/bin/tool", 5, None, 1.5, ("a", "b")])
def test_repr_matches(app_path):
    native, plain = both(lambda impl: repr(impl.AppCheckData(app_path)))
    assert native == plain == f"<AppCheckData(app_path={app_path})>"


def test_file_record_defaults_and_keywords_match():
    def build(impl):
        File = impl.AppCheckData.FileCheckData
        by_keyword = File(compatible=0, dep_func_name="f", file_path="p", dep_lib_path="l",
                          dep_pkg_version="v", dep_pkg_name="n")
        return File("only-path").as_dict(), by_keyword.as_dict(), list(vars(by_keyword))

    native, plain = both(build)
    assert native == plain
    assert native[0] == {"file_path": "only-path", "dep_pkg_name": "", "dep_pkg_version": "",
                         "dep_lib_path": "", "dep_func_name": "", "compatible": 1}


def test_as_instance_round_trip_matches():
    def build(impl):
        form = workloads.build_record(impl, 50).as_dict()
        form["compatible_data"]["py"] = []
        form["extra"] = "kept as attribute"
        rebuilt = impl.AppCheckData.as_instance(form)
        return timeless(rebuilt.as_dict()), list(vars(rebuilt)), rebuilt.extra

    native, plain = both(build)
    assert native == plain
    assert "py" not in native[0]["compatible_data"]


@IMPLS
def test_child_entries_beyond_plain_dicts(impl):
    record = impl.AppCheckData("/opt/app")
    pairs = [("file_path", "a"), ("dep_pkg_name", "b"), ("dep_pkg_version", "c"),
             ("dep_lib_path", "d"), ("dep_func_name", "e")]
    record._covert_to_obj({"elf": [pairs]})
    assert record.compatible_data["elf"][0].as_dict() == dict(pairs, compatible=1)
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping"):
        record._covert_to_obj({"elf": [None]})
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        record._covert_to_obj({"elf": [dict(pairs, extra="x")]})
    with pytest.raises(TypeError, match="multiple values for (keyword )?argument '_type'"):
        record._covert_to_obj({"elf": [dict(pairs, _type="elf")]})


@pytest.mark.parametrize(
    "stored, expected",
    [
        (None, True),
        ({}, True),
        ("same", False),
        ("other", True),
    ],
)
def test_is_changed_matches(stored, expected):
    def build(impl):
        record = workloads.build_record(impl, 10)
        if stored == "same":
            form = {"compatible": record.compatible}
        elif stored == "other":
            form = {"compatible": 1 - record.compatible}
        else:
            form = stored
        return record.is_changed(workloads.MemoryStore({record.app_path: form}))

    native, plain = both(build)
    assert native is plain is expected


@IMPLS
def test_is_changed_needs_the_stored_status(impl):
    record = impl.AppCheckData("/opt/app")
    with pytest.raises(KeyError, match="compatible"):
        record.is_changed(workloads.MemoryStore({"/opt/app": {"message": ""}}))


@IMPLS
def test_save_and_load_through_the_real_store(impl, tmp_path, monkeypatch, caplog):
    from lantaris.utils import BaseConfig, DataNotExistsError

    monkeypatch.setattr(BaseConfig, "DB_PATH", str(tmp_path / "check.db"))
    record = workloads.build_record(impl, 30)
    record.save_to_db()
    loaded = impl.AppCheckData.get_from_db(record.app_path)
    assert type(loaded) is impl.AppCheckData
    assert loaded.as_dict() == record.as_dict()
    record.save_to_db()  # same status: skipped with a warning
    assert f"应用软件{record.app_path}已经存在于数据库当中,不需要更新！" in caplog.messages
    with pytest.raises(DataNotExistsError, match="数据不存在"):
        impl.AppCheckData.get_from_db("/opt/never-saved")


def test_runner_quick_subset_runs_and_saves_results(tmp_path):
    out = tmp_path / "results.json"
    done = subprocess.run(
        [sys.executable, "-m", "benchmarks", "--quick", "--no-cython", "--rounds", "2",
         "--only", "repr,is_changed:absent,add:10,store:10,memory", "--json", str(out)],
        cwd=ROOT, capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert "Record operations" in done.stdout and "Store:" in done.stdout
    results = json.loads(out.read_text())
    columns = {c["workload"]: set(c["columns"]) for c in results["cases"]}
    assert columns == {
        "repr": {"native", "reference"},
        "is_changed": {"native", "reference"},
        "add": {"native", "reference"},
        "store": {"native", "reference", "floor"},
    }
    assert all(len(r["samples"]) == 2 for c in results["cases"] for r in c["columns"].values())
    assert set(results["memory_bytes_per_record"]) == {"native", "reference"}


def test_runner_rejects_unknown_workloads():
    done = subprocess.run([sys.executable, "-m", "benchmarks", "--only", "no_such_thing"],
                          cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 2
    assert "no workload matches no_such_thing" in done.stderr
