// CPython 3.13: a class with inline values (Py_TPFLAGS_INLINE_VALUES) keeps them right after the
// object header, behind a small header of their own (capacity, filled count, embedded, valid),
// with the insertion order after the slots (3.13 embeds
// the values in the object). They are the live storage only while
// they are valid and no dict has been made for the instance (the word three before the object).
#pragma once

#include <cstddef>
#include <cstdint>

namespace lantaris {
namespace host {
namespace layout {

constexpr const char* name = "CPython 3.13";
constexpr bool known = true;

inline bool runtime_matches() { return (Py_Version >> 16) == 0x030D; }

struct Values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* slots[1];
};

inline Values* header_of(PyObject** slots) {
    return reinterpret_cast<Values*>(reinterpret_cast<char*>(slots) - offsetof(Values, slots));
}
inline uint8_t* order_of(Values* values) {
    return reinterpret_cast<uint8_t*>(&values->slots[values->capacity]);
}

inline PyObject** values_of(PyObject* obj) {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES) ||
        reinterpret_cast<PyObject**>(obj)[-3] != nullptr) {
        return nullptr;
    }
    auto* values = reinterpret_cast<Values*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    return values->valid ? values->slots : nullptr;
}

inline bool values_empty(PyObject** slots) { return header_of(slots)->size == 0; }
inline int order_room(PyObject** slots) {
    Values* values = header_of(slots);
    return values->capacity - values->size;
}
inline void note_filled(PyObject** slots, Py_ssize_t ix) {
    Values* values = header_of(slots);
    order_of(values)[values->size] = static_cast<uint8_t>(ix);
    values->size = static_cast<uint8_t>(values->size + 1);
}
inline void set_order(PyObject** slots, const Py_ssize_t* order, int n) {
    Values* values = header_of(slots);
    for (int i = 0; i < n; ++i) {
        order_of(values)[i] = static_cast<uint8_t>(order[i]);
    }
    values->size = static_cast<uint8_t>(n);
}

inline PyObject** dict_slots(PyDictObject* dict) {
    return reinterpret_cast<Values*>(dict->ma_values)->slots;
}
inline bool dict_order_matches(PyDictObject* dict, Py_ssize_t n) {
    Values* values = reinterpret_cast<Values*>(dict->ma_values);
    if (values->size != n) {
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (order_of(values)[i] != i) {
            return false;
        }
    }
    return true;
}

}  // namespace layout
}  // namespace host
}  // namespace lantaris
