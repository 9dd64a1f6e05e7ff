// Fast paths taken only while the classes (or host functions) are exactly as the module made or
// found them; each falls back to the generic host route otherwise.
#include "fastpath.hpp"

#include "classes.hpp"
#include "function.hpp"
#include "names.hpp"
#include "host/host.hpp"
#include "stack.hpp"
#include "state.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace lantaris {
namespace {

// ---- verification of the classes -----------------------------------------------------------

// Instances are made by object.__new__ and use the ordinary attribute protocol, so calling the
// class is tp_new followed by __init__, and nothing else runs.
bool plain_class(PyTypeObject* type) {
    return Py_IS_TYPE(type, &PyType_Type) && type->tp_new == PyBaseObject_Type.tp_new &&
           type->tp_getattro == PyObject_GenericGetAttr &&
           type->tp_setattro == PyObject_GenericSetAttr &&
           PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
}

// The member `name` of the class when it is the module's own function for `sig`, else nullptr.
PyObject* finds(PyTypeObject* type, PyObject* name, const Signature& sig) {
    PyObject* found = host::type_lookup(type, name);  // borrowed; runs no host code
    return found != nullptr && is_function_for(found, sig) ? found : nullptr;
}

bool verify_file_class(PyTypeObject* type, ClassGuard& found) {
    found.record(nullptr, nullptr);
    PyObject* init = finds(type, names.dunder_init, file_init_sig);
    PyObject* as_dict = finds(type, names.as_dict, file_as_dict_sig);
    if (!plain_class(type) || init == nullptr || as_dict == nullptr) {
        return false;
    }
    // A class attribute of one of these names would take part in reading or writing them.
    for (PyObject* name : {names.file_path, names.dep_pkg_name, names.dep_pkg_version,
                           names.dep_lib_path, names.dep_func_name, names.compatible}) {
        if (host::type_lookup(type, name) != nullptr) {
            return false;
        }
    }
    found.record(init, as_dict);
    return true;
}

bool verify_app_class(PyTypeObject* type, ClassGuard& found) {
    found.record(nullptr, nullptr);
    PyObject* init = finds(type, names.dunder_init, app_init_sig);
    if (!plain_class(type) || init == nullptr ||
        host::type_lookup(type, names.FileCheckData) !=
            reinterpret_cast<PyObject*>(state.file_type)) {
        return false;
    }
    for (PyObject* name : {names.app_path, names.app_check_time, names.app_create_time,
                           names.message, names.compatible_data}) {
        if (host::type_lookup(type, name) != nullptr) {
            return false;
        }
    }
    // add may have been replaced; the fast paths that call it directly check for null.
    found.record(init, finds(type, names.add, app_add_sig));
    return true;
}

// ---- construction ---------------------------------------------------------------------------

// What calling the unmodified AppCheckData does: object.__new__, then the __init__ the class
// has after that allocation (a collection during it can run code that replaces members), called
// with the instance first; its own __init__ directly, anything else through the host's slot.
PyObject* construct_app(PyTypeObject* type, PyObject* const* args, size_t nargsf,
                        PyObject* kwnames) {
    return guard([&]() -> Ref {
        Ref self = require(type->tp_new(type, names.empty_tuple, nullptr));
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
        if (!app_class_guard.unmodified(type) || total >= max_params) {
            init_generically(self.get(), args, nargsf, kwnames);
            return self;
        }
        Ref init = Ref::borrow(app_class_guard.init());
        if (!init) {
            init_generically(self.get(), args, nargsf, kwnames);
            return self;
        }
        PyObject* stack[max_params];
        stack[0] = self.get();
        std::memcpy(stack + 1, args, sizeof(PyObject*) * static_cast<size_t>(total));
        Ref result = require(PyObject_Vectorcall(init.get(), stack, nargs + 1, kwnames));
        return self;  // the native __init__ always returns None
    });
}

using Construct = PyObject* (*)(PyTypeObject*, PyObject* const*, size_t, PyObject*);

// Calls of the class object itself: the fast construction while the class is unmodified.
template <ClassGuard& guard, Construct construct>
PyObject* class_vectorcall(PyObject* type, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
    auto* cls = reinterpret_cast<PyTypeObject*>(type);
    if (!guard.unmodified(cls)) {
        // Host code (a replaced __init__ or __new__) can call the class again from here.
        RecursionScope scope;
        if (!scope.entered()) {
            return nullptr;
        }
        return call_class_generically(cls, args, nargsf, kwnames);
    }
    // The unmodified class runs no host code of its own; where a collection during its
    // allocation changed the class, the generic __init__ it calls holds the count instead.
    return construct(cls, args, nargsf, kwnames);
}

// repr() of an AppCheckData itself. Assigning __repr__ on the class makes the host replace this
// slot, and subclasses get the host's generic slot, so it serves only the unmodified method.
PyObject* app_repr_slot(PyObject* self) {
    RecursionScope scope;
    if (!scope.entered()) {
        return nullptr;
    }
    return guard([&] { return record_text(self); });
}

// ---- the host's own strftime ----------------------------------------------------------------

PyCFunction host_strftime = nullptr;

bool in_range(int value, int low, int high) { return value >= low && value <= high; }

void put_digits(char* out, int value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

// The keyword arguments of a vectorcall as a new dict, or an empty Ref when there are none.
Ref keyword_dict(PyObject* const* values, PyObject* kwnames) {
    if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
        return Ref();
    }
    Ref dict = require(PyDict_New());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
        require_ok(PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), values[i]));
    }
    return dict;
}

}  // namespace

ClassGuard file_class_guard(verify_file_class);

void init_generically(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    initproc init = Py_TYPE(self)->tp_init;
    if (init == nullptr) {
        return;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional = require(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    }
    Ref keywords = keyword_dict(args + nargs, kwnames);
    // A replaced __init__ is host code that can call the class again.
    RecursionScope scope;
    if (!scope.entered()) {
        throw_error();
    }
    require_ok(init(self, positional.get(), keywords.get()));
}

PyObject* call_class_generically(PyTypeObject* type, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames) {
    return guard([&]() -> Ref {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        Ref positional = require(PyTuple_New(nargs));
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
        }
        Ref keywords = keyword_dict(args + nargs, kwnames);
        // The metaclass's own call slot (type.__call__): the class's vectorcall is this module's.
        ternaryfunc call = Py_TYPE(type)->tp_call;
        return require(call(reinterpret_cast<PyObject*>(type), positional.get(), keywords.get()));
    });
}
ClassGuard app_class_guard(verify_app_class);

bool ClassGuard::reverify() {
    PyTypeObject* type = type_;
    // The tag is taken first: the verification runs no host code, so the class it checks is the
    // class as of this tag.
    const unsigned int tag = host::class_tag(type);
    const bool ok = verify_(type, *this);
    tag_ = tag;
    ok_ = ok;
    return ok;
}

void install_fast_paths(PyTypeObject* app_type, PyTypeObject* file_type) {
    // Calls of the class objects themselves; never inherited by subclasses.
    file_type->tp_vectorcall = class_vectorcall<file_class_guard, construct_file_record>;
    app_type->tp_vectorcall = class_vectorcall<app_class_guard, construct_app>;
    app_type->tp_repr = app_repr_slot;
    file_class_guard.watch(file_type);
    app_class_guard.watch(app_type);
    enable_file_fast_paths(file_type);
    enable_app_fast_paths(app_type);
}

void capture_host_strftime(PyObject* time_module) {
    host_strftime = nullptr;
    if (!PyModule_Check(time_module)) {
        return;
    }
    PyModuleDef* def = PyModule_GetDef(time_module);
    if (def == nullptr || def->m_name == nullptr || std::strcmp(def->m_name, "time") != 0 ||
        def->m_methods == nullptr) {
        return;
    }
    for (PyMethodDef* method = def->m_methods; method->ml_name != nullptr; ++method) {
        if (std::strcmp(method->ml_name, "strftime") == 0 && (method->ml_flags & METH_VARARGS)) {
            host_strftime = method->ml_meth;
        }
    }
}

Ref host_timestamp(PyObject* strftime) {
    if (host_strftime == nullptr || !PyCFunction_Check(strftime) ||
        PyCFunction_GET_FUNCTION(strftime) != host_strftime) {
        return Ref();
    }
    // As time.strftime does for the current time: time(), then localtime_r, then strftime.
    const time_t now = time(nullptr);
    struct tm parts;
    errno = 0;
    if (localtime_r(&now, &parts) == nullptr) {
        return Ref();  // the host's function reports the failure itself
    }
    // The pattern has only numeric fields, which every locale writes in ASCII digits; for
    // four-digit years they are written here directly, otherwise by the C library.
    const int year = parts.tm_year + 1900;
    if (year >= 1000 && year <= 9999 && in_range(parts.tm_mon, 0, 11) &&
        in_range(parts.tm_mday, 1, 31) && in_range(parts.tm_hour, 0, 23) &&
        in_range(parts.tm_min, 0, 59) && in_range(parts.tm_sec, 0, 61)) {
        char text[19];
        put_digits(text, year, 4);
        text[4] = '-';
        put_digits(text + 5, parts.tm_mon + 1, 2);
        text[7] = '-';
        put_digits(text + 8, parts.tm_mday, 2);
        text[10] = ' ';
        put_digits(text + 11, parts.tm_hour, 2);
        text[13] = ':';
        put_digits(text + 14, parts.tm_min, 2);
        text[16] = ':';
        put_digits(text + 17, parts.tm_sec, 2);
        return require(PyUnicode_FromKindAndData(PyUnicode_1BYTE_KIND, text, sizeof text));
    }
    char text[64];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    if (length == 0) {
        return Ref();
    }
    for (size_t i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return Ref();  // a locale with other digits: let the host decode it
        }
    }
    return require(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length)));
}

}  // namespace lantaris
