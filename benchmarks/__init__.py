"""Benchmarks of lantaris.check.db.output; run them with ``python -m benchmarks`` (see ``--help``)."""
