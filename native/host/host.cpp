// The switch of the layout-dependent paths, and the lookups whose best form depends on the host.
#include "host.hpp"

#include <cstdlib>
#include <cstring>

namespace lantaris {
namespace host {

bool layout_on = false;

bool fast_paths_allowed() {
    const char* value = std::getenv("LANTARIS_FAST_PATHS");
    return value == nullptr || std::strcmp(value, "0") != 0;
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // From 3.12 static builtin types keep their dict in the interpreter, not in tp_dict.
        Ref dict = Ref::steal(PyType_GetDict(base));
#else
        Ref dict = Ref::borrow(base->tp_dict);
#endif
        if (!dict) {
            continue;
        }
        PyObject* found = PyDict_GetItemWithError(dict.get(), name);
        if (found != nullptr) {
            return found;  // borrowed: the class dict holds it, the MRO holds the class
        }
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

int get_method(PyObject* obj, PyObject* name, PyObject** found) {
#if PY_VERSION_HEX < 0x030D0000 && !defined(LANTARIS_NO_FAST_PATHS)
    // Private in 3.11 and 3.12 and gone from the headers in 3.13: it spares the bound method.
    if (layout_on) {
        *found = nullptr;
        const int unbound = _PyObject_GetMethod(obj, name, found);
        return *found == nullptr ? -1 : unbound;
    }
#endif
    *found = PyObject_GetAttr(obj, name);
    return *found == nullptr ? -1 : 0;
}

unsigned int class_tag(PyTypeObject* type) {
    if (current_tag(type) == 0) {
#if PY_VERSION_HEX >= 0x030C0000
        PyUnstable_Type_AssignVersionTag(type);
#else
        // 3.11 has no call that only assigns a tag: its type-cache lookup assigns one as it
        // caches a name, and calls no descriptor. Without it a class that nothing else looks
        // up (as with the fast paths off) keeps no tag, and every check verifies it anew.
        (void)_PyType_Lookup(type, names.dunder_init);
#endif
    }
    return current_tag(type);
}

}  // namespace host
}  // namespace lantaris
