"""Type information for the native module ``lantaris.check.db.output``.

The records store what they are given unchecked, so dependency facts, paths
and type keys are ``Any``; only what the module itself produces (timestamp
texts, the aggregated status, dictionary forms) has a narrower type.
"""

import time as time
from collections.abc import Hashable, Iterable, Mapping
from typing import Any, Protocol, TypeVar

from lantaris.check.db.sqlitedb import SQLiteDB as SQLiteDB
from lantaris.utils import BaseConfig as BaseConfig
from lantaris.utils import DataNotExistsError as DataNotExistsError
from lantaris.utils import logger as logger

_AppT = TypeVar("_AppT", bound=AppCheckData)

# is_changed needs nothing of a store but its lookup, so any such object will do.
class _ReadableStore(Protocol):
    def get(self, app_path: Any, /) -> Any: ...

class AppCheckData:
    class FileCheckData:
        file_path: Any
        dep_pkg_name: Any
        dep_pkg_version: Any
        dep_lib_path: Any
        dep_func_name: Any
        compatible: Any
        def __init__(
            self,
            file_path: Any,
            dep_pkg_name: Any = "",
            dep_pkg_version: Any = "",
            dep_lib_path: Any = "",
            dep_func_name: Any = "",
            compatible: Any = 1,
        ) -> None: ...
        def as_dict(self) -> dict[str, Any]: ...

    app_path: Any
    app_check_time: str
    app_create_time: str
    message: Any
    compatible_data: dict[Any, list[AppCheckData.FileCheckData]]
    def __init__(self, app_path: Any) -> None: ...
    @property
    def compatible(self) -> int: ...
    def add(
        self,
        _type: Hashable,
        file_path: Any,
        dep_pkg_name: Any,
        dep_pkg_version: Any,
        dep_lib_path: Any,
        dep_func_name: Any,
        compatible: Any = 1,
    ) -> None: ...
    @classmethod
    def as_instance(cls: type[_AppT], dict_data: Mapping[Any, Any]) -> _AppT: ...
    def _covert_to_obj(self, compatible_data: Mapping[Any, Iterable[Any]]) -> None: ...
    def as_dict(self) -> dict[str, Any]: ...
    def is_changed(self, db: _ReadableStore) -> bool: ...
    def save_to_db(self) -> None: ...
    @classmethod
    def get_from_db(cls: type[_AppT], app_path: Any) -> _AppT: ...
