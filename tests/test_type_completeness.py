"""Every public name of the installed package has a complete type, as pyright sees it."""

from __future__ import annotations

import importlib.util
import pathlib
import shutil
import sys

import pytest

import lantaris

ROOT = pathlib.Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "scripts" / "verifytypes.py"


def _editable() -> bool:
    # An editable install serves the package from the source tree through an import hook
    # that pyright cannot follow.
    return pathlib.Path(lantaris.__file__).resolve().is_relative_to(ROOT / "src")


@pytest.mark.skipif(shutil.which("basedpyright", path=str(pathlib.Path(sys.executable).parent))
                    is None, reason="basedpyright is not installed (pip install basedpyright)")
@pytest.mark.skipif(_editable(), reason="pyright cannot read an editable install")
def test_type_completeness_is_complete():
    spec = importlib.util.spec_from_file_location("verifytypes", SCRIPT)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    score, problems, where = module.completeness()
    assert where, "pyright did not find the package"
    assert (score, problems) == (1.0, [])
