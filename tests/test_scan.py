"""The scan of an application's ELF files against target roots built at test time."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from lantaris.check.db.cli import main as cli_main, parse_findings
from lantaris.check.scan import Scanner, scan
from lantaris.check.scan import _elf
from lantaris.check.scan.command import EXIT_INCOMPATIBLE
from tests import scan_fixtures

pytestmark = pytest.mark.skipif(shutil.which("cc") is None, reason="needs a C compiler")

LIBC = "/lib/x86_64-linux-gnu/libc.so.6"


@pytest.fixture(scope="session")
def fx(tmp_path_factory):
    return scan_fixtures.build(tmp_path_factory.mktemp("scan"))


def findings(record, file_path=None):
    """{dep_func_name: (dep_lib_path, status, package, version)} of one file's findings."""
    out = {}
    for entry in record.compatible_data.get("elf", []):
        if file_path is None or entry.file_path == file_path:
            out[entry.dep_func_name] = (entry.dep_lib_path, entry.compatible, entry.dep_pkg_name,
                                        entry.dep_pkg_version)
    return out


def test_new_root_provides_everything(fx):
    record = scan(str(fx.app), str(fx.roots["new"]))
    assert record.app_path == str(fx.app)
    prog = findings(record, str(fx.prog))
    libfoo = "/lib/x86_64-linux-gnu/libfoo.so.1"
    assert prog["foo_new@FOO_2.0"] == (libfoo, 1, "libfoo1", "2.0-1")
    assert prog["foo_old@FOO_1.0"] == (libfoo, 1, "libfoo1", "2.0-1")
    # Defined in the program by a copy relocation, and still required from libfoo.
    assert prog["foo_counter@FOO_2.0"] == (libfoo, 1, "libfoo1", "2.0-1")
    # The application's own library, found through RUNPATH=$ORIGIN/../lib; no package owns it.
    assert prog["bar"] == (f"{fx.app}/lib/libbar.so", 1, "", "")
    assert prog["__libc_start_main@GLIBC_2.34"] == (LIBC, 1, "libc6", "2.36-9")
    # A weak reference that nothing defines: the program decides at run time.
    assert prog["maybe_there"] == ("", -1, "", "")
    assert record.compatible == 1
    assert {e.file_path for e in record.compatible_data["elf"]} == {str(fx.prog), str(fx.libbar)}


def test_old_root_lacks_the_new_version(fx):
    record = scan(str(fx.prog), str(fx.roots["old"]))
    prog = findings(record)
    libfoo = "/lib/x86_64-linux-gnu/libfoo.so.1"
    assert prog["foo_new@FOO_2.0"] == (libfoo, 0, "libfoo1", "1.0-1")
    assert prog["foo_counter@FOO_2.0"] == (libfoo, 0, "libfoo1", "1.0-1")
    # The loader refuses the whole file when a version is missing, but the old function is
    # there: the finding says what was found, the record's status says the program fails.
    assert prog["foo_old@FOO_1.0"] == (libfoo, 1, "libfoo1", "1.0-1")
    # A 0 beside the weak reference's -1 makes the record's status -1.
    assert record.compatible == -1


def test_missing_library_is_one_finding(fx):
    record = scan(str(fx.prog), str(fx.roots["missing"]))
    entries = [e for e in record.compatible_data["elf"] if e.dep_lib_path == "libfoo.so.1"]
    assert [(e.dep_func_name, e.compatible) for e in entries] == [("", 0)]
    assert not any(e.dep_func_name.startswith("foo_") for e in record.compatible_data["elf"])
    # The weak reference could have been meant for the missing library: it is not told apart.
    assert "maybe_there" not in findings(record)
    assert record.compatible == 0


def test_wrong_class_candidate_is_skipped(fx):
    # /opt/lib32 (a 32-bit libfoo.so.1) comes before /opt/foo/lib in the root's ld.so.conf.
    record = scan(str(fx.prog), str(fx.roots["mixed"]))
    prog = findings(record)
    assert prog["foo_new@FOO_2.0"][:2] == ("/opt/foo/lib/libfoo.so.1", 1)
    assert _elf.read(fx.roots["mixed"] / "opt/lib32/libfoo.so.1").elf_class == 32


def test_rpath_chain_and_runpath_order(fx, tmp_path):
    # libfoo v1 in the RPATH folder, v2 in the root: RPATH wins; with RUNPATH as well, RPATH is
    # ignored and the RUNPATH folder wins.
    src = tmp_path / "p.c"
    src.write_text("int foo_old(void); int main(void) { return foo_old(); }\n")
    v1, v2 = fx.libfoo1.parent, fx.libfoo2.parent
    rpath_only = tmp_path / "rpath_only"
    subprocess.run(["cc", "-o", rpath_only, src, f"-L{v2}", "-lfoo", "-Wl,--disable-new-dtags",
                    f"-Wl,-rpath,{v1}"], check=True)
    both = tmp_path / "both"
    subprocess.run(["cc", "-o", both, src, f"-L{v2}", "-lfoo", "-Wl,--enable-new-dtags",
                    f"-Wl,-rpath,{v2}"], check=True)
    root = "/"
    assert findings(scan(str(rpath_only), root))["foo_old@FOO_1.0"][0] == f"{v1}/libfoo.so.1"
    assert findings(scan(str(both), root))["foo_old@FOO_1.0"][0] == f"{v2}/libfoo.so.1"


def test_needs_of_needed_libraries(fx, tmp_path):
    # prog -> libmid (its own RUNPATH=$ORIGIN) -> libqux; prog calls qux, which only libqux defines.
    app = tmp_path / "app"
    (app / "lib").mkdir(parents=True)
    (tmp_path / "qux.c").write_text("int qux(void) { return 5; }\n")
    (tmp_path / "mid.c").write_text("int qux(void); int mid(void) { return qux(); }\n")
    (tmp_path / "prog.c").write_text("int mid(void); int qux(void); int main(void) { return mid() + qux(); }\n")
    lib = app / "lib"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", lib / "libqux.so", tmp_path / "qux.c"], check=True)
    subprocess.run(["cc", "-shared", "-fPIC", "-o", lib / "libmid.so", tmp_path / "mid.c", f"-L{lib}", "-lqux",
                    "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN"], check=True)
    prog = app / "prog"
    # qux comes from a library prog does not name: the linker is told to allow it.
    subprocess.run(["cc", "-o", prog, tmp_path / "prog.c", f"-L{lib}", "-lmid", "-Wl,--unresolved-symbols=ignore-all",
                    "-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/lib"], check=True)
    assert subprocess.run([prog]).returncode == 10  # the loader agrees
    record = scan(str(prog), str(fx.roots["new"]))
    assert findings(record)["qux"] == (f"{lib}/libqux.so", 1, "", "")
    (lib / "libqux.so").unlink()
    record = scan(str(prog), str(fx.roots["new"]))
    assert [(e.dep_lib_path, e.dep_func_name, e.compatible) for e in record.compatible_data["elf"]
            if e.compatible != 1 and e.dep_func_name in ("", "qux")] == [("libqux.so", "", 0)]
    assert record.compatible == 0


def test_unresolved_references_of_a_program_and_of_a_library(fx, tmp_path):
    # The application's libbar no longer defines bar, and calls back into the program instead.
    app = tmp_path / "app"
    shutil.copytree(fx.app, app, symlinks=True)
    src = tmp_path / "bar.c"
    src.write_text("int host_fn(void); int not_bar(void) { return host_fn(); }\n")
    subprocess.run(["cc", "-shared", "-fPIC", "-o", app / "lib/libbar.so", src], check=True)
    record = scan(str(app), str(fx.roots["new"]))
    # The program's scope is complete: nothing defines bar, so the program cannot run.
    assert findings(record, f"{app}/bin/prog")["bar"] == ("", 0, "", "")
    # A library's reference may be bound to whichever program loads it.
    assert findings(record, f"{app}/lib/libbar.so")["host_fn"] == ("", -1, "", "")


@pytest.mark.parametrize("program", ["/usr/bin/python3", "/usr/bin/git"])
def test_system_programs_match_the_loader(program):
    if not os.path.exists(program):
        pytest.skip(f"{program} is not installed")
    path = os.path.realpath(program)
    record = scan(path)
    entries = record.compatible_data["elf"]
    assert entries and not [e.as_dict() for e in entries if e.compatible == 0]
    undecided = {e.dep_func_name for e in entries if e.compatible == -1}
    assert undecided <= {"__gmon_start__", "_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable",
                         "__cxa_finalize@GLIBC_2.2.5", "_Jv_RegisterClasses"}
    # The whole load tree, compared with what ldd reports for this trusted system program.
    scanner = Scanner("/")
    tree, real = scanner._place(path)
    order, _ = scanner.scope(scanner._load(tree, real, real))
    ours = {os.path.realpath(lib.path) for lib in order[1:]}
    # Without the preloads a sanitizer run sets: the loader's plain view of the program.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")}
    lines = subprocess.run(["ldd", path], check=True, capture_output=True, text=True, env=env).stdout.splitlines()
    theirs = set()
    for line in lines:
        words = line.split()
        if "=>" in words and words[words.index("=>") + 1].startswith("/"):
            theirs.add(os.path.realpath(words[words.index("=>") + 1]))
        elif words and words[0].startswith("/"):
            theirs.add(os.path.realpath(words[0]))  # the interpreter
    assert ours == theirs
    # And each library in the findings is one of them.
    assert {os.path.realpath(e.dep_lib_path) for e in entries if e.dep_lib_path} <= theirs


def test_bad_files_are_findings_and_the_scan_goes_on(fx, tmp_path):
    app = tmp_path / "app"
    shutil.copytree(fx.app, app, symlinks=True)
    data = Path(LIBC).read_bytes()
    (app / "lib/truncated.so").write_bytes(data[:3000])
    os.mkfifo(app / "lib/fifo")
    os.symlink("loop", app / "lib/loop")
    os.symlink("..", app / "lib/up")  # a link to a folder is not followed
    record = scan(str(app), str(fx.roots["new"]))
    bad = [e for e in record.compatible_data["elf"] if e.file_path.endswith("truncated.so")]
    assert [(e.dep_lib_path, e.dep_func_name, e.compatible) for e in bad] == [("", "", -1)]
    assert f"{app}/lib/truncated.so: " in record.message
    assert "outside the file" in record.message
    assert findings(record, f"{app}/bin/prog")["foo_new@FOO_2.0"][1] == 1


def test_cli_json_is_a_findings_file(fx, capsys, tmp_path):
    status = cli_main(["scan", str(fx.app), "--root", str(fx.roots["old"]), "--json"])
    out = capsys.readouterr().out
    assert status == EXIT_INCOMPATIBLE
    parsed = parse_findings(out, "<scan>")
    assert parsed.app_path == str(fx.app)
    records = [r for entries in parsed.build().compatible_data.values() for r in entries]
    assert ("foo_new@FOO_2.0", 0) in {(r.dep_func_name, r.compatible) for r in records}
    # What scan prints, record takes as it is.
    (tmp_path / "f.json").write_text(out)
    assert cli_main(["--db", str(tmp_path / "s.db"), "record", str(tmp_path / "f.json")]) == 0


def test_cli_summary_record_and_exit_codes(fx, capsys, tmp_path):
    db = str(tmp_path / "s.db")
    assert cli_main(["scan", str(fx.app), "--root", str(fx.roots["new"])]) == 0
    out = capsys.readouterr().out
    assert "status  0        0" in out and "maybe_there" in out
    assert cli_main(["--db", db, "scan", str(fx.prog), "--root", str(fx.roots["missing"]), "--record"]) == 3
    assert capsys.readouterr().out.startswith(f"written: {fx.prog} (status 0,")
    assert cli_main(["--db", db, "scan", str(fx.prog), "--root", str(fx.roots["missing"]), "--record"]) == 3
    assert capsys.readouterr().out.startswith(f"unchanged: {fx.prog}")
    assert cli_main(["scan", str(tmp_path / "nothing")]) == 2
    assert "no such file" in capsys.readouterr().err


@pytest.mark.parametrize("extra", [[], ["--record"]], ids=["summary", "record"])
def test_cli_lines_escape_control_characters_in_paths(fx, capsys, tmp_path, extra):
    app = tmp_path / "e\x1b[31mvil"
    app.mkdir()
    shutil.copy(fx.prog, app / "prog")
    status = cli_main(["--db", str(tmp_path / "s.db"), "scan", str(app), "--root",
                       str(fx.roots["missing"]), *extra])
    out, err = capsys.readouterr()
    assert status == EXIT_INCOMPATIBLE
    assert "\x1b" not in out + err and "e\\x1b[31mvil" in out


def test_cli_json_and_record_together(fx, capsys, tmp_path):
    db = str(tmp_path / "s.db")
    args = ["scan", str(fx.app), "--root", str(fx.roots["old"]), "--json"]
    assert cli_main(args) == EXIT_INCOMPATIBLE
    alone = capsys.readouterr().out
    assert cli_main(["--db", db, *args, "--record"]) == EXIT_INCOMPATIBLE
    both = capsys.readouterr()
    # Standard output stays the findings file; the save is told on standard error.
    assert both.out == alone
    assert both.err.startswith(f"written: {fx.app} (status -1, 14 findings in 2 files)")
    assert cli_main(["--db", db, "show", str(fx.app), "--json"]) == 0
    stored = json.loads(capsys.readouterr().out)["record"]
    assert stored["compatible"] == -1 and len(stored["compatible_data"]["elf"]) == 14


def test_summary_groups_problems_by_library(fx, capsys):
    cli_main(["scan", str(fx.prog), "--root", str(fx.roots["missing"])])
    out = capsys.readouterr().out
    missing = out.split("Missing (status 0), by library:\n", 1)[1].split("\n\n")[0]
    assert missing == f"  libfoo.so.1 (not found)\n    {fx.prog}  (needs the library)\n"
    # The weak references could have been meant for the missing library: no undecided ones.
    assert "Undecided" not in out
    cli_main(["scan", str(fx.app), "--root", str(fx.roots["old"])])
    undecided = capsys.readouterr().out.split("Undecided (status -1), by library:\n", 1)[1]
    assert undecided.startswith("  (defined by no library): ") and "maybe_there (1)" in undecided


def test_jobs_give_the_same_findings(fx):
    one = scan(str(fx.app), str(fx.roots["old"]))
    two = scan(str(fx.app), str(fx.roots["old"]), jobs=2)
    assert [e.as_dict() for e in two.compatible_data["elf"]] == [e.as_dict() for e in one.compatible_data["elf"]]


def test_jobs_json_matches_one_process(fx):
    args = ["-m", "lantaris.check.scan", str(fx.app), "--root", str(fx.roots["old"]), "--json"]
    one = subprocess.run([sys.executable, *args], capture_output=True, text=True)
    many = subprocess.run([sys.executable, *args, "--jobs", "3"], capture_output=True, text=True)
    assert one.returncode == many.returncode == EXIT_INCOMPATIBLE
    assert one.stdout == many.stdout
    json.loads(one.stdout)


@pytest.fixture(scope="module")
def many(fx, tmp_path_factory):
    """An application of many files, so that the workers get several chunks each: copies of the
    fixture application, copies missing their library, a truncated library, files that are not
    ELF (one first in the walk) and a copy of a system program."""
    app = tmp_path_factory.mktemp("many") / "app"
    app.mkdir()
    (app / "0-notes.txt").write_text("not an ELF file\n")
    for i in range(14):
        shutil.copytree(fx.app, app / f"part{i:02}", symlinks=True)
        if i % 4 == 3:
            shutil.rmtree(app / f"part{i:02}/lib")  # libbar.so is missing for this copy
    (app / "part05/lib/truncated.so").write_bytes(Path(LIBC).read_bytes()[:3000])
    shutil.copy(sys.executable, app / "python")
    return app


def _outcome(record):
    return [e.as_dict() for e in record.compatible_data["elf"]], record.message, record.compatible


@pytest.mark.parametrize("root", ["old", "new", "missing"])
def test_jobs_give_exactly_the_findings_of_one_process(fx, many, root):
    one = scan(str(many), str(fx.roots[root]))
    entries, message, _ = _outcome(one)
    # Every ELF file has findings: 14 programs, 11 copies of the library, the truncated one and
    # the interpreter.
    assert len({e["file_path"] for e in entries}) == 27
    assert "truncated.so: " in message
    for jobs in (2, 5, 40):  # fewer, more and far more workers than there are chunks per worker
        assert _outcome(scan(str(many), str(fx.roots[root]), jobs=jobs)) == _outcome(one), jobs


def test_jobs_json_of_many_files_matches_one_process(fx, many):
    args = ["-m", "lantaris.check.scan", str(many), "--root", str(fx.roots["old"]), "--json"]
    one = subprocess.run([sys.executable, *args], capture_output=True, text=True)
    many_jobs = subprocess.run([sys.executable, *args, "--jobs", "4"], capture_output=True, text=True)
    assert one.returncode == many_jobs.returncode == EXIT_INCOMPATIBLE
    assert (one.stdout, one.stderr) == (many_jobs.stdout, many_jobs.stderr)
    assert len(json.loads(one.stdout)["findings"]) > 100


def test_jobs_while_another_thread_runs(fx, many):
    # Forking is unsafe with a second thread: the workers are then started afresh, and must
    # give the same findings.
    import threading

    stop = threading.Event()
    thread = threading.Thread(target=stop.wait)
    thread.start()
    try:
        many_jobs = scan(str(many), str(fx.roots["old"]), jobs=3)
    finally:
        stop.set()
        thread.join()
    assert _outcome(many_jobs) == _outcome(scan(str(many), str(fx.roots["old"])))


def _children() -> set[int]:
    pids = set()
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/children") as handle:
            pids.update(int(p) for p in handle.read().split())
    return pids


def _fails_in_part07(findings):
    if any("/part07/" in f[0] for f in findings):
        raise RuntimeError("render failed")
    return len(findings)


def test_workers_end_with_the_scan(fx, many):
    from lantaris.check.scan import check_files

    before = _children()
    outcomes = check_files(str(many), str(fx.roots["old"]), jobs=4)
    next(outcomes)
    outcomes.close()  # the consumer stops early: the workers are ended and reaped
    assert _children() <= before
    # A worker that fails is an error of the scan, not missing files.
    with pytest.raises(RuntimeError, match="a worker process failed"):
        list(check_files(str(many), str(fx.roots["old"]), jobs=4, render=_fails_in_part07))
    assert _children() <= before
