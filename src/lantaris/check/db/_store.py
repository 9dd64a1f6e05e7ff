"""What the store engines share: the form checks, the typed application-path key, the
error type, the per-thread connection cache and the count of committed saves.

Written once so that the SQLite and the PostgreSQL store keep the same promises: a form
is stored exactly or refused before anything is written, and an application path is keyed
by its JSON text, so paths of different types never collide.
"""

from __future__ import annotations

import abc
import json
import math
import os
import sqlite3
import threading
import weakref
from datetime import datetime, timezone
from itertools import chain, compress, repeat
from json.encoder import encode_basestring_ascii as _json_str
from operator import is_
from typing import Any

#: Deepest nesting a form may have; the JSON reader recurses once per level.
MAX_DEPTH = 200


class StoreError(sqlite3.DatabaseError):
    """The store cannot be used or holds something that is not a valid form.

    ``path`` names the store: the database file, or the server's URL without its
    password. ``app_path`` is the application involved, or ``None``. A subclass of
    ``sqlite3.DatabaseError`` so that handlers written for SQLite errors keep catching it.
    """

    def __init__(self, message: str, path: str | None = None, app_path: Any = None) -> None:
        super().__init__(message)
        self.path = path
        self.app_path = app_path

    def __reduce__(self) -> tuple[Any, ...]:  # keep the attributes across processes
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


def _is_exact(form: dict[str, Any]) -> bool:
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
    dicts: list[Any] = [form]
    lists: list[Any] = []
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


def _where(root: str, steps: tuple[Any, ...]) -> str:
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


def _locate_fault(form: dict[str, Any]) -> None:
    """Raise for the first unstorable value of *form* in document order; return if none."""
    stack: list[Any] = [(form, ())]
    open_ids: dict[int, tuple[Any, ...]] = {}  # containers being walked -> their steps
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


def _locate_huge_int(form: Any, steps: tuple[Any, ...] = ()) -> None:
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
    if kind is str:
        return value if value.isascii() else sortable_text(value)
    if kind is float:
        return value
    if kind is int:
        if -(1 << 63) <= value < (1 << 63):
            return value
        return math.copysign(math.inf, value) if abs(value) > 1e308 else float(value)
    return None


def sortable_text(value: str) -> str:
    """*value* as text a database can hold: lone surrogates (not UTF-8) become U+FFFD.

    Only the sort column gets this; the stored form keeps the string exactly.
    """
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return value.encode("utf-16", "surrogatepass").decode("utf-16", "replace")
    return value


# Cycles and depth are settled by validation, so the encoder's own check is waste.
_ENCODER = json.JSONEncoder(allow_nan=False, check_circular=False, separators=(",", ":"))


def _reject_constant(name: str) -> None:
    raise ValueError(f"{name} is not a storable value")


_DECODER = json.JSONDecoder(parse_constant=_reject_constant)


# ---------------------------------------------------------------- rows and forms

def saved_at_now() -> str:
    """The time of a write as the store reports it: UTC, ISO 8601, microseconds."""
    return datetime.now(timezone.utc).isoformat(timespec="microseconds")


class Row:
    """A validated form, encoded for storing: the key, the listing values and the JSON text."""

    __slots__ = ("app_path", "key", "check_value", "check_order", "check_time", "compatible", "text")

    def __init__(self, form: Any) -> None:
        if type(form) is not dict:
            raise TypeError(
                f"form is of type {type(form).__name__}; a form must be a plain dict"
            )
        if "app_path" not in form:
            raise ValueError("form has no 'app_path' entry")
        self.app_path: Any = form["app_path"]
        self.key: str = app_key(self.app_path, "form['app_path']")
        if not _is_exact(form):
            _locate_fault(form)
        try:
            self.text: str = _ENCODER.encode(form)
        except ValueError:
            _locate_huge_int(form)
            raise
        check_time = form.get("app_check_time")
        self.check_value: Any = check_time  # each engine sorts check times its own way
        self.check_order: Any = _order_value(check_time)
        self.check_time: str | None = _value_json(check_time) if "app_check_time" in form else None
        self.compatible: str | None = _value_json(form["compatible"]) if "compatible" in form else None


def app_key(app_path: Any, where: str = "app_path") -> str:
    """Canonical typed key of an application path: its JSON text."""
    return _app_key(app_path, where)


def decode_form(text: str, app_path: Any, store: str) -> dict[str, Any]:
    """The stored JSON *text* of *app_path* as a form; StoreError when it is not one."""
    try:
        form = _DECODER.decode(text)
    except (ValueError, RecursionError, TypeError) as exc:
        raise StoreError(
            f"the record of {app_path!r} in the store {store} is not valid JSON: {exc}",
            store,
            app_path,
        ) from exc
    if type(form) is not dict or "app_path" not in form:
        raise StoreError(
            f"the record of {app_path!r} in the store {store} is not a form"
            f" (a {type(form).__name__}{'' if type(form) is not dict else ' without app_path'})",
            store,
            app_path,
        )
    stored_path = form["app_path"]
    if type(stored_path) is not type(app_path) or stored_path != app_path:
        raise StoreError(
            f"the record of {app_path!r} in the store {store} belongs to {stored_path!r}",
            store,
            app_path,
        )
    return form


def decode_value(text: str | None) -> Any:
    """A listing value as stored (JSON text, NULL for an absent entry)."""
    return None if text is None else _DECODER.decode(text)


def listing_entry(
    store: str, key: str, compatible: str | None, check_time: str | None,
    first_seen: str | None, checks: int,
) -> dict[str, Any]:
    try:
        return {
            "app_path": _DECODER.decode(key),
            "compatible": decode_value(compatible),
            "app_check_time": decode_value(check_time),
            "first_seen": first_seen,
            "checks": checks,
        }
    except (ValueError, RecursionError, TypeError) as exc:
        raise StoreError(f"the store {store} holds a damaged listing entry: {exc}", store) from exc


def history_entry(
    store: str, app_path: Any, check_id: int, check_time: str | None,
    compatible: str | None, saved_at: str | None,
) -> dict[str, Any]:
    try:
        return {
            "check_id": check_id,
            "app_check_time": decode_value(check_time),
            "compatible": decode_value(compatible),
            "saved_at": saved_at,
        }
    except (ValueError, RecursionError, TypeError) as exc:
        raise StoreError(
            f"the history of {app_path!r} in the store {store} holds a damaged entry: {exc}",
            store, app_path,
        ) from exc


def check_limit(limit: int | None) -> None:
    if limit is not None and (type(limit) is not int or limit < 0):
        raise ValueError(f"limit must be None or an int >= 0, not {limit!r}")


def check_id_in_range(check_id: Any) -> bool:
    """Whether *check_id* can name a stored check (a 64-bit id); TypeError for a non-int."""
    if type(check_id) is not int:
        raise TypeError(f"check_id must be an int, not {type(check_id).__name__}")
    return -(1 << 63) <= check_id < (1 << 63)


def check_keep(keep: int) -> None:
    if type(keep) is not int or keep < 1:
        raise ValueError(f"keep must be an int >= 1, not {keep!r}")


# ---------------------------------------------------------------- saves counted

_counts = threading.local()


def count_write() -> None:
    _counts.n = getattr(_counts, "n", 0) + 1


def writes() -> int:
    """How many ``set`` calls of this thread have committed, on any store of this process."""
    return getattr(_counts, "n", 0)


# ---------------------------------------------------------------- connections

class Holder:
    """One thread's open connections: store location -> engine entry with a ``close()``."""

    __slots__ = ("pid", "conns", "__weakref__")

    def __init__(self) -> None:
        self.pid = os.getpid()
        self.conns: dict[str, Any] = {}

    def close(self) -> None:
        conns, self.conns = self.conns, {}
        if self.pid != os.getpid():
            # Inherited across fork: closing would act on the parent's files or
            # sessions (a checkpoint, a goodbye on a shared socket), so keep them unused.
            _orphans.extend(conns.values())
            return
        for entry in conns.values():
            try:
                entry.close()
            except Exception:  # closing is best effort; the handle is dropped anyway
                pass

    def __del__(self) -> None:  # the thread ended
        try:
            self.close()
        except Exception:
            pass


_local = threading.local()
_holders: weakref.WeakSet[Holder] = weakref.WeakSet()
_holders_lock = threading.Lock()
_orphans: list[Any] = []


def holder() -> Holder:
    """The calling thread's connections, new in a forked child."""
    current: Holder | None = getattr(_local, "holder", None)
    if current is None or current.pid != os.getpid():
        if current is not None:
            current.close()
        current = Holder()
        _local.holder = current
        with _holders_lock:
            _holders.add(current)
    return current


def close_all() -> None:
    """Close every cached connection of this process, in all threads, on every engine.

    Call it only while no other thread is using the store (tests, shutdown);
    the next use opens new connections. Registered to run at interpreter exit.
    """
    with _holders_lock:
        holders = list(_holders)
    for each in holders:
        each.close()


def _after_fork_in_child() -> None:
    global _holders_lock
    _holders_lock = threading.Lock()  # may have been held by a thread that is gone
    for each in list(_holders):
        each.close()  # pid differs now: this only sets the parent's handles aside


os.register_at_fork(after_in_child=_after_fork_in_child)


# ---------------------------------------------------------------- the interface

class Store(abc.ABC):
    """What every engine offers; ``SQLiteDB(location)`` gives the one the location names."""

    __slots__ = ()

    @abc.abstractmethod
    def get(self, app_path: Any) -> dict[str, Any] | None:
        """The latest stored form of *app_path* as a new dict, or ``None``."""

    @abc.abstractmethod
    def set(self, form: dict[str, Any]) -> None:
        """Store *form* as the newest check of ``form["app_path"]``, in one transaction."""

    @abc.abstractmethod
    def set_row(self, row: Row) -> None:
        """Store the form *row* was made of: ``set(form)`` is ``set_row(Row(form))``.

        Two steps, so that a caller holding the only reference to a large form can let it
        go before the text is written: the engines copy the text while sending it.
        """

    @abc.abstractmethod
    def list_apps(self) -> list[dict[str, Any]]:
        """Every stored application with its latest status, newest check time first."""

    @abc.abstractmethod
    def history(self, app_path: Any, limit: int | None = None) -> list[dict[str, Any]]:
        """The checks of *app_path*, newest first (at most *limit*)."""

    @abc.abstractmethod
    def get_check(self, app_path: Any, check_id: int) -> dict[str, Any] | None:
        """The stored form of one check of *app_path*, or ``None``."""

    @abc.abstractmethod
    def first_seen(self, app_path: Any) -> str | None:
        """UTC ISO 8601 time of the first save of *app_path*, or ``None``."""

    @abc.abstractmethod
    def delete(self, app_path: Any) -> int:
        """Remove *app_path* and its whole history; the number of checks removed."""

    @abc.abstractmethod
    def prune(self, keep: int) -> int:
        """Keep the newest *keep* checks of every application; the number removed."""


