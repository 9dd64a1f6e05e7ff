// The one place that knows the interpreter's private layouts.
//
// The record code asks this layer for the few things the host keeps out of its public API (where
// an instance keeps its attributes inline, how a split dict orders its values) and never learns
// which interpreter it runs on. One implementation per known layout is selected at compile time;
// every other interpreter, and a build with LANTARIS_FAST_PATHS=OFF, gets the public-API one,
// whose answers make every caller take its generic route. A layout is used only after the
// self-check at import has confirmed it on real objects (`layout_on`), and never when the
// environment variable LANTARIS_FAST_PATHS is "0".
#pragma once

#include "../names.hpp"

#include <cstdint>
#include <cstring>

namespace lantaris {
namespace host {

// The header of the host's dict keys object, the same from 3.11 to 3.13 in the default build;
// the index table and the entries follow it.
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
constexpr uint8_t general_keys_kind = 0;
constexpr uint8_t unicode_keys_kind = 1;
constexpr uint8_t split_keys_kind = 2;

inline KeyEntry* entries_of(const KeysHeader* keys) {
    return reinterpret_cast<KeyEntry*>(const_cast<char*>(
        reinterpret_cast<const char*>(keys + 1) + (size_t{1} << keys->log2_index_bytes)));
}

}  // namespace host
}  // namespace lantaris

#if !defined(LANTARIS_NO_FAST_PATHS) && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include "py311.hpp"
#elif !defined(LANTARIS_NO_FAST_PATHS) && PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030D0000
#include "py312.hpp"
#elif !defined(LANTARIS_NO_FAST_PATHS) && PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && \
    !defined(Py_GIL_DISABLED)
#include "py313.hpp"
#else
#include "public.hpp"
#endif

namespace lantaris {
namespace host {

// Each implementation above defines, in namespace `layout`:
//   name, known                  what it is for, and whether it is more than the public API
//   runtime_matches()            the running interpreter is the one it was compiled for
//   values_of(obj)               the inline attribute slots of an instance of a class with a
//                                managed dict, or nullptr while they are not the live storage
//   values_empty/order_room/note_filled/set_order
//                                the insertion order the host keeps beside those slots
//   dict_slots(dict), dict_order_matches(dict, n)
//                                the value slots of a split dict, and whether its recorded
//                                insertion order is 0..n-1

// Decided once at import: the layout was confirmed by the self-check and not switched off.
extern bool layout_on;

// False when the environment variable LANTARIS_FAST_PATHS is "0" (read at import).
bool fast_paths_allowed();

// A class's shared keys (the table its instances' inline slots are indexed by), or nullptr.
inline const KeysHeader* shared_keys(PyTypeObject* type) {
    if (!layout_on || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return nullptr;
    }
    auto* keys = reinterpret_cast<const KeysHeader*>(
        reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    return keys != nullptr && keys->kind == split_keys_kind ? keys : nullptr;
}

// A class's shared keys table, held through its own reference count for the life of the
// process: while the class still shows this table, slot indices found in it hold (a split
// table only ever appends keys), and a held table can never be freed and its address reused.
class PinnedKeys {
public:
    void pin(const KeysHeader* keys) {
        if (keys != nullptr && keys != keys_) {
            ++const_cast<KeysHeader*>(keys)->refcnt;
            keys_ = keys;  // a table pinned before stays pinned: never released
        }
    }
    bool shown_by(PyTypeObject* type) const {
        return keys_ != nullptr && shared_keys(type) == keys_;
    }
    const KeysHeader* get() const { return keys_; }

private:
    const KeysHeader* keys_ = nullptr;
};

// Index of the key equal to `name` (an exact str) among `keys`, or -1. The keys of a split
// table are exact strings, which compare without running host code; an equal but distinct
// string (one made by a join, say) is the same attribute name.
inline Py_ssize_t find_shared(const KeysHeader* keys, PyObject* name) {
    if (keys == nullptr) {
        return -1;
    }
    KeyEntry* entries = entries_of(keys);
    for (Py_ssize_t i = 0; i < keys->nentries; ++i) {
        PyObject* key = entries[i].key;
        if (key != nullptr && PyUnicode_CheckExact(key) && same_text(key, name)) {
            return i;
        }
    }
    return -1;
}

// Where the named attributes sit among a class's inline slots. Nothing found is trusted without
// proof: an index is used only after the key at that index has been seen, at that moment, to be
// the name (so a shared-keys table that was replaced or reordered can never mislead it). A name
// not found is remembered as absent from the entries searched so far of the table searched,
// which is pinned, so that no other table can take its address, and only ever gains entries:
// the next look searches only the entries added since.
template <int N>
class SlotIndex {
public:
    void reset(PyTypeObject* type, PyObject* const (&names)[N]) {
        type_ = type;
        for (int i = 0; i < N; ++i) {
            names_[i] = names[i];
            index_[i] = -1;
            searched_[i] = 0;
        }
    }

    // The slot of name i, or -1 when the class's instances have no slot for it (yet).
    Py_ssize_t operator[](int i) {
        const KeysHeader* keys = shared_keys(type_);
        if (keys == nullptr) {
            return -1;
        }
        if (keys != table_.get()) {
            table_.pin(keys);
            for (Py_ssize_t& n : searched_) {
                n = 0;
            }
        }
        KeyEntry* entries = entries_of(keys);
        Py_ssize_t at = index_[i];
        if (at >= 0 && at < keys->nentries) {
            PyObject* key = entries[at].key;
            if (key == names_[i] || (key != nullptr && same_text(key, names_[i]))) {
                return at;
            }
            searched_[i] = 0;  // not where it was found: look through the whole table again
        }
        for (Py_ssize_t j = searched_[i]; j < keys->nentries; ++j) {
            PyObject* key = entries[j].key;
            if (key != nullptr && PyUnicode_CheckExact(key) && same_text(key, names_[i])) {
                index_[i] = j;
                return j;
            }
        }
        index_[i] = -1;
        searched_[i] = keys->nentries;
        return -1;
    }

private:
    PyTypeObject* type_ = nullptr;  // the module's own class, held by the module state
    PyObject* names_[N] = {};       // interned names, held by the module's name table
    Py_ssize_t index_[N] = {};
    Py_ssize_t searched_[N] = {};   // entries of table_ known not to hold name i
    PinnedKeys table_;
};

// For a new dict copied from a template holding exactly the keys `keys` (in order, as its first
// entries): replaces its values by `values` in place. False (and nothing changed) when the
// layout is off or the dict's table is not laid out as expected. A split table may share keys
// that other dicts sharing them added later; they come after the template's and are empty in
// a copy.
inline bool fill_copied_dict(PyObject* dict, PyObject* const* keys, PyObject* const* values,
                             Py_ssize_t n) {
    if (!layout_on) {
        return false;
    }
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    auto* header = reinterpret_cast<const KeysHeader*>(mp->ma_keys);
    const bool split = mp->ma_values != nullptr;
    if (header->kind != (split ? split_keys_kind : unicode_keys_kind) ||
        (split ? header->nentries < n : header->nentries != n) || mp->ma_used != n) {
        return false;
    }
    KeyEntry* entries = entries_of(header);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (entries[i].key != keys[i]) {
            return false;
        }
    }
    PyObject** slots = split ? layout::dict_slots(mp) : nullptr;
    if (split) {
        if (!layout::dict_order_matches(mp, n)) {
            return false;
        }
        for (Py_ssize_t i = 0; i < header->nentries; ++i) {
            if ((slots[i] != nullptr) != (i < n)) {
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

// The inline slots of `obj` while the layout is on, else nullptr.
inline PyObject** values_of(PyObject* obj) { return layout_on ? layout::values_of(obj) : nullptr; }

using layout::note_filled;
using layout::order_room;
using layout::set_order;
using layout::values_empty;

}  // namespace host
}  // namespace lantaris

namespace lantaris {
namespace host {

// A class attribute found along the method resolution order, as a borrowed reference, or
// nullptr. Runs no host code for the module's classes and their subclasses, whose class
// dicts have exact-str keys only.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// Looks `name` up on `obj` for an immediate call, as the host's method-call protocol does:
// 1 with the unbound function in *found when the call must pass `obj` first, 0 with the
// attribute itself in *found, or -1 with an error set. *found is a new reference.
int get_method(PyObject* obj, PyObject* name, PyObject** found);

// The class's version tag, which the host changes whenever the class or a base is modified and
// never gives twice; 0 when the class has none now. Assigns one where the host allows it.
unsigned int class_tag(PyTypeObject* type);

// The tag the class has now, without assigning one (0: none).
inline unsigned int current_tag(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    // 3.13 no longer keeps Py_TPFLAGS_VALID_VERSION_TAG: a tag of 0 means none.
    return type->tp_version_tag;
#else
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

}  // namespace host
}  // namespace lantaris
