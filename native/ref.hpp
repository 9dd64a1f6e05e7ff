// Ownership of host references and the error convention of the native code.
//
// `Ref` owns one strong reference; there is no implicit conversion to or from PyObject*, so every
// place that takes or gives up ownership says so (`steal`, `borrow`, `release`). Inside the module
// a failure throws `PyError`, which means "the host's error indicator is set"; `guard` turns it (and
// any C++ exception) into the host's NULL / -1 convention at each entry point.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace lantaris {

// Thrown when the host's error indicator has been set.
struct PyError {};

[[noreturn]] inline void throw_error() { throw PyError{}; }

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    // The new value is installed before the old one is released: releasing can run host code
    // that reads the variable being assigned.
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = p_;
        p_ = other.p_;
        other.p_ = nullptr;
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // Takes over a new reference (which may be NULL).
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Adds a reference to a borrowed one (which may be NULL).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const noexcept { return p_; }
    // Gives up ownership to the caller.
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept {
        PyObject* old = p_;
        p_ = nullptr;
        Py_XDECREF(old);
    }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A new reference from a host call, or PyError when the call failed.
inline Ref require(PyObject* result) {
    if (result == nullptr) {
        throw_error();
    }
    return Ref::steal(result);
}

// A status from a host call (negative on failure).
inline int require_ok(int status) {
    if (status < 0) {
        throw_error();
    }
    return status;
}

// Sets the error indicator for whatever the body threw. Never throws.
inline void translate_exception() noexcept {
    try {
        throw;
    } catch (const PyError&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
        }
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// Runs `body` (returning Ref) at a boundary to the host: a new reference, or NULL with an error set.
template <class Body>
PyObject* guard(Body&& body) noexcept {
    try {
        return std::forward<Body>(body)().release();
    } catch (...) {
        translate_exception();
        return nullptr;
    }
}

// As `guard`, for slots that report failure with -1.
template <class Body>
int guard_status(Body&& body) noexcept {
    try {
        std::forward<Body>(body)();
        return 0;
    } catch (...) {
        translate_exception();
        return -1;
    }
}

// Common calls, each giving a new reference or throwing.
inline Ref getattr(PyObject* obj, PyObject* name) { return require(PyObject_GetAttr(obj, name)); }

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    require_ok(PyObject_SetAttr(obj, name, value));
}

inline Ref call0(PyObject* callable) { return require(PyObject_CallNoArgs(callable)); }

inline Ref call1(PyObject* callable, PyObject* arg) {
    return require(PyObject_CallOneArg(callable, arg));
}

inline Ref none() { return Ref::borrow(Py_None); }

inline bool truth(PyObject* value) { return require_ok(PyObject_IsTrue(value)) != 0; }

}  // namespace lantaris
