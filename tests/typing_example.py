"""Typical use of the records, type-checked with ``mypy --strict`` by test_stubs.py.

It is also run as a program against a temporary store, so that what the
checker accepts is code that works. ``assert_type`` is checked statically and
is a no-op at run time.
"""

from __future__ import annotations

from typing import Any, assert_type

from lantaris.check.db import output
from lantaris.check.db.output import AppCheckData
from lantaris.utils import DataNotExistsError

FileCheckData = AppCheckData.FileCheckData


class TaggedCheck(AppCheckData):
    """A subclass, to show that the class methods return the caller's class."""

    def tag(self) -> str:
        return f"checked {self.app_path}"


def main() -> None:
    record = AppCheckData("/opt/demo/bin/demo")
    record.add("elf", "/opt/demo/bin/demo", "libc6", "2.31", "/lib/libc.so.6", "printf")
    record.add("elf", "/opt/demo/bin/demo", "libssl3", "3.0.2", "/lib/libssl.so.3", "SSL_new", 0)
    record.add(
        _type="elf",
        file_path="/opt/demo/lib/libdemo.so",
        dep_pkg_name="zlib1g",
        dep_pkg_version="1.2.13",
        dep_lib_path="/lib/libz.so.1",
        dep_func_name="inflate",
        compatible=-1,
    )
    status = record.compatible
    assert_type(status, int)
    assert status == -1

    times: tuple[str, str] = (record.app_check_time, record.app_create_time)
    assert all(len(t) == 19 for t in times)

    dependency = FileCheckData("/opt/demo/bin/demo", dep_pkg_name="libc6")
    assert_type(dependency.as_dict(), dict[str, Any])
    for entries in record.compatible_data.values():
        for entry in entries:
            assert_type(entry, AppCheckData.FileCheckData)
            assert entry.as_dict()["file_path"].startswith("/opt/demo")

    form = record.as_dict()
    assert_type(form, dict[str, Any])
    copy = AppCheckData.as_instance(form)
    assert_type(copy, AppCheckData)
    assert copy.compatible == status

    record.save_to_db()
    assert record.is_changed(output.SQLiteDB(output.BaseConfig.DB_PATH)) is False
    loaded = TaggedCheck.get_from_db("/opt/demo/bin/demo")
    assert_type(loaded, TaggedCheck)
    assert loaded.tag() == "checked /opt/demo/bin/demo"
    assert_type(loaded.as_instance(form), TaggedCheck)

    try:
        AppCheckData.get_from_db("/opt/not-recorded")
    except DataNotExistsError as error:
        print(f"not stored: {error}")

    # The collaborators the module looks up at every use, as tests replace them.
    assert output.DataNotExistsError is DataNotExistsError
    assert_type(output.time.strftime("%Y"), str)
    output.logger.debug("checked %s", loaded.app_path)


if __name__ == "__main__":
    main()
