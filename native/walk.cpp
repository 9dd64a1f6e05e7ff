// Pair unpacking for the items walk, and the shared text and equality helpers.
#include "walk.hpp"

namespace lantaris {
namespace {

// After an iterator returned NULL: true when it was simply exhausted, throws on a real error.
void finish_iteration() {
    if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) {
            throw_error();
        }
        PyErr_Clear();
    }
}

}  // namespace

void unpack_pair(Ref item, Ref& key, Ref& value) {
    PyObject* obj = item.get();
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 2) {
        key = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
        value = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
        return;
    }
    Ref iterator = require(PyObject_GetIter(obj));
    item.reset();
    iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    Ref first = Ref::steal(next(iterator.get()));
    Py_ssize_t found = 0;
    Ref second;
    if (first) {
        found = 1;
        second = Ref::steal(next(iterator.get()));
    }
    if (!second) {
        finish_iteration();
        PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", found,
                     found == 1 ? "" : "s");
        throw_error();
    }
    Ref extra = Ref::steal(next(iterator.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        throw_error();
    }
    finish_iteration();
    key = std::move(first);
    value = std::move(second);
}

Ref format_simple(PyObject* value) {
    if (PyUnicode_CheckExact(value)) {
        return Ref::borrow(value);
    }
    if (PyLong_CheckExact(value)) {
        return require(PyLong_Type.tp_repr(value));
    }
    if (PyFloat_CheckExact(value)) {
        return require(PyFloat_Type.tp_repr(value));
    }
    return require(PyObject_Format(value, names.empty));
}

bool equals_text(PyObject* key, PyObject* text) {
    if (key == text) {
        return true;
    }
    if (PyUnicode_CheckExact(key)) {
        return _PyUnicode_EQ(key, text) != 0;
    }
    Ref result = require(PyObject_RichCompare(key, text, Py_EQ));
    return truth(result.get());
}

}  // namespace lantaris
