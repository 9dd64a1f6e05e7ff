"""What the tool prints is valid and safe for every stored value, and its exit status tells the
truth: lone surrogates, control characters, odd stored values, a store it may not write, and a
save the store skipped."""

from __future__ import annotations

import io
import json
import logging
import os
import pathlib
import re
import sys

import pytest

from lantaris.check.db import cli, sqlitedb
from lantaris.check.db.sqlitedb import SQLiteDB, close_all

from .cli_support import (  # noqa: F401  (fixtures)
    EXAMPLE, EXAMPLE_APP, app_file, db, default_store, finding, run, tool, write)
from .test_store_history import as_reader, shared_dir  # noqa: F401  (fixture)

SURROGATE_APP = "/opt/odd\ud800app"
# A path that is not UTF-8 reaches the tool's arguments as a lone surrogate (b"\x80" -> "\udc80").
RAW_APP = "/opt/raw\udc80byte"
HOSTILE_APP = "/opt/e\x1b[31mvil\x9b2J"
HOSTILE = {
    "app_path": HOSTILE_APP,
    "message": "line one\x1b]0;title\x07\nline two\u202e",
    "findings": [
        finding(file_path="/opt/f\udc80", dep_pkg_name="pkg\x00\x7f", dep_func_name="fn\r\u2028"),
        finding(file_path="/opt/\x1b[2Jwipe", compatible=0),
    ],
}
# Bytes no line of the tool may hold: C0 controls but the line break, DEL, and C1 controls
# (which reach a terminal as UTF-8 sequences).
RAW_CONTROL = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]")


def store_hostile(tmp_path, db):
    """Records the hostile findings and one with a lone surrogate in its path."""
    files = [write(tmp_path, "hostile.json", HOSTILE),
             write(tmp_path, "surrogate.json", {"app_path": SURROGATE_APP,
                                                "findings": [finding(dep_pkg_name="p\udfff")]}),
             write(tmp_path, "raw.json", {"app_path": RAW_APP, "findings": [finding()]})]
    result = tool("--db", db, "record", *files)
    assert (result.returncode, result.stderr) == (0, b""), result.stderr
    return result


class TestEveryOutputIsValid:
    def test_record_of_a_lone_surrogate_succeeds_and_says_so(self, tmp_path, db):
        result = store_hostile(tmp_path, db)
        assert result.stdout.decode("utf-8").splitlines() == [
            "written: /opt/e\\x1b[31mvil\\x9b2J (status 0, 2 findings in 2 files)",
            "written: /opt/odd\\ud800app (status 1, 1 finding in 1 file)",
            "written: /opt/raw\\udc80byte (status 1, 1 finding in 1 file)",
        ]
        assert SQLiteDB(db).get(SURROGATE_APP)["app_path"] == SURROGATE_APP

    @pytest.mark.parametrize("argv", [
        ["list"], ["list", "--json"], ["show", HOSTILE_APP], ["show", "--json", HOSTILE_APP],
        ["show", RAW_APP], ["show", "--json", RAW_APP], ["show", "-p", HOSTILE_APP],
        ["export"], ["history", HOSTILE_APP], ["history", "--json", RAW_APP],
    ])
    def test_output_is_utf8_without_raw_control_characters(self, tmp_path, db, argv):
        store_hostile(tmp_path, db)
        result = tool("--db", db, *argv)
        assert (result.returncode, result.stderr) == (0, b"")
        text = result.stdout.decode("utf-8")  # strict: no lone surrogate got through
        assert not RAW_CONTROL.search(result.stdout), text
        assert "\u2028" not in text and "\u202e" not in text
        if "--json" in argv or argv == ["export"]:
            for line in text.splitlines():
                assert json.loads(line)["format"] == 1

    def test_json_gives_back_the_stored_values(self, tmp_path, db):
        store_hostile(tmp_path, db)
        for app in (HOSTILE_APP, RAW_APP):
            shown = json.loads(tool("--db", db, "show", "--json", app).stdout)
            assert shown["record"] == SQLiteDB(db).get(app)
        listed = json.loads(tool("--db", db, "list", "--json").stdout)["applications"]
        assert sorted(a["app_path"] for a in listed) == sorted([HOSTILE_APP, SURROGATE_APP, RAW_APP])

    def test_text_escapes_are_unambiguous(self, tmp_path, db):
        # A path holding a real backslash-x must not look like an escaped control character.
        store_hostile(tmp_path, db)
        shown = tool("--db", db, "show", HOSTILE_APP).stdout.decode()
        assert "Application   /opt/e\\x1b[31mvil\\x9b2J\n" in shown
        assert "Message       line one\\x1b]0;title\\x07\n              line two\\u202e\n" in shown
        assert "  /opt/f\\udc80\n" in shown and "  /opt/\\x1b[2Jwipe\n" in shown
        assert cli._text("a\\x1b") == "a\\x1b" and cli._text("a\\x1b\n") == "a\\\\x1b\\n"

    def test_a_terminal_that_is_not_utf8_gets_escapes(self, tmp_path, db):
        run_env = {**os.environ, "PYTHONIOENCODING": "ascii"}
        record = tool("--db", db, "record", write(tmp_path, "wide.json", {
            "app_path": "/opt/中文", "findings": [finding(dep_pkg_name="包")]}), env=run_env)
        assert (record.returncode, record.stdout) == (0, b"written: /opt/\\u4e2d\\u6587 (status 1,"
                                                         b" 1 finding in 1 file)\n")
        shown = tool("--db", db, "show", "--json", "/opt/中文", env=run_env)
        # JSON is UTF-8 whatever the terminal takes.
        assert json.loads(shown.stdout.decode("utf-8"))["record"]["app_path"] == "/opt/中文"


ODD_FORMS = [
    {"app_path": "/opt/status-object", "compatible": {"not": "a status"}, "compatible_data": {}},
    {"app_path": "/opt/time-list", "app_check_time": [2024, 5], "compatible": 1},
    {"app_path": "/opt/\udcffsurrogate", "compatible": 0, "app_check_time": "t\udfff"},
    {"app_path": "/opt/entries-odd", "compatible": True,
     "compatible_data": {"elf": [{"file_path": None}, 5, {"dep_pkg_name": ["x"]}], "x": {}}},
]


class TestOddStoredValues:
    """Forms another program stored through the store's own API."""

    @pytest.fixture
    def odd_store(self, db):
        for form in ODD_FORMS:
            SQLiteDB(db).set(form)
        return db

    @pytest.mark.parametrize("argv", [["list"], ["list", "--json"], ["export"]])
    def test_listing_shows_every_application(self, odd_store, argv):
        result = tool("--db", odd_store, *argv)
        assert (result.returncode, result.stderr) == (0, b"")
        text = result.stdout.decode("utf-8")
        if argv == ["list"]:
            assert len(text.splitlines()) == 1 + len(ODD_FORMS)
            assert '{"not":"a status"}' in text and "/opt/\\udcffsurrogate" in text
        else:
            lines = [json.loads(line) for line in text.splitlines()]
            paths = [a["app_path"] for a in lines[0]["applications"]] if argv[-1] == "--json" \
                else [d["record"]["app_path"] for d in lines]
            assert sorted(paths) == sorted(f["app_path"] for f in ODD_FORMS)

    @pytest.mark.parametrize("form", ODD_FORMS, ids=lambda f: f["app_path"])
    @pytest.mark.parametrize("option", [[], ["--json"], ["--problems"]])
    def test_show_prints_what_is_there(self, odd_store, form, option):
        result = tool("--db", odd_store, "show", *option, form["app_path"])
        assert (result.returncode, result.stderr) == (0, b"")
        result.stdout.decode("utf-8")
        if option == ["--json"]:
            assert json.loads(result.stdout)["record"] == form


class TestSkippedSaves:
    @pytest.mark.parametrize("quiet", ["level", "disabled"])
    def test_skip_is_told_by_the_store_even_when_logging_is_off(
            self, run, db, tmp_path, monkeypatch, quiet):
        # With warnings switched off the library's warning never exists to be matched.
        log = logging.getLogger("lantaris")
        if quiet == "level":
            monkeypatch.setattr(log, "level", logging.ERROR)
            log.manager._clear_cache()
        else:
            monkeypatch.setattr(log, "disabled", True)
        path = app_file(tmp_path, "/opt/a", [1, 0])
        assert run("--db", db, "record", path)[1].startswith("written: /opt/a")
        assert run("--db", db, "record", path)[1].startswith("unchanged: /opt/a")
        assert len(SQLiteDB(db).history("/opt/a")) == 1
        log.manager._clear_cache()

    def test_the_skip_warning_is_dropped_and_others_pass(self, run, db, tmp_path, caplog):
        path = app_file(tmp_path, "/opt/a", [1])
        run("--db", db, "record", path)
        before = sqlitedb.writes()
        caplog.clear()
        code, out, err = run("--db", db, "record", path)
        assert (code, err, caplog.records) == (0, "", [])
        assert out.startswith("unchanged: ") and sqlitedb.writes() == before


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("argv", [
    ["show", EXAMPLE_APP], ["show", "--json", EXAMPLE_APP], ["list"], ["history", EXAMPLE_APP],
    ["export"], ["show", "/opt/missing"],
])
def test_reading_a_store_without_write_access(shared_dir, argv):
    folder = os.path.join(shared_dir, "store")
    os.mkdir(folder)
    path = os.path.join(folder, "check.db")
    assert cli.main(["--db", path, "record", str(EXAMPLE)]) == 0
    close_all()
    os.chmod(path, 0o444)
    os.chmod(folder, 0o555)
    content = pathlib.Path(path).read_bytes()

    def read():
        out, err = io.TextIOWrapper(io.BytesIO()), io.StringIO()
        sys.stdout, sys.stderr = out, err
        code = cli.main(["--db", path, *argv])
        out.flush()
        return code, out.buffer.getvalue().decode(), err.getvalue()

    status, (code, out, err) = as_reader(read)
    assert status == "ok"
    if argv[-1] == "/opt/missing":
        assert (code, out) == (1, "") and "is not stored" in err
    else:
        assert (code, err) == (0, "")
        assert EXAMPLE_APP in out
    assert pathlib.Path(path).read_bytes() == content
    assert os.listdir(folder) == ["check.db"]


@pytest.mark.parametrize("argv", [["list"], ["show", "/opt/a"]])
def test_a_store_url_password_is_never_printed(run, argv):
    # Nothing listens on port 9: whatever the engine reports, the password stays out of it.
    code, out, err = run("--db", "postgresql://bob:s3cret@127.0.0.1:9/checks", *argv)
    assert code == 2
    assert "s3cret" not in out + err and "bob" not in out + err
    assert cli._redact("at postgres://bob:s3cret@host/db") == "at postgres://host/db"
