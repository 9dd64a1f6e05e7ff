"""Benchmark of ``lantaris-checkdb scan`` on this machine's own programs and libraries.

    python -m benchmarks.scan            # 5 interleaved rounds
    python -m benchmarks.scan --quick    # 1 round, /usr/bin only (a smoke run)
    python -m benchmarks.scan --quick --folder DIR   # 1 round over DIR

Each round runs, in turn: ``readelf -d -V --dyn-syms -W`` over every ELF file
the scan checks (output to /dev/null), the scan with ``--json`` on one CPU,
and the scan with ``--jobs`` at the number of usable CPUs. Whole commands are
timed (wall clock), interpreter start included; peak memory is the child's
maximum resident set, compared with that of an interpreter that only starts.
Reported are medians over the rounds and the ratios the targets ask for.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time

FOLDERS = ("/usr/bin", "/usr/lib/x86_64-linux-gnu")
TARGET_READELF = 4.0  # scan on one CPU at least this many times faster than readelf
TARGET_SCALING = 0.7  # --jobs N at least this many times N faster than one process
TARGET_MEMORY_MB = 100


def elf_files(folder: str) -> list[str]:
    from lantaris.check.scan.scanner import elf_candidates

    files = []
    for path in elf_candidates(folder):
        try:
            with open(path, "rb") as handle:
                if handle.read(4) == b"\x7fELF":
                    files.append(path)
        except OSError:
            pass
    return files


def run(argv: list[str], cpu: int | None) -> tuple[float, int]:
    """Wall seconds and peak resident kilobytes of one command, output discarded."""

    def pin() -> None:
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=null, stderr=null, preexec_fn=pin)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode not in (0, 3):  # 3: scanned, and something is missing
        raise SystemExit(f"failed ({child.returncode}): {' '.join(argv[:4])} ...")
    return elapsed, usage.ru_maxrss


def readelf(files: list[str], cpu: int | None) -> tuple[float, int]:
    total = 0.0
    for i in range(0, len(files), 200):  # within the argument-list limit
        elapsed, _ = run(["readelf", "-d", "-V", "--dyn-syms", "-W", *files[i : i + 200]], cpu)
        total += elapsed
    return total, 0


def scan(folders: tuple[str, ...], jobs: int, cpu: int | None) -> tuple[float, int]:
    total, peak = 0.0, 0
    for folder in folders:
        argv = [sys.executable, "-m", "lantaris.check.scan", folder, "--json", "--jobs", str(jobs)]
        elapsed, rss = run(argv, cpu)
        total += elapsed
        peak = max(peak, rss)
    return total, peak


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m benchmarks.scan", description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="one round over /usr/bin only")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--folder", action="append", help="scan this folder instead (repeatable)")
    args = parser.parse_args(argv)
    folders = tuple(args.folder) if args.folder else FOLDERS[:1] if args.quick else FOLDERS
    rounds = 1 if args.quick else args.rounds
    cpus = sorted(os.sched_getaffinity(0))
    cpu = cpus[-1]
    files = [f for folder in folders for f in elf_files(folder)]
    print(f"files:   {len(files)} ELF files under {', '.join(folders)}")
    print(f"cpus:    {len(cpus)} usable; single-CPU runs pinned to CPU {cpu}")
    base_rss = run([sys.executable, "-c", "pass"], cpu)[1]

    times: dict[str, list[float]] = {"readelf": [], "scan": [], "jobs": []}
    peaks: dict[str, int] = {"scan": 0, "jobs": 0}
    for _ in range(rounds):
        times["readelf"].append(readelf(files, cpu)[0])
        elapsed, rss = scan(folders, 1, cpu)
        times["scan"].append(elapsed)
        peaks["scan"] = max(peaks["scan"], rss)
        elapsed, rss = scan(folders, len(cpus), None)
        times["jobs"].append(elapsed)
        peaks["jobs"] = max(peaks["jobs"], rss)

    med = {k: statistics.median(v) for k, v in times.items()}
    speed = med["readelf"] / med["scan"]
    scaling = med["scan"] / med["jobs"]
    memory = (peaks["scan"] - base_rss) / 1024
    print(f"rounds:  {rounds} (medians; min-max in brackets)\n")
    rows = [
        ("readelf -d -V --dyn-syms -W, 1 CPU", "readelf"),
        ("scan --json, 1 CPU", "scan"),
        (f"scan --json --jobs {len(cpus)}", "jobs"),
    ]
    for label, key in rows:
        print(f"  {label:<38} {med[key]:7.2f} s  [{min(times[key]):.2f}, {max(times[key]):.2f}]")
    print()
    verdict = lambda ok: "ok" if ok else "MISS"  # noqa: E731
    print(f"  readelf / scan (1 CPU)                 {speed:7.2f}x   target >= {TARGET_READELF}x  "
          f"{verdict(speed >= TARGET_READELF)}")
    need = TARGET_SCALING * len(cpus)
    print(f"  scan (1 CPU) / scan --jobs {len(cpus):<2}          {scaling:7.2f}x   target >= {need:.1f}x  "
          f"{verdict(scaling >= need)}")
    print(f"  peak memory above the interpreter      {memory:7.1f} MB  target <= {TARGET_MEMORY_MB} MB  "
          f"{verdict(memory <= TARGET_MEMORY_MB)}  (--jobs: parent {(peaks['jobs'] - base_rss) / 1024:.1f} MB)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
