"""Plain-Python counterpart of ``lantaris.check.db.output``, kept for the benchmarks only.

It behaves like the native module as far as Python code can: the same classes, nesting,
names, defaults, attribute order and order of operations, module-level names looked up at
use and ``all`` taken once at import. The package never imports it; the benchmark runner
times it next to the native module, and compiles a copy of it with Cython as a third
contender.
"""

import time

from lantaris.utils import BaseConfig, logger, DataNotExistsError
from lantaris.check.db.sqlitedb import SQLiteDB

# Taken once, so the aggregation keeps the original even if the builtin is replaced later.
_all = all


class AppCheckData:
    def __init__(self, app_path):
        self.app_path = app_path
        self.app_check_time = time.strftime("%Y-%m-%d %H:%M:%S")
        self.app_create_time = time.strftime("%Y-%m-%d %H:%M:%S")
        self.message = ""
        self.compatible_data = {}

    def __repr__(self):
        """定义类对象显示
        """
        return f"<AppCheckData(app_path={self.app_path})>"

    class FileCheckData:
        def __init__(self, file_path, dep_pkg_name="", dep_pkg_version="", dep_lib_path="",
                     dep_func_name="", compatible=1):
            self.file_path = file_path
            self.dep_pkg_name = dep_pkg_name
            self.dep_pkg_version = dep_pkg_version
            self.dep_lib_path = dep_lib_path
            self.dep_func_name = dep_func_name
            self.compatible = compatible

        def as_dict(self):
            """类数据转换为字典
            """
            return {
                "file_path": self.file_path,
                "dep_pkg_name": self.dep_pkg_name,
                "dep_pkg_version": self.dep_pkg_version,
                "dep_lib_path": self.dep_lib_path,
                "dep_func_name": self.dep_func_name,
                "compatible": self.compatible,
            }

    @property
    def compatible(self):
        """获取兼容性状态值
        变量dep_list中每一项的兼容性，从而得到ELF的兼容性
        """
        dep_compatible = set()
        for _type, dep_list in self.compatible_data.items():
            for dep in dep_list:
                dep_compatible.add(dep.compatible)
        if _all(list(dep_compatible)):
            return 1
        if -1 in dep_compatible:
            return -1
        return 0

    def add(self, _type, file_path, dep_pkg_name, dep_pkg_version, dep_lib_path, dep_func_name,
            compatible=1):
        """添加数据子项

        参数：
            _type (str): 待检查的数据类型, elf
            file_path (str): _type类型对应应用软件中的文件
            dep_pkg_name (str): file_path依赖的包名
            dep_lib_path (str): file_path依赖的库名
            dep_func_name (str): file_path依赖的接口名
            compatible (int): 兼容性状态
        返回值：
            无
        """
        dep_obj = self.FileCheckData(file_path, dep_pkg_name, dep_pkg_version, dep_lib_path,
                                     dep_func_name, compatible)
        self.compatible_data.setdefault(_type, []).append(dep_obj)

    @classmethod
    def as_instance(cls, dict_data):
        """字典数据转换为类对象属性

        参数：
            dict_data (dict): 数据字典
        返回值：
            self： 当前类实例
        """
        obj = cls(dict_data.get("app_path", None))
        for key, value in dict_data.items():
            if key == "compatible_data":
                obj._covert_to_obj(value)
            elif key == "compatible":
                continue
            else:
                setattr(obj, key, value)
        return obj

    def _covert_to_obj(self, compatible_data):
        """compatible_data数据转换为类对象属性
        """
        for _type, type_list in compatible_data.items():
            for entry in type_list:
                # ** takes mappings only; the records also accept lists of key-value pairs.
                if type(entry) is not dict and entry is not None:
                    entry = dict(entry)
                self.add(_type, **entry)

    def as_dict(self):
        """类数据转换为字典

        参数：
            无
        返回值：
            (dict)：当前类转换的字典
        """
        form = {
            "app_path": self.app_path,
            "app_check_time": self.app_check_time,
            "app_create_time": self.app_create_time,
            "message": self.message,
            "compatible": self.compatible,
        }
        compatible_data = {}
        for _type, dep_list in self.compatible_data.items():
            compatible_data[_type] = [dep.as_dict() for dep in dep_list]
        form["compatible_data"] = compatible_data
        return form

    def is_changed(self, db):
        """检查数据库中数据是否会被最新数据替换

        参数：
            无
        返回值：
            bool
        """
        data = db.get(self.app_path)
        if not data:
            return True
        return not data["compatible"] == self.compatible

    def save_to_db(self):
        """数据类对象转换为字典存储到数据库

        参数：
            无
        返回值：
            无
        """
        db = SQLiteDB(BaseConfig.DB_PATH)
        if self.is_changed(db):
            self.app_check_time = time.strftime("%Y-%m-%d %H:%M:%S")
            db.set(self.as_dict())
        else:
            logger.warning(f"应用软件{self.app_path}已经存在于数据库当中,不需要更新！")

    @classmethod
    def get_from_db(cls, app_path):
        """数据库数据转换为类对象

        参数：
            app_path: 应用软件路径
        返回值：
            self： 当前类实例
        """
        db = SQLiteDB(BaseConfig.DB_PATH)
        data = db.get(app_path)
        if data:
            return cls.as_instance(data)
        raise DataNotExistsError("数据不存在")
