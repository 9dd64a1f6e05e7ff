// The walks over mappings and sequences, and small host operations the methods share.
//
// Every callback may run arbitrary host code, which can mutate or free what is being walked: the
// walks hold a strong reference to the container, to the iterator and to each key, value and
// element for as long as the callback runs, and re-read sizes at every step.
#pragma once

#include "names.hpp"

namespace lantaris {

// Splits one element of an items() result into key and value (strong references).
void unpack_pair(Ref item, Ref& key, Ref& value);

// Calls fn(element) for each element of `seq` as a host `for` loop would: an exact list or tuple
// by position (its length read again at every step), anything else through its iterator.
// `ahead(list, i)`, called before element i of an exact list, may prefetch later elements.
struct NoLookahead {
    void operator()(PyObject*, Py_ssize_t) const {}
};

template <class Fn, class Ahead = NoLookahead>
void for_each_element(PyObject* seq, Fn&& fn, Ahead&& ahead = Ahead()) {
    if (PyList_CheckExact(seq)) {
        Ref hold = Ref::borrow(seq);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            ahead(seq, i);
            Ref element = Ref::borrow(PyList_GET_ITEM(seq, i));
            fn(element.get());
        }
        return;
    }
    if (PyTuple_CheckExact(seq)) {
        Ref hold = Ref::borrow(seq);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(seq); ++i) {
            Ref element = Ref::borrow(PyTuple_GET_ITEM(seq, i));
            fn(element.get());
        }
        return;
    }
    Ref iterator = require(PyObject_GetIter(seq));
    for (;;) {
        Ref element = Ref::steal(PyIter_Next(iterator.get()));
        if (!element) {
            if (PyErr_Occurred()) {
                throw_error();
            }
            return;
        }
        fn(element.get());
    }
}

// The items walk: calls fn(key, value) for each pair of `mapping`.
//   None raises the AttributeError for `items`; an exact dict is walked directly in insertion
//   order, its size checked before every step; anything else through its items(), whose elements
//   are unpacked into pairs.
template <class Fn>
void walk_items(PyObject* mapping, Fn&& fn) {
    if (mapping == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        throw_error();
    }
    if (PyDict_CheckExact(mapping)) {
        Ref hold = Ref::borrow(mapping);
        const Py_ssize_t size = PyDict_GET_SIZE(mapping);
        Py_ssize_t pos = 0;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                throw_error();
            }
            PyObject* k = nullptr;
            PyObject* v = nullptr;
            if (!PyDict_Next(mapping, &pos, &k, &v)) {
                return;
            }
            Ref key = Ref::borrow(k);
            Ref value = Ref::borrow(v);
            fn(key.get(), value.get());
        }
    }
    Ref items = require(PyObject_CallMethodNoArgs(mapping, names.items));
    Ref key;
    Ref value;
    if (PyList_CheckExact(items.get()) || PyTuple_CheckExact(items.get())) {
        for_each_element(items.get(), [&](PyObject* item) {
            unpack_pair(Ref::borrow(item), key, value);
            fn(key.get(), value.get());
        });
        return;
    }
    Ref iterator = require(PyObject_GetIter(items.get()));
    items.reset();
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(iterator.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                throw_error();
            }
            return;
        }
        unpack_pair(std::move(item), key, value);
        fn(key.get(), value.get());
    }
}

// The text of a value as the host's formatting with an empty format specification gives it.
Ref format_simple(PyObject* value);

// The three strings joined into a new one.
Ref join_text(PyObject* first, PyObject* second, PyObject* third);

// `key == text` by the host's equality, the key as left operand, as a truth value.
bool equals_text(PyObject* key, PyObject* text);

// obj.name(args...) through the host's method call protocol (lookup, then call).
template <class... Args>
Ref call_method(PyObject* obj, PyObject* name, Args... args) {
    PyObject* stack[] = {nullptr, obj, args...};
    return require(PyObject_VectorcallMethod(
        name, stack + 1, (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls `callable` with positional arguments.
template <class... Args>
Ref call(PyObject* callable, Args... args) {
    PyObject* stack[] = {nullptr, args...};
    return require(PyObject_Vectorcall(callable, stack + 1,
                                       sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace lantaris
