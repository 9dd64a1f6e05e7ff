"""The store of application check records, and its SQLite engine.

``SQLiteDB(location)`` opens the store at *location*: a file path gives the
local SQLite store below; a ``postgresql://`` or ``postgres://`` URL gives the
PostgreSQL store of :mod:`lantaris.check.db.pgdb` (with the ``postgres``
extra installed), which has the same methods and keeps the same promises.

Every ``set`` keeps the form as one check of its application: ``get`` returns
the latest, :meth:`SQLiteDB.history` lists the checks newest first, and
:meth:`SQLiteDB.delete` and :meth:`SQLiteDB.prune` remove them. Each check
row holds the "compatible" and "app_check_time" values in their own columns,
so listing need not decode any form.

Guarantees
----------
* Lossless or refused: :meth:`SQLiteDB.get` returns exactly what
  :meth:`SQLiteDB.set` was given, types and dict key order included. A form
  holding anything JSON cannot carry exactly is refused before anything is
  written, with a ``TypeError`` (wrong type) or ``ValueError`` (unstorable
  value) whose message names the place, e.g.
  ``form['compatible_data']['elf'][3]['dep_lib_path']``. Storable values are
  ``dict`` with ``str`` keys, ``list``, ``str``, ``int``, finite ``float``,
  ``bool`` and ``None`` - of exactly these types, because a subclass (an
  ``IntEnum``, an ``OrderedDict``, a ``str`` subclass...) would come back as
  its base type. Tuples, sets, bytes, paths and other objects are refused;
  so are NaN and infinities, ints longer than Python's int/str conversion
  limit, forms nested more than ``MAX_DEPTH`` levels deep and forms that
  contain themselves.
* The application path is ``form["app_path"]``: a ``str``, ``int``, finite
  ``float``, ``bool`` or ``None``. Rows are keyed by the path's JSON text, so
  paths of different types never collide (``5``, ``"5"``, ``5.0`` and
  ``True`` are four applications). Reads apply the same rule: a path that
  could never be stored raises the same ``TypeError``/``ValueError`` from
  ``get`` as from ``set``, because answering ``None`` would hide a caller bug
  such as passing a ``pathlib.Path`` where the record holds a ``str``.
* Each write is one ``BEGIN IMMEDIATE`` ... ``COMMIT`` transaction (rolled
  back on any exception). Taking the write lock up front means a writer only
  ever waits on the busy timeout; a deferred transaction upgrading from read
  to write could fail with "database is locked" instead.
* Durability: WAL journal with ``synchronous=NORMAL``. A committed save
  survives the crash or kill of any process; after a power loss or OS crash
  the most recent commits may be lost, but the file stays consistent.
* Reading needs no write access: a file of the previous format is read as it
  is and migrated (in the transaction of the first write) only by a writer;
  a file or folder the user cannot write is opened read-only.
* Every failure of the file itself - not a SQLite database, a SQLite
  database of some other program, written by a newer version of this store,
  a stored row that is not a valid form, or any SQLite error - raises
  :class:`StoreError` naming the file (and the application path where one is
  involved). Such files are never written to.

Connections are cached per process, per thread and per absolute path, so a
``SQLiteDB`` object is a cheap handle and may be created per save. Before each
call the path's (device, inode) is compared with the file the connection was
opened on; a deleted or replaced file is reopened, never written through a
stale handle. After ``fork`` the child opens its own connections and never
touches the parent's. Connections close when their thread ends, at
interpreter exit, or on :func:`close_all`.
"""

from __future__ import annotations

import atexit
import logging
import os
import sqlite3
import time
from collections.abc import Callable
from typing import Any, TypeVar
from urllib.parse import quote

from lantaris.check.db._store import (
    MAX_DEPTH,
    Row,
    Store,
    StoreError,
    app_key,
    check_id_in_range,
    check_keep,
    check_limit,
    close_all,
    count_write,
    decode_form,
    history_entry,
    holder,
    listing_entry,
    saved_at_now,
    writes,
)

__all__ = [
    "MAX_DEPTH", "SCHEMA_VERSION", "Row", "SQLiteDB", "Store", "StoreError", "close_all", "writes",
]

_log = logging.getLogger("lantaris")
_T = TypeVar("_T")

#: Version of the file format, kept in ``PRAGMA user_version``.
SCHEMA_VERSION = 2
#: Marks the file as this store's (``PRAGMA application_id``, "LNTC").
_APPLICATION_ID = 0x4C4E5443
#: Seconds a writer waits for the lock held by another writer.
_BUSY_TIMEOUT = 60.0
_POSTGRES_SCHEMES = ("postgresql://", "postgres://")

# Format 2: one row per check. Each check carries its application's first save time
# forward, so that pruning keeps it and deleting the application drops it, and the
# application's latest check is the one with the largest id. One table and one index
# keep a save to the pages a plain keyed table would touch.
_CREATE = (
    """
    CREATE TABLE app_check_history (
        check_id INTEGER PRIMARY KEY,
        app_key TEXT NOT NULL,      -- JSON text of form["app_path"]; '' marks _KEEP_ID's row
        first_seen TEXT,            -- time of the application's first save; '' if before history
        check_order,                -- app_check_time as a sortable SQL value
        check_time TEXT,            -- JSON text of form["app_check_time"], NULL when absent
        compatible TEXT,            -- JSON text of form["compatible"], NULL when absent
        saved_at TEXT,              -- time of the write; NULL if made before history
        form TEXT NOT NULL          -- last so listing never reads the form's overflow pages
    )
    """,
    "CREATE INDEX app_check_history_by_app ON app_check_history (app_key, check_id)",
)
# Format 1 held one row per application in app_check; its rows become the first checks,
# with their ids.
_MIGRATE_FROM_1 = (
    "INSERT INTO app_check_history"
    " (check_id, app_key, first_seen, check_order, check_time, compatible, saved_at, form)"
    " SELECT rowid, app_key, '', check_order, check_time, compatible, NULL, form FROM app_check",
    "DROP TABLE app_check",
)
# The version guard makes the save itself the format check: no row means "not format 2".
# The guard gives a NULL key, a row that OR IGNORE skips; the table has no other
# constraint that could. VALUES, not INSERT ... SELECT: a SELECT would copy the form's
# text once more on its way to the row.
_SAVE = f"""
INSERT OR IGNORE INTO app_check_history
    (app_key, first_seen, check_order, check_time, compatible, saved_at, form)
VALUES (CASE WHEN (SELECT user_version FROM pragma_user_version) = {SCHEMA_VERSION} THEN :key END,
    coalesce((SELECT first_seen FROM app_check_history WHERE app_key = :key
              ORDER BY check_id DESC LIMIT 1), :saved_at),
    :check_order, :check_time, :compatible, :saved_at, :form)
"""
# A new row's id is one above the largest: after the newest checks are deleted, a row
# keeping the largest id taken stops those ids from being handed out again.
_KEEP_ID = (
    "DELETE FROM app_check_history WHERE app_key = ''",
    "INSERT INTO app_check_history (check_id, app_key, form) SELECT ?, '', ''"
    " WHERE ? > coalesce((SELECT max(check_id) FROM app_check_history), 0)",
)
_LATEST = "SELECT form FROM app_check_history WHERE app_key = ? ORDER BY check_id DESC LIMIT 1"
# The version rides along with the lookup so that a file migrated by a newer
# version under a cached connection is noticed at no extra statement.
_GET = f"SELECT (SELECT user_version FROM pragma_user_version), ({_LATEST})"
_HEADER = (
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version),"
    " (SELECT count(*) FROM sqlite_master)"
)
_VERSION = "SELECT user_version FROM pragma_user_version"

# Reads by file format; a format that has no entry reads as empty (a new file).
_READ_FORM = {
    1: "SELECT form FROM app_check WHERE app_key = ?",
    2: _LATEST,
}
_READ_LIST = {
    1: "SELECT app_key, compatible, check_time, NULL, 1 FROM app_check"
       " ORDER BY check_order DESC, app_key",
    2: "SELECT h.app_key, h.compatible, h.check_time, nullif(h.first_seen, ''), g.n FROM"
       " (SELECT max(check_id) AS latest, count(*) AS n FROM app_check_history"
       "  WHERE app_key <> '' GROUP BY app_key) g"
       " JOIN app_check_history h ON h.check_id = g.latest"
       " ORDER BY h.check_order DESC, h.app_key",
}
_READ_HISTORY = {
    1: "SELECT rowid, check_time, compatible, NULL FROM app_check WHERE app_key = ? LIMIT ?",
    2: "SELECT check_id, check_time, compatible, saved_at FROM app_check_history"
       " WHERE app_key = ? ORDER BY check_id DESC LIMIT ?",
}
_READ_CHECK = {
    1: "SELECT form FROM app_check WHERE app_key = ? AND rowid = ?",
    2: "SELECT form FROM app_check_history WHERE app_key = ? AND check_id = ?",
}
_READ_FIRST_SEEN = {
    2: "SELECT nullif(first_seen, '') FROM app_check_history WHERE app_key = ?"
       " ORDER BY check_id DESC LIMIT 1",
}
_PRUNE = (
    "DELETE FROM app_check_history WHERE check_id IN (SELECT check_id FROM"
    " (SELECT check_id, row_number() OVER (PARTITION BY app_key ORDER BY check_id DESC) AS n"
    " FROM app_check_history WHERE app_key <> '') WHERE n > ?)"
)


# ---------------------------------------------------------------- connections

class _Conn:
    """An open connection and what is known of the file it was opened on."""

    __slots__ = ("conn", "dev", "ino", "writable", "immutable")

    def __init__(
        self, conn: sqlite3.Connection, st: os.stat_result, writable: bool, immutable: bool
    ) -> None:
        self.conn = conn
        self.dev = st.st_dev
        self.ino = st.st_ino
        self.writable = writable
        self.immutable = immutable

    def close(self) -> None:
        self.conn.close()


atexit.register(close_all)


def _may_write(path: str) -> bool:
    # Root passes every check, and a wrong guess only costs a clearer error later.
    return os.access(path, os.W_OK) and os.access(os.path.dirname(path), os.W_OK)


def _open(path: str) -> _Conn:
    """Open *path* (created when missing) and check it is this store at a known version.

    A file the user cannot write, or in a folder the user cannot write, is
    opened read-only. SQLite cannot open a WAL file read-only while its -wal
    and -shm files are absent and cannot be made; then no writer has it open,
    and it is read as immutable, on a connection kept for that one call.
    """
    exists = os.path.exists(path)
    if not exists:
        try:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        except OSError as exc:
            raise StoreError(f"cannot create the folder of the store {path}: {exc}", path) from exc
    writable = not exists or _may_write(path)
    immutable = False
    while True:
        try:
            if writable:
                target, uri = path, False
            else:
                mode = "ro&immutable=1" if immutable else "ro"
                target, uri = f"file:{quote(path)}?mode={mode}", True
            conn = sqlite3.connect(
                target, timeout=_BUSY_TIMEOUT, isolation_level=None, check_same_thread=False,
                uri=uri,
            )
        except sqlite3.Error as exc:
            raise StoreError(f"cannot open the store {path}: {exc}", path) from exc
        try:
            _prepare_when_free(conn, path, writable)
            st = os.stat(path)
        except BaseException as exc:
            conn.close()
            if isinstance(exc, StoreError):
                raise
            if (
                not writable and not immutable and isinstance(exc, sqlite3.OperationalError)
                and not os.path.exists(path + "-wal")
            ):
                immutable = True
                continue
            if isinstance(exc, sqlite3.DatabaseError) and "not a database" in str(exc):
                raise StoreError(f"{path} is not a SQLite database: {exc}", path) from exc
            if isinstance(exc, (sqlite3.Error, OSError)):
                raise StoreError(f"cannot open the store {path}: {exc}", path) from exc
            raise
        return _Conn(conn, st, writable, immutable)


def _check_header(conn: sqlite3.Connection, path: str) -> int:
    """Return the file's format version; raise when the file is not ours to use."""
    # One statement, so one read transaction: separate reads could straddle
    # another connection's schema creation and see a half-made store.
    app_id, version, objects = conn.execute(_HEADER).fetchone()
    version = int(version)
    if app_id == _APPLICATION_ID:
        if version > SCHEMA_VERSION:
            raise StoreError(
                f"{path} was written by a newer version of lantaris (format {version};"
                f" this version knows formats up to {SCHEMA_VERSION}); it is left untouched",
                path,
            )
        return version
    if app_id == 0 and version == 0 and objects == 0:
        return 0  # a new or empty database: ours to set up
    raise StoreError(
        f"{path} is a SQLite database of some other program (application_id {app_id},"
        f" user_version {version}); it is left untouched",
        path,
    )


def _prepare_when_free(conn: sqlite3.Connection, path: str, writable: bool) -> None:
    # Switching a new file to WAL needs the exclusive lock while this connection
    # already reads it, so SQLite reports "locked" at once rather than run the
    # busy handler when others set the file up at the same moment. Preparing
    # is idempotent: retry it within the usual busy timeout.
    deadline = time.monotonic() + _BUSY_TIMEOUT
    pause = 0.001
    while True:
        try:
            return _prepare(conn, path, writable)
        except sqlite3.OperationalError as exc:
            message = str(exc)
            if ("locked" not in message and "busy" not in message) or time.monotonic() > deadline:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def _prepare(conn: sqlite3.Connection, path: str, writable: bool) -> None:
    # Check before any pragma that writes: a foreign file must not even be
    # switched to WAL. The schema itself is made or migrated by the first write.
    _check_header(conn, path)
    conn.execute("PRAGMA synchronous=NORMAL")
    if not writable:
        return
    mode = conn.execute("PRAGMA journal_mode").fetchone()[0]
    if mode.lower() != "wal":
        mode = conn.execute("PRAGMA journal_mode=WAL").fetchone()[0]
    if mode.lower() != "wal":
        _log.warning("store %s: WAL journal unavailable, using %s", path, mode)


def _set_up(conn: sqlite3.Connection, path: str) -> None:
    """Inside a write transaction: make or migrate the schema to the current format."""
    version = _check_header(conn, path)  # the lock is held now: read it again
    if version == 0:
        for statement in _CREATE:
            conn.execute(statement)
    elif version == 1:
        for statement in _CREATE + _MIGRATE_FROM_1:
            conn.execute(statement)
    conn.execute(f"PRAGMA application_id={_APPLICATION_ID:d}")
    conn.execute(f"PRAGMA user_version={SCHEMA_VERSION:d}")


def _roll_back(conn: sqlite3.Connection) -> None:
    if conn.in_transaction:
        try:
            conn.execute("ROLLBACK")
        except sqlite3.Error:
            pass  # the original error is the one worth reporting


def _retire(entry: _Conn, path: str) -> None:
    """Close a connection whose file was deleted, moved or replaced since it was opened.

    SQLite finds the WAL by name, and on closing a connection to a moved or
    unlinked file it leaves that WAL in place, where the file now at *path*
    would read it as its own pages. A TRUNCATE checkpoint moves the frames
    into the old file (still reachable through the open descriptor) and
    empties the WAL first. If that cannot be done the connection is kept and
    the call refused, so that a later call can try again.
    """
    conn = entry.conn
    if entry.writable:
        try:
            conn.execute("PRAGMA busy_timeout=2000")  # waiting readers, not a long writer
            busy = conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()[0]
        except sqlite3.Error:
            busy = 1
        wal = path + "-wal"
        if busy and os.path.exists(wal) and os.path.getsize(wal) > 0:
            conn.execute(f"PRAGMA busy_timeout={int(_BUSY_TIMEOUT * 1000)}")
            raise StoreError(
                f"{path} was replaced or deleted while in use and the WAL of the old file"
                " could not be emptied; close the programs using it and retry",
                path,
            )
    try:
        conn.close()
    except sqlite3.Error:
        pass


# ---------------------------------------------------------------- the store

class SQLiteDB(Store):
    """Store of check records in the SQLite file *location* (``str`` or ``os.PathLike``).

    A ``postgresql://`` or ``postgres://`` URL gives the PostgreSQL store instead
    (see :mod:`lantaris.check.db.pgdb`). Missing parent folders are created and
    the schema is set up on first write. Raises :class:`StoreError` when the file
    is not a SQLite database, belongs to another program or was written by a
    newer version of this store.
    """

    __slots__ = ("_path",)

    # The engine follows the location, so the object made may be another Store class.
    def __new__(cls, location: str | os.PathLike[str]) -> Store:  # type: ignore[misc]
        if type(location) is str and location.startswith(_POSTGRES_SCHEMES):
            try:
                from lantaris.check.db import pgdb
            except ImportError as exc:
                raise StoreError(
                    "a PostgreSQL store needs psycopg 3: install lantaris-check-db[postgres]"
                    f" ({exc})",
                ) from exc
            return pgdb.PostgresDB(location)
        return super().__new__(cls)

    def __init__(self, location: str | os.PathLike[str]) -> None:
        path = os.fspath(location)
        if type(path) is not str:
            raise TypeError(
                f"the store path must be a str or os.PathLike of str, not {type(path).__name__}"
            )
        self._path = os.path.abspath(path)
        # The first store object on a path opens (and if need be creates) the file, so that a
        # bad file is reported here; later ones reuse the cached connection, which each call
        # checks against the file before use.
        if self._path not in holder().conns:
            entry = self._entry()
            if entry.immutable:
                entry.close()

    @property
    def path(self) -> str:
        """Absolute path of the database file."""
        return self._path

    def __repr__(self) -> str:
        return f"SQLiteDB({self._path!r})"

    def _entry(self, write: bool = False) -> _Conn:
        path = self._path
        conns = holder().conns
        entry: _Conn | None = conns.get(path)
        if entry is not None:
            try:
                st = os.stat(path)
            except FileNotFoundError:
                st = None
            except OSError as exc:
                raise StoreError(f"cannot reach the store {path}: {exc}", path) from exc
            if (
                st is not None and st.st_ino == entry.ino and st.st_dev == entry.dev
                and (entry.writable or not write)
            ):
                return entry
            _retire(entry, path)
            del conns[path]
        entry = _open(path)
        if not entry.immutable:  # an immutable view is only good for the call at hand
            conns[path] = entry
        return entry

    def _fault(self, doing: str, exc: BaseException, app_path: Any = None) -> StoreError:
        return StoreError(f"cannot {doing} the store {self._path}: {exc}", self._path, app_path)

    def _version_error(self, version: int) -> StoreError:
        return StoreError(
            f"{self._path} changed to format {version} while open (this version knows"
            f" formats up to {SCHEMA_VERSION}); it is left untouched",
            self._path,
        )

    def _read(
        self, queries: dict[int, str], params: tuple[Any, ...], doing: str, app_path: Any = None
    ) -> list[Any]:
        """Rows of the query for the file's format, in one read transaction."""
        try:
            entry = self._entry()
            conn = entry.conn
            try:
                conn.execute("BEGIN")
                try:
                    version = conn.execute(_VERSION).fetchone()[0]
                    if version > SCHEMA_VERSION:
                        raise self._version_error(version)
                    sql = queries.get(version)
                    return [] if sql is None else conn.execute(sql, params).fetchall()
                finally:
                    conn.execute("COMMIT")
            finally:
                if entry.immutable:
                    entry.close()
        except StoreError:
            raise
        except sqlite3.Error as exc:
            raise self._fault(doing, exc, app_path) from exc

    def _write(
        self, action: Callable[[sqlite3.Connection], int], doing: str, app_path: Any = None,
        guarded: bool = False,
    ) -> int:
        """Run *action* in one write transaction on the current format, made or migrated first.

        A *guarded* action checks the format within its own statement and returns
        0 when the file is not of the current format, which spares a save the
        extra statement; it is run again once the file is set up.
        """
        try:
            conn = self._entry(write=True).conn
            conn.execute("BEGIN IMMEDIATE")
            try:
                result = 0
                if guarded:
                    try:
                        result = action(conn)
                    except sqlite3.OperationalError as exc:
                        if "no such table" not in str(exc):
                            raise  # else an empty file or one of format 1
                if not result:
                    version = conn.execute(_VERSION).fetchone()[0]
                    if version > SCHEMA_VERSION:
                        raise self._version_error(version)
                    if version != SCHEMA_VERSION:
                        _set_up(conn, self._path)
                    result = action(conn)
                conn.execute("COMMIT")
            except BaseException:
                _roll_back(conn)
                raise
        except StoreError:
            raise
        except sqlite3.Error as exc:
            raise self._fault(doing, exc, app_path) from exc
        return result

    def get(self, app_path: Any) -> dict[str, Any] | None:
        """The latest stored form of *app_path* as a new dict, or ``None`` when nothing is stored.

        Raises ``TypeError``/``ValueError`` for a path that could never be stored
        (see the module documentation) and :class:`StoreError` when the stored
        row is not a valid form or the file cannot be read.
        """
        key = app_key(app_path)
        doing = f"read {app_path!r} from"
        try:
            entry = self._entry()
            if entry.immutable:
                rows = None
            else:
                try:
                    version, text = entry.conn.execute(_GET, (key,)).fetchone()
                    rows = None if version != SCHEMA_VERSION else [(text,)] if text is not None else []
                except sqlite3.OperationalError:
                    rows = None  # a file of the previous format: no history table yet
        except StoreError:
            raise
        except sqlite3.Error as exc:
            raise self._fault(doing, exc, app_path) from exc
        if rows is None:
            rows = self._read(_READ_FORM, (key,), doing, app_path)
        if not rows:
            return None
        return decode_form(rows[0][0], app_path, self._path)

    def set(self, form: dict[str, Any]) -> None:
        """Store *form* as the newest check of ``form["app_path"]``.

        One atomic transaction. Raises ``TypeError``/``ValueError`` naming the
        place of anything that cannot be stored exactly - nothing is written
        then - and :class:`StoreError` when the file cannot be written.
        """
        self.set_row(Row(form))

    def set_row(self, row: Row) -> None:
        """Store the form *row* was made of, as :meth:`set` does.

        SQLite copies the text twice while writing it (the bound value and the record
        made of it), so a caller that let the form go first needs the least memory.
        """
        saved_at = saved_at_now()
        params = {
            "key": row.key, "saved_at": saved_at, "check_order": row.check_order,
            "check_time": row.check_time, "compatible": row.compatible, "form": row.text,
        }
        self._write(
            lambda conn: conn.execute(_SAVE, params).rowcount,
            f"save {row.app_path!r} to", row.app_path, guarded=True,
        )
        count_write()

    def list_apps(self) -> list[dict[str, Any]]:
        """Every stored application, newest ``app_check_time`` first.

        Each item is ``{"app_path", "compatible", "app_check_time", "first_seen",
        "checks"}``: the latest check's values as stored (``None`` where the form
        had no such entry), the time of the first save and the number of checks
        kept. Check times compare as SQLite orders values: among text and
        numbers alike, larger first, with all text before all numbers; check
        times that are neither (or absent) come last. Ties go by application path.
        """
        rows = self._read(_READ_LIST, (), "list")
        return [listing_entry(self._path, *row) for row in rows]

    def history(self, app_path: Any, limit: int | None = None) -> list[dict[str, Any]]:
        """The checks of *app_path*, newest first, at most *limit* of them.

        Each is ``{"check_id", "app_check_time", "compatible", "saved_at"}``;
        ``saved_at`` is ``None`` for a check saved before history was kept.
        """
        key = app_key(app_path)
        check_limit(limit)
        rows = self._read(
            _READ_HISTORY, (key, -1 if limit is None else limit),
            f"read the history of {app_path!r} from", app_path,
        )
        return [history_entry(self._path, app_path, *row) for row in rows]

    def get_check(self, app_path: Any, check_id: int) -> dict[str, Any] | None:
        """The stored form of the check *check_id* of *app_path*, or ``None``."""
        key = app_key(app_path)
        if not check_id_in_range(check_id):
            return None
        rows = self._read(
            _READ_CHECK, (key, check_id), f"read check {check_id} of {app_path!r} from", app_path
        )
        return decode_form(rows[0][0], app_path, self._path) if rows else None

    def first_seen(self, app_path: Any) -> str | None:
        """UTC ISO 8601 time of the first save of *app_path*; ``None`` when nothing is
        stored, or when it was first saved before history was kept."""
        key = app_key(app_path)
        rows = self._read(_READ_FIRST_SEEN, (key,), f"read {app_path!r} from", app_path)
        return rows[0][0] if rows else None

    def delete(self, app_path: Any) -> int:
        """Remove *app_path* and its whole history; the number of checks removed."""
        key = app_key(app_path)

        def remove(conn: sqlite3.Connection) -> int:
            top = conn.execute("SELECT max(check_id) FROM app_check_history").fetchone()[0]
            removed = conn.execute("DELETE FROM app_check_history WHERE app_key = ?", (key,)).rowcount
            if removed:
                conn.execute(_KEEP_ID[0])
                conn.execute(_KEEP_ID[1], (top, top))
            return removed

        return self._write(remove, f"delete {app_path!r} from", app_path)

    def prune(self, keep: int) -> int:
        """Keep the newest *keep* (>= 1) checks of every application; the number removed."""
        check_keep(keep)
        return self._write(lambda conn: conn.execute(_PRUNE, (keep,)).rowcount, "prune")
