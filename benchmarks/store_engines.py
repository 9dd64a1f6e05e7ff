"""The store's engines against their floors: SQLite with history, PostgreSQL, many writers.

Usage, from the repository root (the PostgreSQL part needs psycopg and a server's binaries,
the same as the tests: pip install '.[postgres]'):

    python -m benchmarks.store_engines            # full run, a few minutes
    python -m benchmarks.store_engines --quick    # smoke run in seconds

Each case is a pair (the store, its floor) timed in the same process, one sample of each in
turn, round after round, so that a drift of the machine hits both alike; reported are the
median times per save + load and the median [min, max] of the per-round ratios.

- SQLite: save_to_db of a record under a new application path, then get_from_db of it, on the
  real store (history kept); floor: json + INSERT OR REPLACE + SELECT on one open connection,
  WAL, synchronous=NORMAL (the workloads the main suite runs as "store").
- PostgreSQL: the same through a postgresql:// URL to a private server started as the tests
  start theirs (default settings: fsync and synchronous_commit on); floor: plain psycopg on one
  open autocommit connection writing (INSERT ... ON CONFLICT) and reading the same JSON text.
- Throughput: 8 writer processes, each saving distinct applications through the store,
  against one writer, in saves per second of wall time (each process connects first, then all
  start together).
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

from . import workloads

ROOT = Path(__file__).resolve().parent.parent

THROUGHPUT_WORKER = """
import sys, time
from lantaris.check.db import output
from lantaris.utils import BaseConfig
from benchmarks.workloads import build_record
url, worker, saves, n, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
BaseConfig.DB_PATH = url
record = build_record(output, n)
record.app_path = f"/opt/warm-up/{run}/{worker}"
record.save_to_db()
paths = [f"/opt/throughput/{run}/{worker}/{i}" for i in range(saves)]
print("ready", flush=True)
sys.stdin.readline()
start = time.time()
for path in paths:
    record.app_path = path
    record.save_to_db()
print(start, time.time(), flush=True)
"""


def sample_pair(store: workloads.Prepared, floor: workloads.Prepared, rounds: int, budget: float) -> dict[str, Any]:
    numbers = [workloads.calibrate(p, budget) for p in (store, floor)]
    times: list[list[float]] = [[], []]
    for _ in range(rounds):
        for i, prepared in enumerate((store, floor)):
            times[i].append(workloads.timed_run(prepared, numbers[i]) / numbers[i])
    ratios = [a / b for a, b in zip(*times)]
    return {
        "store": statistics.median(times[0]),
        "floor": statistics.median(times[1]),
        "ratio": (statistics.median(ratios), min(ratios), max(ratios)),
    }


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds * 1e9:.3g} ns"


def report_pair(title: str, results: list[tuple[int, dict[str, Any]]]) -> list[str]:
    lines = ["", title, f"{'N':>7}  {'store':>9}  {'floor':>9}  {'store/floor':<22} target"]
    for n, r in results:
        limit = 2.0 if n <= 10 else 1.5
        median, low, high = r["ratio"]
        lines.append(
            f"{n:>7,}  {fmt_time(r['store']):>9}  {fmt_time(r['floor']):>9}  "
            f"{median:.2f} [{low:.2f}, {high:.2f}]{'':<6} <= {limit:g}  {'ok' if median <= limit else 'MISS'}"
        )
    return lines


def throughput(url: str, writers: int, saves: int, n: int) -> float:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT), os.environ.get("PYTHONPATH", "")]))
    procs = [
        subprocess.Popen([sys.executable, "-c", THROUGHPUT_WORKER, url, str(w), str(saves), str(n), str(writers)],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env, cwd=ROOT)
        for w in range(writers)
    ]
    try:
        for proc in procs:
            assert proc.stdout is not None
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError("a throughput writer failed to start")
        for proc in procs:
            assert proc.stdin is not None
            proc.stdin.write("go\n")
            proc.stdin.flush()
        spans = []
        for proc in procs:
            out, _ = proc.communicate(timeout=600)
            start, end = map(float, out.split())
            spans.append((start, end))
            if proc.returncode != 0:
                raise RuntimeError("a throughput writer failed")
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
    wall = max(e for _, e in spans) - min(s for s, _ in spans)
    return writers * saves / wall


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smoke run: few rounds, small N")
    parser.add_argument("--no-postgres", action="store_true", help="SQLite only")
    args = parser.parse_args(argv)
    rounds, budget = (3, 0.01) if args.quick else (21, 0.1)
    sizes = (10, 100) if args.quick else (10, 1_000, 10_000)
    from lantaris.check.db import output

    out: list[str] = []
    results = []
    for n in sizes:
        store, floor = workloads.prep_store(output, n), workloads.prep_store_floor(output, n)
        try:
            results.append((n, sample_pair(store, floor, rounds, budget)))
        finally:
            store.release()
            floor.release()
    out += report_pair("SQLite store with history (save_to_db + get_from_db) vs sqlite3 + json, WAL,"
                       " synchronous=NORMAL", results)
    print("\n".join(out), flush=True)
    if args.no_postgres:
        return 0

    sys.path.insert(0, str(ROOT))
    from tests.pgserver import PgServer, find_bindir, unavailable_reason

    reason = unavailable_reason()
    if reason is not None:
        print(f"\nPostgreSQL part skipped: {reason}")
        return 0
    server = PgServer(find_bindir() or "", fsync=True)
    try:
        server.start()
        server.sql("CREATE DATABASE bench")
        url = server.url("bench")
        results = []
        for n in sizes:
            store, floor = workloads.prep_store_pg(output, n, url), workloads.prep_store_pg_floor(output, n, url)
            try:
                results.append((n, sample_pair(store, floor, rounds, budget)))
            finally:
                store.release()
                floor.release()
        lines = report_pair("PostgreSQL store (save_to_db + get_from_db through a URL) vs plain psycopg"
                            " on one connection, same JSON text", results)
        print("\n".join(lines), flush=True)
        saves = 50 if args.quick else 400
        one = throughput(url, 1, saves, 100)
        eight = throughput(url, 8, saves, 100)
        print(f"\nThroughput, records of 100 dependency records, {saves} saves per writer:"
              f" 1 writer {one:,.0f} saves/s, 8 writers {eight:,.0f} saves/s:"
              f" {eight / one:.2f}x (target >= 4x on {os.cpu_count()} CPUs)"
              f" {'ok' if eight / one >= 4 else 'MISS'}")
    finally:
        from lantaris.check.db.sqlitedb import close_all

        close_all()
        server.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
