"""The store under several writers at once, and a writer killed mid-save."""

from __future__ import annotations

import json
import os
import pathlib
import signal
import sqlite3
import subprocess
import sys
import threading

import pytest

from lantaris.check.db.sqlitedb import SQLiteDB, close_all

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

# Builds the forms in the workers and in the test alike.
FORM_CODE = """
def make_form(app_path, tag, children):
    return {
        "app_path": app_path,
        "app_check_time": f"2024-03-01 10:00:{tag % 60:02d}",
        "app_create_time": "2024-02-28 09:30:00",
        "message": f"run {tag}",
        "compatible": tag % 3,
        "compatible_data": {
            "elf": [
                {"file_path": f"/opt/x/bin/t{i}", "dep_pkg_name": "libfoo",
                 "dep_pkg_version": "1.2.3-4", "dep_lib_path": f"/usr/lib/libfoo.so.{i}",
                 "dep_func_name": f"foo_{tag}", "compatible": i % 2}
                for i in range(children)
            ]
        },
    }
"""
namespace: dict = {}
exec(FORM_CODE, namespace)
make_form = namespace["make_form"]

# Saves the way the record class does: a new store object, a read, then a write.
WORKER = f"""
import json, sys
sys.path.insert(0, {str(SRC)!r})
from lantaris.check.db.sqlitedb import SQLiteDB
{FORM_CODE}
path, worker, saves = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
last = {{}}
for i in range(saves):
    app = "/shared" if i % 4 == 0 else f"/own/{{worker}}/{{i % 3}}"
    tag = worker * 100000 + i
    db = SQLiteDB(path)
    stored = db.get(app)
    if stored is not None and stored["app_path"] != app:
        raise SystemExit(f"read another application's form: {{stored['app_path']!r}}")
    db.set(make_form(app, tag, 5 + i % 7))
    last[app] = [tag, 5 + i % 7]
print(json.dumps(last))
"""

CRASH_WRITER = f"""
import sys
sys.path.insert(0, {str(SRC)!r})
from lantaris.check.db.sqlitedb import SQLiteDB
{FORM_CODE}
db = SQLiteDB(sys.argv[1])
i = 0
while True:
    db.set(make_form(f"/app/{{i % 7}}", i, 300))
    print(i, flush=True)
    i += 1
"""


@pytest.fixture(autouse=True)
def _close_connections():
    yield
    close_all()


def integrity(path):
    conn = sqlite3.connect(path)
    try:
        return conn.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        conn.close()


def test_processes_saving_at_once(tmp_path):
    path = tmp_path / "check.db"
    workers, saves = 8, 200
    procs = [
        subprocess.Popen(
            [sys.executable, "-W", "error", "-c", WORKER, str(path), str(w), str(saves)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        for w in range(workers)
    ]
    results = []
    for proc in procs:
        out, err = proc.communicate(timeout=120)
        assert proc.returncode == 0 and err == "", err
        results.append(json.loads(out))

    db = SQLiteDB(path)
    shared_finals = []
    for last in results:
        for app, (tag, children) in last.items():
            if app == "/shared":
                shared_finals.append(make_form(app, tag, children))
            else:
                assert db.get(app) == make_form(app, tag, children)
    # Whoever saved it last, the shared record is one writer's last form, whole.
    assert db.get("/shared") in shared_finals
    assert len(db.list_apps()) == 1 + workers * 3
    assert integrity(path) == "ok"


def test_threads_saving_at_once(tmp_path):
    path = tmp_path / "check.db"
    threads, saves = 8, 100
    errors: list[BaseException] = []
    last: dict[str, tuple[int, int]] = {}
    shared_finals = []
    start = threading.Barrier(threads)

    def work(worker):
        try:
            start.wait()
            mine = {}
            for i in range(saves):
                app = "/shared" if i % 4 == 0 else f"/own/{worker}/{i % 3}"
                tag = worker * 100000 + i
                db = SQLiteDB(path)
                db.get(app)
                db.set(make_form(app, tag, 5 + i % 7))
                mine[app] = (tag, 5 + i % 7)
            shared_finals.append(mine.pop("/shared"))
            last.update(mine)
        except BaseException as exc:  # reported by the test thread
            errors.append(exc)

    pool = [threading.Thread(target=work, args=(w,)) for w in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    assert errors == []
    db = SQLiteDB(path)
    for app, (tag, children) in last.items():
        assert db.get(app) == make_form(app, tag, children)
    assert db.get("/shared") in [make_form("/shared", t, c) for t, c in shared_finals]
    assert integrity(path) == "ok"


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
def test_writer_killed_mid_save_loses_no_completed_save(tmp_path):
    path = tmp_path / "check.db"
    done = []
    with subprocess.Popen(
        [sys.executable, "-c", CRASH_WRITER, str(path)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    ) as proc:
        try:
            while len(done) < 60:
                line = proc.stdout.readline()
                if not line:
                    break
                done.append(int(line))
        finally:
            os.kill(proc.pid, signal.SIGKILL)
        # Through the same file object: lines it has read ahead count too.
        done.extend(int(line) for line in proc.stdout.read().split())
        err = proc.stderr.read()
    assert proc.returncode == -signal.SIGKILL, err
    assert done == list(range(len(done)))

    assert integrity(path) == "ok"
    db = SQLiteDB(path)
    in_flight = len(done)  # its save may or may not have committed before the kill
    for k in range(7):
        app = f"/app/{k}"
        finished = [i for i in done if i % 7 == k]
        allowed = [make_form(app, finished[-1], 300)] if finished else [None]
        if in_flight % 7 == k:
            allowed.append(make_form(app, in_flight, 300))
        assert db.get(app) in allowed
