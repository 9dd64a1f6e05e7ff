"""Benchmark of the command-line tool on one large record.

    python -m benchmarks.cli                    # 1,000,000 findings, about a minute
    python -m benchmarks.cli --findings 20000   # a quick run

Each command runs as its own process, as a user runs it, and is compared with what the same
process does at least: ``json.dumps`` of the stored form plus the store's load for ``show``,
``json.load`` of the file plus the store's save for ``record``. Times are the best of a few
runs; peak memory is the process's maximum resident set.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

APP = "/opt/big/bin/big"

#: Targets: the command's time over its floor, and record's peak memory over the file size.
TARGETS = {"show --json": 1.5, "show": 3.0, "record": 1.5}
MEMORY_TARGET = 3.0


def findings_file(path: str, count: int, seed: int = 7) -> int:
    """Write a findings file of *count* findings shaped like a real check; return its size."""
    rng = random.Random(seed)
    # About 190 bytes a finding, as the check writes them.
    files = [f"/opt/big/lib/libp{i:05d}.so" for i in range(max(1, count // 100))]
    packages = [(f"libd{i}", f"{i % 9}.{i % 13}.{i % 5}-{i % 3}") for i in range(500)]
    libraries = [f"/usr/lib/libd{i}.so.{i % 7}" for i in range(500)]
    statuses = (1,) * 97 + (0, 0, -1)
    with open(path, "w", encoding="utf-8") as out:
        out.write('{"app_path": %s, "message": "benchmark record", "findings": [\n'
                  % json.dumps(APP))
        for i in range(count):
            package = rng.randrange(len(packages))
            entry = {
                "type": "elf",
                "file_path": files[i * len(files) // count],
                "dep_pkg_name": packages[package][0],
                "dep_pkg_version": packages[package][1],
                "dep_lib_path": libraries[package],
                "dep_func_name": f"f{package}_{rng.randrange(100_000)}",
                "compatible": rng.choice(statuses),
            }
            out.write(("  " if i == 0 else ",\n  ") + json.dumps(entry))
        out.write("\n]}\n")
    return os.path.getsize(path)


def run(argv: list[str], env: dict[str, str], *, head: int | None = None) -> tuple[float, int]:
    """Run *argv*; return (seconds, peak resident memory in bytes).

    With *head*, only that many lines of standard output are read before the pipe is
    closed, as ``| head`` does; the time is then until the process has ended.
    """
    start = time.perf_counter()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stderr is not None
    if head is None:
        while proc.stdout.read(1 << 20):
            pass
    else:
        for _ in range(head):
            proc.stdout.readline()
        proc.stdout.close()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    elapsed = time.perf_counter() - start
    allowed = {0} if head is None else {0, 141}
    if proc.returncode not in allowed:
        raise RuntimeError(f"{argv} exited {proc.returncode}: {err.decode(errors='replace')}")
    return elapsed, usage.ru_maxrss * 1024


FLOOR_SHOW = """
import json, sys, time
from lantaris.check.db.sqlitedb import SQLiteDB
start = time.perf_counter()
form = SQLiteDB(sys.argv[1]).get(sys.argv[2])
text = json.dumps(form)
sys.stdout.write(str(time.perf_counter() - start))
"""

FLOOR_RECORD = """
import json, sys, time
from lantaris.check.db.output import AppCheckData
from lantaris.check.db.sqlitedb import SQLiteDB
# The form to save is made before timing: the floor is the file's load plus the store's save.
with open(sys.argv[2], encoding="utf-8") as handle:
    data = json.load(handle)
record = AppCheckData(data["app_path"])
for f in data["findings"]:
    record.add(f["type"], f["file_path"], f["dep_pkg_name"], f["dep_pkg_version"],
               f["dep_lib_path"], f["dep_func_name"], f.get("compatible", 1))
form = record.as_dict()
del data, record
start = time.perf_counter()
with open(sys.argv[2], encoding="utf-8") as handle:
    data = json.load(handle)
SQLiteDB(sys.argv[1]).set(form)
sys.stdout.write(str(time.perf_counter() - start))
"""


def floor(code: str, *args: str, env: dict[str, str]) -> float:
    result = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                            text=True, check=True)
    return float(result.stdout)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.cli", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--findings", type=int, default=1_000_000, help="findings in the record")
    parser.add_argument("--repeat", type=int, default=3, help="runs per measurement (best taken)")
    args = parser.parse_args(argv)
    tool = [sys.executable, "-m", "lantaris.check.db"]
    with tempfile.TemporaryDirectory(prefix="lantaris-cli-bench-") as work:
        source = os.path.join(work, "findings.json")
        size = findings_file(source, args.findings)
        env = {**os.environ, "LANTARIS_DB_PATH": os.path.join(work, "check.db")}
        env.pop("COLUMNS", None)
        print(f"record of {args.findings:,} findings, findings file {size / 1e6:.1f} MB")

        def best(measure):
            return min((measure() for _ in range(args.repeat)), key=lambda r: r[0])

        def fresh_record():
            for suffix in ("", "-wal", "-shm"):
                try:
                    os.remove(env["LANTARIS_DB_PATH"] + suffix)
                except FileNotFoundError:
                    pass
            return run([*tool, "record", source], env)

        record_time, record_memory = best(fresh_record)
        floor_record = min(floor(FLOOR_RECORD, env["LANTARIS_DB_PATH"] + ".floor", source, env=env)
                           for _ in range(args.repeat))
        show_json = best(lambda: run([*tool, "show", "--json", APP], env))[0]
        show_table = best(lambda: run([*tool, "show", APP], env))[0]
        show_head = best(lambda: run([*tool, "show", APP], env, head=3))[0]
        floor_show = min(floor(FLOOR_SHOW, env["LANTARIS_DB_PATH"], APP, env=env)
                         for _ in range(args.repeat))
        startup = best(lambda: run([*tool, "--version"], env))[0]

    rows = [
        ("record", record_time, floor_record, TARGETS["record"]),
        ("show --json", show_json, floor_show, TARGETS["show --json"]),
        ("show", show_table, floor_show, TARGETS["show"]),
    ]
    print(f"{'command':<14}{'time':>9}{'floor':>9}{'ratio':>8}{'target':>9}")
    failed = False
    for name, seconds, base, target in rows:
        # The floor is timed inside a process; the command's own start-up is taken off.
        ratio = (seconds - startup) / base
        failed |= ratio > target
        verdict = "ok" if ratio <= target else "MISS"
        print(f"{name:<14}{seconds:>8.2f}s{base:>8.2f}s{ratio:>8.2f}{'<= ' + str(target):>9}  {verdict}")
    print(f"{'show | head -3':<14}{show_head:>8.2f}s  (until the tool has ended)")
    print(f"start-up (--version) {startup:.2f}s")
    memory_ratio = record_memory / size
    verdict = "ok" if memory_ratio <= MEMORY_TARGET else "MISS"
    print(f"record peak memory {record_memory / 1e6:.0f} MB = {memory_ratio:.2f}x the file"
          f" (target <= {MEMORY_TARGET}x)  {verdict}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
