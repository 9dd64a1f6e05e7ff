// Module start: the module definition, its create and exec phases, the import of the
// collaborators and the construction of the two classes.
#include "classes.hpp"
#include "fastpath.hpp"
#include "function.hpp"
#include "host/host.hpp"
#include "state.hpp"
#include "walk.hpp"

#include <cstdint>
#include <cstring>

namespace lantaris {
namespace {

// ---- create phase ---------------------------------------------------------------------------

// The interpreter the module was first created in: the process-wide state belongs to it.
int64_t owner_interpreter = -1;

bool check_single_interpreter() {
    const int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (owner_interpreter == -1) {
        owner_interpreter = current;
    } else if (owner_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "lantaris.check.db.output can be loaded into only one interpreter per "
                        "process");
        return false;
    }
    return true;
}

// Copies spec.<from> into the module namespace as <to>, as the host does for any module.
void copy_spec_attribute(PyObject* spec, PyObject* dict, const char* from, const char* to,
                         bool allow_none) {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_error();
        }
        PyErr_Clear();
        return;
    }
    if (allow_none || value.get() != Py_None) {
        require_ok(PyDict_SetItemString(dict, to, value.get()));
    }
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (!check_single_interpreter()) {
        return nullptr;
    }
    // One module object per process: an import after the first gets the same one.
    if (state.module != nullptr) {
        return Py_NewRef(state.module);
    }
    return guard([&] {
        Ref name = require(PyObject_GetAttrString(spec, "name"));
        Ref module = require(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());
        copy_spec_attribute(spec, dict, "loader", "__loader__", true);
        copy_spec_attribute(spec, dict, "origin", "__file__", true);
        copy_spec_attribute(spec, dict, "parent", "__package__", true);
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false);
        return module;
    });
}

// ---- exec phase -----------------------------------------------------------------------------

void bind_global(PyObject* name, PyObject* value) {
    require_ok(PyDict_SetItem(state.dict, name, value));
}

// A builtin, found once at import.
PyObject* capture_builtin(PyObject* name) {
    PyObject* value = PyObject_GetAttr(state.builtins, name);
    if (value == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        throw_error();
    }
    return value;
}

// True for the host's own `all`, not a replacement installed before the import.
bool is_host_all(PyObject* obj) {
    if (!PyCFunction_Check(obj)) {
        return false;
    }
    auto* function = reinterpret_cast<PyCFunctionObject*>(obj);
    return function->m_self == state.builtins && function->m_ml != nullptr &&
           std::strcmp(function->m_ml->ml_name, "all") == 0;
}

// `from <module> import <name>`: the attribute, else a submodule already imported under that
// name; any other failure is "cannot import name".
Ref import_from(PyObject* module, PyObject* name) {
    Ref value = Ref::steal(PyObject_GetAttr(module, name));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        const char* module_name = PyModule_GetName(module);
        if (module_name != nullptr) {
            Ref full_name = Ref::steal(PyUnicode_FromFormat("%s.%U", module_name, name));
            if (full_name) {
                value = Ref::steal(PyImport_GetModule(full_name.get()));
            }
        }
    }
    if (!value) {
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        throw_error();
    }
    return value;
}

// Imports `module_name` (at `level`) with a from-list and binds each name taken from it, in order.
void import_names(PyObject* module_name, int level, std::initializer_list<PyObject*> from) {
    Ref locals = require(PyDict_New());
    Ref fromlist = require(PyTuple_New(static_cast<Py_ssize_t>(from.size())));
    Py_ssize_t i = 0;
    for (PyObject* name : from) {
        PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name));
    }
    Ref module = require(PyImport_ImportModuleLevelObject(module_name, state.dict, locals.get(),
                                                          fromlist.get(), level));
    for (PyObject* name : from) {
        Ref value = import_from(module.get(), name);
        bind_global(name, value.get());
    }
}

void put(PyObject* ns, PyObject* name, Ref value) {
    require_ok(PyDict_SetItem(ns, name, value.get()));
}

Ref new_namespace(PyObject* qualname) {
    Ref ns = require(PyDict_New());
    require_ok(PyDict_SetItem(ns.get(), names.dunder_module, names.module_name));
    require_ok(PyDict_SetItem(ns.get(), names.dunder_qualname, qualname));
    return ns;
}

Ref new_class(PyObject* name, PyObject* ns) {
    Ref bases = require(PyTuple_New(0));
    return call(reinterpret_cast<PyObject*>(&PyType_Type), name, bases.get(), ns);
}

// Which layout the fast paths use, for tests and bug reports: the methods' type carries it as
// `fast_paths` (the layout's name, or "off"). The type is the module's own and immutable to host
// code, so it is written here directly.
void report_fast_paths() {
    Ref text = require(PyUnicode_FromString(host::layout_on ? host::layout::name : "off"));
    PyObject* dict = native_function_type->tp_dict;
    require_ok(PyDict_SetItemString(dict, "fast_paths", text.get()));
    PyType_Modified(native_function_type);
}

void build_classes() {
    Ref filename = Ref::borrow(PyDict_GetItemWithError(state.dict, names.dunder_file));
    if (!filename && PyErr_Occurred()) {
        throw_error();
    }
    auto function = [&](const Signature& sig, PyObject* defaults = nullptr) {
        return make_function(sig, defaults, filename.get());
    };
    auto class_method = [&](const Signature& sig) {
        Ref f = function(sig);
        return require(PyClassMethod_New(f.get()));
    };

    Ref app = new_namespace(names.AppCheckData);
    put(app.get(), names.dunder_init, function(app_init_sig));
    put(app.get(), names.dunder_repr, function(app_repr_sig));

    Ref file = new_namespace(names.qual_file_check_data);
    Ref file_defaults =
        require(PyTuple_Pack(5, names.empty, names.empty, names.empty, names.empty, names.one));
    put(file.get(), names.dunder_init, function(file_init_sig, file_defaults.get()));
    put(file.get(), names.as_dict, function(file_as_dict_sig));
    Ref file_class = new_class(names.FileCheckData, file.get());
    require_ok(PyDict_SetItem(app.get(), names.FileCheckData, file_class.get()));

    Ref getter = function(app_compatible_sig);
    put(app.get(), names.compatible, call1(state.property, getter.get()));
    Ref add_defaults = require(PyTuple_Pack(1, names.one));
    put(app.get(), names.add, function(app_add_sig, add_defaults.get()));
    put(app.get(), names.as_instance, class_method(app_as_instance_sig));
    put(app.get(), names.covert_to_obj, function(app_covert_to_obj_sig));
    put(app.get(), names.as_dict, function(app_as_dict_sig));
    put(app.get(), names.is_changed, function(app_is_changed_sig));
    put(app.get(), names.save_to_db, function(app_save_to_db_sig));
    put(app.get(), names.get_from_db, class_method(app_get_from_db_sig));
    Ref app_class = new_class(names.AppCheckData, app.get());
    bind_global(names.AppCheckData, app_class.get());

    state.file_type = reinterpret_cast<PyTypeObject*>(file_class.release());
    state.app_type = reinterpret_cast<PyTypeObject*>(app_class.release());
    install_fast_paths(state.app_type, state.file_type);
    report_fast_paths();
}

void run_import_steps() {
    intern_names();
    ready_function_type();

    PyObject* builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        throw_error();
    }
    state.builtins = Py_NewRef(builtins);
    state.property = capture_builtin(names.property);
    state.all = capture_builtin(names.all);
    state.all_is_builtin = is_host_all(state.all);

    Ref time = require(PyImport_ImportModuleLevelObject(names.time, state.dict, nullptr, nullptr, 0));
    bind_global(names.time, time.get());
    capture_host_strftime(time.get());
    import_names(names.lantaris_utils, 0, {names.BaseConfig, names.logger, names.DataNotExistsError});
    import_names(names.sqlitedb, 1, {names.SQLiteDB});
    build_classes();
}

// A failed import leaves nothing behind: the next attempt starts afresh with a new module.
void release_state() {
    state.dict = nullptr;
    Py_CLEAR(state.builtins);
    Py_CLEAR(state.property);
    Py_CLEAR(state.all);
    state.all_is_builtin = false;
    PyObject* app_type = reinterpret_cast<PyObject*>(state.app_type);
    PyObject* file_type = reinterpret_cast<PyObject*>(state.file_type);
    state.app_type = nullptr;
    state.file_type = nullptr;
    Py_XDECREF(app_type);
    Py_XDECREF(file_type);
    Py_CLEAR(state.module);
}

int exec_module(PyObject* module) {
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;  // already done, or in progress further up this import
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'output' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    state.dict = PyModule_GetDict(module);
    const int status = guard_status(run_import_steps);
    if (status < 0) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        release_state();
        PyErr_Restore(type, value, traceback);
    }
    return status;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "output",
    "\nCheck result records of applications and their dependencies, with their SQLite store.\n",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace lantaris

extern "C" PyMODINIT_FUNC PyInit_output(void) { return PyModuleDef_Init(&lantaris::module_def); }
