"""Shared pieces of lantaris: configuration, the package logger and its errors."""

from __future__ import annotations

import logging
import os

__all__ = ["BaseConfig", "DataNotExistsError", "logger"]


def _default_db_path() -> str:
    """``$LANTARIS_DB_PATH`` if set, else ``check.db`` in the user's XDG data folder."""
    explicit = os.environ.get("LANTARIS_DB_PATH")
    if explicit:
        return explicit
    data_home = os.environ.get("XDG_DATA_HOME", "")
    # The XDG rules say a relative value is invalid and must be ignored.
    if not os.path.isabs(data_home):
        data_home = os.path.join(os.path.expanduser("~"), ".local", "share")
    return os.path.join(data_home, "lantaris", "check.db")


class BaseConfig:
    """Settings read by the check; plain class attributes that callers may reassign."""

    #: Location of the SQLite store of check results.
    DB_PATH: str = _default_db_path()


#: The package logger. The library adds no handler: until the application configures
#: logging, warnings reach standard error through logging's last-resort handler.
logger: logging.Logger = logging.getLogger("lantaris")


class DataNotExistsError(LookupError):
    """Nothing is stored for the requested key."""
