"""The module object, its namespace, the two classes and the introspection of every method."""

from __future__ import annotations

import importlib.util
import inspect
import pickle
import pydoc
import sys
import textwrap
import time

import pytest

import lantaris.utils
from benchmarks import reference
from lantaris.check.db import output, sqlitedb

from .conftest import SQLITEDB_SOURCE, UTILS_SOURCE, run_python

App = output.AppCheckData
File = App.FileCheckData

DOCS = {
    "__repr__": "定义类对象显示\n        ",
    "compatible": "获取兼容性状态值\n        变量dep_list中每一项的兼容性，从而得到ELF的兼容性\n        ",
    "add": (
        "添加数据子项\n\n        参数：\n"
        "            _type (str): 待检查的数据类型, elf\n"
        "            file_path (str): _type类型对应应用软件中的文件\n"
        "            dep_pkg_name (str): file_path依赖的包名\n"
        "            dep_lib_path (str): file_path依赖的库名\n"
        "            dep_func_name (str): file_path依赖的接口名\n"
        "            compatible (int): 兼容性状态\n"
        "        返回值：\n            无\n        "
    ),
    "as_instance": (
        "字典数据转换为类对象属性\n\n        参数：\n            dict_data (dict): 数据字典\n"
        "        返回值：\n            self： 当前类实例\n        "
    ),
    "_covert_to_obj": "compatible_data数据转换为类对象属性\n        ",
    "as_dict": (
        "类数据转换为字典\n\n        参数：\n            无\n        返回值：\n"
        "            (dict)：当前类转换的字典\n        "
    ),
    "is_changed": (
        "检查数据库中数据是否会被最新数据替换\n\n        参数：\n            无\n"
        "        返回值：\n            bool\n        "
    ),
    "save_to_db": (
        "数据类对象转换为字典存储到数据库\n\n        参数：\n            无\n"
        "        返回值：\n            无\n        "
    ),
    "get_from_db": (
        "数据库数据转换为类对象\n\n        参数：\n            app_path: 应用软件路径\n"
        "        返回值：\n            self： 当前类实例\n        "
    ),
    "FileCheckData.as_dict": "类数据转换为字典\n            ",
}
DOC_LENGTHS = {
    "__repr__": 16, "compatible": 56, "add": 320, "as_instance": 106, "_covert_to_obj": 34,
    "as_dict": 85, "is_changed": 84, "save_to_db": 79, "get_from_db": 99,
    "FileCheckData.as_dict": 21,
}

FACTS = ("file_path", "dep_pkg_name", "dep_pkg_version", "dep_lib_path", "dep_func_name")

# entry -> (owner, kind, parameters, defaults)
METHODS = {
    "__init__": (App, "method", ("self", "app_path"), None),
    "__repr__": (App, "method", ("self",), None),
    "compatible": (App, "property", ("self",), None),
    "add": (App, "method", ("self", "_type", *FACTS, "compatible"), (1,)),
    "as_instance": (App, "classmethod", ("cls", "dict_data"), None),
    "_covert_to_obj": (App, "method", ("self", "compatible_data"), None),
    "as_dict": (App, "method", ("self",), None),
    "is_changed": (App, "method", ("self", "db"), None),
    "save_to_db": (App, "method", ("self",), None),
    "get_from_db": (App, "classmethod", ("cls", "app_path"), None),
    "FileCheckData.__init__": (File, "method", ("self", *FACTS, "compatible"), ("", "", "", "", 1)),
    "FileCheckData.as_dict": (File, "method", ("self",), None),
}


def raw_function(entry):
    owner, kind, _, _ = METHODS[entry]
    value = vars(owner)[entry.rpartition(".")[2]]
    if kind == "property":
        return value.fget
    if kind == "classmethod":
        return value.__func__
    return value


class TestNamespace:
    def test_module_binds_its_names_in_order(self):
        # In a new interpreter: tests here patch names of the module and so reorder them.
        result = run_python("""
            import lantaris.check.db.output as module
            print(list(vars(module)))
        """)
        names = eval(result.stdout)
        assert names[-6:] == ["time", "BaseConfig", "logger", "DataNotExistsError", "SQLiteDB",
                              "AppCheckData"]
        assert set(names[:-6]) == {"__name__", "__doc__", "__package__", "__loader__",
                                   "__spec__", "__file__"}
        assert "FileCheckData" not in names and not hasattr(output, "__path__")

    def test_module_identity_and_bindings(self):
        assert output.__name__ == "lantaris.check.db.output"
        assert output.__package__ == "lantaris.check.db"
        assert output.time is time
        assert output.BaseConfig is lantaris.utils.BaseConfig
        assert output.logger is lantaris.utils.logger
        assert output.DataNotExistsError is lantaris.utils.DataNotExistsError
        assert output.SQLiteDB is sqlitedb.SQLiteDB

    def test_module_docstring_is_one_line_between_line_breaks(self):
        doc = output.__doc__
        assert doc.startswith("\n") and doc.endswith("\n")
        assert "\n" not in doc[1:-1] and doc[1:-1].strip()

    @pytest.mark.parametrize(
        "cls, name, qualname, entries",
        [
            (App, "AppCheckData", "AppCheckData",
             ["__module__", "__init__", "__repr__", "FileCheckData", "compatible", "add",
              "as_instance", "_covert_to_obj", "as_dict", "is_changed", "save_to_db",
              "get_from_db", "__dict__", "__weakref__", "__doc__"]),
            (File, "FileCheckData", "AppCheckData.FileCheckData",
             ["__module__", "__init__", "as_dict", "__dict__", "__weakref__", "__doc__"]),
        ],
    )
    def test_classes_are_plain_host_classes(self, cls, name, qualname, entries):
        # The entry order in a new interpreter: tests here patch members and so reorder them.
        result = run_python(f"""
            from lantaris.check.db.output import AppCheckData
            print(list(vars(eval({cls.__qualname__!r}, {{"AppCheckData": AppCheckData}}))))
        """)
        assert eval(result.stdout) == entries, result.stderr
        assert cls.__name__ == name and cls.__qualname__ == qualname
        assert cls.__module__ == "lantaris.check.db.output"
        assert cls.__bases__ == (object,) and type(cls) is type and cls.__doc__ is None
        obj = object.__new__(cls)
        obj.anything = 1  # no slots: any attribute goes into the instance dict
        assert vars(obj) == {"anything": 1}

    def test_nested_class_is_shared_by_class_and_instances(self):
        assert App("/a").FileCheckData is File


class TestMethods:
    @pytest.mark.parametrize("entry", list(METHODS))
    def test_names_docstrings_and_defaults(self, entry):
        owner, kind, params, defaults = METHODS[entry]
        function = raw_function(entry)
        short = entry.rpartition(".")[2]
        qual_prefix = "AppCheckData.FileCheckData." if owner is File else "AppCheckData."
        assert function.__name__ == short
        assert function.__qualname__ == qual_prefix + short
        assert function.__module__ == "lantaris.check.db.output"
        assert function.__doc__ == DOCS.get(entry)
        assert function.__defaults__ == defaults
        assert function.__kwdefaults__ is None
        assert tuple(inspect.signature(function).parameters) == params
        spec = inspect.getfullargspec(function)
        assert (tuple(spec.args), spec.defaults, spec.varargs, spec.varkw) == (
            params, defaults, None, None)

    @pytest.mark.parametrize("entry", list(DOCS))
    def test_docstring_lengths(self, entry):
        assert len(DOCS[entry]) == DOC_LENGTHS[entry]
        assert raw_function(entry).__doc__ == DOCS[entry]

    def test_signatures_show_defaults(self):
        assert str(inspect.signature(File)) == (
            "(file_path, dep_pkg_name='', dep_pkg_version='', dep_lib_path='', "
            "dep_func_name='', compatible=1)")
        assert str(inspect.signature(App)) == "(app_path)"
        assert str(inspect.signature(App("/a").add)) == (
            "(_type, file_path, dep_pkg_name, dep_pkg_version, dep_lib_path, dep_func_name, "
            "compatible=1)")
        assert str(inspect.signature(App.get_from_db)) == "(app_path)"
        assert str(inspect.signature(App("/a").as_instance)) == "(dict_data)"

    @pytest.mark.parametrize("renderer", [pydoc.plaintext, pydoc.html], ids=["text", "html"])
    def test_help_renders_every_member(self, renderer):
        # pydoc's layout differs between host versions, so the classes are rendered next to
        # their plain-Python counterparts on the running host. The counterparts are made under
        # the module's own name, so headings and shortened reprs read alike; pydoc then also finds
        # no inherited docstring for the plain __init__ (it looks the class up by that name).
        spec = importlib.util.spec_from_file_location(output.__name__, reference.__file__)
        plain = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(plain)
        for native, counterpart in ((App, plain.AppCheckData),
                                    (File, plain.AppCheckData.FileCheckData)):
            assert pydoc.render_doc(native, renderer=renderer) == \
                pydoc.render_doc(counterpart, renderer=renderer)

    def test_binding_like_class_body_functions(self):
        record = App("/a")
        plain = vars(App)["as_dict"]
        assert App.as_dict is plain
        assert plain.__get__(None, App) is plain
        bound = record.as_dict
        assert inspect.ismethod(bound) and bound.__self__ is record and bound.__func__ is plain
        assert App.as_dict(record) == record.as_dict()
        assert record.add.__func__ is vars(App)["add"]

    def test_class_methods_bind_to_the_class(self):
        class Sub(App):
            pass

        for cls in (App, Sub):
            for name in ("as_instance", "get_from_db"):
                assert isinstance(vars(App)[name], classmethod)
                through_class = getattr(cls, name)
                through_instance = getattr(cls("/a"), name)
                assert through_class.__self__ is cls and through_instance.__self__ is cls
        assert type(Sub.as_instance({"app_path": "/x"})) is Sub

    def test_compatible_is_a_read_only_property(self):
        prop = vars(App)["compatible"]
        assert isinstance(prop, property)
        assert prop.fset is None and prop.fdel is None
        assert prop.__doc__ == DOCS["compatible"]
        record = App("/a")
        with pytest.raises(AttributeError):
            record.compatible = 0
        with pytest.raises(AttributeError):
            del record.compatible
        record.__dict__["compatible"] = 0  # an instance entry never hides the property
        assert record.compatible == 1

    def test_function_attributes_follow_host_rules(self):
        function = vars(App)["as_dict"]
        with pytest.raises(TypeError, match="__name__ must be set to a string object"):
            function.__name__ = 1
        with pytest.raises(TypeError, match="__defaults__ must be set to a tuple object"):
            function.__defaults__ = [1]
        with pytest.raises(AttributeError):
            function.__code__ = None
        function.tag = "kept"
        assert function.__dict__ == {"tag": "kept"}
        del function.tag
        assert repr(function).startswith("<function AppCheckData.as_dict at 0x")

    def test_replaced_defaults_apply_like_a_host_function(self, monkeypatch):
        init = vars(File)["__init__"]
        monkeypatch.setattr(init, "__defaults__", ("p", "v", "l", "f", -1))
        assert File("x").as_dict() == {
            "file_path": "x", "dep_pkg_name": "p", "dep_pkg_version": "v", "dep_lib_path": "l",
            "dep_func_name": "f", "compatible": -1}
        monkeypatch.setattr(init, "__defaults__", None)
        with pytest.raises(TypeError, match=r"^__init__\(\) takes exactly 7 positional arguments"):
            File("x")

    def test_pickling_by_reference(self):
        assert pickle.loads(pickle.dumps(vars(App)["add"])) is vars(App)["add"]
        record = App("/a")
        record.add("elf", "f", "p", "v", "l", "fn", 0)
        copy = pickle.loads(pickle.dumps(record))
        assert type(copy) is App and copy.as_dict() == record.as_dict()
        assert type(copy.compatible_data["elf"][0]) is File


class TestImport:
    def test_reimport_gives_the_same_module_and_classes(self):
        result = run_python("""
            import sys
            import lantaris.check.db.output as first
            cls, nested = first.AppCheckData, first.AppCheckData.FileCheckData
            del sys.modules["lantaris.check.db.output"]
            import lantaris.check.db.output as second
            assert second is first and second.AppCheckData is cls
            assert second.AppCheckData.FileCheckData is nested
            print("same")
        """)
        assert result.stdout.strip() == "same", result.stderr

    def test_a_second_module_object_is_refused(self):
        result = run_python("""
            import importlib.util
            spec = importlib.util.find_spec("lantaris.check.db.output")
            first = importlib.util.module_from_spec(spec)
            second = importlib.util.module_from_spec(spec)
            assert first is not second
            spec.loader.exec_module(first)
            spec.loader.exec_module(first)   # the same object again: nothing happens
            try:
                spec.loader.exec_module(second)
            except RuntimeError as exc:
                print(exc)
        """)
        assert result.stdout.strip() == (
            "Module 'output' has already been imported. Re-initialisation is not supported."
        ), result.stderr

    def test_missing_name_fails_before_the_store_module_is_imported(self, fake_package):
        root = fake_package(
            "class BaseConfig:\n    DB_PATH = 'x'\nclass DataNotExistsError(Exception): pass\n",
            SQLITEDB_SOURCE)
        result = run_python("""
            import sys
            try:
                import lantaris.check.db.output
            except ImportError as exc:
                print(type(exc).__name__, exc)
            print("lantaris.check.db.sqlitedb" in sys.modules)
            print("lantaris.check.db.output" in sys.modules)
            # The failed import left nothing behind: with the name present it now succeeds.
            import logging
            sys.modules["lantaris.utils"].logger = logging.getLogger("late")
            import lantaris.check.db.output as module
            print(module.logger.name, hasattr(module, "AppCheckData"))
        """, path=[root])
        assert result.stdout.split("\n")[:4] == [
            "ImportError cannot import name logger", "False", "False", "late True"
        ], result.stderr

    def test_missing_store_module_fails_with_the_hosts_error(self, fake_package):
        root = fake_package(UTILS_SOURCE, None)
        result = run_python("""
            try:
                import lantaris.check.db.output
            except ModuleNotFoundError as exc:
                print(type(exc).__name__, exc.name, exc)
        """, path=[root])
        assert result.stdout.strip() == (
            "ModuleNotFoundError lantaris.check.db.sqlitedb "
            "No module named 'lantaris.check.db.sqlitedb'"), result.stderr

    def test_errors_raised_by_collaborators_pass_unchanged(self, fake_package):
        root = fake_package(textwrap.dedent(UTILS_SOURCE) + "raise KeyError('from utils')\n",
                            SQLITEDB_SOURCE)
        result = run_python("""
            try:
                import lantaris.check.db.output
            except KeyError as exc:
                print(repr(exc))
        """, path=[root])
        assert result.stdout.strip() == "KeyError('from utils')", result.stderr

    @pytest.mark.parametrize(
        "tail, expected",
        [
            # A submodule already imported under the name stands in for a missing attribute.
            ("import sys, types\nsys.modules['lantaris.check.db.sqlitedb.SQLiteDB'] = "
             "types.SimpleNamespace(tag='submodule')\n"
             "def __getattr__(name):\n    raise AttributeError(name)\n", "namespace(tag='submodule')"),
            # Any other failure to read the name is reported as a failed name import.
            ("def __getattr__(name):\n"
             "    raise (ValueError if name == 'SQLiteDB' else AttributeError)(name)\n",
             "ImportError cannot import name SQLiteDB"),
        ],
    )
    def test_taking_a_name(self, fake_package, tail, expected):
        root = fake_package(UTILS_SOURCE, tail)
        result = run_python("""
            try:
                import lantaris.check.db.output as module
                print(module.SQLiteDB)
            except ImportError as exc:
                print(type(exc).__name__, exc)
        """, path=[root])
        assert result.stdout.strip() == expected, result.stderr

    def test_missing_builtin_fails_with_name_error(self):
        result = run_python("""
            import builtins
            saved = builtins.property
            del builtins.property
            try:
                import lantaris.check.db.output
            except NameError as exc:
                print(exc)
            builtins.property = saved
            import lantaris.check.db.output as module
            print(type(vars(module.AppCheckData)["compatible"]).__name__)
        """)
        assert result.stdout.split("\n")[:2] == ["name 'property' is not defined", "property"], \
            result.stderr

    def test_time_module_already_imported_is_used(self):
        result = run_python("""
            import sys, types
            import lantaris.utils, lantaris.check.db.sqlitedb  # they need the real time module
            fake = types.ModuleType("time")
            fake.strftime = lambda pattern: "fixed " + pattern
            sys.modules["time"] = fake
            import lantaris.check.db.output as module
            record = module.AppCheckData("/a")
            print(module.time is fake, record.app_check_time)
        """)
        assert result.stdout.strip() == "True fixed %Y-%m-%d %H:%M:%S", result.stderr

