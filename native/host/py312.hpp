// CPython 3.12: the word three before an instance of a class with a managed dict holds either
// its dict or, tagged with the low bit, its values array minus one byte (3.12 merged the
// dict and values pointers into one word); the insertion order sits before the array as in 3.11.
#pragma once

#include "prefix_order.hpp"

#include <cstdint>

namespace lantaris {
namespace host {
namespace layout {

constexpr const char* name = "CPython 3.12";
constexpr bool known = true;

inline bool runtime_matches() { return (Py_Version >> 16) == 0x030C; }

inline PyObject** values_of(PyObject* obj) {
    char* tagged = reinterpret_cast<char**>(obj)[-3];
    if ((reinterpret_cast<uintptr_t>(tagged) & 1) == 0) {
        return nullptr;  // a dict (or nothing yet)
    }
    return reinterpret_cast<PyObject**>(tagged + 1);
}

}  // namespace layout
}  // namespace host
}  // namespace lantaris
