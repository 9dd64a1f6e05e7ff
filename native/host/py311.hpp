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

}  // namespace layout
}  // namespace host
}  // namespace lantaris
