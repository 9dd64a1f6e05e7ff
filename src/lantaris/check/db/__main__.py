"""``python -m lantaris.check.db``: the same tool as ``lantaris-checkdb``."""

from lantaris.check.db.cli import main

if __name__ == "__main__":
    raise SystemExit(main(prog="python -m lantaris.check.db"))
