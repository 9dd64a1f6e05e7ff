// Detection of unmodified classes and host functions, so that hot paths can skip generic
// machinery where doing so changes nothing observable. Every fast path keeps its generic twin and
// takes it as soon as a check fails.
#pragma once

#include "host/host.hpp"

namespace lantaris {

// Remembers the version tag of a class at which it was last verified to be as the module built it.
// The guarded class is the module's own (held by the module state), and the host changes its tag
// on any change to it or its bases and never gives a tag twice, so an equal tag proves that
// nothing changed. The members the verification found are kept, owned, for the fast paths.
class ClassGuard {
public:
    // Checks the class and records in `found` the members the fast paths call.
    using Verify = bool (*)(PyTypeObject*, ClassGuard& found);

    explicit ClassGuard(Verify verify) : verify_(verify) {}

    // True when `type` is the guarded class and still unmodified.
    bool unmodified(PyTypeObject* type) {
        if (type != type_ || type == nullptr) {
            return false;
        }
        if (tag_ != 0 && host::current_tag(type) == tag_) {
            return ok_;
        }
        return reverify();
    }

    void watch(PyTypeObject* type) {
        type_ = type;
        tag_ = 0;
    }

    // The class's own __init__ and one more member (add, as_dict) as found by the verification.
    // Borrowed from the class dict, and used only right after unmodified() returned true and
    // before any host code runs: an unchanged tag proves the class dict still holds them.
    PyObject* init() const { return init_; }
    PyObject* member() const { return member_; }
    void record(PyObject* init, PyObject* member) {
        init_ = init;
        member_ = member;
    }

private:
    bool reverify();

    Verify verify_;
    PyTypeObject* type_ = nullptr;  // borrowed: the module state holds the class
    unsigned int tag_ = 0;          // the tag at the last verification (0: none)
    bool ok_ = false;               // what that verification found
    PyObject* init_ = nullptr;
    PyObject* member_ = nullptr;
};

extern ClassGuard file_class_guard;  // AppCheckData.FileCheckData
extern ClassGuard app_class_guard;   // AppCheckData

// Calls a class the way the host's type call does, for the cases the fast paths leave.
PyObject* call_class_generically(PyTypeObject* type, PyObject* const* args, size_t nargsf,
                                 PyObject* kwnames);

// Initialises `self`, just made by the class's tp_new, as the host's type call does: through
// the class's tp_init with the call's own arguments. Throws on failure.
void init_generically(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames);

// Installs the fast construction and text-form slots on the two classes just built.
void install_fast_paths(PyTypeObject* app_type, PyTypeObject* file_type);

// Remembers the host's own time.strftime from the time module found at import (if it is one).
void capture_host_strftime(PyObject* time_module);

// time.strftime(pattern) for the timestamp pattern when `strftime` is the host's own function;
// an empty Ref when the generic call must be made.
Ref host_timestamp(PyObject* strftime);

}  // namespace lantaris
