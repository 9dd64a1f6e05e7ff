// Method signatures and the one argument-binding routine every method shares.
#pragma once

#include "names.hpp"

namespace lantaris {

constexpr int max_params = 8;

// The body of a method: receives every parameter bound (borrowed for the duration of the call),
// the instance or class first. Returns a new reference or throws PyError.
using Impl = Ref (*)(PyObject* const* args);

struct Signature {
    const char* name;      // bare name: __name__ and the name in binding messages
    const char* qualname;  // __qualname__
    const char* doc;       // UTF-8 docstring, or nullptr for none
    int nparams;           // including self / cls
    PyObject* Names::*params[max_params];
    Impl impl;

    PyObject* param(int i) const { return names.*params[i]; }
};

// Binds `nargs` positional arguments and `nkw` keyword arguments (names in `kwnames`, values in
// `kwvalues`) to the parameters of `sig`, filling out[0 .. sig.nparams) with borrowed references;
// `defaults` is the function's current defaults tuple (or NULL), held by the caller. A wrong call
// throws with the host's TypeError set.
void bind(const Signature& sig, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
          PyObject* const* kwnames, PyObject* const* kwvalues, Py_ssize_t nkw, PyObject** out);

}  // namespace lantaris
