// Argument binding: positional-or-keyword parameters with trailing defaults, and its messages.
//
// The order of the checks is part of the interface: too many positional arguments first, then the
// first required parameter left unbound (in parameter order), and only then, in keyword order, the
// first keyword that names no parameter or repeats a positional one.
#include "arguments.hpp"

namespace lantaris {
namespace {

[[noreturn]] void raise_count(const Signature& sig, bool exact, Py_ssize_t nmin, Py_ssize_t nmax,
                              Py_ssize_t found) {
    Py_ssize_t expected = nmax;
    const char* qualifier = "at most";
    if (found < nmin) {
        expected = nmin;
        qualifier = "at least";
    }
    if (exact) {
        qualifier = "exactly";
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 sig.name, qualifier, expected, expected == 1 ? "" : "s", found);
    throw_error();
}

// Index of the parameter named `key`, or -1. Interned names match by identity; other strings
// (subclasses included) by their characters, never through a user-defined __eq__.
int find_param(const Signature& sig, PyObject* key) {
    for (int i = 0; i < sig.nparams; ++i) {
        if (sig.param(i) == key) {
            return i;
        }
    }
    if (!PyUnicode_Check(key)) {
        return -1;
    }
    for (int i = 0; i < sig.nparams; ++i) {
        if (same_text(sig.param(i), key)) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void bind(const Signature& sig, PyObject* defaults, PyObject* const* args, Py_ssize_t nargs,
          PyObject* const* kwnames, PyObject* const* kwvalues, Py_ssize_t nkw, PyObject** out) {
    const Py_ssize_t nparams = sig.nparams;
    if (nargs == nparams && nkw == 0) {
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            out[i] = args[i];
        }
        return;  // the common call: every parameter by position
    }
    const Py_ssize_t ndefaults_all = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Like a host function, only the last nparams defaults can apply.
    const Py_ssize_t ndefaults = ndefaults_all < nparams ? ndefaults_all : nparams;
    const Py_ssize_t nrequired = nparams - ndefaults;
    const bool exact = ndefaults == 0;

    if (nargs > nparams) {
        raise_count(sig, exact, nrequired, nparams, nargs);
    }
    Py_ssize_t i = 0;
    for (; i < nargs; ++i) {
        out[i] = args[i];
    }
    for (; i < nparams; ++i) {
        out[i] = nullptr;
    }

    if (nkw == 0) {
        if (nargs < nrequired) {
            raise_count(sig, exact, nrequired, nparams, nargs);
        }
    } else {
        Py_ssize_t matched = 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            const int at = find_param(sig, kwnames[k]);
            if (at >= nargs) {
                out[at] = kwvalues[k];
                ++matched;
            }
        }
        for (i = nargs; i < nrequired; ++i) {
            if (out[i] == nullptr) {
                raise_count(sig, exact, nrequired, nparams, i);
            }
        }
        if (matched != nkw) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = kwnames[k];
                if (!PyUnicode_Check(key)) {
                    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
                    throw_error();
                }
                const int at = find_param(sig, key);
                if (at < 0) {
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                                 sig.name, key);
                    throw_error();
                }
                if (at < nargs) {
                    PyErr_Format(PyExc_TypeError,
                                 "%s() got multiple values for keyword argument '%U'", sig.name,
                                 key);
                    throw_error();
                }
            }
        }
    }

    for (i = nrequired; i < nparams; ++i) {
        if (out[i] == nullptr) {
            out[i] = PyTuple_GET_ITEM(defaults, ndefaults_all - (nparams - i));
        }
    }
}

}  // namespace lantaris
