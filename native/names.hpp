// The fixed names and texts of the module, interned once when the module is first executed.
#pragma once

#include "ref.hpp"

#include <cstring>

namespace lantaris {

// X(field, text): attribute, parameter, key and module names.
#define LANTARIS_NAMES(X)                           \
    X(self, "self")                                 \
    X(cls, "cls")                                   \
    X(app_path, "app_path")                         \
    X(app_check_time, "app_check_time")             \
    X(app_create_time, "app_create_time")           \
    X(message, "message")                           \
    X(compatible, "compatible")                     \
    X(compatible_data, "compatible_data")           \
    X(type_key, "_type")                            \
    X(file_path, "file_path")                       \
    X(dep_pkg_name, "dep_pkg_name")                 \
    X(dep_pkg_version, "dep_pkg_version")           \
    X(dep_lib_path, "dep_lib_path")                 \
    X(dep_func_name, "dep_func_name")               \
    X(dict_data, "dict_data")                       \
    X(db, "db")                                     \
    X(FileCheckData, "FileCheckData")               \
    X(AppCheckData, "AppCheckData")                 \
    X(items, "items")                               \
    X(setdefault, "setdefault")                     \
    X(append, "append")                             \
    X(as_dict, "as_dict")                           \
    X(as_instance, "as_instance")                   \
    X(covert_to_obj, "_covert_to_obj")              \
    X(add, "add")                                   \
    X(get, "get")                                   \
    X(set, "set")                                   \
    X(is_changed, "is_changed")                     \
    X(save_to_db, "save_to_db")                     \
    X(get_from_db, "get_from_db")                   \
    X(time, "time")                                 \
    X(strftime, "strftime")                         \
    X(SQLiteDB, "SQLiteDB")                         \
    X(BaseConfig, "BaseConfig")                     \
    X(DB_PATH, "DB_PATH")                           \
    X(logger, "logger")                             \
    X(warning, "warning")                           \
    X(DataNotExistsError, "DataNotExistsError")     \
    X(property, "property")                         \
    X(all, "all")                                   \
    X(lantaris_utils, "lantaris.utils")             \
    X(sqlitedb, "sqlitedb")                         \
    X(dunder_module, "__module__")                  \
    X(dunder_qualname, "__qualname__")              \
    X(dunder_file, "__file__")                      \
    X(dunder_init, "__init__")                      \
    X(dunder_repr, "__repr__")                      \
    X(dunder_new, "__new__")                        \
    X(dunder_setattr, "__setattr__")                \
    X(dunder_getattribute, "__getattribute__")      \
    X(replace, "replace")                           \
    X(co_argcount, "co_argcount")                   \
    X(co_nlocals, "co_nlocals")                     \
    X(co_varnames, "co_varnames")                   \
    X(co_qualname, "co_qualname")                   \
    X(module_name, "lantaris.check.db.output")      \
    X(qual_file_check_data, "AppCheckData.FileCheckData")

// X(field, text): texts the methods produce.
#define LANTARIS_TEXTS(X)                                              \
    X(empty, "")                                                       \
    X(time_format, "%Y-%m-%d %H:%M:%S")                                \
    X(repr_prefix, "<AppCheckData(app_path=")                          \
    X(repr_suffix, ")>")                                               \
    X(warn_prefix, "应用软件")                                         \
    X(warn_suffix, "已经存在于数据库当中,不需要更新！")                \
    X(data_not_exists, "数据不存在")

// The fields are generated from the same two lists that intern_names walks to create and, on
// failure, release the objects, so one new list line adds the field, its interning and its cleanup
// together. Each field owns a strong reference. The struct has no destructor and copies plain
// pointers, so assigning a finished local to the global hands the references over without touching
// any count. Since that assignment happens only when everything was made, a non-null `self` means
// that all the fields are set.
struct Names {
// The lists pass two arguments, and only the first matters here: X(type_key, "_type") becomes
// `PyObject* type_key = nullptr;`. The null start is needed because a failed interning run drops
// every field with Py_XDECREF, including those it never reached.
#define LANTARIS_FIELD(field, text) PyObject* field = nullptr;
    // Both lists expand into this one struct, so a field name must be unique across the two.
    LANTARIS_NAMES(LANTARIS_FIELD)
    LANTARIS_TEXTS(LANTARIS_FIELD)
#undef LANTARIS_FIELD
    PyObject* minus_one = nullptr;  // the int -1
    // Also serves as a default argument: build_classes packs it into the defaults of the file
    // class's __init__ and of `add`.
    PyObject* one = nullptr;        // the int 1
    PyObject* zero = nullptr;       // the int 0
    // Like the ints above, this is outside the lists, so another field of this sort needs its own
    // creation, null check and release in intern_names.
    PyObject* empty_tuple = nullptr;
};

// Process-wide: the module is loaded into one interpreter only and never unloaded.
extern Names names;

// Interns every name and text (once per process). Throws on failure.
void intern_names();

// Equality of two strings by their characters (subclasses compare as their text); runs no host
// code.
inline bool same_text(PyObject* a, PyObject* b) {
    // Interned strings with equal text are one object, so this settles the usual match without
    // reading any characters.
    if (a == b) {
        return true;
    }
    // The length counts characters, not bytes. These macros do not report a wrong type, so both
    // arguments must already be str objects; the lookups in instance_dict check the key first.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // The kind is the character width in bytes (1, 2 or 4), and a string is stored in the
    // narrowest that fits its widest character. Different kinds therefore mean different texts,
    // and equal ones make the buffers comparable byte by byte.
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) {
        return false;
    }
    // Length times kind gives the byte count: `as_dict` is 7 * 1 = 7 bytes, while the four
    // characters of `warn_prefix` take 4 * 2 = 8.
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

}  // namespace lantaris
