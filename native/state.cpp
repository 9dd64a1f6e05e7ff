// Module-wide state and the lookup of module-level names.
#include "state.hpp"

#include "names.hpp"

namespace lantaris {

ModuleState state;

Ref lookup_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(state.dict, name);
    if (found != nullptr) {
        // The dict lookup gives a borrowed reference, so it is made strong before later host code
        // can rebind the name and free the value.
        return Ref::borrow(found);
    }
    if (PyErr_Occurred()) {
        throw_error();
    }
    Ref builtin = Ref::steal(PyObject_GetAttr(state.builtins, name));
    if (!builtin) {
        // Only a missing attribute becomes NameError; other failures pass through unchanged.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        }
        throw_error();
    }
    return builtin;
}

}  // namespace lantaris
