// What the module keeps for its life: its one module object, the builtins captured at import, and
// the two classes; and the lookup of module-level names at the moment of use.
#pragma once

#include "ref.hpp"

namespace lantaris {

struct ModuleState {
    PyObject* module = nullptr;        // the one module object of this process (strong)
    PyObject* dict = nullptr;          // its namespace (borrowed from `module`)
    PyObject* builtins = nullptr;      // the builtins module (strong)
    PyObject* property = nullptr;      // builtin `property` as found at import (strong)
    PyObject* all = nullptr;           // builtin `all` as found at import (strong)
    bool all_is_builtin = false;       // `all` is the host's own function, not a replacement
    PyTypeObject* app_type = nullptr;  // AppCheckData (strong)
    PyTypeObject* file_type = nullptr; // AppCheckData.FileCheckData (strong)
};

extern ModuleState state;

// The value of a module-level name now: the module namespace first, then the builtins; NameError
// when neither has it.
Ref lookup_global(PyObject* name);

}  // namespace lantaris
