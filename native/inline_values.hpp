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
constexpr uint8_t unicode_keys_kind = 1;
constexpr uint8_t split_keys_kind = 2;

// Set by the self-check at import once the layout below has been confirmed on real instances.
extern bool confirmed;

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

// Shared-key indices of a fixed list of names for one class. Shared keys only ever grow, so an
// index once found stays right; a name not found yet is looked for again when the keys have grown.
template <int N>
class SlotIndex {
public:
    void reset(PyTypeObject* type, PyObject* const (&names)[N]) {
        type_ = type;
        for (int i = 0; i < N; ++i) {
            names_[i] = names[i];
            index_[i] = -1;
            seen_[i] = -1;
        }
    }

    Py_ssize_t operator[](int i) {
        if (index_[i] < 0) {
            const KeysHeader* keys = shared_keys(type_);
            if (keys != nullptr && keys->nentries != seen_[i]) {
                index_[i] = find_shared(keys, names_[i]);
                seen_[i] = keys->nentries;
            }
        }
        return index_[i];
    }

private:
    PyTypeObject* type_ = nullptr;
    PyObject* names_[N] = {};
    Py_ssize_t index_[N] = {};
    Py_ssize_t seen_[N] = {};
};

// True when `dict` (an exact dict) has only exact-str keys: looking a str up in it runs no host
// code (no user __eq__ or __hash__ can be reached).
inline bool has_only_str_keys(PyObject* dict) {
    auto* keys = reinterpret_cast<const KeysHeader*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->kind == unicode_keys_kind;
}

// For a new dict copied from a template holding exactly the keys `keys` (in order, as its first
// entries): replaces its values by `values` in place. False (and nothing changed) when the
// dict's table is not laid out as expected. A split table may share keys that other dicts
// sharing them added later; they come after the template's and are empty in a copy.
inline bool fill_copied_dict(PyObject* dict, PyObject* const* keys, PyObject* const* values,
                             Py_ssize_t n) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    auto* header = reinterpret_cast<const KeysHeader*>(mp->ma_keys);
    const bool split = mp->ma_values != nullptr;
    if (!confirmed || header->kind != (split ? split_keys_kind : unicode_keys_kind) ||
        (split ? header->nentries < n : header->nentries != n) || mp->ma_used != n) {
        return false;
    }
    auto* entries = reinterpret_cast<KeyEntry*>(const_cast<char*>(
        reinterpret_cast<const char*>(header + 1) + (size_t{1} << header->log2_index_bytes)));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (entries[i].key != keys[i]) {
            return false;
        }
    }
    // A split table keeps the values in their own array, in the order of the shared keys, and
    // records the order they were filled in: it must be that of a copy of the template.
    PyObject** slots = split ? reinterpret_cast<PyObject**>(mp->ma_values) : nullptr;
    if (split) {
        const uint8_t* order = reinterpret_cast<const uint8_t*>(slots) - 2;
        if (order[0] != n) {
            return false;
        }
        for (Py_ssize_t i = 0; i < header->nentries; ++i) {
            if ((slots[i] != nullptr) != (i < n) || (i < n && order[-1 - i] != i)) {
                return false;
            }
        }
    }
    bool holds_containers = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject*& slot = split ? slots[i] : entries[i].value;
        PyObject* old = slot;
        slot = Py_NewRef(values[i]);
        Py_DECREF(old);  // the template's None
        holds_containers = holds_containers || PyObject_IS_GC(values[i]);
    }
    // As inserting would: a dict holding objects that can be in cycles is tracked.
    if (holds_containers && !PyObject_GC_IsTracked(dict)) {
        PyObject_GC_Track(dict);
    }
    return true;
}

// Records that slot `ix` was filled, for the instance's attribute order.
inline void add_to_order(PyObject** values, Py_ssize_t ix) {
    uint8_t* size_ptr = reinterpret_cast<uint8_t*>(values) - 2;
    const int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<uint8_t>(ix);
    *size_ptr = static_cast<uint8_t>(size);
}

// True when no slot of the instance has been filled yet.
inline bool is_empty(PyObject** values) { return reinterpret_cast<const uint8_t*>(values)[-2] == 0; }

// Records, for an instance with no slot filled yet, that slots `order[0..n)` were filled in
// that order.
inline void set_order(PyObject** values, const Py_ssize_t* order, int n) {
    uint8_t* size_ptr = reinterpret_cast<uint8_t*>(values) - 2;
    for (int i = 0; i < n; ++i) {
        size_ptr[-1 - i] = static_cast<uint8_t>(order[i]);
    }
    *size_ptr = static_cast<uint8_t>(n);
}

// How many more slots the order prefix can record.
inline int order_room(PyObject** values) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(values);
    return bytes[-1] - 2 - bytes[-2];
}

}  // namespace inline_values
}  // namespace lantaris
