// AppCheckData.FileCheckData: the dependency record, a plain holder of six attributes.
#include "classes.hpp"

namespace lantaris {
namespace {

// Attribute names in the order of construction and of the child entry.
PyObject* Names::* const fields[] = {
    &Names::file_path,    &Names::dep_pkg_name,  &Names::dep_pkg_version,
    &Names::dep_lib_path, &Names::dep_func_name, &Names::compatible,
};

Ref init(PyObject* const* args) {
    PyObject* self = args[0];
    for (int i = 0; i < 6; ++i) {
        setattr(self, names.*fields[i], args[1 + i]);
    }
    return none();
}

Ref as_dict(PyObject* const* args) { return child_entry(args[0]); }

}  // namespace

Ref child_entry(PyObject* record) {
    Ref entry = require(_PyDict_NewPresized(6));
    for (PyObject* Names::*field : fields) {
        PyObject* key = names.*field;
        Ref value = getattr(record, key);
        require_ok(PyDict_SetItem(entry.get(), key, value.get()));
    }
    return entry;
}

const Signature file_init_sig = {
    "__init__",
    "AppCheckData.FileCheckData.__init__",
    nullptr,
    7,
    {&Names::self, &Names::file_path, &Names::dep_pkg_name, &Names::dep_pkg_version,
     &Names::dep_lib_path, &Names::dep_func_name, &Names::compatible},
    init,
};

const Signature file_as_dict_sig = {
    "as_dict",
    "AppCheckData.FileCheckData.as_dict",
    "类数据转换为字典\n            ",
    1,
    {&Names::self},
    as_dict,
};

}  // namespace lantaris
