"""The PostgreSQL store on a real private server: faults, roles, foreign schemas, many writers."""

from __future__ import annotations

import itertools
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from lantaris.check.db.sqlitedb import SQLiteDB, StoreError, close_all, writes

from .test_store import _close_connections, assert_exact, make_form  # noqa: F401  (fixtures)

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"
_roles = itertools.count(1)


def dbname(url):
    return url.rsplit("/", 1)[1].split("?")[0]


def assert_names_server_only(error, url, password=None):
    message = str(error)
    assert "\n" not in message
    assert error.path == SQLiteDB(url).path and error.path in message
    if password:
        assert password not in message and password not in error.path


@pytest.fixture
def role(pg_server, pg_url):
    """Makes login roles with passwords in the test's database; dropped afterwards."""
    made = []

    def make(grants=(), password="pw-" + "x" * 8):
        name = f"lantaris_role_{next(_roles)}"
        pg_server.sql(f"CREATE ROLE {name} LOGIN PASSWORD '{password}'")
        made.append(name)
        for grant in grants:
            pg_server.sql(grant.format(role=name), dbname(pg_url))
        return name, pg_server.url(dbname(pg_url), user=name, password=password)

    yield make
    close_all()
    for name in made:
        pg_server.sql(f"DROP OWNED BY {name}", dbname(pg_url))
        pg_server.sql(f"DROP ROLE {name}")


def table_state(pg_server, url):
    """Tables of the database and their row counts, to show nothing was written."""
    names = pg_server.sql(
        "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public'",
        dbname(url),
    ).split(",")
    return {n: pg_server.sql(f"SELECT count(*) FROM {n}", dbname(url)) for n in names if n}


# ------------------------------------------------------------------ connecting

def test_unreachable_server_is_a_one_line_store_error(tmp_path, psycopg_installed):
    for url in (
        f"postgresql://someone:hunter2-secret@{str(tmp_path).replace('/', '%2F')}/db",
        "postgresql://someone:hunter2-secret@127.0.0.1:1/db?connect_timeout=3",
    ):
        db = SQLiteDB(url)
        assert "hunter2" not in repr(db)
        with pytest.raises(StoreError, match="cannot connect to the store postgresql://someone@") as caught:
            db.get("/opt/app")
        assert_names_server_only(caught.value, url, "hunter2-secret")


def test_an_invalid_url_is_refused_without_its_password(psycopg_installed):
    with pytest.raises(StoreError, match="URL is not valid") as caught:
        SQLiteDB("postgresql://someone:hunter2-secret@[::1/db")
    assert "hunter2" not in str(caught.value) and "someone:***@" in str(caught.value)


def test_credentials_from_url_and_password_file(role, tmp_path, monkeypatch, pg_url):
    SQLiteDB(pg_url).set(make_form())
    name, url = role(["GRANT SELECT ON ALL TABLES IN SCHEMA public TO {role}"], password="right-Secret")
    wrong = url.replace("right-Secret", "Wr0ng-s3cret")
    with pytest.raises(StoreError, match="password authentication failed") as caught:
        SQLiteDB(wrong).get("/opt/app")
    assert_names_server_only(caught.value, wrong, "Wr0ng-s3cret")
    assert_exact(SQLiteDB(url).get("/opt/app"), make_form())

    passfile = tmp_path / "pgpass"
    passfile.write_text(f"*:*:*:{name}:right-Secret\n")
    passfile.chmod(0o600)
    monkeypatch.setenv("PGPASSFILE", str(passfile))
    close_all()
    assert_exact(SQLiteDB(url.replace(":right-Secret", "")).get("/opt/app"), make_form())


def test_without_psycopg_a_url_says_what_to_install():
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(SRC)!r})
        sys.modules["psycopg"] = None  # as if the extra were not installed
        from lantaris.check.db.sqlitedb import SQLiteDB, StoreError
        try:
            SQLiteDB("postgres://u:pw@db.example/checks")
        except StoreError as exc:
            print(exc)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert "install lantaris-check-db[postgres]" in done.stdout, done.stderr


def test_a_forked_child_leaves_the_parent_s_session_alone(pg_url):
    # The child ends normally, so its copy of the parent's connection is freed there.
    code = textwrap.dedent(f"""
        import os, sys
        sys.path.insert(0, {str(SRC)!r})
        from lantaris.check.db import _store
        from lantaris.check.db.sqlitedb import SQLiteDB
        url = sys.argv[1]
        db = SQLiteDB(url)
        db.set({{"app_path": "/parent", "compatible": 1}})
        session = _store.holder().conns[url].conn.info.backend_pid
        pid = os.fork()
        if pid == 0:
            SQLiteDB(url).set({{"app_path": "/child", "compatible": 0}})
            sys.exit(0)
        assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0
        db.set({{"app_path": "/parent", "compatible": 0}})
        print(session == _store.holder().conns[url].conn.info.backend_pid, db.get("/child"))
    """)
    done = subprocess.run([sys.executable, "-c", code, pg_url], capture_output=True, text=True, timeout=60)
    assert done.stdout.split("\n")[0] == "True {'app_path': '/child', 'compatible': 0}", done.stderr


# ------------------------------------------------------------------ faults

def test_restart_between_saves_reconnects_by_itself(pg_server, pg_url):
    db = SQLiteDB(pg_url)
    db.set(make_form(tag=1))
    pg_server.restart()
    db.set(make_form(tag=2))
    assert_exact(db.get("/opt/app"), make_form(tag=2))
    assert len(db.history("/opt/app")) == 2


def test_restart_in_the_middle_of_a_run_of_saves_loses_nothing(pg_server, pg_url):
    outcome = {"ok": [], "failed": []}
    started, restarted = threading.Event(), threading.Event()

    def run():
        db = SQLiteDB(pg_url)
        deadline = time.monotonic() + 90
        after = 0  # saves made since the restart was over
        for tag in itertools.count():
            if time.monotonic() > deadline or after == 50:
                break
            if tag == 30:
                started.set()
            try:
                db.set(make_form(f"/app/{tag % 3}", tag=tag % 60, children=20, check_time=str(tag)))
            except StoreError:
                outcome["failed"].append(tag)
                time.sleep(0.01)
            else:
                outcome["ok"].append(tag)
                after += restarted.is_set()
        started.set()

    writer = threading.Thread(target=run)
    writer.start()
    started.wait(60)
    pg_server.restart()
    restarted.set()
    writer.join(120)
    assert not writer.is_alive()
    db = SQLiteDB(pg_url)
    stored = {}
    for app in ("/app/0", "/app/1", "/app/2"):
        for entry in db.history(app):
            tag = int(entry["app_check_time"])
            form = db.get_check(app, entry["check_id"])
            assert_exact(form, make_form(app, tag=tag % 60, children=20, check_time=str(tag)))
            stored[tag] = entry["check_id"]
    assert outcome["failed"], "no save met the restart"
    assert set(outcome["ok"]) <= set(stored)  # every save that returned is there, whole
    assert set(stored) <= set(outcome["ok"]) | set(outcome["failed"])
    assert len(outcome["ok"]) >= 80


def _block_app_row(pg_server, url, app_key):
    """A session holding the application row's lock, so that a save of it waits."""
    import psycopg

    blocker = psycopg.connect(url)
    blocker.execute("SELECT 1 FROM lantaris_app WHERE app_key = %s FOR UPDATE", (app_key,))
    return blocker


def _waiting_backend(pg_server, url):
    for _ in range(500):
        pid = pg_server.sql(
            "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            f" AND datname = '{dbname(url)}'"
        )
        if pid:
            return int(pid.split()[0])
        time.sleep(0.01)
    raise AssertionError("the save never waited for the lock")


def _save_twice_in_a_thread(db, first, second, go_on):
    """Save *first* (expected to fail), wait for *go_on*, then save *second* on the same thread."""
    results = []

    def run():
        for form in (first, second):
            try:
                db.set(form)
                results.append(("ok", None))
            except StoreError as exc:
                results.append(("error", exc))
            if form is first:
                go_on.wait(60)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, results


@pytest.mark.parametrize("fault", ["terminated", "statement-timeout"])
def test_a_save_cut_short_writes_nothing_and_the_next_one_works(pg_server, pg_url, fault):
    url = pg_url + ("?options=-c%20statement_timeout%3D300" if fault == "statement-timeout" else "")
    db = SQLiteDB(url)
    db.set(make_form(tag=1))
    blocker = _block_app_row(pg_server, pg_url, '"/opt/app"')
    go_on = threading.Event()
    thread, results = _save_twice_in_a_thread(db, make_form(tag=2, children=500), make_form(tag=3), go_on)
    try:
        if fault == "terminated":
            pid = _waiting_backend(pg_server, pg_url)
            pg_server.sql(f"SELECT pg_terminate_backend({pid})")
        for _ in range(1000):
            if results:
                break
            time.sleep(0.01)
        [(status, error)] = results
        assert status == "error"
        assert ("terminat" if fault == "terminated" else "statement timeout") in str(error)
        assert_names_server_only(error, url)
        assert len(db.history("/opt/app")) == 1
    finally:
        blocker.rollback()
        blocker.close()
        go_on.set()
        thread.join(60)
    assert results[1] == ("ok", None)
    assert [h["app_check_time"] for h in db.history("/opt/app")] == [
        make_form(tag=3)["app_check_time"], make_form(tag=1)["app_check_time"]]


# ------------------------------------------------------------------ roles and schemas

READER_GRANTS = ["GRANT SELECT ON lantaris_store, lantaris_app, lantaris_check TO {role}"]
WRITER_GRANTS = [
    "GRANT SELECT ON lantaris_store TO {role}",
    "GRANT SELECT, INSERT, UPDATE, DELETE ON lantaris_app, lantaris_check TO {role}",
]


def test_a_select_only_role_reads_and_cannot_write(pg_server, pg_url, role):
    _, empty_reader = role()  # before the store is made: nothing to grant yet
    assert (SQLiteDB(empty_reader).get("/opt/app"), SQLiteDB(empty_reader).list_apps()) == (None, [])
    owner = SQLiteDB(pg_url)
    owner.set(make_form(tag=1))
    owner.set(make_form("/b", tag=2))
    before = table_state(pg_server, pg_url)
    _, url = role(READER_GRANTS)
    reader = SQLiteDB(url)
    assert_exact(reader.get("/opt/app"), make_form(tag=1))
    assert sorted(i["app_path"] for i in reader.list_apps()) == ["/b", "/opt/app"]
    [entry] = reader.history("/b")
    assert_exact(reader.get_check("/b", entry["check_id"]), make_form("/b", tag=2))
    assert reader.first_seen("/b") == entry["saved_at"]
    count = writes()
    for write in (lambda: reader.set(make_form(tag=3)), lambda: reader.delete("/b"), lambda: reader.prune(1)):
        with pytest.raises(StoreError, match="permission denied"):
            write()
    assert writes() == count
    assert table_state(pg_server, pg_url) == before


def test_a_writer_needs_only_the_documented_grants(pg_url, role):
    SQLiteDB(pg_url).set(make_form(tag=1))  # the owner makes the schema
    _, url = role(WRITER_GRANTS)
    writer = SQLiteDB(url)
    writer.set(make_form(tag=2))
    writer.set(make_form("/b"))
    assert writer.prune(1) == 1
    assert writer.delete("/b") == 1
    assert [i["app_path"] for i in writer.list_apps()] == ["/opt/app"]


@pytest.mark.parametrize(
    "change, complaint",
    [
        ("UPDATE lantaris_store SET version = 99", "newer version of lantaris (schema 99"),
        ("UPDATE lantaris_store SET version = 0", "unknown version of lantaris (schema 0"),
        ("DELETE FROM lantaris_store", "some other program"),
        ("DROP TABLE lantaris_store; CREATE TABLE lantaris_store (owner text)", "some other program"),
        ("ALTER TABLE lantaris_store ALTER version TYPE text", "some other program"),
        ("DROP TABLE lantaris_store", "no lantaris_store table"),
    ],
    ids=["future", "older", "no-row", "foreign-table", "text-version", "meta-missing"],
)
def test_a_foreign_or_newer_schema_is_refused_and_left_untouched(pg_server, pg_url, change, complaint):
    db = SQLiteDB(pg_url)
    db.set(make_form(tag=1))
    pg_server.sql(change, dbname(pg_url))
    before = table_state(pg_server, pg_url)
    for call in (lambda: db.set(make_form(tag=2)), lambda: db.get("/opt/app"), db.list_apps,
                 lambda: db.history("/opt/app"), lambda: db.prune(1), lambda: db.delete("/opt/app")):
        with pytest.raises(StoreError, match=complaint.replace("(", r"\(")):
            call()
    assert table_state(pg_server, pg_url) == before


def test_a_store_whose_setup_is_committing_is_waited_for(pg_server, pg_url):
    # What a reader sees while another writer's setup commits: the tables before the row that
    # says whose they are. Once the row is there, the store is read, not refused.
    db = SQLiteDB(pg_url)
    db.set(make_form(tag=1))
    pg_server.sql("DELETE FROM lantaris_store", dbname(pg_url))
    restore = threading.Timer(0.03, pg_server.sql, (
        "INSERT INTO lantaris_store VALUES ('lantaris-check-db', 1)", dbname(pg_url)))
    restore.start()
    try:
        assert db.get("/opt/app") == make_form(tag=1)
    finally:
        restore.join()


def test_another_programs_tables_are_left_alone(pg_server, pg_url):
    pg_server.sql("CREATE TABLE lantaris_app (name text); INSERT INTO lantaris_app VALUES ('x')", dbname(pg_url))
    before = table_state(pg_server, pg_url)
    with pytest.raises(StoreError, match="no lantaris_store table"):
        SQLiteDB(pg_url).set(make_form())
    assert table_state(pg_server, pg_url) == before


# ------------------------------------------------------------------ the records and many writers

def test_records_save_and_load_through_a_url(pg_url, monkeypatch):
    from lantaris.check.db import output

    monkeypatch.setattr(output.BaseConfig, "DB_PATH", pg_url)
    record = output.AppCheckData("/opt/app")
    record.add("elf", "/opt/app/bin/x", "libc6", "2.31", "/lib/libc.so.6", "memcpy", 1)
    count = writes()
    record.save_to_db()
    record.save_to_db()  # same status: not written again
    assert writes() == count + 1
    loaded = output.AppCheckData.get_from_db("/opt/app")
    assert loaded.as_dict() == record.as_dict()


def test_the_command_line_works_through_a_url_and_never_shows_its_password(pg_url, role, capsys):
    from lantaris.check.db import cli

    SQLiteDB(pg_url).set(make_form("/other"))  # the owner makes the schema
    password = "pw-cli-secret"
    _, url = role(WRITER_GRANTS, password=password)
    example = str(pathlib.Path(__file__).resolve().parents[1] / "examples" / "imageview-findings.json")
    app = "/opt/imageview/bin/imageview"

    def run(*argv, store=url):
        code = cli.main(["--db", store, *argv])
        out, err = capsys.readouterr()
        assert password not in out + err
        return code, out, err

    assert run("show", app)[0] == 1  # not stored yet: asked of the server, not of a file
    code, out, _ = run("record", example)
    assert code == 0 and app in out
    code, out, _ = run("show", "--json", app)
    assert code == 0 and json.loads(out)["record"]["app_path"] == app
    code, out, _ = run("list", "--json")
    listed = json.loads(out)["applications"]
    assert code == 0 and sorted(a["app_path"] for a in listed) == sorted(["/other", app])
    code, _, err = run("show", "/not/there")
    assert code == 1 and url.rsplit("/", 1)[1] in err  # the database named, not who logs in
    # A server that refuses the login is a store error, named without the password.
    code, _, err = run("list", store=url.replace(password, "wrong-" + password))
    assert code == 2 and "store error" in err


WORKER = f"""
import json, sys
sys.path.insert(0, {str(SRC)!r})
from lantaris.check.db.sqlitedb import SQLiteDB
sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parents[1])!r})
from tests.test_store import make_form
url, worker, saves = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(saves):
    app = "/shared" if i % 4 == 0 else f"/own/{{worker}}/{{i % 3}}"
    db = SQLiteDB(url)
    db.get(app)
    db.set(make_form(app, children=3 + i % 5, check_time=f"{{worker}}:{{i}}"))
print(json.dumps(saves))
"""


def test_eight_processes_saving_at_once_lose_nothing(pg_url):
    workers, saves = 8, 200
    procs = [
        subprocess.Popen([sys.executable, "-c", WORKER, pg_url, str(w), str(saves)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for w in range(workers)
    ]
    results = [proc.communicate(timeout=180) for proc in procs]  # all of them, so no pipe is left open
    for proc, (out, err) in zip(procs, results):
        assert proc.returncode == 0 and json.loads(out) == saves, err
    db = SQLiteDB(pg_url)
    seen = set()
    for item in db.list_apps():
        app = item["app_path"]
        history = db.history(app)
        assert item["checks"] == len(history)
        for entry in history:
            worker, i = map(int, entry["app_check_time"].split(":"))
            assert_exact(db.get_check(app, entry["check_id"]),
                         make_form(app, children=3 + i % 5, check_time=entry["app_check_time"]))
            seen.add((worker, i))
        # Each writer's saves of one application are in its own order.
        times = [tuple(map(int, h["app_check_time"].split(":"))) for h in reversed(history)]
        for w in range(workers):
            mine = [i for worker, i in times if worker == w]
            assert mine == sorted(mine)
    assert seen == {(w, i) for w in range(workers) for i in range(saves)}
    assert len(db.list_apps()) == 1 + workers * 3
