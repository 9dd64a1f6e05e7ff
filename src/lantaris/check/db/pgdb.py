"""The PostgreSQL engine of the store of application check records.

``SQLiteDB("postgresql://...")`` (or ``postgres://``) gives a :class:`PostgresDB`,
with the methods and promises of the SQLite store: forms stored exactly or
refused before anything is written, application paths keyed by their JSON
text, every save kept as one check of its application, a schema version kept
in the database and a foreign or newer schema refused and never written.

The URL is handed to libpq as it is, so TLS (``sslmode``, ``sslrootcert``...),
timeouts (``connect_timeout``, ``options=-c statement_timeout=...``) and the
usual ``PG*`` environment variables and password file apply. Messages and
``repr`` name the server by user, host, port and database, never the password.

Each ``set`` is one statement in autocommit mode, so one transaction and one
round trip: it checks the schema version, upserts the application row (whose
row lock orders concurrent saves of one application) and inserts the check.
Connections are cached per process, per thread and per URL. One found closed
by the server while idle (a restart, ``pg_terminate_backend``) is replaced
before use; one that fails during a call is dropped, the call raises
:class:`StoreError` and the next call connects anew. A save that failed may
or may not have committed when the server went away mid-statement, but never
half: a check and its application row are written together or not at all.
"""

from __future__ import annotations

import functools
import re
import select
import time
from collections.abc import Callable
from datetime import datetime, timezone
from typing import Any, LiteralString, TypeVar

import psycopg
from psycopg import errors
from psycopg.conninfo import conninfo_to_dict

from lantaris.check.db._store import (
    Row,
    Store,
    StoreError,
    app_key,
    check_id_in_range,
    check_keep,
    check_limit,
    count_write,
    decode_form,
    history_entry,
    holder,
    listing_entry,
    sortable_text,
)

__all__ = ["SCHEMA_VERSION", "PostgresDB"]

_T = TypeVar("_T")

#: Version of the schema, kept in the lantaris_store table.
SCHEMA_VERSION = 1
_APPLICATION = "lantaris-check-db"
_TABLES = ("lantaris_store", "lantaris_app", "lantaris_check")
# Serialises setting up the schema among writers arriving at once ("LNTC").
_SETUP_LOCK = 0x4C4E5443

_CREATE = (
    "CREATE TABLE lantaris_store (application text PRIMARY KEY, version integer NOT NULL)",
    # order_kind/order_num/order_text sort check times the way the SQLite store does:
    # text before numbers before anything else, text by code point.
    """
    CREATE TABLE lantaris_app (
        app_key text COLLATE "C" PRIMARY KEY,
        first_seen timestamptz NOT NULL,
        order_kind smallint NOT NULL,
        order_num numeric,
        order_text bytea,
        check_time text,
        compatible text
    )
    """,
    """
    CREATE TABLE lantaris_check (
        check_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
        app_key text COLLATE "C" NOT NULL,
        check_time text,
        compatible text,
        saved_at timestamptz NOT NULL,
        form text NOT NULL
    )
    """,
    "CREATE INDEX lantaris_check_by_app ON lantaris_check (app_key, check_id)",
)
_VERSION = "SELECT version FROM lantaris_store WHERE application = %(application)s"
# The check row is made from the application row's RETURNING, so it is drawn (and its
# check_id taken) only after that row's lock is held: ids follow commit order per application.
_SET: LiteralString = f"""
WITH meta AS ({_VERSION}),
app AS (
    INSERT INTO lantaris_app AS a
        (app_key, first_seen, order_kind, order_num, order_text, check_time, compatible)
    SELECT %(key)s, now(), %(kind)s, %(num)s::numeric, %(text)s::bytea, %(time)s, %(compatible)s
    WHERE (SELECT version FROM meta) = %(version)s
    ON CONFLICT (app_key) DO UPDATE SET
        order_kind = excluded.order_kind, order_num = excluded.order_num,
        order_text = excluded.order_text, check_time = excluded.check_time,
        compatible = excluded.compatible
    RETURNING a.app_key
),
saved AS (
    INSERT INTO lantaris_check (app_key, check_time, compatible, saved_at, form)
    SELECT app_key, %(time)s, %(compatible)s, now(), %(form)s FROM app
    RETURNING check_id
)
SELECT (SELECT version FROM meta), (SELECT check_id FROM saved)
"""
_GET: LiteralString = (
    f"SELECT ({_VERSION}), (SELECT form FROM lantaris_check WHERE app_key = %(key)s"
    " ORDER BY check_id DESC LIMIT 1)"
)
_LIST = """
SELECT a.app_key, a.compatible, a.check_time, a.first_seen,
       (SELECT count(*) FROM lantaris_check c WHERE c.app_key = a.app_key)
FROM lantaris_app a
ORDER BY a.order_kind DESC, a.order_num DESC, a.order_text DESC, a.app_key
"""
_HISTORY = (
    "SELECT check_id, check_time, compatible, saved_at FROM lantaris_check"
    " WHERE app_key = %(key)s ORDER BY check_id DESC LIMIT %(limit)s"
)
_CHECK = "SELECT form FROM lantaris_check WHERE app_key = %(key)s AND check_id = %(check_id)s"
_FIRST_SEEN = "SELECT first_seen FROM lantaris_app WHERE app_key = %(key)s"
_DELETE = (
    "DELETE FROM lantaris_check WHERE app_key = %(key)s",
    "DELETE FROM lantaris_app WHERE app_key = %(key)s",
)
_PRUNE = """
DELETE FROM lantaris_check WHERE check_id IN (
    SELECT check_id FROM (
        SELECT check_id, row_number() OVER (PARTITION BY app_key ORDER BY check_id DESC) AS n
        FROM lantaris_check
    ) ranked WHERE n > %(keep)s
)
"""
# Pauses before a store that is not whole is looked at again (its setup may be committing).
_SETTLE_WAITS = (0.01, 0.02, 0.05, 0.1)
_INSPECT = "SELECT " + ", ".join(f"to_regclass('{name}') IS NOT NULL" for name in _TABLES)


def _order_columns(value: Any) -> tuple[int, Any, bytes | None]:
    """(kind, number, text) sorting a check time as the SQLite store's listing does."""
    kind = type(value)
    if kind is str:
        return 2, None, sortable_text(value).encode()
    if kind is int or kind is float:
        return 1, value, None
    return 0, None, None


def _iso(when: datetime | None) -> str | None:
    return None if when is None else when.astimezone(timezone.utc).isoformat(timespec="microseconds")


# The password of a URL quoted in a message: "scheme://user:PASSWORD@".
_URL_PASSWORD = re.compile(r"(://[^/?#@:]*):[^/?#@]*@")


def _one_line(exc: BaseException, secret: str | None) -> str:
    text = " ".join(part.strip() for part in str(exc).splitlines() if part.strip())
    if secret:
        text = text.replace(secret, "***")
    return _URL_PASSWORD.sub(r"\1:***@", text) or type(exc).__name__


@functools.lru_cache(maxsize=64)  # a store object is made per save: parse each URL once
def _describe(url: str) -> tuple[str, str | None]:
    """The server as messages name it, without the password; and the password."""
    try:
        params = conninfo_to_dict(url)
    except psycopg.ProgrammingError as exc:
        raise StoreError(f"the PostgreSQL store URL is not valid: {_one_line(exc, None)}") from None
    password = params.get("password")
    user = params.get("user")
    host = params.get("host") or params.get("hostaddr") or ""
    port = params.get("port")
    shown = "postgresql://" + (f"{user}@" if user else "") + str(host)
    if port:
        shown += f":{port}"
    shown += "/" + str(params.get("dbname") or "")
    return shown, None if password is None else str(password)


class _PgConn:
    __slots__ = ("conn",)

    def __init__(self, conn: psycopg.Connection[Any]) -> None:
        self.conn = conn

    def usable(self) -> bool:
        """False when the server has closed the session while it was idle.

        An idle session receives nothing unless the server is ending it (a
        shutdown, a terminated backend), so a readable socket means it is gone.
        """
        conn = self.conn
        if conn.closed or conn.broken:
            return False
        try:
            readable, _, _ = select.select([conn.fileno()], [], [], 0)
        except (OSError, ValueError, psycopg.Error):
            return False
        return not readable

    def close(self) -> None:
        self.conn.close()


class PostgresDB(Store):
    """Store of check records in the PostgreSQL database of the connection URL *url*.

    Connecting is deferred to the first call; the schema is made by the first
    write. Raises :class:`StoreError` for every fault of the server or the
    schema, naming the server without the password.
    """

    __slots__ = ("_url", "_shown", "_secret")

    def __init__(self, url: str) -> None:
        if type(url) is not str:
            raise TypeError(f"the store URL must be a str, not {type(url).__name__}")
        self._url = url
        self._shown, self._secret = _describe(url)

    @property
    def path(self) -> str:
        """The server and database, as messages name them (no password)."""
        return self._shown

    def __repr__(self) -> str:
        return f"PostgresDB({self._shown!r})"

    # ------------------------------------------------------------ connections

    def _connection(self) -> psycopg.Connection[Any]:
        conns = holder().conns
        entry: _PgConn | None = conns.get(self._url)
        if entry is not None:
            if entry.usable():
                return entry.conn
            del conns[self._url]
            try:
                entry.close()
            except psycopg.Error:
                pass
        try:
            conn = psycopg.connect(self._url, autocommit=True)
        except psycopg.Error as exc:
            raise StoreError(
                f"cannot connect to the store {self._shown}: {_one_line(exc, self._secret)}",
                self._shown,
            ) from None
        conns[self._url] = _PgConn(conn)
        return conn

    def _drop(self) -> None:
        entry = holder().conns.pop(self._url, None)
        if entry is not None:
            try:
                entry.close()
            except psycopg.Error:
                pass

    def _fault(self, doing: str, exc: BaseException, app_path: Any = None) -> StoreError:
        return StoreError(
            f"cannot {doing} the store {self._shown}: {_one_line(exc, self._secret)}",
            self._shown,
            app_path,
        )

    def _run(self, work: Callable[[psycopg.Connection[Any]], _T], doing: str, app_path: Any = None) -> _T:
        conn = self._connection()
        try:
            return work(conn)
        except StoreError:
            raise
        except psycopg.Error as exc:
            if isinstance(exc, psycopg.OperationalError) or conn.broken:
                self._drop()  # the next call connects anew
            raise self._fault(doing, exc, app_path) from None

    # ------------------------------------------------------------ schema

    def _version_error(self, version: Any) -> StoreError:
        if type(version) is not int:  # no row of ours, or a version column of another type
            return StoreError(
                f"the database of {self._shown} has a lantaris_store table of some other"
                " program; it is left untouched",
                self._shown,
            )
        age = "a newer" if version > SCHEMA_VERSION else "an unknown"
        return StoreError(
            f"the store {self._shown} was written by {age} version of lantaris (schema"
            f" {version}; this version knows schemas up to {SCHEMA_VERSION}); it is left untouched",
            self._shown,
        )

    def _state(self, conn: psycopg.Connection[Any]) -> int:
        """0 for a database without the store, else the schema version; raise when foreign."""
        # Another writer's setup can be committing while this looks: the catalog then shows its
        # tables one by one, and the table before its row. What is not yet whole is looked at
        # again, briefly, before it is taken for a foreign or broken store.
        for wait in (*_SETTLE_WAITS, None):
            present = conn.execute(_INSPECT).fetchone()
            if present is None or not any(present):
                return 0
            version: int | None = None
            if present[0]:
                try:
                    row = conn.execute(_VERSION, {"application": _APPLICATION}).fetchone()
                except (errors.UndefinedColumn, errors.DatatypeMismatch):
                    # A table of that name with other columns: no setup makes that.
                    raise self._version_error(None) from None
                version = None if row is None else row[0]
                if version == SCHEMA_VERSION and all(present):
                    return version
            if wait is None:
                break
            time.sleep(wait)
        if not present[0]:
            raise StoreError(
                f"the database of {self._shown} has lantaris tables but no lantaris_store"
                " table; it is left untouched",
                self._shown,
            )
        if version != SCHEMA_VERSION:
            raise self._version_error(version)
        raise StoreError(
            f"the store {self._shown} lacks some of its tables ({', '.join(_TABLES)});"
            " it is left untouched",
            self._shown,
        )

    def _checked(self, conn: psycopg.Connection[Any], version: Any) -> bool:
        """Whether the store exists, given the version a statement read along with its data."""
        if version == SCHEMA_VERSION:
            return True
        return self._state(conn) != 0

    def _set_up(self, conn: psycopg.Connection[Any]) -> None:
        # A session lock, taken before the transaction: a transaction that waited for a lock
        # can still look names up in a catalog cache from before the other writer's commit.
        conn.execute("SELECT pg_advisory_lock(%s)", (_SETUP_LOCK,))
        try:
            with conn.transaction():
                if self._state(conn) == 0:
                    for statement in _CREATE:
                        conn.execute(statement)
                    conn.execute(
                        "INSERT INTO lantaris_store (application, version) VALUES (%s, %s)",
                        (_APPLICATION, SCHEMA_VERSION),
                    )
        finally:
            if not conn.broken:
                conn.execute("SELECT pg_advisory_unlock(%s)", (_SETUP_LOCK,))

    def _read(
        self, sql: LiteralString, params: dict[str, Any], doing: str, app_path: Any = None
    ) -> list[Any]:
        """Rows of *sql*, read in one transaction with the schema check; none before setup."""

        def read(conn: psycopg.Connection[Any]) -> list[Any]:
            with conn.transaction():
                if self._state(conn) == 0:
                    return []
                return conn.execute(sql, params).fetchall()

        return self._run(read, doing, app_path)

    def _write(
        self, statements: tuple[LiteralString, ...], params: dict[str, Any], doing: str,
        app_path: Any = None,
    ) -> int:
        """Run *statements* in one transaction, the schema made first; rows of the first."""

        def write(conn: psycopg.Connection[Any]) -> int:
            if self._state(conn) == 0:
                self._set_up(conn)
            with conn.transaction():
                self._state(conn)
                counts = [conn.execute(sql, params).rowcount for sql in statements]
            return counts[0]

        return self._run(write, doing, app_path)

    # ------------------------------------------------------------ the store

    def get(self, app_path: Any) -> dict[str, Any] | None:
        """The latest stored form of *app_path* as a new dict, or ``None`` when nothing is stored."""
        key = app_key(app_path)

        def read(conn: psycopg.Connection[Any]) -> str | None:
            params = {"application": _APPLICATION, "key": key}
            try:
                row = conn.execute(_GET, params).fetchone()
            except (errors.UndefinedTable, errors.UndefinedColumn):
                if self._state(conn) == 0:  # raises when the tables are not ours
                    return None
                # Another writer made the store since the lookup failed: look again.
                row = conn.execute(_GET, params).fetchone()
            assert row is not None
            version, text = row
            if not self._checked(conn, version):
                return None
            return None if text is None else str(text)

        text = self._run(read, f"read {app_path!r} from", app_path)
        return None if text is None else decode_form(text, app_path, self._shown)

    def set(self, form: dict[str, Any]) -> None:
        """Store *form* as the newest check of ``form["app_path"]``, in one transaction.

        Raises ``TypeError``/``ValueError`` naming the place of anything that
        cannot be stored exactly - nothing is written then - and
        :class:`StoreError` when the server cannot be used.
        """
        self.set_row(Row(form))

    def set_row(self, row: Row) -> None:
        """Store the form *row* was made of, as :meth:`set` does."""
        kind, num, text = _order_columns(row.check_value)
        params = {
            "application": _APPLICATION, "version": SCHEMA_VERSION, "key": row.key,
            "kind": kind, "num": num, "text": text,
            "time": row.check_time, "compatible": row.compatible, "form": row.text,
        }

        def save(conn: psycopg.Connection[Any]) -> None:
            try:
                result = conn.execute(_SET, params).fetchone()
            except (
                errors.UndefinedTable, errors.UndefinedColumn, errors.UndefinedFunction,
                errors.DatatypeMismatch,
            ):
                result = None  # tables not ours, or not there: the schema check below says which
            if result is None or result[1] is None:
                # Nothing was written: the schema is missing (make it, then save), or not ours.
                if self._state(conn) == 0:
                    self._set_up(conn)
                result = conn.execute(_SET, params).fetchone()
                if result is None or result[1] is None:
                    raise self._version_error(None if result is None else result[0])

        self._run(save, f"save {row.app_path!r} to", row.app_path)
        count_write()

    def list_apps(self) -> list[dict[str, Any]]:
        """Every stored application, newest ``app_check_time`` first (as the SQLite store orders)."""
        rows = self._read(_LIST, {}, "list")
        return [
            listing_entry(self._shown, key, compatible, check_time, _iso(first), checks)
            for key, compatible, check_time, first, checks in rows
        ]

    def history(self, app_path: Any, limit: int | None = None) -> list[dict[str, Any]]:
        """The checks of *app_path*, newest first, at most *limit* of them."""
        key = app_key(app_path)
        check_limit(limit)
        rows = self._read(
            _HISTORY, {"key": key, "limit": limit},
            f"read the history of {app_path!r} from", app_path,
        )
        return [
            history_entry(self._shown, app_path, check_id, check_time, compatible, _iso(saved))
            for check_id, check_time, compatible, saved in rows
        ]

    def get_check(self, app_path: Any, check_id: int) -> dict[str, Any] | None:
        """The stored form of the check *check_id* of *app_path*, or ``None``."""
        key = app_key(app_path)
        if not check_id_in_range(check_id):
            return None
        rows = self._read(
            _CHECK, {"key": key, "check_id": check_id},
            f"read check {check_id} of {app_path!r} from", app_path,
        )
        return decode_form(rows[0][0], app_path, self._shown) if rows else None

    def first_seen(self, app_path: Any) -> str | None:
        """UTC ISO 8601 time of the first save of *app_path*; ``None`` when nothing is stored."""
        key = app_key(app_path)
        rows = self._read(_FIRST_SEEN, {"key": key}, f"read {app_path!r} from", app_path)
        return _iso(rows[0][0]) if rows else None

    def delete(self, app_path: Any) -> int:
        """Remove *app_path* and its whole history; the number of checks removed."""
        key = app_key(app_path)
        return self._write(_DELETE, {"key": key}, f"delete {app_path!r} from", app_path)

    def prune(self, keep: int) -> int:
        """Keep the newest *keep* (>= 1) checks of every application; the number removed."""
        check_keep(keep)
        return self._write((_PRUNE,), {"keep": keep}, "prune")
