// Pair unpacking for the items walk, and the shared text and equality helpers.
#include "walk.hpp"

#include <cstring>

namespace lantaris {
namespace {

// After an iterator returned NULL: true when it was simply exhausted, throws on a real error.
void finish_iteration() {
    // An iterator's tp_iternext slot may signal its end with no error set or with StopIteration
    // set; both count as exhaustion, and the latter is cleared so it cannot leak into later host
    // calls.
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
    // Tuple subclasses take this path too, so an `__iter__` of their own is not run. `item` keeps
    // the tuple alive while assigning `key` releases its old value, which can run host code.
    if (PyTuple_Check(obj) && PyTuple_GET_SIZE(obj) == 2) {
        key = Ref::borrow(PyTuple_GET_ITEM(obj, 0));
        value = Ref::borrow(PyTuple_GET_ITEM(obj, 1));
        return;
    }
    Ref iterator = require(PyObject_GetIter(obj));
    // `obj` may dangle from here on; only the iterator is used.
    item.reset();
    iternextfunc next = Py_TYPE(iterator.get())->tp_iternext;
    Ref first = Ref::steal(next(iterator.get()));
    Py_ssize_t found = 0;
    Ref second;
    if (first) {
        found = 1;
        second = Ref::steal(next(iterator.get()));
    }
    // A real error from the iterator wins over the count message. With one element, `found` is 1
    // and the text reads "need more than 1 value to unpack"; with none, "0 values".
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
    // Assigned only once the length is confirmed, so a failed unpack leaves the caller's `key` and
    // `value` as they were.
    key = std::move(first);
    value = std::move(second);
}

Ref format_simple(PyObject* value) {
    // The shortcuts test exact types because a subclass can define its own `__format__`; bool, a
    // subclass of int, therefore goes to PyObject_Format.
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

Ref join_text(PyObject* first, PyObject* second, PyObject* third) {
    PyObject* parts[] = {first, second, third};
    // ASCII text takes one byte per character, so lengths serve as byte offsets: lengths 3, 4 and
    // 2 put the parts at 0, 3 and 7.
    if (PyUnicode_IS_COMPACT_ASCII(first) && PyUnicode_IS_COMPACT_ASCII(second) &&
        PyUnicode_IS_COMPACT_ASCII(third)) {
        const Py_ssize_t n1 = PyUnicode_GET_LENGTH(first);
        const Py_ssize_t n2 = PyUnicode_GET_LENGTH(second);
        const Py_ssize_t n3 = PyUnicode_GET_LENGTH(third);
        Ref text = require(PyUnicode_New(n1 + n2 + n3, 127));
        Py_UCS1* data = PyUnicode_1BYTE_DATA(text.get());
        std::memcpy(data, PyUnicode_1BYTE_DATA(first), static_cast<size_t>(n1));
        std::memcpy(data + n1, PyUnicode_1BYTE_DATA(second), static_cast<size_t>(n2));
        std::memcpy(data + n1 + n2, PyUnicode_1BYTE_DATA(third), static_cast<size_t>(n3));
        return text;
    }
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (PyObject* part : parts) {
#if PY_VERSION_HEX < 0x030C0000
        if (PyUnicode_READY(part) < 0) {  // 3.11 may still hold legacy strings
            throw_error();
        }
#endif
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
        // Tested before adding, since signed overflow is undefined.
        if (n > PY_SSIZE_T_MAX - length) {
            PyErr_NoMemory();
            throw_error();
        }
        length += n;
        const Py_UCS4 max_char = PyUnicode_MAX_CHAR_VALUE(part);
        widest = max_char > widest ? max_char : widest;
    }
    Ref text = require(PyUnicode_New(length, widest));
    const int kind = PyUnicode_KIND(text.get());
    char* data = static_cast<char*>(PyUnicode_DATA(text.get()));
    Py_ssize_t at = 0;
    for (PyObject* part : parts) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(part);
        // `kind` is the bytes per character: at position 3 with kind 2, copying starts at byte 6.
        // A narrower part cannot be copied raw and is widened character by character.
        if (PyUnicode_KIND(part) == kind) {
            std::memcpy(data + at * kind, PyUnicode_DATA(part), static_cast<size_t>(n) * kind);
        } else {
            require_ok(static_cast<int>(PyUnicode_CopyCharacters(text.get(), at, part, 0, n)));
        }
        at += n;
    }
    return text;
}

bool equals_text(PyObject* key, PyObject* text) {
    if (key == text) {
        return true;
    }
    // A str subclass may override `__eq__`, so it goes through the host comparison, whose result
    // can be any object and still needs a truth test that may throw.
    if (PyUnicode_CheckExact(key)) {
        return same_text(key, text);
    }
    Ref result = require(PyObject_RichCompare(key, text, Py_EQ));
    return truth(result.get());
}

}  // namespace lantaris
