// Every other interpreter, and builds with the fast paths compiled out: nothing is known beyond
// the public API, so every question about the layout gets the answer that sends the caller down
// its generic route.
#pragma once

namespace lantaris {
namespace host {
namespace layout {

constexpr const char* name = "public API";
constexpr bool known = false;

inline bool runtime_matches() { return false; }
inline PyObject** values_of(PyObject*) { return nullptr; }
inline bool values_empty(PyObject**) { return false; }
inline int order_room(PyObject**) { return 0; }
inline void note_filled(PyObject**, Py_ssize_t) {}
inline void set_order(PyObject**, const Py_ssize_t*, int) {}
inline PyObject** dict_slots(PyDictObject*) { return nullptr; }
inline bool dict_order_matches(PyDictObject*, Py_ssize_t) { return false; }

}  // namespace layout
}  // namespace host
}  // namespace lantaris
