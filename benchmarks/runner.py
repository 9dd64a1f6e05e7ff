"""The benchmark runner: builds the Cython contender, drives the workers, prints the tables.

Every implementation runs in its own worker process. For each case the runner prepares the
workload in every worker (data built, iterations per sample calibrated), then asks for one
sample from each in turn, round after round (A B C A B C ...), so that a drift of the machine
hits all of them alike. Ratios are taken per round and summarised by their median, min and max.
"""

from __future__ import annotations

import argparse
import fnmatch
import hashlib
import importlib.machinery
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from . import workloads
from .worker import IMPL_NAME, REFERENCE_FILE

ROOT = Path(__file__).resolve().parent.parent
IMPLS = ("native", "reference", "cython")


class BenchError(RuntimeError):
    pass


# ---------------------------------------------------------------- configuration

@dataclass(frozen=True)
class Config:
    rounds: int
    budget: float  # seconds per sample
    sizes: tuple[int, ...]
    store_sizes: tuple[int, ...]
    memory_n: int
    memory_repeat: int


FULL = Config(rounds=31, budget=0.015, sizes=(10, 1_000, 100_000), store_sizes=(10, 1_000, 10_000),
              memory_n=10_000, memory_repeat=3)
QUICK = Config(rounds=3, budget=0.002, sizes=(10, 1_000), store_sizes=(10, 100),
               memory_n=1_000, memory_repeat=1)


@dataclass
class Case:
    workload: str
    param: object
    label: str
    group: str  # "record", "scaling", "store"
    floor: bool = False
    results: dict = field(default_factory=dict)  # column -> {"number", "ops", "samples"}

    @property
    def key(self) -> str:
        return self.workload if self.param is None else f"{self.workload}:{self.param}"


SCALING = ("add", "compatible", "as_dict", "as_instance")
LABELS = {
    "app_init": "AppCheckData(path)",
    "file_positional": "FileCheckData(...) by position",
    "file_keyword": "FileCheckData(...) by keyword",
    "add": "add (per add)",
    "compatible": "compatible (per call)",
    "as_dict": "as_dict (per call)",
    "as_instance": "as_instance (per call)",
    "repr": "repr(record)",
    "is_changed": "is_changed",
    "store": "save_to_db + get_from_db",
}
NAMES = ("app_init", "file_positional", "file_keyword", "add", "compatible", "as_dict",
         "as_instance", "repr", "is_changed", "store", "memory")


def plan(config: Config) -> list[Case]:
    cases = [
        Case("app_init", None, LABELS["app_init"], "record"),
        Case("file_positional", None, LABELS["file_positional"], "record"),
        Case("file_keyword", None, LABELS["file_keyword"], "record"),
    ]
    for name in SCALING:
        cases += [Case(name, n, LABELS[name], "scaling") for n in config.sizes]
    cases.append(Case("repr", None, LABELS["repr"], "record"))
    cases += [Case("is_changed", c, f"is_changed, {c} status" if c != "absent" else "is_changed, nothing stored",
                   "record") for c in workloads.IS_CHANGED_CASES]
    cases += [Case("store", n, LABELS["store"], "store", floor=True) for n in config.store_sizes]
    return cases


def selected(name: str, key: str, patterns: list[str]) -> bool:
    return not patterns or any(fnmatch.fnmatchcase(name, p) or key == p for p in patterns)


# ---------------------------------------------------------------- the Cython build

def build_cython() -> tuple[Path | None, str]:
    """The compiled copy of reference.py, from the cache when its inputs did not change.

    Returns (path or None, note). Raises BenchError when Cython is installed but the build fails.
    """
    try:
        import Cython
    except ImportError:
        return None, "Cython is not installed: the Cython column is skipped (pip install '.[bench]')"
    source = Path(REFERENCE_FILE).read_bytes()
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    key = hashlib.sha256(b"\0".join([
        source, Cython.__version__.encode(), sys.version.encode(), sys.executable.encode(),
        suffix.encode(),
    ])).hexdigest()[:20]
    cache_root = Path(tempfile.gettempdir()) / "lantaris-bench-cython"
    target = cache_root / key / f"{IMPL_NAME}{suffix}"
    if target.exists():
        return target, f"Cython {Cython.__version__}: compiled copy of reference.py from the cache ({target})"
    cache_root.mkdir(parents=True, exist_ok=True)
    build = Path(tempfile.mkdtemp(prefix="build-", dir=cache_root))
    try:
        shutil.copyfile(REFERENCE_FILE, build / f"{IMPL_NAME}.py")
        started = time.perf_counter()
        done = subprocess.run(
            [sys.executable, "-m", "Cython.Build.Cythonize", "-i", f"{IMPL_NAME}.py"],
            cwd=build, capture_output=True, text=True,
        )
        built = list(build.glob(f"{IMPL_NAME}*{suffix}"))
        if done.returncode != 0 or not built:
            raise BenchError(
                f"the Cython build of reference.py failed (exit {done.returncode}):\n"
                f"{done.stdout}\n{done.stderr}"
            )
        target.parent.mkdir(exist_ok=True)
        os.replace(built[0], target)  # atomic, so a concurrent run never loads half a file
        seconds = time.perf_counter() - started
    finally:
        shutil.rmtree(build, ignore_errors=True)
    return target, f"Cython {Cython.__version__}: compiled a copy of reference.py in {seconds:.1f} s ({target})"


# ---------------------------------------------------------------- workers

class Worker:
    def __init__(self, kind: str, file: Path | None, cpu: int | None = None):
        self.kind = kind
        command = [sys.executable, "-m", "benchmarks.worker", kind]
        if file is not None:
            command.append(str(file))
        # A fixed hash seed makes set and dict layouts of the data the same in every worker.
        env = dict(os.environ, PYTHONHASHSEED="0")
        self.process = subprocess.Popen(
            command, cwd=ROOT, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            text=True, encoding="utf-8", bufsize=1,
        )
        self.info: dict | None = None
        if cpu is not None:
            # One CPU for all: each sample then starts on a core the previous one kept busy.
            try:
                os.sched_setaffinity(self.process.pid, {cpu})
            except OSError as exc:
                self.process.kill()
                raise BenchError(f"cannot pin the {kind} worker to CPU {cpu}: {exc}") from exc

    def _receive(self):
        line = self.process.stdout.readline()
        if not line:
            code = self.process.wait()
            raise BenchError(f"the {self.kind} worker stopped unexpectedly (exit code {code})")
        reply = json.loads(line)
        if "error" in reply:
            raise BenchError(f"the {self.kind} worker failed:\n{reply['error']}")
        return reply["ok"]

    def ready(self) -> dict:
        if self.info is None:
            self.info = self._receive()
        return self.info

    def request(self, op: str, **fields):
        self.process.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.process.stdin.flush()
        return self._receive()

    def close(self) -> None:
        if self.process.poll() is None:
            try:
                self.request("quit")
            except (BenchError, OSError):
                pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---------------------------------------------------------------- running

def run_group(group: list[Case], workers: dict[str, Worker], config: Config, log) -> None:
    """Samples every column of every case in the group once per round, in a fixed order.

    The sizes of one scaling workload form one group, so that their per-item costs, like the
    implementations, are compared within a round and a drift of the machine cancels out.
    """
    columns = []  # (case, column, impl, workload, key)
    for case in group:
        entries = [(impl, impl, case.workload) for impl in workers]
        if case.floor and "native" in workers:
            entries.append(("floor", "native", "store_floor"))
        columns += [(case, column, impl, workload, f"{workload}:{case.param}")
                    for column, impl, workload in entries]
    try:
        for case, column, impl, workload, key in columns:
            answer = workers[impl].request("prepare", key=key, workload=workload, param=case.param,
                                           budget=config.budget)
            case.results[column] = {"number": answer["number"], "ops": answer["ops"],
                                    "samples": [], "check": answer["check"]}
        for case in group:
            checks = {c: r["check"] for c, r in case.results.items() if c != "floor"}
            if len(set(checks.values())) > 1:
                raise BenchError(
                    f"the implementations disagree on {case.key}: "
                    + ", ".join(f"{c}={v}" for c, v in checks.items())
                    + " (the comparison would not be fair)"
                )
        for _ in range(config.rounds):
            for case, column, impl, _, key in columns:
                case.results[column]["samples"].append(workers[impl].request("run", key=key))
    finally:
        for case, column, impl, _, key in columns:
            if column in case.results and workers[impl].process.poll() is None:
                workers[impl].request("release", key=key)
    for case in group:
        log(f"  {case.key:<24} " + "  ".join(
            f"{c} {fmt_time(statistics.median(r['samples']))}" for c, r in case.results.items()))


def groups(cases: list[Case]) -> list[list[Case]]:
    out: list[list[Case]] = []
    scaling: dict[str, list[Case]] = {}
    for case in cases:
        if case.group == "scaling":
            if case.workload not in scaling:
                scaling[case.workload] = []
                out.append(scaling[case.workload])
            scaling[case.workload].append(case)
        else:
            out.append([case])
    return out


def loop_overhead(worker: Worker) -> float:
    worker.request("prepare", key="empty", workload="empty", param=None, budget=0.005)
    samples = [worker.request("run", key="empty") for _ in range(5)]
    worker.request("release", key="empty")
    return statistics.median(samples)


def median_time(case: Case, column: str) -> float | None:
    result = case.results.get(column)
    return statistics.median(result["samples"]) if result else None


def growth_stats(first: Case, last: Case, column: str) -> dict | None:
    """Per-item cost at the largest N over that at the smallest, per round."""
    if column not in first.results or column not in last.results:
        return None
    scale = (1 if first.workload == "add" else first.param) / (1 if last.workload == "add" else last.param)
    per_round = [b / a * scale for a, b in zip(first.results[column]["samples"], last.results[column]["samples"])]
    return {"median": statistics.median(per_round), "min": min(per_round), "max": max(per_round),
            "per_round": per_round}


def ratio_stats(case: Case, top: str, bottom: str) -> dict | None:
    if top not in case.results or bottom not in case.results:
        return None
    per_round = [a / b for a, b in zip(case.results[top]["samples"], case.results[bottom]["samples"])]
    return {"median": statistics.median(per_round), "min": min(per_round), "max": max(per_round),
            "per_round": per_round}


# ---------------------------------------------------------------- formatting

def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}" if seconds / scale < 100 else f"{seconds / scale:.0f} {unit}"
    return f"{seconds / 1e-9:.3g} ns" if seconds / 1e-9 < 100 else f"{seconds / 1e-9:.0f} ns"


def fmt_ratio(stats: dict | None) -> str:
    if stats is None:
        return "-"
    return f"{stats['median']:.2f} [{stats['min']:.2f}, {stats['max']:.2f}]"


def fmt_param(param) -> str:
    return "" if param is None or isinstance(param, str) else f"{param:,}"


def table(headers: list[str], rows: list[list[str]], right: set[int]) -> list[str]:
    widths = [max(len(h), *(len(r[i]) for r in rows)) if rows else len(h) for i, h in enumerate(headers)]

    def line(cells):
        return "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    return [line(headers), line(["-" * w for w in widths])] + [line(r) for r in rows]


def verdict(ok: bool | None) -> str:
    return "" if ok is None else ("ok" if ok else "MISS")


# ---------------------------------------------------------------- targets

@dataclass
class Target:
    what: str
    value: float
    limit: float
    higher_is_better: bool

    @property
    def ok(self) -> bool:
        return self.value >= self.limit if self.higher_is_better else self.value <= self.limit

    def line(self) -> str:
        sign = ">=" if self.higher_is_better else "<="
        return f"{verdict(self.ok):<4}  {self.what}: {self.value:.2f} (target {sign} {self.limit:g})"


def speed_target(case: Case) -> float:
    return 1.2 if case.workload == "app_init" else 2.0


def per_item(case: Case, column: str) -> float | None:
    t = median_time(case, column)
    if t is None:
        return None
    return t if case.workload == "add" else t / case.param


def collect_targets(cases: list[Case], memory: dict | None) -> list[Target]:
    targets = []
    for case in cases:
        if case.group in ("record", "scaling"):
            name = case.label + (f", N={fmt_param(case.param)}" if fmt_param(case.param) else "")
            for other in ("reference", "cython"):
                stats = ratio_stats(case, other, "native")
                if stats:
                    targets.append(Target(f"{name}: {other}/native", stats["median"], speed_target(case), True))
        elif case.group == "store":
            stats = ratio_stats(case, "native", "floor")
            if stats:
                limit = 2.0 if case.param <= 10 else 1.5
                targets.append(Target(f"store N={fmt_param(case.param)}: native/floor", stats["median"], limit, False))
    by_name: dict[str, list[Case]] = {}
    for case in cases:
        if case.group == "scaling" and "native" in case.results:
            by_name.setdefault(case.workload, []).append(case)
    for name, group in by_name.items():
        group.sort(key=lambda c: c.param)
        if len(group) > 1:
            first, last = group[0], group[-1]
            growth = growth_stats(first, last, "native")["median"]
            targets.append(Target(
                f"{name}: per-item growth N={fmt_param(first.param)} -> N={fmt_param(last.param)}",
                growth, 1.3, False))
    if memory and "native" in memory and "reference" in memory:
        targets.append(Target("memory per dependency record: native/reference",
                              memory["native"] / memory["reference"], 1.0, False))
    return targets


# ---------------------------------------------------------------- the report

def machine_info(argv: list[str]) -> dict:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        usable = os.cpu_count()
    try:
        commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                                text=True, timeout=10).stdout.strip() or None
    except (OSError, subprocess.SubprocessError):
        commit = None
    return {
        "cpu": model,
        "cores": os.cpu_count(),
        "usable_cores": usable,
        "python": sys.version.replace("\n", " "),
        "platform": platform.platform(),
        "command": " ".join(["python -m benchmarks", *map(shlex.quote, argv)]),
        "commit": commit,
        "date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
    }


def report(cases: list[Case], memory: dict | None, targets: list[Target], info: dict,
           config: Config, impls: list[str], notes: list[str]) -> str:
    out = [
        "Benchmark of lantaris.check.db.output (native) against benchmarks/reference.py (plain Python)"
        + (" and its Cython build" if "cython" in impls else ""),
        f"machine: {info['cpu']}, {info['cores']} cores ({info['usable_cores']} usable); {info['platform']}",
        f"python:  {info['python']}",
        f"command: {info['command']}" + (f"   (commit {info['commit']})" if info["commit"] else ""),
        f"date:    {info['date']}",
        f"method:  one worker process per implementation; {config.rounds} rounds, each taking one sample"
        f" per implementation in turn; ~{config.budget * 1000:g} ms per sample; gc paused while timing;"
        " times are medians per operation; ratios are medians of the per-round ratios [min, max]",
    ]
    out += [f"note:    {n}" for n in notes]
    others = [i for i in impls if i != "native"] if "native" in impls else []

    records = [c for c in cases if c.group in ("record", "scaling")]
    if records:
        out += ["", "Record operations (time per operation)"]
        headers = ["operation", "N", *impls, *(f"{o}/native" for o in others), "target", ""]
        rows = []
        for case in records:
            checks = []
            ratios = []
            for other in others:
                stats = ratio_stats(case, other, "native")
                ratios.append(fmt_ratio(stats))
                if stats:
                    checks.append(stats["median"] >= speed_target(case))
            rows.append([case.label, fmt_param(case.param), *(fmt_time(median_time(case, i)) for i in impls), *ratios,
                         f">= {speed_target(case):g}x", verdict(all(checks) if checks else None)])
        out += table(headers, rows, right={1, *range(2, 2 + len(impls))})

    scaling = [c for c in cases if c.group == "scaling"]
    if scaling:
        sizes = sorted({c.param for c in scaling})
        out += ["", "Per-item cost (add: per add; the others: time per call / N) and its growth"
                f" from N={fmt_param(sizes[0])} to N={fmt_param(sizes[-1])}, median of the per-round"
                " growth [min, max] (target for native: <= 1.3)"]
        headers = ["operation", "implementation", *(f"N={fmt_param(n)}" for n in sizes), "growth", ""]
        rows = []
        for name in SCALING:
            group = {c.param: c for c in scaling if c.workload == name}
            if not group:
                continue
            for impl in impls:
                values = [per_item(group[n], impl) if n in group else None for n in sizes]
                growth = (growth_stats(group[sizes[0]], group[sizes[-1]], impl)
                          if len(sizes) > 1 and sizes[0] in group and sizes[-1] in group else None)
                rows.append([name if impl == impls[0] else "", impl, *map(fmt_time, values),
                             fmt_ratio(growth),
                             verdict(growth["median"] <= 1.3) if impl == "native" and growth else ""])
        out += table(headers, rows, right=set(range(2, 3 + len(sizes))))

    store = [c for c in cases if c.group == "store"]
    if store:
        out += ["", "Store: save_to_db of a new application path + get_from_db of it, real SQLite store;"
                " floor: json + INSERT OR REPLACE + SELECT on one open connection, WAL, synchronous=NORMAL"]
        headers = ["N", *impls, "floor", "native/floor", *(f"{o}/native" for o in others), "target", ""]
        rows = []
        for case in store:
            stats = ratio_stats(case, "native", "floor")
            limit = 2.0 if case.param <= 10 else 1.5
            rows.append([fmt_param(case.param), *(fmt_time(median_time(case, i)) for i in impls),
                         fmt_time(median_time(case, "floor")), fmt_ratio(stats),
                         *(fmt_ratio(ratio_stats(case, o, "native")) for o in others),
                         f"native/floor <= {limit:g}", verdict(stats["median"] <= limit if stats else None)])
        out += table(headers, rows, right=set(range(0, 2 + len(impls))))

    if memory:
        out += ["", f"Memory per dependency record (tracemalloc growth while a record gains"
                f" {config.memory_n:,} dependency records, divided by that number)"]
        headers = ["implementation", "bytes per record", "/reference"]
        rows = [[impl, f"{memory[impl]:.1f}", f"{memory[impl] / memory['reference']:.2f}" if "reference" in memory else "-"]
                for impl in impls if impl in memory]
        out += table(headers, rows, right={1, 2})

    if targets:
        missed = [t for t in targets if not t.ok]
        out += ["", f"Targets for the native module: {len(targets) - len(missed)} met, {len(missed)} missed"]
        out += [f"  {t.line()}" for t in targets]
    return "\n".join(out)


# ---------------------------------------------------------------- entry point

def cpu_choice(text: str) -> int | None:
    if text == "none":
        return None
    if text == "auto":
        try:
            return max(os.sched_getaffinity(0))
        except (AttributeError, OSError):
            return None
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a CPU number, 'auto' or 'none': {text!r}") from None


def parse_args(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m benchmarks",
        description="Time lantaris.check.db.output against its plain-Python and Cython equivalents.",
    )
    parser.add_argument("--quick", action="store_true", help="smoke run in seconds: few rounds, small N")
    parser.add_argument("--json", metavar="FILE", help="also save the raw results as JSON")
    parser.add_argument("--only", metavar="NAME", action="append", default=[],
                        help="run only these workloads (comma-separated, repeatable, shell patterns"
                             f" allowed, or NAME:PARAM); names: {', '.join(NAMES)}")
    parser.add_argument("--rounds", type=int, help="rounds per case (default: 31, quick: 3)")
    parser.add_argument("--budget", type=float, metavar="SECONDS",
                        help="target duration of one sample (default: 0.015, quick: 0.002)")
    parser.add_argument("--cpu", type=cpu_choice, default="auto", metavar="N",
                        help="pin every worker to CPU N; default: the highest usable CPU;"
                             " 'none' leaves them to the scheduler")
    parser.add_argument("--impl", metavar="NAME", action="append", default=[],
                        help=f"run only these implementations (comma-separated, repeatable): {', '.join(IMPLS)}")
    parser.add_argument("--no-cython", action="store_true", help="leave out the Cython build")
    parser.add_argument("--python", metavar="PATH",
                        help="the interpreter to measure on (default: this one); it needs the"
                             " package installed, and Cython for the third column, e.g. a"
                             " virtual environment's bin/python")
    args = parser.parse_args(argv)
    args.only = [p.strip() for item in args.only for p in item.split(",") if p.strip()]
    unknown = [p for p in args.only if not any(fnmatch.fnmatchcase(n, p.split(":")[0]) for n in NAMES)]
    if unknown:
        parser.error(f"--only: no workload matches {', '.join(unknown)}; names: {', '.join(NAMES)}")
    args.impl = [p.strip() for item in args.impl for p in item.split(",") if p.strip()] or list(IMPLS)
    if not set(args.impl) <= set(IMPLS):
        parser.error(f"--impl: choose among {', '.join(IMPLS)}")
    if args.no_cython and "cython" in args.impl:
        args.impl.remove("cython")
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.budget is not None and args.budget <= 0:
        parser.error("--budget must be positive")
    return args


def without_python(argv: list[str]) -> list[str]:
    """The arguments less --python and its value, for the run under the chosen interpreter."""
    out: list[str] = []
    skip = False
    for item in argv:
        if skip:
            skip = False
        elif item == "--python":
            skip = True
        elif not item.startswith("--python="):
            out.append(item)
    return out


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    args = parse_args(argv)
    if args.python is not None:
        target = shutil.which(args.python) or args.python
        if not os.access(target, os.X_OK):
            print(f"benchmarks: --python: {args.python} is not an executable interpreter",
                  file=sys.stderr)
            return 2
        if os.path.realpath(target) != os.path.realpath(sys.executable) or \
                os.path.abspath(target) != os.path.abspath(sys.executable):
            # The whole run moves to that interpreter: workers and the Cython build alike.
            done = subprocess.run([target, "-m", "benchmarks", *without_python(argv)], cwd=ROOT)
            return done.returncode
    base = QUICK if args.quick else FULL
    config = Config(rounds=args.rounds or base.rounds, budget=args.budget or base.budget,
                    sizes=base.sizes, store_sizes=base.store_sizes, memory_n=base.memory_n,
                    memory_repeat=base.memory_repeat)

    def log(message: str) -> None:
        print(message, file=sys.stderr, flush=True)

    cases = [c for c in plan(config) if selected(c.workload, c.key, args.only)]
    want_memory = selected("memory", "memory", args.only)
    notes = []
    cython_file = None
    if args.no_cython:
        notes.append("the Cython column was left out (--no-cython)")
    elif "cython" in args.impl:
        cython_file, note = build_cython()
        notes.append(note)
        log(note)

    impls = [i for i in args.impl if i != "cython" or cython_file]
    notes.append(f"all workers pinned to CPU {args.cpu}" if args.cpu is not None else "workers not pinned")
    started = time.perf_counter()
    workers: dict[str, Worker] = {}
    try:
        for impl in impls:
            workers[impl] = Worker(impl, cython_file if impl == "cython" else None, args.cpu)
        for impl, worker in workers.items():
            info = worker.ready()
            log(f"{impl:<9} worker {info['pid']}: {info['module']} from {info['file']}")
        overhead = loop_overhead(next(iter(workers.values())))
        notes.append(f"the timing loop costs ~{fmt_time(overhead)} per iteration, included in every time")
        for group in groups(cases):
            run_group(group, workers, config, log)
        memory = None
        if want_memory:
            memory = {}
            for impl, worker in workers.items():
                memory[impl] = statistics.median(
                    worker.request("memory", n=config.memory_n, repeat=config.memory_repeat))
            log("  memory  " + "  ".join(f"{i} {v:.1f} B" for i, v in memory.items()))
    finally:
        for worker in workers.values():
            worker.close()
    elapsed = time.perf_counter() - started

    info = machine_info(argv)
    notes.append(f"timed part took {elapsed:.0f} s")
    targets = collect_targets(cases, memory)
    text = report(cases, memory, targets, info, config, impls, notes)
    print(text)
    if args.json:
        payload = {
            "machine": info,
            "config": vars(config) | {"sizes": list(config.sizes), "store_sizes": list(config.store_sizes)},
            "implementations": {impl: workers[impl].info for impl in impls},
            "notes": notes,
            "cases": [
                {
                    "workload": c.workload, "param": c.param, "label": c.label, "group": c.group,
                    "columns": {col: r | {"median": statistics.median(r["samples"])} for col, r in c.results.items()},
                    "ratios": {name: stats for name, stats in (
                        ("reference/native", ratio_stats(c, "reference", "native")),
                        ("cython/native", ratio_stats(c, "cython", "native")),
                        ("native/floor", ratio_stats(c, "native", "floor")),
                    ) if stats},
                }
                for c in cases
            ],
            "per_item_growth": {
                group[0].workload: {impl: growth_stats(group[0], group[-1], impl) for impl in impls}
                for group in groups(cases) if group[0].group == "scaling" and len(group) > 1
            },
            "memory_bytes_per_record": memory,
            "targets": [{"what": t.what, "value": t.value, "limit": t.limit, "ok": t.ok,
                         "higher_is_better": t.higher_is_better} for t in targets],
        }
        with open(args.json, "w", encoding="utf-8") as f:
            json.dump(payload, f, indent=1, ensure_ascii=False)
        log(f"raw results saved to {args.json}")
    return 0


def entry() -> int:
    try:
        return main()
    except BenchError as exc:
        print(f"benchmark failed: {exc}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("benchmark interrupted", file=sys.stderr)
        return 130
