// CPython 3.11: an instance of a class with a managed dict keeps a pointer to its values array
// four words before the object, NULL once a real dict has taken over (the lazily made instance
// dicts of 3.11); the insertion order sits in the bytes before the array.
#pragma once

#include "prefix_order.hpp"

namespace lantaris {
namespace host {
namespace layout {

constexpr const char* name = "CPython 3.11";
constexpr bool known = true;

inline bool runtime_matches() { return (Py_Version >> 16) == 0x030B; }

inline PyObject** values_of(PyObject* obj) { return reinterpret_cast<PyObject***>(obj)[-4]; }

inline bool values_empty(PyObject** values) { return prefix_order::empty(values); }
inline int order_room(PyObject** values) { return prefix_order::room(values); }
inline void note_filled(PyObject** values, Py_ssize_t ix) { prefix_order::note(values, ix); }
inline void set_order(PyObject** values, const Py_ssize_t* order, int n) {
    prefix_order::set(values, order, n);
}

inline PyObject** dict_slots(PyDictObject* dict) {
    return reinterpret_cast<PyObject**>(dict->ma_values);
}
inline bool dict_order_matches(PyDictObject* dict, Py_ssize_t n) {
    return prefix_order::is_identity(dict_slots(dict), n);
}

}  // namespace layout
}  // namespace host
}  // namespace lantaris
