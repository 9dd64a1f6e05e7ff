// Interning of the module's fixed names and texts.
#include "names.hpp"

namespace lantaris {

Names names;

void intern_names() {
    if (names.self != nullptr) {
        return;  // a failed import is retried with the names made the first time
    }
    Names fresh;
    // Kept until every name is made, so that a failure leaves `names` untouched.
    bool ok = true;
#define LANTARIS_INTERN(field, text)                         \
    if (ok) {                                                \
        fresh.field = PyUnicode_InternFromString(text);      \
        ok = fresh.field != nullptr;                         \
    }
    LANTARIS_NAMES(LANTARIS_INTERN)
    LANTARIS_TEXTS(LANTARIS_INTERN)
#undef LANTARIS_INTERN
    if (ok) {
        fresh.minus_one = PyLong_FromLong(-1);
        fresh.one = PyLong_FromLong(1);
        fresh.zero = PyLong_FromLong(0);
        fresh.empty_tuple = PyTuple_New(0);
        ok = fresh.minus_one && fresh.one && fresh.zero && fresh.empty_tuple;
    }
    if (!ok) {
#define LANTARIS_DROP(field, text) Py_XDECREF(fresh.field);
        LANTARIS_NAMES(LANTARIS_DROP)
        LANTARIS_TEXTS(LANTARIS_DROP)
#undef LANTARIS_DROP
        Py_XDECREF(fresh.minus_one);
        Py_XDECREF(fresh.one);
        Py_XDECREF(fresh.zero);
        Py_XDECREF(fresh.empty_tuple);
        throw_error();
    }
    names = fresh;
}

}  // namespace lantaris
