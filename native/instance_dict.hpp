// Attributes of unmodified records through their instance dict, with the public API only: the
// portable counterpart of the inline-slot paths in host/.
//
// For an instance of a class that the class guard has verified (no descriptor, __getattr__ or
// __setattr__ of its own for the names concerned), reading or writing such an attribute is
// exactly a lookup or store in the instance's dict. The dict is made once, on first use, as
// vars() would make it. The whole-dict check compares keys by their characters, never through
// host code.
#pragma once

#include "names.hpp"

namespace lantaris {
namespace instance_dict {

// The instance's attribute dict (a new reference), made if it has none yet.
inline Ref of(PyObject* obj) { return require(PyObject_GenericGetDict(obj, nullptr)); }

enum class Found { yes, no, unsure };

// The value filed under `name` (an exact str) in `dict`, in *value. This is the lookup the
// host's own attribute read makes in that dict, so a key whose comparison runs host code runs it
// here too; the caller holds the dict, and the value is held before anything else runs.
inline Found find(PyObject* dict, PyObject* name, Ref* value) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* found = nullptr;
    if (require_ok(PyDict_GetItemRef(dict, name, &found)) == 0) {
        return Found::no;
    }
    *value = Ref::steal(found);
#else
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (found == nullptr) {
        if (PyErr_Occurred()) {
            throw_error();
        }
        return Found::no;
    }
    *value = Ref::borrow(found);
#endif
    return Found::yes;
}

// find(), trying first the entry at insertion position `hint`, where the class's own __init__
// puts `name`. The key found there is compared now, so a hint that no longer fits costs only
// the ordinary lookup.
inline Found find_at(PyObject* dict, PyObject* name, Py_ssize_t hint, Ref* value) {
    Py_ssize_t pos = hint;
    PyObject* key = nullptr;
    PyObject* found = nullptr;
    if (hint >= 0 && PyDict_Next(dict, &pos, &key, &found) &&
        (key == name || (PyUnicode_CheckExact(key) && same_text(key, name)))) {
        *value = Ref::borrow(found);
        return Found::yes;
    }
    return find(dict, name, value);
}

// True when `dict` holds exactly the keys keys[0..n), in that order; their values, borrowed, in
// values[0..n).
inline bool exactly(PyObject* dict, PyObject* const* keys, int n, PyObject** values) {
    if (PyDict_GET_SIZE(dict) != n) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (int i = 0; i < n; ++i) {
        if (!PyDict_Next(dict, &pos, &key, &value)) {
            return false;
        }
        if (key != keys[i] && !(PyUnicode_CheckExact(key) && same_text(key, keys[i]))) {
            return false;
        }
        values[i] = value;
    }
    return true;
}

}  // namespace instance_dict
}  // namespace lantaris
