"""Type completeness of the installed package, as ``pyright --verifytypes`` reports it.

    pip install . basedpyright && python scripts/verifytypes.py

basedpyright is pyright with its own Node runtime inside the wheel, so it needs nothing from
npm. The check reads the package where this interpreter imports it from; an editable
install is not seen (pyright follows only plain folders), so install it normally. Prints the
score and the symbols short of it; exits non-zero below 100 %.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile

PACKAGE = "lantaris"


def completeness() -> tuple[float, list[str], str]:
    """The score (0 to 1), the problems reported, and the folder pyright read the package from."""
    tool = shutil.which("basedpyright", path=os.path.dirname(sys.executable)) or shutil.which(
        "basedpyright")
    if tool is None:
        raise SystemExit("basedpyright is not installed (pip install basedpyright)")
    env = {**os.environ, "VIRTUAL_ENV": sys.prefix,
           "PATH": os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", "")}
    with tempfile.TemporaryDirectory() as empty:  # no project settings or sources around
        result = subprocess.run([tool, "--outputjson", "--verifytypes", PACKAGE], cwd=empty,
                                env=env, capture_output=True, text=True, timeout=600)
    report = json.loads(result.stdout)
    types = report["typeCompleteness"]
    problems = [
        f"{symbol['name']}: {diagnostic['message'].splitlines()[0]}"
        for symbol in types.get("symbols", [])
        for diagnostic in symbol.get("diagnostics", [])
        if diagnostic.get("severity") == "error"
    ]
    return types["completenessScore"], problems, types.get("packageRootDirectory", "")


def main() -> int:
    score, problems, where = completeness()
    if not where:
        print(f"{PACKAGE} was not found by pyright; install it without -e", file=sys.stderr)
        return 1
    for problem in problems:
        print(problem)
    print(f"type completeness of {PACKAGE} ({where}): {score:.1%}")
    return 0 if score >= 1.0 else 1


if __name__ == "__main__":
    raise SystemExit(main())
