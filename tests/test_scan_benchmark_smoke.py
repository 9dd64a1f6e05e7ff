"""The scan benchmark runs end to end (on a small folder; no timings are asserted)."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")
def test_scan_benchmark_runs(tmp_path):
    folder = tmp_path / "bin"
    folder.mkdir()
    shutil.copy("/lib/x86_64-linux-gnu/libz.so.1", folder / "libz.so.1")
    shutil.copy(sys.executable, folder / "python")
    result = subprocess.run(
        [sys.executable, "-m", "benchmarks.scan", "--quick", "--folder", str(folder)],
        cwd=ROOT, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert "files:   2 ELF files" in result.stdout
    for row in ("readelf / scan (1 CPU)", "scan (1 CPU) / scan --jobs", "peak memory above the interpreter"):
        assert row in result.stdout
