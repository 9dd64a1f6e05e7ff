// Direct access to the attributes the host keeps inline in instances of ordinary classes.
//
// CPython 3.11 stores the attributes of an instance of a class with a managed dict in a values
// array placed before the object, indexed like the class's shared keys, until something asks for
// the instance's __dict__ (the array pointer is then NULL and a real dict takes over). The
// interpreter's own specialised attribute access reads and writes that array directly; the hot
// paths of FileCheckData do the same, only for the unmodified class and only after a self-check
// at import has confirmed this layout (otherwise they are never enabled).
#pragma once

#include "ref.hpp"

#include <cstdint>

namespace lantaris {
namespace inline_values {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
constexpr bool layout_known = true;
#else
constexpr bool layout_known = false;
#endif

// The header of the host's dict keys object; the index table and the entries follow it.
struct KeysHeader {
    Py_ssize_t refcnt;
    uint8_t log2_size;
    uint8_t log2_index_bytes;
    uint8_t kind;
    uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
struct KeyEntry {
    PyObject* key;
    PyObject* value;
};
constexpr uint8_t split_keys_kind = 2;

// The instance's values array, or nullptr when its attributes live in a dict.
inline PyObject** values_of(PyObject* obj) {
    return reinterpret_cast<PyObject***>(obj)[-4];
}

inline const KeysHeader* shared_keys(PyTypeObject* type) {
    return reinterpret_cast<const KeysHeader*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
}

// Index of `name` (an interned string) among the shared keys, or -1.
inline Py_ssize_t find_shared(const KeysHeader* keys, PyObject* name) {
    if (keys == nullptr || keys->kind != split_keys_kind) {
        return -1;
    }
    auto* entries = reinterpret_cast<const KeyEntry*>(reinterpret_cast<const char*>(keys + 1) +
                                                      (size_t{1} << keys->log2_index_bytes));
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        if (entries[i].key == name) {
            return i;
        }
    }
    return -1;
}

// Records that slot `ix` was filled, for the instance's attribute order.
inline void add_to_order(PyObject** values, Py_ssize_t ix) {
    uint8_t* size_ptr = reinterpret_cast<uint8_t*>(values) - 2;
    const int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<uint8_t>(ix);
    *size_ptr = static_cast<uint8_t>(size);
}

// Room in the order prefix for one more slot.
inline bool order_has_room(PyObject** values) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(values);
    return bytes[-2] + 2 < bytes[-1];
}

}  // namespace inline_values
}  // namespace lantaris
