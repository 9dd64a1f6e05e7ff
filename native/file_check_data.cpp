// AppCheckData.FileCheckData: the dependency record, a plain holder of six attributes, and the fast
// paths that make, read and convert records of the unmodified class.
#include "classes.hpp"
#include "fastpath.hpp"
#include "function.hpp"
#include "host/host.hpp"
#include "instance_dict.hpp"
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

// Where the six attributes sit in the inline values of FileCheckData instances (found by the
// self-check at import, so always known once the layout is confirmed), and where an instance
// attribute named as_dict would sit if one was ever set.
Py_ssize_t field_slot[nfields] = {-1, -1, -1, -1, -1, -1};
host::PinnedKeys field_keys;  // the table field_slot indexes
host::SlotIndex<1> own_as_dict;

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
    if (!host::layout_on || type != state.file_type || !file_class_guard.unmodified(type) ||
        !field_keys.shown_by(type)) {
        return nullptr;
    }
    return host::values_of(obj);
}

// A child entry with the six keys and None: new entries are copies of it with their values
// replaced. It is the attribute dict of an instance of a private class, so it and its copies are
// split tables sharing that class's keys: a copy needs only a values array, not a keys table of
// its own (less than half the memory of a dict display, and as much less to allocate and free).
// Kept for the life of the process (a raw pointer: nothing may be released after the interpreter
// is gone).
PyObject* entry_template = nullptr;
PyObject* field_names[nfields] = {};

// Enough instances of the private class are made first that its shared keys keep little spare
// room, which is what the values array of every copy is sized by.
constexpr int key_class_instances = 40;

Ref make_entry_template() {
    Ref ns = require(PyDict_New());
    require_ok(PyDict_SetItem(ns.get(), names.dunder_module, names.module_name));
    Ref name = require(PyUnicode_FromString("_ChildEntry"));
    Ref bases = require(PyTuple_New(0));
    Ref cls = require(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                   name.get(), bases.get(), ns.get(), nullptr));
    Ref instance;
    for (int n = 0; n < key_class_instances; ++n) {
        instance = call0(cls.get());
        for (PyObject* field : field_names) {
            setattr(instance.get(), field, Py_None);
        }
    }
    return require(PyObject_GenericGetDict(instance.get(), nullptr));
}

// The attribute dict of `obj` when it is an instance of the unmodified class and the layout is
// not in use (the portable route); an empty Ref otherwise.
Ref portable_dict(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    if (host::layout_on || type != state.file_type || !file_class_guard.unmodified(type)) {
        return Ref();
    }
    return instance_dict::of(obj);
}

// A new child entry from a record's attribute dict that holds exactly the six attributes in
// their order: a copy of that dict is the entry. Empty when it holds anything else.
Ref entry_from_dict(PyObject* dict) {
    PyObject* raw[nfields];
    if (!instance_dict::exactly(dict, field_names, nfields, raw)) {
        return Ref();
    }
    return require(PyDict_Copy(dict));
}

Ref entry_from(PyObject* const* values) {
    if (entry_template != nullptr) {
        Ref entry = require(PyDict_Copy(entry_template));
        if (host::fill_copied_dict(entry.get(), field_names, values, nfields)) {
            return entry;
        }
        // Without the layout the copy still shares the template's keys; only its values change.
        for (int i = 0; i < nfields; ++i) {
            require_ok(PyDict_SetItem(entry.get(), field_names[i], values[i]));
        }
        return entry;
    }
    Ref entry = require(PyDict_New());
    for (int i = 0; i < nfields; ++i) {
        require_ok(PyDict_SetItem(entry.get(), field_names[i], values[i]));
    }
    return entry;
}

// The probe behind host::layout_on: a record made the ordinary way must show its six values
// where the layout says, and one made through the layout must read back the ordinary way, in
// order, through the public API.
void check_layout(PyTypeObject* type) {
    Ref markers[nfields];
    PyObject* raw[nfields];
    for (int i = 0; i < nfields; ++i) {
        markers[i] = require(PyList_New(0));
        raw[i] = markers[i].get();
    }
    Ref probe = require(type->tp_new(type, names.empty_tuple, nullptr));
    set_generic(probe.get(), raw);
    host::layout_on = true;  // for the reads below only; cleared again unless all agree
    PyObject** values = host::values_of(probe.get());
    const host::KeysHeader* keys = host::shared_keys(type);
    host::layout_on = false;
    if (values == nullptr || keys == nullptr) {
        return;
    }
    for (int i = 0; i < nfields; ++i) {
        field_slot[i] = host::find_shared(keys, names.*fields[i]);
        if (field_slot[i] < 0 || values[field_slot[i]] != raw[i]) {
            return;
        }
    }
    field_keys.pin(keys);
    host::layout_on = true;
    Ref written = new_file_record(type, raw);
    Ref dict = require(PyObject_GenericGetDict(written.get(), nullptr));
    bool same = PyDict_GET_SIZE(dict.get()) == nfields;
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (int i = 0; same && PyDict_Next(dict.get(), &pos, &key, &value); ++i) {
        same = key == names.*fields[i] && value == raw[i];
    }
    // And an attribute read the ordinary way after the dict was made still sees the values.
    for (int i = 0; same && i < nfields; ++i) {
        Ref read = getattr(written.get(), names.*fields[i]);
        same = read.get() == raw[i];
    }
    host::layout_on = same;
}

// The template copy must read back like a dict of the same entry made the ordinary way.
bool check_entry_layout(PyObject* made) {
    PyObject* raw[nfields];
    Ref markers[nfields];
    for (int i = 0; i < nfields; ++i) {
        markers[i] = require(PyList_New(0));
        raw[i] = markers[i].get();
    }
    Ref copy = require(PyDict_Copy(made));
    if (!host::fill_copied_dict(copy.get(), field_names, raw, nfields) ||
        !PyObject_GC_IsTracked(copy.get())) {
        return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (int i = 0; PyDict_Next(copy.get(), &pos, &key, &value); ++i) {
        if (key != field_names[i] || value != raw[i] ||
            PyDict_GetItemWithError(copy.get(), field_names[i]) != raw[i]) {
            return false;
        }
    }
    return !PyErr_Occurred();
}

}  // namespace

Ref child_entry(PyObject* record) {
    if (Ref dict = portable_dict(record)) {
        if (Ref entry = entry_from_dict(dict.get())) {
            return entry;
        }
    }
    Ref values[nfields];
    PyObject* raw[nfields];
    for (int i = 0; i < nfields; ++i) {
        values[i] = getattr(record, names.*fields[i]);
        raw[i] = values[i].get();
    }
    return entry_from(raw);
}

void enable_file_fast_paths(PyTypeObject* type) {
    host::layout_on = false;
    Py_CLEAR(entry_template);
    for (int i = 0; i < nfields; ++i) {
        field_names[i] = names.*fields[i];
    }
    PyObject* const as_dict_name[] = {names.as_dict};
    own_as_dict.reset(type, as_dict_name);
    try {
        // The layout is trusted only for the interpreter it was written for, and only once the
        // probes agree with what the public API shows.
        if (host::layout::known && host::layout::runtime_matches() && host::fast_paths_allowed() &&
            PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
            check_layout(type);
        }
        // The template serves without the layout too: copies of it share one keys table.
        Ref made = make_entry_template();
        if (!host::layout_on || check_entry_layout(made.get())) {
            entry_template = made.release();
        }
    } catch (...) {
        host::layout_on = false;
        throw;
    }
}

namespace {

// The six assignments of the unmodified class, as the host's generic store makes them (the
// class has no __setattr__ or descriptor of its own for them): into the slots the host keeps in
// the instance, where its attribute dict is made only when something asks for it. A store can
// allocate, and a collection then can change the class: every store checks the class again,
// and once it changed the rest go through setattr.
void set_portably(PyObject* self, PyTypeObject* type, PyObject* const* facts) {
    for (int i = 0; i < nfields; ++i) {
        if (file_class_guard.unmodified(type)) {
            require_ok(PyObject_GenericSetAttr(self, field_names[i], facts[i]));
        } else {
            setattr(self, field_names[i], facts[i]);
        }
    }
}

// A record of the unmodified class `type` holding `facts`, the six values bound from a call with
// `args`. The allocation can start a collection, which can run code that changes the class (or
// the __defaults__ the facts were bound with), so the check is repeated after it; if the class
// changed, the new instance is initialised through the host's slot with the call's arguments.
Ref make_file_record(PyTypeObject* type, PyObject* const* facts, PyObject* const* args,
                     size_t nargsf, PyObject* kwnames, PyObject* bound_defaults) {
    Ref self = require(type->tp_new(type, names.empty_tuple, nullptr));
    bool unchanged = file_class_guard.unmodified(type);
    if (unchanged && bound_defaults != nullptr) {
        PyObject* defaults = reinterpret_cast<NativeFunction*>(file_class_guard.init())->defaults;
        unchanged = (defaults != nullptr ? defaults : Py_None) == bound_defaults;
    }
    if (!unchanged) {
        init_generically(self.get(), args, nargsf, kwnames);
        return self;
    }
    if (!host::layout_on) {
        set_portably(self.get(), type, facts);
        return self;
    }
    PyObject** values = field_keys.shown_by(type) ? host::values_of(self.get()) : nullptr;
    // object.__new__ leaves every slot empty; the recorded order says so (no slot filled yet).
    if (values == nullptr || !host::values_empty(values) || host::order_room(values) < nfields) {
        set_generic(self.get(), facts);
        return self;
    }
    for (int i = 0; i < nfields; ++i) {
        values[field_slot[i]] = Py_NewRef(facts[i]);
    }
    host::set_order(values, field_slot, nfields);
    return self;
}

}  // namespace

Ref new_file_record(PyTypeObject* type, PyObject* const* facts) {
    return make_file_record(type, facts, facts, nfields, nullptr, nullptr);
}

bool is_plain_file_class(PyObject* factory) {
    return factory == reinterpret_cast<PyObject*>(state.file_type) &&
           file_class_guard.unmodified(state.file_type);
}

void RecordLookahead::operator()(PyObject* records, Py_ssize_t i) const {
    // Two steps: the record itself far ahead, then (its header fetched by now) its values.
    constexpr Py_ssize_t far = 8;
    constexpr Py_ssize_t near = 4;
    const Py_ssize_t n = PyList_GET_SIZE(records);
    PyObject** items = reinterpret_cast<PyListObject*>(records)->ob_item;
    if (i + far < n) {
        const char* record = reinterpret_cast<const char*>(items[i + far]);
        __builtin_prefetch(record - 4 * sizeof(PyObject*));
        __builtin_prefetch(record);
    }
    if (i + near < n && host::layout_on) {
        PyObject* record = items[i + near];
        if (Py_IS_TYPE(record, state.file_type)) {
            if (PyObject** values = host::values_of(record)) {
                __builtin_prefetch(values);
            }
        }
    }
}

Ref file_status(PyObject* record) {
    if (PyObject** values = fast_values(record)) {
        if (PyObject* status = values[field_slot[status_field]]) {
            return Ref::borrow(status);
        }
    } else if (Ref dict = portable_dict(record)) {
        Ref status;
        if (instance_dict::find_at(dict.get(), names.compatible, status_field, &status) ==
            instance_dict::Found::yes) {
            return status;
        }
    }
    return getattr(record, names.compatible);
}

Ref element_entry(PyObject* element) {
    if (PyObject** values = fast_values(element)) {
        const Py_ssize_t own = own_as_dict[0];
        if (own < 0 || values[own] == nullptr) {
            // Held before anything is allocated: a collection could run code that drops them.
            Ref held[nfields];
            PyObject* raw[nfields];
            for (int i = 0; i < nfields; ++i) {
                raw[i] = values[field_slot[i]];
                if (raw[i] == nullptr) {
                    return child_entry(element);  // raises the AttributeError
                }
                held[i] = Ref::borrow(raw[i]);
            }
            return entry_from(raw);
        }
    } else if (Ref dict = portable_dict(element)) {
        // Exactly the six attributes: no instance attribute hides as_dict.
        if (Ref entry = entry_from_dict(dict.get())) {
            return entry;
        }
    }
    PyObject* stack[] = {nullptr, element};
    return require(PyObject_VectorcallMethod(names.as_dict, stack + 1,
                                             1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Calls of FileCheckData itself while the class is unmodified: the arguments are bound as its
// __init__ binds them (an unused first slot standing for the instance), then the record is made.
PyObject* construct_file_record(PyTypeObject* type, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames) {
    return guard([&]() -> Ref {
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        if (nkw == 0 && nargs == nfields) {
            // every parameter given: nothing to bind
            return make_file_record(type, args, args, nargsf, kwnames, nullptr);
        }
        if (nargs + nkw >= max_params) {
            return require(call_class_generically(type, args, nargsf, kwnames));
        }
        PyObject* stack[max_params];
        stack[0] = Py_None;
        for (Py_ssize_t i = 0; i < nargs + nkw; ++i) {
            stack[1 + i] = args[i];
        }
        PyObject* init = file_class_guard.init();  // the guard was checked by our caller
        Ref defaults = Ref::borrow(reinterpret_cast<NativeFunction*>(init)->defaults);
        PyObject* bound[max_params];
        bind(file_init_sig, defaults.get(), stack, nargs + 1,
             nkw ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, stack + 1 + nargs, nkw, bound);
        return make_file_record(type, bound + 1, args, nargsf, kwnames,
                                defaults ? defaults.get() : Py_None);
    });
}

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
