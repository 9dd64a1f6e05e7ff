"""The commands on the store's history (history, diff, delete, prune), the export and import
round trip, status explanations and filters, and the tool's usage, help and progress."""

from __future__ import annotations

import io
import json
import os
import pty
import re
import select
import subprocess
import sys

import pytest

from lantaris.check.db import cli
from lantaris.check.db.sqlitedb import SQLiteDB

from .cli_support import (  # noqa: F401  (fixtures)
    EXAMPLE, EXAMPLE_APP, ROOT, TOOL, app_file, clock, db, default_store, finding, run, tool,
    write)


@pytest.fixture
def checks(run, db, tmp_path, clock):
    """/opt/a checked three times (statuses 1, 0, -1), /opt/b once; known check times."""
    versions = [
        [finding(), finding(dep_func_name="old_only")],
        [finding(compatible=0), finding(dep_func_name="new_one")],
        [finding(compatible=0), finding(dep_func_name="new_one", compatible=-1)],
    ]
    for day, findings in enumerate(versions, 1):
        clock.times = ["2000-01-01 00:00:00"] * 2 + [f"2024-03-0{day} 10:00:00"]
        path = write(tmp_path, f"a{day}.json", {"app_path": "/opt/a", "findings": findings})
        assert run("--db", db, "record", path)[0] == 0
    clock.times = ["2000-01-01 00:00:00"] * 2 + ["2024-03-09 10:00:00"]
    run("--db", db, "record", app_file(tmp_path, "/opt/b", [1]))
    return [c["check_id"] for c in SQLiteDB(db).history("/opt/a")]


class TestHistory:
    def test_newest_first_with_time_and_status(self, run, db, checks):
        code, out, err = run("--db", db, "history", "/opt/a")
        assert (code, err) == (0, "")
        lines = out.splitlines()
        assert lines[:2] == ["/opt/a: 3 checks, newest first",
                             "CHECK  SAVED (UTC)                       CHECKED              STATUS"]
        rows = [line.split() for line in lines[2:]]
        assert [(int(r[0]), r[2] + " " + r[3], r[4]) for r in rows] == [
            (checks[0], "2024-03-03 10:00:00", "-1"), (checks[1], "2024-03-02 10:00:00", "0"),
            (checks[2], "2024-03-01 10:00:00", "1")]

    def test_json_and_limit(self, run, db, checks):
        document = json.loads(run("--db", db, "history", "--json", "--limit", "2", "/opt/a")[1])
        assert (document["format"], document["kind"], document["app_path"]) == (1, "history", "/opt/a")
        assert [c["check_id"] for c in document["checks"]] == checks[:2]

    def test_not_stored(self, run, db, checks):
        code, out, err = run("--db", db, "history", "/opt/never")
        assert (code, out) == (1, "")
        assert "/opt/never is not stored" in err

    def test_show_tells_first_seen_and_last_checked(self, run, db, checks):
        out = run("--db", db, "show", "/opt/a")[1]
        fields = dict(re.split(r"\s{2,}", line, maxsplit=1) for line in out.split("\n\n")[0].splitlines())
        first = SQLiteDB(db).first_seen("/opt/a")
        assert (fields["First seen"], fields["Last checked"], fields["Checks kept"]) == (
            first, "2024-03-03 10:00:00", "3")


class TestDiff:
    def test_last_two_checks(self, run, db, checks):
        code, out, err = run("--db", db, "diff", "/opt/a")
        assert (code, err) == (0, "")
        lines = out.splitlines()
        assert lines[0] == (f"/opt/a: check {checks[1]} (2024-03-02 10:00:00, status 0) -> check"
                            f" {checks[0]} (2024-03-03 10:00:00, status -1)")
        assert lines[1] == "0 added, 0 removed, 1 changed"
        assert lines[3].split() == ["changed", "1", "->", "-1", "elf", "/opt/a/bin/a", "libc6",
                                    "2.36", "/lib/libc.so.6", "new_one"]

    def test_chosen_checks_added_removed_changed(self, run, db, checks):
        document = json.loads(run("--db", db, "diff", "--json", "/opt/a",
                                  str(checks[2]), str(checks[1]))[1])
        assert (document["format"], document["kind"]) == (1, "diff")
        assert (document["old"]["check_id"], document["new"]["check_id"]) == (checks[2], checks[1])
        functions = {k: [(f["dep_func_name"], f.get("compatible", (f.get("old"), f.get("new"))))
                         for f in document[k]] for k in ("added", "removed", "changed")}
        assert functions == {"added": [("new_one", 1)], "removed": [("old_only", 1)],
                             "changed": [("printf", (1, 0))]}

    @pytest.mark.parametrize("argv, code, message", [
        (["/opt/b"], 1, "/opt/b has only one check kept"),
        (["/opt/never"], 1, "/opt/never is not stored"),
        (["/opt/a", "999999"], 2, "give two check numbers"),
        (["/opt/a", "999998", "999999"], 1, "/opt/a has no check 999998"),
        (["/opt/a", "x"], 2, "usage: lantaris-checkdb diff"),
    ])
    def test_errors(self, run, db, checks, argv, code, message):
        result = run("--db", db, "diff", *argv)
        assert result[:2] == (code, "")
        assert message in result[2]


class TestDeleteAndPrune:
    def test_delete_one_says_what_it_removed(self, run, db, checks):
        assert run("--db", db, "delete", "/opt/a") == (0, "deleted: /opt/a (3 checks)\n", "")
        assert run("--db", db, "show", "/opt/a")[0] == 1
        assert run("--db", db, "show", "/opt/b")[0] == 0

    def test_several_need_yes_without_a_terminal(self, run, db, checks):
        code, out, err = run("--db", db, "delete", "/opt/a", "/opt/b")
        assert (code, out) == (2, "")
        assert "deleting 2 applications needs --yes" in err
        assert len(SQLiteDB(db).list_apps()) == 2
        code, out, _ = run("--db", db, "delete", "--yes", "/opt/a", "/opt/never", "/opt/b")
        assert code == 1  # one of them was not stored
        assert out.splitlines() == ["deleted: /opt/a (3 checks)", "not stored: /opt/never (nothing deleted)",
                                    "deleted: /opt/b (1 check)"]
        assert SQLiteDB(db).list_apps() == []

    @pytest.mark.parametrize("answer, deleted", [(b"y\n", True), (b"\n", False)])
    def test_a_terminal_is_asked(self, db, checks, answer, deleted):
        main, child = pty.openpty()
        proc = subprocess.Popen([*TOOL, "--db", db, "delete", "/opt/a", "/opt/b"], stdin=child,
                                stdout=subprocess.PIPE, stderr=child)
        os.close(child)
        seen = b""
        while b"[y/N]" not in seen:
            assert select.select([main], [], [], 30)[0], seen
            seen += os.read(main, 1024)
        os.write(main, answer)
        out, _ = proc.communicate(timeout=60)
        os.close(main)
        assert b"Delete 2 applications and all their checks?" in seen
        assert (proc.returncode == 0) is deleted
        assert (SQLiteDB(db).list_apps() == []) is deleted
        assert out.startswith(b"deleted: /opt/a") is deleted

    def test_prune_keeps_the_last_checks(self, run, db, checks):
        assert run("--db", db, "prune", "--keep", "2") == (
            0, "pruned: 1 check removed; each application keeps at most its last 2 checks\n", "")
        assert [c["check_id"] for c in SQLiteDB(db).history("/opt/a")] == checks[:2]
        assert run("--db", db, "prune", "--keep", "2")[1].startswith("pruned: 0 checks removed")

    @pytest.mark.parametrize("keep", ["0", "-1", "x"])
    def test_prune_needs_a_positive_keep(self, run, db, checks, keep):
        code, out, err = run("--db", db, "prune", "--keep", keep)
        assert (code, out) == (2, "")
        assert len(SQLiteDB(db).history("/opt/a")) == 3


def stored_texts(db):
    """Every stored form as exact JSON text (key order and types count)."""
    store = SQLiteDB(db)
    return {a["app_path"]: json.dumps(store.get(a["app_path"])) for a in store.list_apps()}


class TestExportImport:
    def test_whole_store_round_trip(self, run, db, tmp_path):
        run("--db", db, "record", str(EXAMPLE), app_file(tmp_path, "/opt/中文", [0, -1]))
        SQLiteDB(db).set({"app_path": "/opt/odd\ud800", "compatible": 1, "extra": [1.5, None]})
        code, exported, err = run("--db", db, "export")
        assert (code, err) == (0, "")
        documents = [json.loads(line) for line in exported.splitlines()]
        assert {(d["format"], d["kind"]) for d in documents} == {(1, "record")}

        other = str(tmp_path / "other.db")
        dump = write(tmp_path, "dump.jsonl", exported)
        assert run("--db", other, "import", dump) == (0, "imported: 3 records\n", "")
        assert stored_texts(other) == stored_texts(db)

    def test_show_json_feeds_record(self, run, db, tmp_path):
        run("--db", db, "record", str(EXAMPLE))
        shown = run("--db", db, "show", "--json", EXAMPLE_APP)[1]
        other = str(tmp_path / "other.db")
        code, out, _ = run("--db", other, "record", "-", stdin=shown)
        assert (code, out) == (0, f"restored: {EXAMPLE_APP} (status -1, as exported)\n")
        assert stored_texts(other) == stored_texts(db)
        # show --json output is one line, so import takes it too.
        assert run("--db", str(tmp_path / "third.db"), "import", "-", stdin=shown)[0] == 0

    @pytest.mark.parametrize("content, problem", [
        ('{"format": 1, "kind": "record", "record": {"app_path": "/a"}}\n{"format": 1,',
         "line 2: invalid JSON at column 14"),
        ('{"format": 2, "kind": "record", "record": {"app_path": "/a"}}',
         "line 1: format 2 is newer than this version reads (1)"),
        ('{"format": 1, "kind": "applications", "applications": []}',
         "line 1: unknown key 'applications'"),
        ('{"format": 1, "kind": "history", "record": {"app_path": "/a"}}',
         'line 1: kind: only documents of kind "record" can be stored, not "history"'),
        ('{"format": 1, "kind": "record", "record": {"app_path": ""}}',
         "line 1: record.app_path: must be a non-empty text"),
        ('{"format": 1, "kind": "record", "record": {"app_path": "/a", "compatible_data": []}}',
         "line 1: record.compatible_data: must be an object of lists"),
        ('[1]', "line 1: must be a record document (a JSON object), not a list"),
        ('{"format": 1, "format": 1, "kind": "record", "record": {"app_path": "/a"}}',
         "line 1: the key 'format' appears twice"),
    ])
    def test_bad_import_stores_nothing(self, run, db, tmp_path, content, problem):
        path = write(tmp_path, "bad.jsonl", content)
        code, out, err = run("--db", db, "import", path)
        assert (code, out) == (2, "")
        assert f"{path}: {problem}" in err
        assert err.endswith("nothing was saved\n")
        assert not os.path.exists(db)

    def test_export_of_nothing(self, run, db):
        assert run("--db", db, "export") == (0, "", f"lantaris-checkdb: no application stored in {db}\n")


class TestStatusesExplained:
    def test_show_counts_and_problems_only(self, run, db):
        run("--db", db, "record", str(EXAMPLE))
        out = run("--db", db, "show", "--problems", EXAMPLE_APP)[1]
        assert "Findings      15: 12 with status 1, 2 with status 0, 1 with status -1\n" in out
        body = out.split("\n\n", 1)[1].splitlines()
        assert body[0] == "elf: 3 problems in 3 files"
        assert [line.split()[-1] for line in body if line.startswith("    ") and "STATUS" not in line] == [
            "0", "0", "-1"]

    def test_all_undecided_still_gives_1_and_show_says_so(self, run, db, tmp_path):
        run("--db", db, "record", app_file(tmp_path, "/opt/u", [-1, -1]))
        out = run("--db", db, "show", "-p", "/opt/u")[1]
        assert "Status        1 (compatible: no finding is 0)\n" in out
        assert "every finding is -1 (cannot be decided), and that still gives 1" in out
        assert "elf: 2 problems in 1 file" in out

    def test_no_problems(self, run, db, tmp_path):
        run("--db", db, "record", app_file(tmp_path, "/opt/ok", [1]))
        assert run("--db", db, "show", "-p", "/opt/ok")[1].endswith(
            "\nNo problems: no finding has status 0 or -1.\n")

    def test_one_dependency_is_singular(self, run, db, tmp_path):
        run("--db", db, "record", app_file(tmp_path, "/opt/one", [1]))
        assert "\nelf: 1 dependency in 1 file\n" in run("--db", db, "show", "/opt/one")[1]

    @pytest.mark.parametrize("argv", [["--help"], ["show", "--help"], ["record", "--help"],
                                      ["list", "--help"]])
    def test_help_explains_the_statuses(self, run, argv):
        out = " ".join(run(*argv)[1].split())
        assert "a finding is 1 (compatible), 0 (incompatible) or -1 (cannot be decided)" in out
        assert "an application whose findings are all -1 has status 1" in out


class TestUsage:
    def test_version(self, run):
        code, out, _ = run("--version")
        assert code == 0 and re.fullmatch(r"lantaris-checkdb \d+\.\d+\.\d+\S*\n", out)

    @pytest.mark.parametrize("argv, usage", [
        (["show", "A", "B"], "usage: lantaris-checkdb show "),
        (["list", "extra"], "usage: lantaris-checkdb list "),
        (["record", "f", "--bogus"], "usage: lantaris-checkdb record "),
        (["prune"], "usage: lantaris-checkdb prune "),
        (["frobnicate"], "usage: lantaris-checkdb [-h]"),
    ])
    def test_errors_carry_the_subcommand_usage(self, run, argv, usage):
        code, out, err = run(*argv)
        assert (code, out) == (2, "")
        assert err.startswith(usage)

    @pytest.mark.parametrize("columns", [40, 100])
    @pytest.mark.parametrize("argv", [["--help"], ["record", "--help"], ["delete", "--help"]])
    def test_help_is_wrapped_to_the_terminal(self, run, monkeypatch, columns, argv):
        monkeypatch.setenv("COLUMNS", str(columns))
        out = run(*argv)[1]
        prose = [line for line in out.splitlines() if not line.startswith("  ") or len(line.split()) > 3]
        # Only the example lines of the findings format keep their own layout.
        too_long = [line for line in prose if len(line) > columns and '"' not in line]
        assert too_long == []
        if columns == 100:
            assert max(map(len, out.splitlines())) > 60


def test_progress_only_on_a_terminal(tmp_path):
    findings = [finding(file_path=f"/opt/p/{i}") for i in range(3)]
    path = write(tmp_path, "p.json", {"app_path": "/opt/p", "findings": findings})
    env = {**os.environ, "LANTARIS_DB_PATH": str(tmp_path / "p.db")}
    plain = tool("record", path, env=env)
    assert (plain.returncode, plain.stderr) == (0, b"")

    main, child = pty.openpty()
    proc = subprocess.Popen([*TOOL, "export"], env=env, stdout=subprocess.PIPE, stderr=child)
    os.close(child)
    out, _ = proc.communicate(timeout=60)
    seen = b""
    while select.select([main], [], [], 1)[0]:
        try:
            chunk = os.read(main, 4096)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(main)
    assert proc.returncode == 0 and json.loads(out)["record"]["app_path"] == "/opt/p"
    assert b"export: 1 of 1" in seen
    assert seen.endswith(b"\r\x1b[K")  # the note is cleared when done


def test_readme_documents_every_command_and_exit_status():
    readme = (ROOT / "README.md").read_text()
    for command in cli.COMMANDS:
        assert re.search(rf"^\| `{command.name}[` ]", readme, re.M), command.name
    for status in (0, 1, 2, 130, 141):
        assert re.search(rf"^\| {status} \|", readme, re.M), status


class TestReaderGoesAway:
    """``show APP | head``: the tool stops quietly with 141 as soon as the reader is gone."""

    @pytest.fixture
    def big(self, tmp_path):
        findings = [finding(file_path=f"/opt/big/{i // 50}", dep_func_name=f"f{i}",
                            compatible=(1, 0, -1)[i % 3]) for i in range(20_000)]
        path = write(tmp_path, "big.json", {"app_path": "/opt/big", "findings": findings})
        env = {**os.environ, "LANTARIS_DB_PATH": str(tmp_path / "big.db")}
        assert tool("record", path, env=env).returncode == 0
        return env

    @pytest.mark.parametrize("argv", [["show", "/opt/big"], ["show", "-p", "/opt/big"],
                                      ["show", "--json", "/opt/big"], ["export"]])
    def test_closed_pipe_is_quiet(self, big, argv):
        with subprocess.Popen([*TOOL, *argv], env=big, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as proc:
            first = proc.stdout.read(40)
            proc.stdout.close()
            err = proc.stderr.read()
            proc.wait(timeout=60)
        assert (proc.returncode, err) == (141, b"")
        # One large JSON write cut short must not pass for success either.
        assert first.startswith(b"Application   /opt/big\n" if "--json" not in argv and
                                argv != ["export"] else b'{"format":1,')

    def test_summary_goes_out_before_the_tables_are_made(self, run, db, tmp_path, monkeypatch):
        # The summary is written on its own, so a reader that wants only it ("| head -3") is
        # not kept waiting while a large table is laid out.
        run("--db", db, "record", app_file(tmp_path, "/opt/a", [1, 0]))

        class GoneReader(io.RawIOBase):
            def writable(self):
                return True

            def write(self, data):
                raise BrokenPipeError(32, "Broken pipe")

        def tables_made(*args):
            raise AssertionError("the tables were made after the reader had gone")

        monkeypatch.setattr(cli, "_entry_columns", tables_made)
        monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(GoneReader()))
        assert cli.main(["--db", db, "show", "/opt/a"]) == cli.EXIT_BROKEN_PIPE

    def test_a_closed_pipe_is_seen_without_writing(self, tmp_path):
        # Between writes (a long table layout) the tool asks whether anyone still reads.
        read_end, write_end = os.pipe()
        with open(write_end, "w") as stream:
            out = cli.Output(stream)
            out.check_reader()
            os.close(read_end)
            with pytest.raises(BrokenPipeError):
                out.check_reader()
        with open(tmp_path / "out.txt", "w") as stream:
            cli.Output(stream).check_reader()
        cli.Output(io.StringIO()).check_reader()
