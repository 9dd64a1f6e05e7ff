from .runner import entry

raise SystemExit(entry())
