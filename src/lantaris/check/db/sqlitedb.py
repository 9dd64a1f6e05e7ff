"""SQLite store of application check records.

One row per application path holds the record's dictionary form as JSON text,
plus the "compatible" and "app_check_time" values in their own columns so that
:meth:`SQLiteDB.list_apps` need not decode every form.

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
  ``True`` are four applications). ``get`` and ``set`` apply the same rule: a
  path that could never be stored raises the same ``TypeError``/``ValueError``
  from ``get`` as from ``set``, because answering ``None`` would hide a caller
  bug such as passing a ``pathlib.Path`` where the record holds a ``str``.
* Each ``set`` is one ``BEGIN IMMEDIATE`` ... ``COMMIT`` transaction (rolled
  back on any exception). Taking the write lock up front means a writer only
  ever waits on the busy timeout; a deferred transaction upgrading from read
  to write could fail with "database is locked" instead.
* Durability: WAL journal with ``synchronous=NORMAL``. A committed save
  survives the crash or kill of any process; after a power loss or OS crash
  the most recent commits may be lost, but the file stays consistent.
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
import json
import logging
import math
import os
import sqlite3
import threading
import time
import weakref
from itertools import chain, compress, repeat
from json.encoder import encode_basestring_ascii as _json_str
from operator import is_
from typing import Any

__all__ = ["MAX_DEPTH", "SCHEMA_VERSION", "SQLiteDB", "StoreError", "close_all"]

_log = logging.getLogger("lantaris")

#: Version of the file format, kept in ``PRAGMA user_version``.
SCHEMA_VERSION = 1
#: Marks the file as this store's (``PRAGMA application_id``, "LNTC").
_APPLICATION_ID = 0x4C4E5443
#: Deepest nesting a form may have; the JSON reader recurses once per level.
MAX_DEPTH = 200
#: Seconds a writer waits for the lock held by another writer.
_BUSY_TIMEOUT = 60.0

_TABLE = "app_check"
_CREATE = f"""
CREATE TABLE IF NOT EXISTS {_TABLE} (
    app_key TEXT PRIMARY KEY NOT NULL,  -- JSON text of form["app_path"]
    check_order,                        -- form["app_check_time"] as a sortable SQL value
    check_time TEXT,                    -- JSON text of form["app_check_time"], NULL when absent
    compatible TEXT,                    -- JSON text of form["compatible"], NULL when absent
    form TEXT NOT NULL                  -- last so listing never reads the form's overflow pages
)
"""
_UPSERT = (
    f"INSERT INTO {_TABLE} (app_key, check_order, check_time, compatible, form)"
    " VALUES (?, ?, ?, ?, ?) ON CONFLICT (app_key) DO UPDATE SET"
    " check_order = excluded.check_order, check_time = excluded.check_time,"
    " compatible = excluded.compatible, form = excluded.form"
)
# The version rides along with the lookup so that a file migrated by a newer
# version under a cached connection is noticed at no extra statement.
_SELECT = (
    f"SELECT (SELECT user_version FROM pragma_user_version),"
    f" (SELECT form FROM {_TABLE} WHERE app_key = ?)"
)
_HEADER = (
    "SELECT (SELECT application_id FROM pragma_application_id),"
    " (SELECT user_version FROM pragma_user_version),"
    " (SELECT count(*) FROM sqlite_master)"
)
_LIST = (
    f"SELECT app_key, compatible, check_time FROM {_TABLE}"
    " ORDER BY check_order DESC, app_key"
)


class StoreError(sqlite3.DatabaseError):
    """The store file cannot be used or holds something that is not a valid form.

    ``path`` is the database file; ``app_path`` the application involved, or
    ``None``. A subclass of ``sqlite3.DatabaseError`` so that handlers written
    for SQLite errors keep catching it.
    """

    def __init__(self, message: str, path: str | None = None, app_path: Any = None) -> None:
        super().__init__(message)
        self.path = path
        self.app_path = app_path

    def __reduce__(self):  # keep the attributes across processes
        return (type(self), (str(self), self.path, self.app_path))


# ---------------------------------------------------------------- validation

_ALLOWED = frozenset({str, int, float, bool, type(None), dict, list})
_STR_ONLY = frozenset({str})
_PATH_TYPES = frozenset({str, int, float, bool, type(None)})


_SCALARS = frozenset({str, int, bool, type(None)})
_SMALL_FORM = 64  # child entries up to which a direct walk beats the level-by-level check
_SMALL_DEPTH = 16  # nesting the direct walk follows; deeper forms take the iterative checks


def _is_exact_small(value: Any, depth: int = 0) -> bool:
    """The direct walk behind :func:`_is_exact`, for forms with few entries."""
    kind = type(value)
    if kind is dict:
        if depth >= _SMALL_DEPTH:
            return False
        for key, item in value.items():
            if type(key) is not str:
                return False
            if type(item) not in _SCALARS and not _is_exact_small(item, depth + 1):
                return False
        return True
    if kind is list:
        if depth >= _SMALL_DEPTH:
            return False
        for item in value:
            if type(item) not in _SCALARS and not _is_exact_small(item, depth + 1):
                return False
        return True
    if kind is float:
        return math.isfinite(value)
    return kind in _SCALARS


def _is_exact(form: dict) -> bool:
    """Quick check that *form* is JSON-exact: small forms by a direct walk, large ones level by
    level with C-level iteration.

    False only means "not proven": :func:`_locate_fault` then finds the fault
    or clears the form.
    """
    data = form.get("compatible_data")
    if type(data) is dict:
        entries = sum(len(group) for group in data.values() if type(group) is list)
        if entries <= _SMALL_FORM:
            return _is_exact_small(form)
    dicts: list = [form]
    lists: list = []
    depth = 0
    while True:
        depth += 1
        if depth > MAX_DEPTH:
            return False
        if dicts:
            if not _STR_ONLY.issuperset(set(map(type, chain.from_iterable(dicts)))):
                return False
            values = list(chain.from_iterable(map(dict.values, dicts)))
            if lists:
                values.extend(chain.from_iterable(lists))
        else:
            values = list(chain.from_iterable(lists))
        types = set(map(type, values))
        if not types <= _ALLOWED:
            return False
        if float in types and not all(
            map(math.isfinite, compress(values, map(is_, map(type, values), repeat(float))))
        ):
            return False
        has_dict = dict in types
        has_list = list in types
        if not (has_dict or has_list):
            return True
        if len(types) == 1:
            dicts, lists = (values, []) if has_dict else ([], values)
        else:
            kinds = list(map(type, values))
            dicts = list(compress(values, map(is_, kinds, repeat(dict)))) if has_dict else []
            lists = list(compress(values, map(is_, kinds, repeat(list)))) if has_list else []


def _where(root: str, steps: tuple) -> str:
    return root + "".join(f"[{s!r}]" for s in steps)


def _refusal(value: Any, where: str) -> Exception | None:
    """The error for a scalar or foreign *value* at *where*, or None when it is storable."""
    kind = type(value)
    if kind is float:
        if math.isfinite(value):
            return None
        return ValueError(f"{where} is {value!r}; only finite floats can be stored")
    if kind in _PATH_TYPES:
        return None
    name = f"{kind.__module__}.{kind.__qualname__}" if kind.__module__ != "builtins" else kind.__name__
    base = next((b for b in (bool, str, int, float, dict, list) if isinstance(value, b)), None)
    if base is not None:
        return TypeError(
            f"{where} is of type {name}, a subclass of {base.__name__}; it would come back"
            f" as a plain {base.__name__}, so only exact {base.__name__} can be stored"
        )
    return TypeError(
        f"{where} is of type {name}, which cannot be stored exactly;"
        " allowed are dict (str keys), list, str, int, finite float, bool and None"
    )


_LEAVE = object()  # stack marker: done with the container below it


def _locate_fault(form: dict) -> None:
    """Raise for the first unstorable value of *form* in document order; return if none."""
    stack: list = [(form, ())]
    open_ids: dict[int, tuple] = {}  # containers being walked -> their steps
    while stack:
        value, steps = stack.pop()
        if value is _LEAVE:
            del open_ids[steps]
            continue
        kind = type(value)
        if kind is dict or kind is list:
            if id(value) in open_ids:
                raise ValueError(
                    f"{_where('form', steps)} is {_where('form', open_ids[id(value)])}"
                    " again: the form contains itself"
                )
            if len(steps) >= MAX_DEPTH:
                raise ValueError(
                    f"{_where('form', steps)} is nested more than {MAX_DEPTH} levels deep"
                )
            open_ids[id(value)] = steps
            stack.append((_LEAVE, id(value)))
            if kind is dict:
                for key in value:
                    if type(key) is not str:
                        key_kind = type(key).__name__
                        raise TypeError(
                            f"{_where('form', steps)} has the key {key!r} of type {key_kind};"
                            " only str keys can be stored"
                        )
                items = list(value.items())
            else:
                items = list(enumerate(value))
            stack.extend((v, steps + (k,)) for k, v in reversed(items))
            continue
        error = _refusal(value, _where("form", steps))
        if error is not None:
            raise error


def _locate_huge_int(form: Any, steps: tuple = ()) -> None:
    """Raise a located ValueError for an int too long for int/str conversion."""
    kind = type(form)
    if kind is int:
        try:
            int.__repr__(form)
        except ValueError as exc:
            raise ValueError(f"{_where('form', steps)} is an int too long to store: {exc}") from None
    elif kind is dict:
        for key, value in form.items():
            _locate_huge_int(value, steps + (key,))
    elif kind is list:
        for index, value in enumerate(form):
            _locate_huge_int(value, steps + (index,))


def _scalar_json(value: Any, where: str) -> str:
    """JSON text of a storable scalar; the canonical typed encoding of an application path."""
    kind = type(value)
    if kind is str:
        return _json_str(value)
    if kind is bool:
        return "true" if value else "false"
    if kind is int:
        try:
            return int.__repr__(value)
        except ValueError as exc:
            raise ValueError(f"{where} is an int too long to store: {exc}") from None
    if value is None:
        return "null"
    if math.isfinite(value):
        return float.__repr__(value)
    raise ValueError(f"{where} is {value!r}; only finite floats can be stored")


def _app_key(app_path: Any, where: str) -> str:
    """Canonical typed key of an application path: its JSON text."""
    kind = type(app_path)
    if kind in _PATH_TYPES:
        return _scalar_json(app_path, where)
    if kind is dict or kind is list:
        raise TypeError(
            f"{where} is a {kind.__name__}; an application path must be a str, int,"
            " finite float, bool or None"
        )
    name = f"{kind.__module__}.{kind.__qualname__}" if kind.__module__ != "builtins" else kind.__name__
    raise TypeError(
        f"{where} is of type {name}; an application path must be exactly a str, int,"
        " finite float, bool or None"
    )


def _value_json(value: Any) -> str:
    return _scalar_json(value, "") if type(value) in _PATH_TYPES else _ENCODER.encode(value)


def _order_value(value: Any) -> Any:
    """SQL value that sorts check times: numbers and text as they are, anything else NULL."""
    kind = type(value)
    if kind is str or kind is float:
        return value
    if kind is int:
        if -(1 << 63) <= value < (1 << 63):
            return value
        return math.copysign(math.inf, value) if abs(value) > 1e308 else float(value)
    return None


# Cycles and depth are settled by validation, so the encoder's own check is waste.
_ENCODER = json.JSONEncoder(allow_nan=False, check_circular=False, separators=(",", ":"))


def _reject_constant(name: str) -> None:
    raise ValueError(f"{name} is not a storable value")


_DECODER = json.JSONDecoder(parse_constant=_reject_constant)


# ---------------------------------------------------------------- connections

class _Holder:
    """One thread's connections: absolute path -> (connection, st_dev, st_ino)."""

    __slots__ = ("pid", "conns", "__weakref__")

    def __init__(self) -> None:
        self.pid = os.getpid()
        self.conns: dict[str, tuple[sqlite3.Connection, int, int]] = {}

    def close(self) -> None:
        conns, self.conns = self.conns, {}
        if self.pid != os.getpid():
            # Inherited across fork: closing would run SQLite's shutdown on the
            # parent's files (checkpoint, WAL removal), so keep them unused.
            _orphans.extend(entry[0] for entry in conns.values())
            return
        for entry in conns.values():
            try:
                entry[0].close()
            except Exception:  # closing is best effort; the handle is dropped anyway
                pass

    def __del__(self) -> None:  # the thread ended
        try:
            self.close()
        except Exception:
            pass


_local = threading.local()
_holders: weakref.WeakSet[_Holder] = weakref.WeakSet()
_holders_lock = threading.Lock()
_orphans: list[sqlite3.Connection] = []


def _holder() -> _Holder:
    holder = getattr(_local, "holder", None)
    if holder is None or holder.pid != os.getpid():
        if holder is not None:
            holder.close()
        holder = _Holder()
        _local.holder = holder
        with _holders_lock:
            _holders.add(holder)
    return holder


def close_all() -> None:
    """Close every cached connection of this process, in all threads.

    Call it only while no other thread is using the store (tests, shutdown);
    the next use opens new connections. Registered to run at interpreter exit.
    """
    with _holders_lock:
        holders = list(_holders)
    for holder in holders:
        holder.close()


def _after_fork_in_child() -> None:
    global _holders_lock
    _holders_lock = threading.Lock()  # may have been held by a thread that is gone
    for holder in list(_holders):
        holder.close()  # pid differs now: this only sets the parent's handles aside


atexit.register(close_all)
os.register_at_fork(after_in_child=_after_fork_in_child)


def _open(path: str) -> tuple[sqlite3.Connection, int, int]:
    """Open *path*, check it is this store at a known version, create or migrate the schema."""
    parent = os.path.dirname(path)
    try:
        os.makedirs(parent, exist_ok=True)
    except OSError as exc:
        raise StoreError(f"cannot create the folder of the store {path}: {exc}", path) from exc
    try:
        conn = sqlite3.connect(
            path, timeout=_BUSY_TIMEOUT, isolation_level=None, check_same_thread=False
        )
    except sqlite3.Error as exc:
        raise StoreError(f"cannot open the store {path}: {exc}", path) from exc
    try:
        _prepare_when_free(conn, path)
        st = os.stat(path)
    except BaseException as exc:
        conn.close()
        if isinstance(exc, StoreError):
            raise
        if isinstance(exc, sqlite3.DatabaseError) and "not a database" in str(exc):
            raise StoreError(f"{path} is not a SQLite database: {exc}", path) from exc
        if isinstance(exc, (sqlite3.Error, OSError)):
            raise StoreError(f"cannot open the store {path}: {exc}", path) from exc
        raise
    return conn, st.st_dev, st.st_ino


def _check_header(conn: sqlite3.Connection, path: str) -> int:
    """Return the file's format version; raise when the file is not ours to write."""
    # One statement, so one read transaction: separate reads could straddle
    # another connection's schema creation and see a half-made store.
    app_id, version, objects = conn.execute(_HEADER).fetchone()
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


def _prepare_when_free(conn: sqlite3.Connection, path: str) -> None:
    # Switching a new file to WAL needs the exclusive lock while this connection
    # already reads it, so SQLite reports "locked" at once rather than run the
    # busy handler when others set the file up at the same moment. Setting up
    # is idempotent: retry it within the usual busy timeout.
    deadline = time.monotonic() + _BUSY_TIMEOUT
    pause = 0.001
    while True:
        try:
            return _prepare(conn, path)
        except sqlite3.OperationalError as exc:
            message = str(exc)
            if ("locked" not in message and "busy" not in message) or time.monotonic() > deadline:
                raise
        time.sleep(pause)
        pause = min(pause * 2, 0.05)


def _prepare(conn: sqlite3.Connection, path: str) -> None:
    # Check before any pragma that writes: a foreign file must not even be
    # switched to WAL.
    version = _check_header(conn, path)
    mode = conn.execute("PRAGMA journal_mode").fetchone()[0]
    if mode.lower() != "wal":
        mode = conn.execute("PRAGMA journal_mode=WAL").fetchone()[0]
    if mode.lower() != "wal":
        _log.warning("store %s: WAL journal unavailable, using %s", path, mode)
    conn.execute("PRAGMA synchronous=NORMAL")
    if version == SCHEMA_VERSION:
        return
    conn.execute("BEGIN IMMEDIATE")
    try:
        # Another process may have set the file up while we waited for the lock.
        version = _check_header(conn, path)
        if version < 1:
            conn.execute(_CREATE)
        # Later formats migrate here, one version step at a time.
        conn.execute(f"PRAGMA application_id={_APPLICATION_ID:d}")
        conn.execute(f"PRAGMA user_version={SCHEMA_VERSION:d}")
        conn.execute("COMMIT")
    except BaseException:
        if conn.in_transaction:
            conn.execute("ROLLBACK")
        raise


def _retire(conn: sqlite3.Connection, path: str) -> None:
    """Close a connection whose file was deleted, moved or replaced since it was opened.

    SQLite finds the WAL by name, and on closing a connection to a moved or
    unlinked file it leaves that WAL in place, where the file now at *path*
    would read it as its own pages. A TRUNCATE checkpoint moves the frames
    into the old file (still reachable through the open descriptor) and
    empties the WAL first. If that cannot be done the connection is kept and
    the call refused, so that a later call can try again.
    """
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

class SQLiteDB:
    """Store of check records in the SQLite file *path* (``str`` or ``os.PathLike``).

    Missing parent folders are created and the schema is set up on first use.
    Raises :class:`StoreError` when the file is not a SQLite database, belongs
    to another program or was written by a newer version of this store.
    """

    __slots__ = ("_path",)

    def __init__(self, path: str | os.PathLike[str]) -> None:
        path = os.fspath(path)
        if type(path) is not str:
            raise TypeError(f"the store path must be a str or os.PathLike of str, not {type(path).__name__}")
        self._path = os.path.abspath(path)
        # The first store object on a path opens (and if need be creates) the file, so that a
        # bad file is reported here; later ones reuse the cached connection, which get and set
        # check against the file before every use.
        if self._path not in _holder().conns:
            self._connection()

    @property
    def path(self) -> str:
        """Absolute path of the database file."""
        return self._path

    def __repr__(self) -> str:
        return f"SQLiteDB({self._path!r})"

    def _connection(self) -> sqlite3.Connection:
        path = self._path
        holder = _holder()
        entry = holder.conns.get(path)
        if entry is not None:
            try:
                st = os.stat(path)
            except FileNotFoundError:
                st = None
            except OSError as exc:
                raise StoreError(f"cannot reach the store {path}: {exc}", path) from exc
            if st is not None and st.st_ino == entry[2] and st.st_dev == entry[1]:
                return entry[0]
            _retire(entry[0], path)
            del holder.conns[path]
        entry = _open(path)
        holder.conns[path] = entry
        return entry[0]

    def get(self, app_path: Any) -> dict | None:
        """The stored form of *app_path* as a new dict, or ``None`` when nothing is stored.

        Raises ``TypeError``/``ValueError`` for a path that could never be stored
        (see the module documentation) and :class:`StoreError` when the stored
        row is not a valid form or the file cannot be read.
        """
        key = _app_key(app_path, "app_path")
        try:
            conn = self._connection()
            version, text = conn.execute(_SELECT, (key,)).fetchone()
        except StoreError:
            raise
        except sqlite3.Error as exc:
            raise StoreError(
                f"cannot read {app_path!r} from the store {self._path}: {exc}", self._path, app_path
            ) from exc
        if version != SCHEMA_VERSION:
            raise self._version_error(version)
        if text is None:
            return None
        try:
            form = _DECODER.decode(text)
        except (ValueError, RecursionError, TypeError) as exc:
            raise StoreError(
                f"the record of {app_path!r} in the store {self._path} is not valid JSON: {exc}",
                self._path,
                app_path,
            ) from exc
        if type(form) is not dict or "app_path" not in form:
            raise StoreError(
                f"the record of {app_path!r} in the store {self._path} is not a form"
                f" (a {type(form).__name__}{'' if type(form) is not dict else ' without app_path'})",
                self._path,
                app_path,
            )
        stored_path = form["app_path"]
        if type(stored_path) is not type(app_path) or stored_path != app_path:
            raise StoreError(
                f"the record of {app_path!r} in the store {self._path} belongs to {stored_path!r}",
                self._path,
                app_path,
            )
        return form

    def set(self, form: dict) -> None:
        """Store *form*, replacing the earlier form of the same ``form["app_path"]``.

        One atomic transaction. Raises ``TypeError``/``ValueError`` naming the
        place of anything that cannot be stored exactly - nothing is written
        then - and :class:`StoreError` when the file cannot be written.
        """
        if type(form) is not dict:
            raise TypeError(
                f"form is of type {type(form).__name__}; a form must be a plain dict"
            )
        if "app_path" not in form:
            raise ValueError("form has no 'app_path' entry")
        app_path = form["app_path"]
        key = _app_key(app_path, "form['app_path']")
        if not _is_exact(form):
            _locate_fault(form)
        try:
            text = _ENCODER.encode(form)
        except ValueError:
            _locate_huge_int(form)
            raise
        check_time = form.get("app_check_time")
        row = (
            key,
            _order_value(check_time),
            _value_json(check_time) if "app_check_time" in form else None,
            _value_json(form["compatible"]) if "compatible" in form else None,
            text,
        )
        try:
            conn = self._connection()
            conn.execute("BEGIN IMMEDIATE")
            try:
                version = conn.execute("PRAGMA user_version").fetchone()[0]
                if version != SCHEMA_VERSION:
                    raise self._version_error(version)
                conn.execute(_UPSERT, row)
                conn.execute("COMMIT")
            except BaseException:
                if conn.in_transaction:
                    try:
                        conn.execute("ROLLBACK")
                    except sqlite3.Error:
                        pass  # the original error is the one worth reporting
                raise
        except StoreError:
            raise
        except sqlite3.Error as exc:
            raise StoreError(
                f"cannot save {app_path!r} to the store {self._path}: {exc}", self._path, app_path
            ) from exc

    def list_apps(self) -> list[dict]:
        """Every stored application, newest ``app_check_time`` first.

        Each item is ``{"app_path": ..., "compatible": ..., "app_check_time": ...}``
        with the values as stored (``None`` where the form had no such entry).
        Check times compare as SQLite orders values: among text and numbers
        alike, larger first, with all text before all numbers; check times that
        are neither (or absent) come last. Ties go by application path.
        """
        try:
            rows = self._connection().execute(_LIST).fetchall()
        except StoreError:
            raise
        except sqlite3.Error as exc:
            raise StoreError(f"cannot list the store {self._path}: {exc}", self._path) from exc
        decode = _DECODER.decode
        try:
            return [
                {
                    "app_path": decode(key),
                    "compatible": None if compatible is None else decode(compatible),
                    "app_check_time": None if check_time is None else decode(check_time),
                }
                for key, compatible, check_time in rows
            ]
        except (ValueError, RecursionError, TypeError) as exc:
            raise StoreError(
                f"the store {self._path} holds a damaged listing entry: {exc}", self._path
            ) from exc

    def _version_error(self, version: int) -> StoreError:
        return StoreError(
            f"{self._path} changed to format {version} while open (this version knows"
            f" format {SCHEMA_VERSION}); it is left untouched",
            self._path,
        )
