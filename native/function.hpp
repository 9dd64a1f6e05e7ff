// The native function type: a callable that behaves like a function defined in a class body.
#pragma once

#include "arguments.hpp"

namespace lantaris {

struct NativeFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const Signature* sig;
    PyObject* name;         // __name__: str
    PyObject* qualname;     // __qualname__: str
    PyObject* module;       // __module__
    PyObject* doc;          // __doc__ (NULL reads as None)
    PyObject* defaults;     // __defaults__: tuple or NULL
    PyObject* kwdefaults;   // __kwdefaults__: dict or NULL
    PyObject* annotations;  // __annotations__: dict, made on first read
    PyObject* code;         // __code__: describes the parameters to introspection
    PyObject* dict;         // __dict__
    PyObject* weakreflist;
};

// Made once per process by ready_function_type().
extern PyTypeObject* native_function_type;

// Readies the type (once per process). Throws on failure.
void ready_function_type();

// A new function for `sig`; `defaults` is a tuple or NULL, `filename` names the module's file in
// the introspection code object.
Ref make_function(const Signature& sig, PyObject* defaults, PyObject* filename);

// True when `obj` is a native function made for `sig` (a cheap identity test for fast paths).
inline bool is_function_for(PyObject* obj, const Signature& sig) {
    return Py_IS_TYPE(obj, native_function_type) &&
           reinterpret_cast<NativeFunction*>(obj)->sig == &sig;
}

}  // namespace lantaris
