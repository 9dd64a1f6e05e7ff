"""The command-line tool: record, show and list against a temporary store."""

from __future__ import annotations

import io
import json
import os
import pathlib
import re
import shlex
import subprocess
import sys
import sysconfig
import unicodedata

import pytest

from lantaris import utils
from lantaris.check.db import cli, output, sqlitedb

from .cli_support import (  # noqa: F401  (fixtures)
    EMPTY_LIST, EXAMPLE, EXAMPLE_APP, FACTS, ROOT, app_file, clock, db, default_store,
    display_width, finding, run, write)


class TestRecordAndShow:
    def test_example_round_trip(self, run, db):
        code, out, err = run("--db", db, "record", str(EXAMPLE))
        assert (code, err) == (0, "")
        assert out == f"written: {EXAMPLE_APP} (status -1, 15 findings in 4 files)\n"

        code, out, err = run("--db", db, "show", "--json", EXAMPLE_APP)
        assert (code, err) == (0, "")
        document = json.loads(out)
        assert (document["format"], document["kind"]) == (1, "record")
        form = document["record"]
        source = json.loads(EXAMPLE.read_text())
        assert form["app_path"] == EXAMPLE_APP
        assert form["compatible"] == -1
        assert form["message"] == source["message"]
        # Every finding arrives in order, the missing statuses as the default 1.
        assert form["compatible_data"] == {"elf": [
            {**{k: f[k] for k in FACTS}, "compatible": f.get("compatible", 1)}
            for f in source["findings"]]}

    def test_text_report(self, run, db):
        run("--db", db, "record", str(EXAMPLE))
        code, out, err = run("--db", db, "show", EXAMPLE_APP)
        assert (code, err) == (0, "")
        head, _, body = out.partition("\n\n")
        fields = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in head.splitlines())
        assert fields["Application"] == EXAMPLE_APP
        assert fields["Status"].startswith("-1 (incompatible: findings with status 0, and")
        assert fields["Findings"] == "15: 12 with status 1, 2 with status 0, 1 with status -1"
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", fields["Last checked"])
        assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", fields["Created"])
        assert fields["Message"].startswith("x86_64 build")

        lines = body.splitlines()
        assert lines[0] == "elf: 15 dependencies in 4 files"
        header = lines[1]
        assert header.split() == ["PACKAGE", "VERSION", "LIBRARY", "FUNCTION", "STATUS"]
        files = [line.strip() for line in lines[2:] if line.startswith("  /")]
        assert files == ["/opt/imageview/bin/imageview",
                         "/opt/imageview/lib/libimageview-codecs.so.1",
                         "/opt/imageview/lib/libimageview-net.so.1",
                         "/opt/imageview/plugins/raw/libraw-import.so"]
        rows = [line for line in lines[2:] if line.startswith("    ")]
        assert len(rows) == 15
        # Columns start where their headings start; the status is flush right.
        starts = [header.index(word) for word in ("VERSION", "LIBRARY", "FUNCTION")]
        for row in rows:
            assert all(row[s - 1] == " " and row[s] != " " for s in starts), row
            assert len(row) == len(header)
        assert "-                -                  /opt/imageview/lib/libvendorraw.so.3" in out

    def test_report_aligns_wide_characters_and_escapes_line_breaks(self, run, db, tmp_path):
        data = {"app_path": "/opt/中文应用", "message": "first line\nsecond line", "findings": [
            finding(dep_pkg_name="中文包", dep_func_name="a\tb"),
            finding(dep_pkg_name="", dep_pkg_version="", compatible=0),
        ]}
        run("--db", db, "record", write(tmp_path, "wide.json", data))
        code, out, _ = run("--db", db, "show", "/opt/中文应用")
        assert code == 0
        assert "Message       first line\n              second line\n" in out
        body = out.partition("\n\n")[2]
        table = [line for line in body.splitlines() if line.startswith("    ")]
        assert len(table) == 3
        assert {display_width(line) for line in table} == {display_width(table[0])}
        assert "a\\tb" in table[1]
        assert table[2].split()[:2] == ["-", "-"]

    @pytest.mark.parametrize("text", [
        '{"app_path": "/opt/c:1", "message": "a: b", "findings": [' + json.dumps(
            finding(dep_func_name="ns::f", dep_pkg_version="1:2.3")) + "]}",
        ('{"app_path": "/opt/c:1", "message": "a\u003a b", "findings": ['
         + json.dumps(finding(dep_func_name="ns::f", compatible=0)).replace("ns:", "ns\\u003a") + "]}"),
    ], ids=["colons", "escaped-colon"])
    def test_colons_in_values_are_kept(self, run, db, tmp_path, text):
        code, out, _ = run("--db", db, "record", write(tmp_path, "c.json", text))
        assert code == 0 and out.startswith("written: /opt/c:1 (")
        form = json.loads(run("--db", db, "show", "--json", "/opt/c:1")[1])["record"]
        assert form["message"] == "a: b"
        assert form["compatible_data"]["elf"][0]["dep_func_name"] == "ns::f"

    def test_record_without_findings(self, run, db, tmp_path):
        path = write(tmp_path, "empty.json", {"app_path": "/opt/empty", "findings": []})
        assert run("--db", db, "record", path)[1] == (
            "written: /opt/empty (status 1, 0 findings in 0 files)\n")
        code, out, _ = run("--db", db, "show", "/opt/empty")
        assert code == 0
        assert "Status        1 (compatible: no finding is 0)\n" in out
        assert "No dependency findings." in out

    @pytest.mark.parametrize("first, second, outcome", [
        ([1], [1, 1], "unchanged"),
        ([1, -1], [1], "unchanged"),  # both aggregate to 1
        ([1], [1, 0], "written"),
        ([0], [0, -1], "written"),
        ([1, 0, -1], [1], "written"),
    ])
    def test_second_record_written_only_when_status_changes(
            self, run, db, tmp_path, caplog, first, second, outcome):
        run("--db", db, "record", app_file(tmp_path, "/opt/a", first, "1.json"))
        before = json.loads(run("--db", db, "show", "--json", "/opt/a")[1])["record"]
        caplog.clear()

        code, out, err = run("--db", db, "record", app_file(tmp_path, "/opt/a", second, "2.json"))
        assert (code, err) == (0, "")
        assert out.startswith(f"{outcome}: /opt/a (")
        # The tool's own line replaces the library's warning; nothing else is logged.
        assert caplog.records == []
        after = json.loads(run("--db", db, "show", "--json", "/opt/a")[1])["record"]
        if outcome == "unchanged":
            assert after == before
        else:
            assert after["compatible"] != before["compatible"]
            assert after["compatible_data"] == {"elf": [
                {k: v for k, v in finding(compatible=s).items() if k != "type"} for s in second]}

    def test_other_warnings_still_reach_the_log(self, run, db, tmp_path, monkeypatch, caplog):
        real_save = sqlitedb.SQLiteDB.set_row

        def noisy_save(self, row):
            output.logger.warning("disk almost full")
            real_save(self, row)

        monkeypatch.setattr(sqlitedb.SQLiteDB, "set_row", noisy_save)
        code, _, _ = run("--db", db, "record", app_file(tmp_path, "/opt/a", [1]))
        assert code == 0
        assert [r.getMessage() for r in caplog.records] == ["disk almost full"]

    def test_several_files_and_standard_input(self, run, db, tmp_path):
        stdin = json.dumps({"app_path": "/opt/c", "findings": [finding(compatible=0)]})
        code, out, _ = run("--db", db, "record", app_file(tmp_path, "/opt/a", [1]), "-",
                           app_file(tmp_path, "/opt/b", [0, -1]), stdin=stdin)
        assert code == 0
        assert [line.split(" (")[0] for line in out.splitlines()] == [
            "written: /opt/a", "written: /opt/c", "written: /opt/b"]

    def test_show_unknown_application(self, run, db, tmp_path):
        code, out, err = run("--db", db, "show", "/opt/never")
        assert (code, out) == (1, "")
        assert err == f"lantaris-checkdb: /opt/never is not stored in {db}\n"
        assert not os.path.exists(db)  # reading does not create a store

        run("--db", db, "record", app_file(tmp_path, "/opt/a", [1]))
        assert run("--db", db, "show", "--json", "/opt/never")[0] == 1


BAD_FILES = [
    pytest.param('{"app_path": "/a",\n  "findings": [}', "invalid JSON at line 2, column 16",
                 id="invalid-json"),
    pytest.param(b'{"app_path": "/caf\xe9", "findings": []}', "not UTF-8 text", id="not-utf8"),
    pytest.param("[]", "the file must hold one JSON object, not a list", id="not-object"),
    pytest.param({"findings": []}, "missing field 'app_path'", id="no-app-path"),
    pytest.param({"app_path": ""}, "app_path: must not be empty", id="empty-app-path"),
    pytest.param({"app_path": "/a"}, "missing field 'findings'", id="no-findings"),
    pytest.param({"app_path": "/a", "findings": {}}, "findings: must be a list, not an object",
                 id="findings-not-list"),
    pytest.param({"app_path": "/a", "message": 5, "findings": []},
                 "message: must be a text, not an integer", id="message-not-text"),
    pytest.param({"app_path": "/a", "findings": [None]}, "findings[0]: must be an object, not null",
                 id="finding-null"),
    pytest.param({"app_path": "/a", "findings": [finding(), {k: v for k, v in finding().items()
                                                              if k != "dep_lib_path"}]},
                 "findings[1]: missing field 'dep_lib_path'", id="missing-fact"),
    pytest.param({"app_path": "/a", "findings": [finding(dep_pkg_version=2.36)]},
                 "findings[0].dep_pkg_version: must be a text, not a number", id="fact-not-text"),
    pytest.param({"app_path": "/a", "findings": [finding(type="")]},
                 "findings[0].type: must not be empty", id="empty-type"),
    pytest.param({"app_path": "/a", "findings": [finding(compatible=2)]},
                 "findings[0].compatible: must be 1, 0 or -1, not 2", id="status-2"),
    pytest.param({"app_path": "/a", "findings": [finding(compatible=True)]},
                 "findings[0].compatible: must be 1, 0 or -1, not true", id="status-bool"),
    pytest.param({"app_path": "/a", "findings": [finding(compatible="1")]},
                 'findings[0].compatible: must be 1, 0 or -1, not "1"', id="status-text"),
    pytest.param({"app_path": "/a", "findings": [finding(dep_pkg_nmae="x")]},
                 "findings[0]: unknown key 'dep_pkg_nmae' (did you mean 'dep_pkg_name'?)",
                 id="misspelt-key"),
    pytest.param({"app_path": "/a", "app": "/b", "findings": []}, "unknown key 'app'",
                 id="unknown-top-key"),
    pytest.param('{"app_path": "/a", "findings": [], "app_path": "/b"}',
                 "the key 'app_path' appears twice", id="duplicate-key"),
    pytest.param('{"app_path": "/a", "findings": ' + "[" * 100_000, "the JSON is nested too deeply",
                 id="too-deep"),
    # Inside findings, where the bulk check has to notice what the careful one reports.
    pytest.param('{"app_path": "/a", "findings": [' + json.dumps(finding())[:-1]
                 + ', "compatible": 0}]}', "the key 'compatible' appears twice",
                 id="duplicate-key-in-finding"),
    pytest.param('{"app_path": "/a", "findings": [' + json.dumps(finding(dep_func_name="a\\u003ab"))[:-1]
                 + ', "dep_pkg_name": "x"}]}', "the key 'dep_pkg_name' appears twice",
                 id="duplicate-key-and-escaped-colon"),
    pytest.param({"app_path": "/a", "findings": [finding(compatible=None)]},
                 "findings[0].compatible: must be 1, 0 or -1, not null", id="status-null"),
    pytest.param({"app_path": "/a", "findings": [
        {**{k: v for k, v in finding().items() if k != "compatible"}, "bogus": 1}]},
                 "findings[0]: unknown key 'bogus'", id="unknown-key-instead-of-status"),
]


class TestBadInput:
    @pytest.mark.parametrize("content, problem", BAD_FILES)
    def test_bad_file_names_file_and_problem_and_saves_nothing(
            self, run, db, tmp_path, content, problem):
        path = write(tmp_path, "bad.json", content)
        code, out, err = run("--db", db, "record", path)
        assert (code, out) == (2, "")
        assert f"lantaris-checkdb: {path}: {problem}" in err
        assert err.endswith("lantaris-checkdb: nothing was saved\n")
        assert "Traceback" not in err
        assert not os.path.exists(db)

    def test_every_problem_of_every_file_is_reported(self, run, db, tmp_path):
        bad = write(tmp_path, "bad.json", {"app_path": 1, "findings": [
            finding(compatible=5), finding(file_path=None)]})
        good = app_file(tmp_path, "/opt/good", [1])
        code, _, err = run("--db", db, "record", good, bad, str(tmp_path / "missing.json"))
        assert code == 2
        assert err.splitlines() == [
            f"lantaris-checkdb: {bad}: app_path: must be a text, not an integer",
            f"lantaris-checkdb: {bad}: findings[0].compatible: must be 1, 0 or -1, not 5",
            f"lantaris-checkdb: {bad}: findings[1].file_path: must be a text, not null",
            f"lantaris-checkdb: {tmp_path / 'missing.json'}: cannot read: No such file or directory",
            "lantaris-checkdb: nothing was saved",
        ]
        # The good file came first and was still not saved.
        assert run("--db", db, "show", "/opt/good")[0] == 1

    def test_bad_standard_input_is_named(self, run, db):
        code, _, err = run("--db", db, "record", "-", stdin="{")
        assert code == 2
        assert "lantaris-checkdb: <stdin>: invalid JSON at line 1, column 2" in err

    def test_standard_input_only_once(self, run, db):
        code, _, err = run("--db", db, "record", "-", "-", stdin="{}")
        assert code == 2
        assert "standard input ('-') can be read only once" in err


class TestList:
    @pytest.fixture
    def stored(self, run, db, tmp_path, clock):
        # Each record reads the clock at construction (twice) and when it is written.
        apps = [("/opt/old", [1], "2024-03-01 10:00:00"),
                ("/opt/new", [0, -1], "2024-03-03 10:00:00"),
                ("/opt/mid", [1, 0], "2024-03-02 10:00:00")]
        for app_path, statuses, when in apps:
            clock.times = ["2000-01-01 00:00:00", "2000-01-01 00:00:00", when]
            assert run("--db", db, "record", app_file(tmp_path, app_path, statuses))[0] == 0

    def test_newest_first(self, run, db, stored):
        code, out, err = run("--db", db, "list")
        assert (code, err) == (0, "")
        assert out.splitlines() == [
            "STATUS  CHECKED              APPLICATION",
            "    -1  2024-03-03 10:00:00  /opt/new",
            "     0  2024-03-02 10:00:00  /opt/mid",
            "     1  2024-03-01 10:00:00  /opt/old",
        ]

    @pytest.mark.parametrize("option, expected", [
        (["--status", "-1"], ["/opt/new"]),
        (["--status=0"], ["/opt/mid"]),
        (["--status", "1"], ["/opt/old"]),
        ([], ["/opt/new", "/opt/mid", "/opt/old"]),
    ])
    def test_status_filter_and_json(self, run, db, stored, option, expected):
        code, out, _ = run("--db", db, "list", "--json", *option)
        assert code == 0
        document = json.loads(out)
        assert (document["format"], document["kind"]) == (1, "applications")
        apps = document["applications"]
        assert [a["app_path"] for a in apps] == expected
        assert {"app_path", "compatible", "app_check_time"} <= set(apps[0])

    def test_nothing_to_list(self, run, db, tmp_path):
        assert run("--db", db, "list") == (
            0, "", f"lantaris-checkdb: no application stored in {db}\n")
        assert run("--db", db, "list", "--json") == (0, EMPTY_LIST, "")
        assert not os.path.exists(db)  # reading does not create a store

        run("--db", db, "record", app_file(tmp_path, "/opt/a", [1]))
        assert run("--db", db, "list", "--status", "0") == (
            0, "", f"lantaris-checkdb: no application with status 0 stored in {db}\n")
        assert run("--db", db, "list", "--status", "0", "--json") == (0, EMPTY_LIST, "")

    @pytest.mark.parametrize("value", ["2", "x", "+1", ""])
    def test_bad_status_is_a_usage_error(self, run, db, value):
        code, _, err = run("--db", db, "list", "--status", value)
        assert code == 2
        assert f"argument --status: must be 1, 0 or -1, not {value!r}" in err


class TestStoreLocation:
    def test_default_is_base_config(self, run, tmp_path, default_store):
        assert run("record", app_file(tmp_path, "/opt/a", [1]))[0] == 0
        assert default_store.exists()
        assert "/opt/a" in run("list")[1]

    @pytest.mark.parametrize("place", ["before", "after"])
    def test_db_option_before_or_after_the_command(self, run, db, tmp_path, default_store, place):
        path = app_file(tmp_path, "/opt/a", [1])
        argv = ["--db", db, "record", path] if place == "before" else ["record", path, "--db", db]
        assert run(*argv)[0] == 0
        assert os.path.exists(db) and not default_store.exists()
        # The option lasts for one run only.
        assert utils.BaseConfig.DB_PATH == str(default_store)

    def test_empty_db_path(self, run):
        assert run("--db", "", "list")[:2] == (2, "")

    @pytest.mark.parametrize("argv", [["list"], ["show", "/opt/a"], ["record", "FILE"]])
    def test_unusable_store_is_reported_without_traceback(self, run, tmp_path, argv):
        not_a_store = tmp_path / "notes.txt"
        not_a_store.write_text("these are not the records you are looking for\n" * 100)
        before = not_a_store.read_bytes()
        argv = [app_file(tmp_path, "/opt/a", [1]) if a == "FILE" else a for a in argv]
        code, out, err = run("--db", str(not_a_store), *argv)
        assert (code, out) == (2, "")
        assert err.startswith(f"lantaris-checkdb: store error: {not_a_store} is not a SQLite database")
        assert "Traceback" not in err
        assert not_a_store.read_bytes() == before


class TestUsage:
    @pytest.mark.parametrize("argv", [[], ["frobnicate"], ["show"], ["record"], ["list", "extra"]])
    def test_usage_errors(self, run, argv):
        code, out, err = run(*argv)
        assert (code, out) == (2, "")
        assert err.startswith("usage: lantaris-checkdb")

    @pytest.mark.parametrize("argv, mentions", [
        (["--help"], ["record", "show", "list", "--db PATH", "Exit status"]),
        (["record", "--help"], ["FILE", '"findings"', '"compatible"', "(default 1)"]),
        (["show", "--help"], ["APP_PATH", "--json"]),
        (["list", "--help"], ["--status", "--json"]),
    ])
    def test_help(self, run, argv, mentions):
        code, out, err = run(*argv)
        assert (code, err) == (0, "")
        assert out.startswith("usage: lantaris-checkdb")
        for text in mentions:
            assert text in out


@pytest.mark.parametrize("command, prog", [
    pytest.param([sys.executable, "-m", "lantaris.check.db"], "python -m lantaris.check.db",
                 id="python-m"),
    pytest.param([os.path.join(sysconfig.get_path("scripts"), "lantaris-checkdb")],
                 "lantaris-checkdb", id="script"),
])
def test_installed_entry_points(tmp_path, command, prog):
    env = {**os.environ, "LANTARIS_DB_PATH": str(tmp_path / "env.db")}

    def call(*argv):
        return subprocess.run([*command, *argv], capture_output=True, text=True, env=env,
                              cwd=tmp_path, timeout=60)

    recorded = call("record", str(EXAMPLE))
    assert (recorded.returncode, recorded.stderr) == (0, "")
    assert recorded.stdout.startswith(f"written: {EXAMPLE_APP}")
    # A second save is skipped, with one line and no library warning on stderr.
    again = call("record", str(EXAMPLE))
    assert (again.returncode, again.stderr) == (0, "")
    assert again.stdout.startswith(f"unchanged: {EXAMPLE_APP}")
    missing = call("show", "/opt/missing")
    assert missing.returncode == 1 and "Traceback" not in missing.stderr
    usage = call("list", "--status", "9")
    assert usage.returncode == 2
    assert usage.stderr.startswith(f"usage: {prog} list")


def test_readme_quick_start_runs(run, tmp_path, monkeypatch):
    """The README's main command refers to the example file and the application in it."""
    readme = (ROOT / "README.md").read_text()
    command = next(line for line in readme.splitlines() if line.startswith("pip install . &&"))
    steps = [shlex.split(part) for part in command.split("&&")[1:]]
    assert [step[0] for step in steps] == ["lantaris-checkdb", "lantaris-checkdb"]
    monkeypatch.chdir(ROOT)
    for step in steps:
        argv = step[1:]
        argv[argv.index("--db") + 1] = str(tmp_path / "demo.db")
        code, out, err = run(*argv)
        assert (code, err) == (0, "")
    assert re.match(rf"Application +{EXAMPLE_APP}\n", out)
