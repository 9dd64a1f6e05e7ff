// The native function type: binding as a method, introspection attributes, calls through
// vectorcall, and support for the garbage collector.
#include "function.hpp"

#include "stack.hpp"

#include <structmember.h>

#include <cstddef>

namespace lantaris {

// Turns a Signature into a Python callable that acts like a function defined in a class body.
// ready_function_type must run first, since make_function allocates from the type it stores here.
// A call arrives in function_vectorcall, which passes complete positional arguments straight to
// the signature's impl and otherwise has bind lay them out first. Calls read the writable
// __defaults__ slot, so a change made from Python affects the next call that needs binding. The
// garbage collector hooks, the setters and the deallocator share one rule: name, qualname and code
// stay non-null until deallocation, while the other object fields may become NULL.
PyTypeObject* native_function_type = nullptr;

namespace {

NativeFunction* as_function(PyObject* self) { return reinterpret_cast<NativeFunction*>(self); }

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    NativeFunction* f = as_function(callable);
    // Methods call each other through host objects (an element's as_dict, an instance's add):
    // without this a self-referencing record would overflow the C stack.
    RecursionScope scope;
    if (!scope.entered()) {
        return nullptr;
    }
    return guard([&] {
        // The raw count may carry the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, which this strips.
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nargs == f->sig->nparams && nkw == 0) {
            return f->sig->impl(args);  // every parameter by position: nothing to bind
        }
        // Held for the call: the body may run code that replaces __defaults__.
        Ref defaults = Ref::borrow(f->defaults);
        // kwnames may be NULL or an empty tuple, and neither has a first item to point at.
        PyObject* const* kwnames_items = nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr;
        PyObject* bound[max_params];
        // Keyword values follow the positional ones in args. For f(x, b=1), nargs is 1 and nkw is
        // 1, so args[0] is x and args + nargs points at the value for b.
        bind(*f->sig, defaults.get(), args, nargs, kwnames_items, args + nargs, nkw, bound);
        return f->sig->impl(bound);
    });
}

// Through the class (or None, as host functions do) the plain function; through an instance a
// bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    // The bound method holds both objects and puts obj in front of the arguments when called.
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Visits the references the function owns, including the one to its heap-allocated type. The weak
// reference list is left out because it owns nothing, and sig is not a Python object.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunction* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks cycles through the writable attributes; name, qualname and code stay, so the function
// still shows and binds its arguments if something reaches it afterwards.
int function_clear(PyObject* self) {
    NativeFunction* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    NativeFunction* f = as_function(self);
    // Kept in a local because the type's reference is dropped only after the object's memory, and
    // its type pointer with it, has been freed.
    PyTypeObject* type = Py_TYPE(self);
    // Untracking comes first, so a collection started by the releases below cannot traverse a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (f->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->code);
    type->tp_free(self);
    Py_DECREF(type);
}

// Setters follow the host function's rules and messages.
int set_string(PyObject** slot, PyObject* value, const char* message) {
    // A NULL value means deletion, which is refused too. The getters and the repr use name and
    // qualname without a null check, so these slots must always hold a str.
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    // The new value is in place before the old one is released, because that release can run code
    // that reads this slot.
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// None or deletion clears the slot; otherwise the value must pass `check`.
int set_optional(PyObject** slot, PyObject* value, int (*check)(PyObject*), const char* message) {
    // Assigning None to __defaults__ stores NULL: or_none turns it back into None on reading, and
    // bind then receives no defaults.
    if (value == nullptr || value == Py_None) {
        Py_CLEAR(*slot);
        return 0;
    }
    if (!check(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(value));
    return 0;
}

// The check macros wrapped as functions, so that set_optional can take their address. Subclasses
// pass as well.
int is_tuple(PyObject* v) { return PyTuple_Check(v); }
int is_dict(PyObject* v) { return PyDict_Check(v); }

PyObject* or_none(PyObject* v) { return Py_NewRef(v ? v : Py_None); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject* self, PyObject* value, void*) {
    return set_string(&as_function(self)->name, value, "__name__ must be set to a string object");
}
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_string(&as_function(self)->qualname, value,
                      "__qualname__ must be set to a string object");
}
PyObject* get_defaults(PyObject* self, void*) { return or_none(as_function(self)->defaults); }
int set_defaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&as_function(self)->defaults, value, is_tuple,
                        "__defaults__ must be set to a tuple object");
}
PyObject* get_kwdefaults(PyObject* self, void*) { return or_none(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
    return set_optional(&as_function(self)->kwdefaults, value, is_dict,
                        "__kwdefaults__ must be set to a dict object");
}
PyObject* get_annotations(PyObject* self, void*) {
    NativeFunction* f = as_function(self);
    if (f->annotations == nullptr) {
        // The new dict is stored, so entries a caller adds to it survive until the next read. If
        // creation fails the field stays NULL, the error propagates, and a later read tries again.
        f->annotations = PyDict_New();
    }
    return Py_XNewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    return set_optional(&as_function(self)->annotations, value, is_dict,
                        "__annotations__ must be set to a dict object");
}

// Returning a string rather than a tuple tells pickle to save a global reference, so the function
// must be reachable under that name when it is pickled and loaded.
PyObject* function_reduce(PyObject* self, PyObject*) {
    // Pickled by reference, like a host function: its qualified name within the module.
    return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a NULL field as None. PyType_FromSpec takes the three offset entries as the
// type's vectorcall, dict and weak reference offsets, which is why they must be read-only
// T_PYSSIZET members.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), 0, nullptr},
    {"__code__", T_OBJECT, offsetof(NativeFunction, code), READONLY, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(NativeFunction, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(NativeFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(NativeFunction, weakreflist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// PyVectorcall_Call unpacks a tuple and dict call and forwards it through the vectorcall field, so
// both calling conventions end in function_vectorcall.
PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// The method descriptor flag lets the interpreter skip function_descr_get and pass the instance as
// the first argument, so both routes must give the same call. Instantiation from Python is
// disallowed, which leaves creation to make_function.
PyType_Spec function_spec = {
    "lantaris.check.db.output.native_function",
    sizeof(NativeFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// A code object carrying the parameter names, so that signature tools see the parameters.
Ref make_code(const Signature& sig, PyObject* filename, PyObject* qualname) {
    const char* file = "<native>";
    if (filename != nullptr && PyUnicode_Check(filename)) {
        // The UTF-8 buffer belongs to filename, so it is not freed here.
        file = PyUnicode_AsUTF8(filename);
        if (file == nullptr) {
            throw_error();
        }
    }
    // An empty code object takes no parameters; the replace call below produces a copy that does.
    Ref empty = Ref::steal(reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, sig.name, 0)));
    if (!empty) {
        throw_error();
    }
    Ref varnames = require(PyTuple_New(sig.nparams));
    for (int i = 0; i < sig.nparams; ++i) {
        PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(sig.param(i)));
    }
    // One number serves as both co_argcount and co_nlocals, since every local is a parameter. With
    // two parameters both are 2 and co_varnames holds two names; replace rejects a local count
    // that differs from the names.
    Ref count = require(PyLong_FromLong(sig.nparams));
    // The order here must match the values in args after the code object.
    Ref kwnames = require(PyTuple_Pack(4, names.co_argcount, names.co_nlocals, names.co_varnames,
                                       names.co_qualname));
    // The leading nullptr is the spare slot that PY_VECTORCALL_ARGUMENTS_OFFSET promises the
    // callee it may overwrite. The call starts at args + 1 with one positional argument, the code
    // object itself, followed by four keyword values.
    PyObject* args[] = {nullptr, empty.get(), count.get(), count.get(), varnames.get(), qualname};
    return require(PyObject_VectorcallMethod(names.replace, args + 1,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace

void ready_function_type() {
    if (native_function_type != nullptr) {
        return;
    }
    PyObject* type = PyType_FromSpec(&function_spec);
    if (type == nullptr) {
        throw_error();
    }
    native_function_type = reinterpret_cast<PyTypeObject*>(type);
}

Ref make_function(const Signature& sig, PyObject* defaults, PyObject* filename) {
    // Everything that can throw is built before the allocation, while Ref objects still release it
    // on failure. Past the allocation check, only plain stores and reference counts remain.
    Ref name = require(PyUnicode_InternFromString(sig.name));
    Ref qualname = require(PyUnicode_FromString(sig.qualname));
    Ref doc = sig.doc ? require(PyUnicode_FromString(sig.doc)) : Ref();
    Ref code = make_code(sig, filename, qualname.get());

    NativeFunction* f = PyObject_GC_New(NativeFunction, native_function_type);
    if (f == nullptr) {
        throw_error();
    }
    f->vectorcall = function_vectorcall;
    // Stored by address, not copied: the signature must outlive the function, and is_function_for
    // compares this same pointer.
    f->sig = &sig;
    f->name = name.release();
    f->qualname = qualname.release();
    f->module = Py_NewRef(names.module_name);
    f->doc = doc.release();
    f->defaults = Py_XNewRef(defaults);
    f->kwdefaults = nullptr;
    f->annotations = nullptr;
    f->code = code.release();
    f->dict = nullptr;
    f->weakreflist = nullptr;
    // PyObject_GC_New leaves the fields uninitialised, so tracking waits until each one is set;
    // the collector may traverse the object from here on.
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace lantaris
