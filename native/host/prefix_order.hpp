// The insertion order that 3.11 and 3.12 keep in the bytes just before a values array:
// [-1] the prefix size, [-2] the number of slots filled, then the slot indices, downwards.
// Both layouts' order and split-dict functions are these.
#pragma once

#include <cstdint>

namespace lantaris {
namespace host {
namespace layout {

inline uint8_t* prefix_bytes(PyObject** values) { return reinterpret_cast<uint8_t*>(values); }

inline bool values_empty(PyObject** values) { return prefix_bytes(values)[-2] == 0; }

// How many more slots the order prefix can record.
inline int order_room(PyObject** values) {
    return prefix_bytes(values)[-1] - 2 - prefix_bytes(values)[-2];
}

inline void note_filled(PyObject** values, Py_ssize_t ix) {
    uint8_t* size_ptr = prefix_bytes(values) - 2;
    const int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<uint8_t>(ix);
    *size_ptr = static_cast<uint8_t>(size);
}

// For an array with no slot recorded yet: slots order[0..n) were filled in that order.
inline void set_order(PyObject** values, const Py_ssize_t* order, int n) {
    uint8_t* size_ptr = prefix_bytes(values) - 2;
    for (int i = 0; i < n; ++i) {
        size_ptr[-1 - i] = static_cast<uint8_t>(order[i]);
    }
    *size_ptr = static_cast<uint8_t>(n);
}

// A split dict's values array is of the same kind.
inline PyObject** dict_slots(PyDictObject* dict) {
    return reinterpret_cast<PyObject**>(dict->ma_values);
}

// The dict's recorded order is exactly 0..n-1.
inline bool dict_order_matches(PyDictObject* dict, Py_ssize_t n) {
    const uint8_t* order = prefix_bytes(dict_slots(dict)) - 2;
    if (order[0] != n) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (order[-1 - i] != i) {
            return false;
        }
    }
    return true;
}

}  // namespace layout
}  // namespace host
}  // namespace lantaris
