"""What the benchmark times, written once and run by every worker against its implementation.

A workload is prepared inside a worker for one implementation module and one parameter
(usually N, the number of dependency records). Preparing builds the data outside any
timing, calibrates how many iterations make one sample and returns a check value: a
summary of what the operation produced, with timestamps left out, that the runner compares
across implementations so that they are known to do the same work.
"""

from __future__ import annotations

import gc
import hashlib
import itertools
import json
import os
import shutil
import sqlite3
import tempfile
import time
import tracemalloc
from dataclasses import dataclass
from typing import Any, Callable

APP_PATH = "/opt/demo-suite/bin/demo-server"

# Realistic findings: a few type keys with elf the most common, a handful of libraries,
# one file having several dependencies, statuses mostly 1 with some 0 and -1.
_TYPE_KEYS = ("elf", "elf", "elf", "elf", "elf", "so", "so", "so", "jar", "py")
_PACKAGES = (
    ("libc6", "2.31-13+deb11u5", "/lib/x86_64-linux-gnu/libc.so.6",
     ("memcpy", "strlen", "pthread_create", "dlopen", "fopen64", "__libc_start_main")),
    ("libssl1.1", "1.1.1n-0+deb11u4", "/usr/lib/x86_64-linux-gnu/libssl.so.1.1",
     ("SSL_read", "SSL_write", "SSL_CTX_new", "SSL_connect")),
    ("zlib1g", "1:1.2.11.dfsg-2+deb11u2", "/lib/x86_64-linux-gnu/libz.so.1",
     ("inflate", "deflate", "crc32")),
    ("libstdc++6", "10.2.1-6", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6",
     ("_ZNSt8ios_base4InitC1Ev", "__cxa_throw", "_ZdlPv")),
    ("libgcc-s1", "10.2.1-6", "/lib/x86_64-linux-gnu/libgcc_s.so.1", ("_Unwind_Resume",)),
)


def status_of(i: int) -> int:
    if i % 50 == 7:
        return -1
    if i % 20 == 3:
        return 0
    return 1


def rows(n: int) -> list[tuple]:
    """n argument tuples for add: (type key, file path, package, version, library, function, status)."""
    out = []
    files: dict[int, str] = {}
    for i in range(n):
        package, version, library, functions = _PACKAGES[i % len(_PACKAGES)]
        group = i // 8
        file_path = files.get(group)
        if file_path is None:
            file_path = files[group] = f"/opt/demo-suite/lib/libdemo-part{group}.so.2"
        out.append((_TYPE_KEYS[i % len(_TYPE_KEYS)], file_path, package, version, library,
                    functions[i % len(functions)], status_of(i)))
    return out


def build_record(impl, n: int, app_path: str = APP_PATH):
    record = impl.AppCheckData(app_path)
    for row in rows(n):
        record.add(*row)
    return record


def _timeless(form: dict) -> dict:
    return {k: v for k, v in form.items() if k not in ("app_check_time", "app_create_time")}


def digest(value: Any) -> str:
    text = json.dumps(value, ensure_ascii=False, sort_keys=False, default=repr)
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def _record_check(record) -> str:
    return digest([type(record).__qualname__, list(vars(record)), _timeless(record.as_dict())])


def _file_check(dep) -> str:
    return digest([type(dep).__qualname__, list(vars(dep)), dep.as_dict()])


# ---------------------------------------------------------------- timed loops

def _loop(stmt: str, names: dict) -> Callable[[int], float]:
    """A timing function in the manner of timeit, with the operands bound as locals.

    Results are dropped as they come, as timeit does: freeing what an operation made is
    part of its cost, and the allocator then reuses memory instead of touching new pages.
    """
    params = ", ".join(names)
    source = (
        f"def _timed(_n, _timer, {params}):\n"
        f"    _t0 = _timer()\n"
        f"    for _ in _repeat(None, _n):\n"
        f"        {stmt}\n"
        f"    return _timer() - _t0\n"
    )
    namespace = {"_repeat": itertools.repeat}
    exec(compile(source, f"<workload {stmt}>", "exec"), namespace)
    timed = namespace["_timed"]

    def run(number: int) -> float:
        return timed(number, time.perf_counter, **names)

    return run


@dataclass
class Prepared:
    run: Callable[[int], float]  # seconds for `number` iterations
    ops: int  # operations per iteration (the per-operation time divides by it)
    check: str
    release: Callable[[], None] = lambda: None


def _simple(stmt: str, names: dict, check: str) -> Prepared:
    return Prepared(_loop(stmt, names), 1, check)


def prep_app_init(impl, _param) -> Prepared:
    record = impl.AppCheckData(APP_PATH)
    return _simple("App(path)", {"App": impl.AppCheckData, "path": APP_PATH},
                   digest([repr(record), _record_check(record)]))


def _file_args():
    _, fp, pn, pv, lp, fn, st = rows(8)[3]
    return {"fp": fp, "pn": pn, "pv": pv, "lp": lp, "fn": fn, "st": st}


def prep_file_positional(impl, _param) -> Prepared:
    names = {"File": impl.AppCheckData.FileCheckData, **_file_args()}
    dep = names["File"](names["fp"], names["pn"], names["pv"], names["lp"], names["fn"], names["st"])
    return _simple("File(fp, pn, pv, lp, fn, st)", names, _file_check(dep))


def prep_file_keyword(impl, _param) -> Prepared:
    names = {"File": impl.AppCheckData.FileCheckData, **_file_args()}
    dep = names["File"](file_path=names["fp"], dep_pkg_name=names["pn"],
                        dep_pkg_version=names["pv"], dep_lib_path=names["lp"],
                        dep_func_name=names["fn"], compatible=names["st"])
    return _simple(
        "File(file_path=fp, dep_pkg_name=pn, dep_pkg_version=pv, dep_lib_path=lp,"
        " dep_func_name=fn, compatible=st)",
        names, _file_check(dep))


def prep_add(impl, n) -> Prepared:
    App = impl.AppCheckData
    data = rows(n)

    def run(number: int) -> float:
        # Fresh records for every iteration, made before the clock starts.
        records = [App(APP_PATH) for _ in range(number)]
        timer = time.perf_counter
        t0 = timer()
        for record in records:
            for t, fp, pn, pv, lp, fn, st in data:
                record.add(t, fp, pn, pv, lp, fn, st)
        t1 = timer()
        return t1 - t0

    return Prepared(run, n, _record_check(build_record(impl, n)))


def prep_compatible(impl, n) -> Prepared:
    record = build_record(impl, n)
    return _simple("record.compatible", {"record": record}, digest(record.compatible))


def prep_as_dict(impl, n) -> Prepared:
    record = build_record(impl, n)
    return _simple("record.as_dict()", {"record": record}, _record_check(record))


def prep_as_instance(impl, n) -> Prepared:
    App = impl.AppCheckData
    form = build_record(impl, n).as_dict()
    return _simple("App.as_instance(form)", {"App": App, "form": form},
                   _record_check(App.as_instance(form)))


def prep_repr(impl, _param) -> Prepared:
    record = build_record(impl, 10)
    return _simple("repr(record)", {"record": record}, digest(repr(record)))


class MemoryStore:
    """An in-memory stand-in for the store: its get is a dict's own, so it adds little."""

    __slots__ = ("get",)

    def __init__(self, forms: dict):
        self.get = forms.get


IS_CHANGED_CASES = ("equal", "unequal", "absent")


def prep_is_changed(impl, case) -> Prepared:
    record = build_record(impl, 10)
    form = record.as_dict()
    current = form["compatible"]
    if case == "equal":
        forms = {APP_PATH: form}
    elif case == "unequal":
        forms = {APP_PATH: {**form, "compatible": 1 if current != 1 else 0}}
    elif case == "absent":
        forms = {"/opt/other-app/bin/other": form}
    else:
        raise ValueError(f"unknown is_changed case {case!r}")
    db = MemoryStore(forms)
    return _simple("record.is_changed(db)", {"record": record, "db": db},
                   digest(record.is_changed(db)))


# ---------------------------------------------------------------- the store

def _fresh_db_path(root: str) -> str:
    return tempfile.mkdtemp(prefix="db-", dir=root) + "/check.db"


def _close_store_connections() -> None:
    from lantaris.check.db import sqlitedb

    close_all = getattr(sqlitedb, "close_all", None)
    if close_all is not None:
        close_all()


def _save_and_load(App, record, counter, number: int) -> float:
    """Seconds for `number` rounds of save_to_db under a new application path + get_from_db."""
    app_paths = [f"/opt/demo-suite-{next(counter)}/bin/demo-server" for _ in range(number)]
    timer = time.perf_counter
    t0 = timer()
    for app_path in app_paths:
        record.app_path = app_path
        record.save_to_db()
        App.get_from_db(app_path)
    return timer() - t0


def prep_store(impl, n) -> Prepared:
    """save_to_db of a record under a new application path, then get_from_db of that path."""
    from lantaris.utils import BaseConfig

    App = impl.AppCheckData
    root = tempfile.mkdtemp(prefix="lantaris-bench-store-")
    record = build_record(impl, n)
    counter = itertools.count()

    def run(number: int) -> float:
        # A new file per sample keeps the files small; the first save (opening the
        # connection and making the schema) is done before the clock starts.
        path = _fresh_db_path(root)
        BaseConfig.DB_PATH = path
        App("/opt/warm-up").save_to_db()
        elapsed = _save_and_load(App, record, counter, number)
        _close_store_connections()
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
        return elapsed

    def check() -> str:
        BaseConfig.DB_PATH = _fresh_db_path(root)
        record.app_path = APP_PATH
        record.save_to_db()
        loaded = App.get_from_db(APP_PATH)
        _close_store_connections()
        return _record_check(loaded)

    return Prepared(run, 1, check(), lambda: shutil.rmtree(root, ignore_errors=True))


def prep_store_floor(impl, n) -> Prepared:
    """The least a store can do: json plus one INSERT OR REPLACE and one SELECT on an open
    connection, at the store's durability (WAL, synchronous=NORMAL)."""
    root = tempfile.mkdtemp(prefix="lantaris-bench-floor-")
    form = build_record(impl, n).as_dict()
    counter = itertools.count()
    dumps, loads = json.dumps, json.loads

    def connect(path: str) -> sqlite3.Connection:
        conn = sqlite3.connect(path, isolation_level=None)
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute("PRAGMA synchronous=NORMAL")
        conn.execute("CREATE TABLE IF NOT EXISTS app_check (app_key TEXT PRIMARY KEY, form TEXT NOT NULL)")
        return conn

    def run(number: int) -> float:
        path = _fresh_db_path(root)
        conn = connect(path)
        app_paths = [f"/opt/demo-suite-{next(counter)}/bin/demo-server" for _ in range(number)]
        execute = conn.execute
        timer = time.perf_counter
        t0 = timer()
        for app_path in app_paths:
            form["app_path"] = app_path
            text = dumps(form)
            execute("BEGIN")
            execute("INSERT OR REPLACE INTO app_check (app_key, form) VALUES (?, ?)", (app_path, text))
            execute("COMMIT")
            loads(execute("SELECT form FROM app_check WHERE app_key = ?", (app_path,)).fetchone()[0])
        t1 = timer()
        conn.close()
        shutil.rmtree(os.path.dirname(path), ignore_errors=True)
        return t1 - t0

    return Prepared(run, 1, "", lambda: shutil.rmtree(root, ignore_errors=True))


def _truncate_pg(url: str, tables: str) -> None:
    import psycopg

    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(f"TRUNCATE {tables}")


def prep_store_pg(impl, n, url: str) -> Prepared:
    """prep_store through a PostgreSQL URL: save_to_db under a new path, then get_from_db."""
    from lantaris.utils import BaseConfig

    App = impl.AppCheckData
    record = build_record(impl, n)
    counter = itertools.count()
    BaseConfig.DB_PATH = url
    App("/opt/warm-up").save_to_db()  # connects and makes the schema

    def run(number: int) -> float:
        # Emptied before each sample (off the clock) so that samples see tables of one size.
        _truncate_pg(url, "lantaris_app, lantaris_check")
        return _save_and_load(App, record, counter, number)

    record.app_path = APP_PATH
    record.save_to_db()
    check = _record_check(App.get_from_db(APP_PATH))
    return Prepared(run, 1, check, _close_store_connections)


def prep_store_pg_floor(impl, n, url: str) -> Prepared:
    """The least a PostgreSQL store can do: json plus one upsert and one SELECT of the same
    JSON text, on one open autocommit connection."""
    import psycopg

    form = build_record(impl, n).as_dict()
    counter = itertools.count()
    dumps, loads = json.dumps, json.loads
    conn = psycopg.connect(url, autocommit=True)
    conn.execute("CREATE TABLE IF NOT EXISTS bench_floor (app_key text PRIMARY KEY, form text NOT NULL)")
    insert = ("INSERT INTO bench_floor (app_key, form) VALUES (%s, %s)"
              " ON CONFLICT (app_key) DO UPDATE SET form = excluded.form")
    select = "SELECT form FROM bench_floor WHERE app_key = %s"

    def run(number: int) -> float:
        conn.execute("TRUNCATE bench_floor")
        app_paths = [f"/opt/demo-suite-{next(counter)}/bin/demo-server" for _ in range(number)]
        execute = conn.execute
        timer = time.perf_counter
        t0 = timer()
        for app_path in app_paths:
            form["app_path"] = app_path
            execute(insert, (app_path, dumps(form)))
            loads(execute(select, (app_path,)).fetchone()[0])
        return timer() - t0

    return Prepared(run, 1, "", conn.close)


def prep_empty(_impl, _param) -> Prepared:
    """The timing loop alone: what every per-operation time above includes besides the operation."""
    return _simple("pass", {}, "")


PREPARERS: dict[str, Callable[[Any, Any], Prepared]] = {
    "empty": prep_empty,
    "app_init": prep_app_init,
    "file_positional": prep_file_positional,
    "file_keyword": prep_file_keyword,
    "add": prep_add,
    "compatible": prep_compatible,
    "as_dict": prep_as_dict,
    "as_instance": prep_as_instance,
    "repr": prep_repr,
    "is_changed": prep_is_changed,
    "store": prep_store,
    "store_floor": prep_store_floor,
}


def calibrate(prepared: Prepared, budget: float) -> int:
    """Iterations per sample so that one sample takes about `budget` seconds (at least one).

    The calibration runs double as warm-up, so the interpreter has specialised the loop
    before the first sample counts.
    """
    number = 1
    while number < 10**7:
        elapsed = timed_run(prepared, number)
        if elapsed >= budget:
            break
        estimate = number * budget / elapsed * 1.05 if elapsed > 0 else number * 10
        number = int(min(max(estimate, number * 1.5), number * 10)) + 1
    return number


def timed_run(prepared: Prepared, number: int) -> float:
    """Seconds for `number` iterations, with the collector paused so no pass lands inside."""
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        return prepared.run(number)
    finally:
        if was_enabled:
            gc.enable()


def bytes_per_record(impl, n: int) -> float:
    """Traced memory growth per dependency record while a record gains n of them.

    The argument values exist before tracing starts, so only what the records themselves
    allocate counts: the dependency objects, their attributes and the lists holding them.
    """
    data = rows(n)
    record = impl.AppCheckData(APP_PATH)
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        add = record.add
        for row in data:
            add(*row)
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    del record
    return (after - before) / n
