"""A benchmark worker: one process, one implementation, commands from the runner on stdin.

Usage (started by the runner): python -m benchmarks.worker KIND [FILE]

KIND is native (the installed ``lantaris.check.db.output``), reference (benchmarks/reference.py)
or cython (the compiled copy of it, FILE being the extension). Whichever it is, it is made
importable as ``lantaris_bench_impl``, so every workload runs the same caller code.

Each command is one JSON line; each answer is one JSON line, {"ok": ...} or {"error": ...}.
The answers go to the stdout the worker was given; anything else written to stdout while it
runs is sent to stderr instead, so it cannot garble the exchange.
"""

from __future__ import annotations

import importlib.machinery
import importlib.util
import json
import os
import sys
import traceback

from . import workloads

IMPL_NAME = "lantaris_bench_impl"
REFERENCE_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference.py")


def load(kind: str, file: str | None):
    if kind == "native":
        from lantaris.check.db import output as module
    elif kind in ("reference", "cython"):
        path = file or REFERENCE_FILE
        spec = importlib.util.spec_from_file_location(IMPL_NAME, path)
        if spec is None or spec.loader is None:
            raise ImportError(f"cannot load {path}")
        module = importlib.util.module_from_spec(spec)
        sys.modules[IMPL_NAME] = module
        spec.loader.exec_module(module)
        if kind == "cython" and not module.__file__.endswith(tuple(importlib.machinery.EXTENSION_SUFFIXES)):
            raise ImportError(f"{path} is not a compiled extension")
    else:
        raise ValueError(f"unknown implementation kind {kind!r}")
    sys.modules[IMPL_NAME] = module
    return module


def serve(kind: str, file: str | None) -> None:
    answers = os.fdopen(os.dup(1), "w", buffering=1, encoding="utf-8")
    os.dup2(2, 1)
    sys.stdout = sys.stderr

    def answer(payload) -> None:
        answers.write(json.dumps(payload) + "\n")

    try:
        impl = load(kind, file)
    except BaseException:
        answer({"error": traceback.format_exc()})
        return
    answer({"ok": {"kind": kind, "module": impl.__name__, "file": impl.__file__, "pid": os.getpid()}})

    prepared: dict[str, workloads.Prepared] = {}
    numbers: dict[str, int] = {}
    for line in sys.stdin:
        command = json.loads(line)
        op = command["op"]
        try:
            if op == "prepare":
                key = command["key"]
                item = workloads.PREPARERS[command["workload"]](impl, command["param"])
                prepared[key] = item
                numbers[key] = workloads.calibrate(item, command["budget"])
                result = {"number": numbers[key], "ops": item.ops, "check": item.check}
            elif op == "run":
                key = command["key"]
                item = prepared[key]
                elapsed = workloads.timed_run(item, numbers[key])
                result = elapsed / (numbers[key] * item.ops)
            elif op == "release":
                item = prepared.pop(command["key"])
                numbers.pop(command["key"])
                item.release()
                result = None
            elif op == "memory":
                result = [workloads.bytes_per_record(impl, command["n"]) for _ in range(command["repeat"])]
            elif op == "quit":
                answer({"ok": None})
                return
            else:
                raise ValueError(f"unknown command {op!r}")
        except Exception:
            answer({"error": traceback.format_exc()})
        else:
            answer({"ok": result})


if __name__ == "__main__":
    serve(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
