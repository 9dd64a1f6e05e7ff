// AppCheckData.FileCheckData: the dependency record, a plain holder of six attributes, and the fast
// paths that make, read and convert records of the unmodified class.
#include "classes.hpp"
#include "fastpath.hpp"
#include "function.hpp"
#include "inline_values.hpp"
#include "state.hpp"

namespace lantaris {
namespace {

// Attribute names in the order of construction and of the child entry.
PyObject* Names::* const fields[] = {
    &Names::file_path,    &Names::dep_pkg_name,  &Names::dep_pkg_version,
    &Names::dep_lib_path, &Names::dep_func_name, &Names::compatible,
};
constexpr int nfields = 6;
constexpr int status_field = 5;

// Where the six attributes sit in the inline values of FileCheckData instances; found by the
// self-check at import. `enabled` stays false when the layout could not be confirmed.
struct Slots {
    bool enabled = false;
    Py_ssize_t field[nfields] = {-1, -1, -1, -1, -1, -1};
    Py_ssize_t as_dict = -1;       // an instance attribute named as_dict, if one was ever set
    Py_ssize_t scanned_upto = -1;  // shared keys seen when `as_dict` was last looked for
};
Slots slots;

void set_generic(PyObject* self, PyObject* const* values) {
    for (int i = 0; i < nfields; ++i) {
        setattr(self, names.*fields[i], values[i]);
    }
}

Ref init(PyObject* const* args) {
    set_generic(args[0], args + 1);
    return none();
}

Ref as_dict(PyObject* const* args) { return child_entry(args[0]); }

// The inline values of `obj` when it is an instance of the unmodified class whose attributes
// are inline; nullptr otherwise.
PyObject** fast_values(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (!slots.enabled || type != state.file_type || !file_class_guard.unmodified(type)) {
        return nullptr;
    }
    return inline_values::values_of(obj);
}

// True when the instance has an attribute named as_dict of its own, hiding the method.
bool has_own_as_dict(PyObject** values) {
    if (slots.as_dict < 0) {
        const inline_values::KeysHeader* keys = inline_values::shared_keys(state.file_type);
        if (keys->nentries != slots.scanned_upto) {
            slots.as_dict = inline_values::find_shared(keys, names.as_dict);
            slots.scanned_upto = keys->nentries;
        }
        if (slots.as_dict < 0) {
            return false;
        }
    }
    return values[slots.as_dict] != nullptr;
}

Ref entry_from(PyObject* const* values) {
    Ref entry = require(_PyDict_NewPresized(nfields));
    for (int i = 0; i < nfields; ++i) {
        require_ok(PyDict_SetItem(entry.get(), names.*fields[i], values[i]));
    }
    return entry;
}

}  // namespace

Ref child_entry(PyObject* record) {
    Ref values[nfields];
    PyObject* raw[nfields];
    for (int i = 0; i < nfields; ++i) {
        values[i] = getattr(record, names.*fields[i]);
        raw[i] = values[i].get();
    }
    return entry_from(raw);
}

Ref new_file_record(PyTypeObject* type, PyObject* const* facts) {
    Ref self = require(type->tp_new(type, names.empty_tuple, nullptr));
    PyObject** values = slots.enabled ? inline_values::values_of(self.get()) : nullptr;
    bool fresh = values != nullptr;
    for (int i = 0; fresh && i < nfields; ++i) {
        fresh = values[slots.field[i]] == nullptr;
    }
    if (!fresh) {
        set_generic(self.get(), facts);
        return self;
    }
    for (int i = 0; i < nfields; ++i) {
        if (!inline_values::order_has_room(values)) {
            // Cannot happen for a new instance; finish the ordinary way rather than guess.
            for (int j = i; j < nfields; ++j) {
                setattr(self.get(), names.*fields[j], facts[j]);
            }
            break;
        }
        values[slots.field[i]] = Py_NewRef(facts[i]);
        inline_values::add_to_order(values, slots.field[i]);
    }
    return self;
}

bool is_plain_file_class(PyObject* factory) {
    return factory == reinterpret_cast<PyObject*>(state.file_type) &&
           file_class_guard.unmodified(state.file_type);
}

Ref file_status(PyObject* record) {
    if (PyObject** values = fast_values(record)) {
        if (PyObject* status = values[slots.field[status_field]]) {
            return Ref::borrow(status);
        }
    }
    return getattr(record, names.compatible);
}

Ref element_entry(PyObject* element) {
    if (PyObject** values = fast_values(element)) {
        if (!has_own_as_dict(values)) {
            PyObject* raw[nfields];
            bool complete = true;
            for (int i = 0; i < nfields && complete; ++i) {
                raw[i] = values[slots.field[i]];
                complete = raw[i] != nullptr;
            }
            // Filling a new dict with string keys runs no host code, so borrowed values are safe.
            return complete ? entry_from(raw) : child_entry(element);
        }
    }
    PyObject* stack[] = {nullptr, element};
    return require(PyObject_VectorcallMethod(names.as_dict, stack + 1,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

namespace {
void check_layout(PyTypeObject* type);
}  // namespace

// Calls of FileCheckData itself while the class is unmodified: the arguments are bound as its
// __init__ binds them (an unused first slot standing for the instance), then the record is made.
PyObject* construct_file_record(PyTypeObject* type, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    return guard([&]() -> Ref {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        PyObject* init = _PyType_Lookup(type, names.dunder_init);
        if (nargs + nkw >= max_params) {
            return require(call_class_generically(type, args, nargsf, kwnames));
        }
        PyObject* stack[max_params];
        stack[0] = Py_None;
        for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
            stack[1 + i] = args[i];
        }
        Ref defaults = Ref::borrow(reinterpret_cast<NativeFunction*>(init)->defaults);
        PyObject* bound[max_params];
        bind(file_init_sig, defaults.get(), stack, nargs + 1,
             nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, stack + 1 + nargs, nkw, bound);
        return new_file_record(type, bound + 1);
    });
}

void enable_file_fast_paths(PyTypeObject* type) {
    slots = Slots();
    if (!inline_values::layout_known || !PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        return;
    }
    try {
        check_layout(type);
    } catch (...) {
        slots = Slots();
        throw;
    }
}

namespace {

void check_layout(PyTypeObject* type) {
    // A probe record made the ordinary way must show its six values where the layout says...
    Ref markers[nfields];
    PyObject* raw[nfields];
    for (int i = 0; i < nfields; ++i) {
        markers[i] = require(PyList_New(0));
        raw[i] = markers[i].get();
    }
    Ref probe = require(type->tp_new(type, names.empty_tuple, nullptr));
    set_generic(probe.get(), raw);
    PyObject** values = inline_values::values_of(probe.get());
    const inline_values::KeysHeader* keys = inline_values::shared_keys(type);
    if (values == nullptr || keys == nullptr || keys->kind != inline_values::split_keys_kind) {
        return;
    }
    Slots found;
    for (int i = 0; i < nfields; ++i) {
        found.field[i] = inline_values::find_shared(keys, names.*fields[i]);
        if (found.field[i] < 0 || values[found.field[i]] != raw[i]) {
            return;
        }
    }
    // ... and one made through the layout must read back the ordinary way, in order.
    slots = found;
    slots.enabled = true;
    Ref written = new_file_record(type, raw);
    Ref dict = require(PyObject_GenericGetDict(written.get(), nullptr));
    bool same = PyDict_GET_SIZE(dict.get()) == nfields;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (int i = 0; same && PyDict_Next(dict.get(), &pos, &key, &value); ++i) {
        same = key == names.*fields[i] && value == raw[i];
    }
    if (!same) {
        slots = Slots();
    }
}

}  // namespace

const Signature file_init_sig = {
    "__init__",
    "AppCheckData.FileCheckData.__init__",
    nullptr,
    7,
    {&Names::self, &Names::file_path, &Names::dep_pkg_name, &Names::dep_pkg_version,
     &Names::dep_lib_path, &Names::dep_func_name, &Names::compatible},
    init,
};

const Signature file_as_dict_sig = {
    "as_dict",
    "AppCheckData.FileCheckData.as_dict",
    "类数据转换为字典\n            ",
    1,
    {&Names::self},
    as_dict,
};

}  // namespace lantaris
