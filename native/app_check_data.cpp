// AppCheckData: construction, text form, filing dependency records, the aggregated status and the
// dictionary form in both directions.
#include "classes.hpp"
#include "fastpath.hpp"
#include "function.hpp"
#include "host/host.hpp"
#include "instance_dict.hpp"
#include "state.hpp"
#include "walk.hpp"

namespace lantaris {
namespace {

// ---- attributes of unmodified AppCheckData instances, read where the host keeps them inline --

enum AppSlot {
    data_slot,
    factory_slot,
    path_slot,
    check_slot,
    create_slot,
    message_slot,
    add_slot,
    nslots
};
host::SlotIndex<nslots> app_slots;

PyObject** app_values(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (!host::layout_on || type != state.app_type || !app_class_guard.unmodified(type)) {
        return nullptr;
    }
    return host::values_of(self);
}

// Where __init__ puts each attribute in the instance dict (-1: not one of its own).
constexpr Py_ssize_t init_position[nslots] = {4, -1, 0, 1, 2, 3, -1};

// The record's attribute dict on the portable route (the layout not in use) for an unmodified
// AppCheckData; empty otherwise.
Ref app_dict(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (host::layout_on || type != state.app_type || !app_class_guard.unmodified(type)) {
        return Ref();
    }
    return instance_dict::of(self);
}

// Whether the record has an instance attribute `name` (a member the fast paths would call):
// Found::no only when that is certain.
instance_dict::Found own_member(PyObject* self, AppSlot slot, PyObject* name) {
    if (PyObject** values = app_values(self)) {
        const Py_ssize_t at = app_slots[slot];
        return at < 0 || values[at] == nullptr ? instance_dict::Found::no
                                               : instance_dict::Found::yes;
    }
    if (Ref dict = app_dict(self)) {
        Ref found;
        if (instance_dict::find(dict.get(), name, &found) == instance_dict::Found::yes) {
            return instance_dict::Found::yes;
        }
        // The lookup can run a key's __eq__; what the caller takes from the class must still be
        // what the guard verified.
        return app_class_guard.unmodified(Py_TYPE(self)) ? instance_dict::Found::no
                                                         : instance_dict::Found::unsure;
    }
    return instance_dict::Found::unsure;
}

// self.<name> = value: straight into the record's inline slot while the slot is empty (which is
// what the host's own store does for a new attribute), otherwise the ordinary way. Host code may
// run between two stores, so every store checks again.
void store_attr(PyObject* self, AppSlot slot, PyObject* name, PyObject* value) {
    if (PyObject** values = app_values(self)) {
        const Py_ssize_t at = app_slots[slot];
        if (at >= 0 && values[at] == nullptr && host::order_room(values) > 0) {
            values[at] = Py_NewRef(value);
            host::note_filled(values, at);
            return;
        }
    } else if (Ref dict = app_dict(self)) {
        require_ok(PyDict_SetItem(dict.get(), name, value));
        return;
    }
    setattr(self, name, value);
}

// self.<name>: from the record's inline slot when it holds the attribute, else the ordinary way.
Ref record_attr(PyObject* self, AppSlot slot, PyObject* name) {
    if (PyObject** values = app_values(self)) {
        const Py_ssize_t at = app_slots[slot];
        if (at >= 0 && values[at] != nullptr) {
            return Ref::borrow(values[at]);
        }
    } else if (Ref dict = app_dict(self)) {
        Ref found;
        if (instance_dict::find_at(dict.get(), name, init_position[slot], &found) ==
            instance_dict::Found::yes) {
            return found;
        }
    }
    return getattr(self, name);
}

Ref record_data(PyObject* self) { return record_attr(self, data_slot, names.compatible_data); }

}  // namespace

Ref record_path(PyObject* self) { return record_attr(self, path_slot, names.app_path); }

namespace {

// What self.add finds when that is the native method of the unmodified class (borrowed from the
// class), or nullptr.
NativeFunction* plain_add(PyObject* self) {
    if (own_member(self, add_slot, names.add) == instance_dict::Found::no) {
        // The guard was checked on the way: the class holds the add it verified (or none).
        return reinterpret_cast<NativeFunction*>(app_class_guard.member());
    }
    return nullptr;
}

// self.FileCheckData: the nested class unless an instance attribute hides it.
Ref record_factory(PyObject* self) {
    if (own_member(self, factory_slot, names.FileCheckData) == instance_dict::Found::no) {
        return Ref::borrow(reinterpret_cast<PyObject*>(state.file_type));
    }
    return getattr(self, names.FileCheckData);
}

// ---- construction and text form -------------------------------------------------------------

Ref init(PyObject* const* args) {
    PyObject* self = args[0];
    store_attr(self, path_slot, names.app_path, args[1]);
    // Two separate readings: the creation time is read after the check time.
    Ref checked = timestamp();
    store_attr(self, check_slot, names.app_check_time, checked.get());
    Ref created = timestamp();
    store_attr(self, create_slot, names.app_create_time, created.get());
    store_attr(self, message_slot, names.message, names.empty);
    Ref data = require(PyDict_New());
    store_attr(self, data_slot, names.compatible_data, data.get());
    return none();
}

Ref repr(PyObject* const* args) { return record_text(args[0]); }

// ---- the aggregated status ------------------------------------------------------------------

// Collects status values as a set would and applies the aggregation rule. While every status is
// an exact int (or bool) and `all` is the host's own, the distinct values are tracked without a
// set: such values hash and compare without running host code, so nothing observable differs.
// Anything else moves the values seen so far, in first-seen order, into a real set.
class StatusCollector {
public:
    StatusCollector() {
        if (!state.all_is_builtin) {
            set_ = require(PySet_New(nullptr));
        }
    }

    void add(PyObject* status) {
        if (!set_) {
            if (PyLong_CheckExact(status) || PyBool_Check(status)) {
                int overflow = 0;
                const long value = PyLong_AsLongAndOverflow(status, &overflow);
                if (!overflow) {
                    for (int i = 0; i < count_; ++i) {
                        if (values_[i] == value) {
                            return;
                        }
                    }
                    if (count_ < capacity) {
                        seen_[count_] = Ref::borrow(status);
                        values_[count_++] = value;
                        return;
                    }
                }
            }
            move_to_set();
        }
        require_ok(PySet_Add(set_.get(), status));
    }

    Ref result() {
        if (!set_) {
            bool has_false = false;
            bool has_minus_one = false;
            for (int i = 0; i < count_; ++i) {
                has_false |= values_[i] == 0;
                has_minus_one |= values_[i] == -1;
            }
            return status_value(!has_false ? 1 : has_minus_one ? -1 : 0);
        }
        Ref members = require(PySequence_List(set_.get()));
        Ref verdict = call1(state.all, members.get());
        if (truth(verdict.get())) {
            return status_value(1);
        }
        const int has_minus_one = require_ok(PySet_Contains(set_.get(), names.minus_one));
        return status_value(has_minus_one ? -1 : 0);
    }

private:
    static constexpr int capacity = 8;

    static Ref status_value(int v) {
        return Ref::borrow(v == 1 ? names.one : v == -1 ? names.minus_one : names.zero);
    }

    void move_to_set() {
        set_ = require(PySet_New(nullptr));
        for (int i = 0; i < count_; ++i) {
            require_ok(PySet_Add(set_.get(), seen_[i].get()));
        }
    }

    Ref seen_[capacity];
    long values_[capacity] = {};
    int count_ = 0;
    Ref set_;
};

Ref compatible(PyObject* const* args) {
    Ref data = record_data(args[0]);
    StatusCollector statuses;
    walk_items(data.get(), [&](PyObject*, PyObject* records) {
        for_each_element(
            records,
            [&](PyObject* record) {
                Ref status = file_status(record);
                statuses.add(status.get());
            },
            RecordLookahead());
    });
    return statuses.result();
}

// ---- filing a dependency record -------------------------------------------------------------

// setdefault needs a new empty list for every call; most calls find a list already filed and
// drop theirs. One such list is kept for the next call: untracked by the collector and held by
// nothing else, it cannot be reached from host code, so it is as new as a fresh one. It is
// reused only when the check proves that: no other reference, no items, nothing allocated.
PyObject* spare_list = nullptr;  // strong; process lifetime

Ref take_empty_list() {
    if (spare_list != nullptr) {
        Ref list = Ref::steal(spare_list);
        spare_list = nullptr;
        if (Py_REFCNT(list.get()) == 1 && PyList_GET_SIZE(list.get()) == 0 &&
            reinterpret_cast<PyListObject*>(list.get())->allocated == 0) {
            PyObject_GC_Track(list.get());
            return list;
        }
    }
    return require(PyList_New(0));
}

void keep_spare(Ref list) {
    if (spare_list == nullptr && Py_REFCNT(list.get()) == 1 && PyList_GET_SIZE(list.get()) == 0 &&
        PyObject_GC_IsTracked(list.get())) {
        PyObject_GC_UnTrack(list.get());
        spare_list = list.release();
    }
}

// dict.setdefault(key, []) on an exact dict, without the method lookup.
Ref dict_setdefault_list(PyObject* dict, PyObject* key) {
    Ref fresh = take_empty_list();
    PyObject* found = PyDict_SetDefault(dict, key, fresh.get());
    if (found == nullptr) {
        throw_error();
    }
    Ref filed = Ref::borrow(found);
    if (found != fresh.get()) {
        keep_spare(std::move(fresh));
    }
    return filed;
}

Ref add(PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* type_key = args[1];
    Ref factory = record_factory(self);
    Ref record = is_plain_file_class(factory.get())
                     ? new_file_record(state.file_type, args + 2)
                     : require(PyObject_Vectorcall(factory.get(), args + 2, 6, nullptr));

    Ref data = record_data(self);
    Ref filed;
    if (PyDict_CheckExact(data.get())) {
        filed = dict_setdefault_list(data.get(), type_key);
    } else {
        Ref fresh = require(PyList_New(0));
        filed = call_method(data.get(), names.setdefault, type_key, fresh.get());
    }
    if (PyList_CheckExact(filed.get())) {
        require_ok(PyList_Append(filed.get(), record.get()));
    } else {
        call_method(filed.get(), names.append, record.get());
    }
    return none();
}

// ---- the dictionary form --------------------------------------------------------------------

Ref as_dict(PyObject* const* args) {
    PyObject* self = args[0];
    // A plain new dict gets the compact table for string keys, as a dict display would.
    Ref form = require(PyDict_New());
    for (PyObject* Names::*field : {&Names::app_path, &Names::app_check_time,
                                    &Names::app_create_time, &Names::message,
                                    &Names::compatible}) {
        PyObject* key = names.*field;
        Ref value = getattr(self, key);
        require_ok(PyDict_SetItem(form.get(), key, value.get()));
    }
    Ref out = require(PyDict_New());
    Ref data = record_data(self);
    walk_items(data.get(), [&](PyObject* type_key, PyObject* records) {
        Ref entries = require(PyList_New(0));
        for_each_element(
            records,
            [&](PyObject* record) {
                Ref entry = element_entry(record);
                require_ok(PyList_Append(entries.get(), entry.get()));
            },
            RecordLookahead());
        require_ok(PyDict_SetItem(out.get(), type_key, entries.get()));
    });
    require_ok(PyDict_SetItem(form.get(), names.compatible_data, out.get()));
    return form;
}

// Keyword names for add() calls made from child entries. Entries of one form usually share their
// key objects (the same interned names, or the keys a decoder reuses), so the tuple of the last
// entry is kept and reused while the keys are the same objects.
class KeywordNames {
public:
    // The names tuple for the keys keys[0..n), all strings.
    Ref for_keys(const Ref* keys, Py_ssize_t n) {
        if (!last_ || PyTuple_GET_SIZE(last_.get()) != n || !same_keys(keys, n)) {
            Ref fresh = require(PyTuple_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyTuple_SET_ITEM(fresh.get(), i, Py_NewRef(keys[i].get()));
            }
            last_ = std::move(fresh);
        }
        return Ref::borrow(last_.get());
    }

private:
    bool same_keys(const Ref* keys, Py_ssize_t n) const {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(last_.get(), i) != keys[i].get()) {
                return false;
            }
        }
        return true;
    }

    Ref last_;
};

constexpr Py_ssize_t max_fast_keywords = 16;

// self.add(type_key, **entry) for an exact dict whose keys are all strings, without copying the
// entry into a new dict: its values are held in a local array for the call, so the caller's entry
// is never handed to add. Copying an exact dict runs no host code, so looking `add` up after the
// copy is the same as before it. False when the generic path must take the entry.
bool add_dict_entry(PyObject* self, PyObject* type_key, PyObject* entry, KeywordNames& keywords) {
    const Py_ssize_t n = PyDict_GET_SIZE(entry);
    if (n > max_fast_keywords) {
        return false;
    }
    // A snapshot of the entry, taken before anything is allocated (a collection could run code
    // that changes the entry).
    Ref keys[max_fast_keywords];
    Ref values[max_fast_keywords];
    PyObject* raw_keys[max_fast_keywords];
    PyObject* stack[3 + max_fast_keywords] = {nullptr, self, type_key};
    Py_ssize_t pos = 0;
    Py_ssize_t i = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(entry, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            return false;  // the host reports it, after looking add up
        }
        keys[i] = Ref::borrow(key);
        values[i] = Ref::borrow(value);
        raw_keys[i] = key;
        stack[3 + i] = value;
        ++i;
    }
    if (NativeFunction* add = plain_add(self)) {
        // The record's own native add: bound and run here, as calling it would.
        Ref hold = Ref::borrow(reinterpret_cast<PyObject*>(add));
        Ref defaults = Ref::borrow(add->defaults);
        PyObject* bound[max_params];
        bind(app_add_sig, defaults.get(), stack + 1, 2, raw_keys, stack + 3, n, bound);
        app_add_sig.impl(bound);
        return true;
    }
    Ref kwnames = keywords.for_keys(keys, n);
    require(PyObject_VectorcallMethod(names.add, stack + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                      kwnames.get()));
    return true;
}

void add_entry(PyObject* self, PyObject* type_key, PyObject* entry, KeywordNames& keywords) {
    if (PyDict_CheckExact(entry) && add_dict_entry(self, type_key, entry, keywords)) {
        return;
    }
    Ref method = getattr(self, names.add);
    Ref kwargs;
    if (entry == Py_None) {
        PyErr_SetString(PyExc_TypeError, "argument after ** must be a mapping, not NoneType");
        throw_error();
    } else if (PyDict_CheckExact(entry)) {
        kwargs = require(PyDict_Copy(entry));
    } else {
        kwargs = call1(reinterpret_cast<PyObject*>(&PyDict_Type), entry);
    }
    Ref positional = require(PyTuple_Pack(1, type_key));
    require(PyObject_Call(method.get(), positional.get(), kwargs.get()));
}

Ref covert_to_obj(PyObject* const* args) {
    PyObject* self = args[0];
    KeywordNames keywords;
    walk_items(args[1], [&](PyObject* type_key, PyObject* entries) {
        for_each_element(entries,
                         [&](PyObject* entry) { add_entry(self, type_key, entry, keywords); });
    });
    return none();
}

Ref as_instance(PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* dict_data = args[1];
    Ref path = call_method(dict_data, names.get, names.app_path, Py_None);
    Ref record = call1(cls, path.get());
    walk_items(dict_data, [&](PyObject* key, PyObject* value) {
        if (equals_text(key, names.compatible_data)) {
            call_method(record.get(), names.covert_to_obj, value);
        } else if (!equals_text(key, names.compatible)) {
            setattr(record.get(), key, value);
        }
    });
    return record;
}

}  // namespace

void enable_app_fast_paths(PyTypeObject* type) {
    PyObject* const slot_names[nslots] = {
        names.compatible_data, names.FileCheckData, names.app_path, names.app_check_time,
        names.app_create_time, names.message,       names.add};
    app_slots.reset(type, slot_names);
}

Ref record_text(PyObject* record) {
    Ref path = record_path(record);
    Ref text = format_simple(path.get());
    return join_text(names.repr_prefix, text.get(), names.repr_suffix);
}

Ref timestamp() {
    Ref time = lookup_global(names.time);
    Ref strftime = getattr(time.get(), names.strftime);
    if (Ref fast = host_timestamp(strftime.get())) {
        return fast;
    }
    return call1(strftime.get(), names.time_format);
}

// ---- signatures -----------------------------------------------------------------------------

const Signature app_init_sig = {
    "__init__", "AppCheckData.__init__", nullptr, 2, {&Names::self, &Names::app_path}, init,
};

const Signature app_repr_sig = {
    "__repr__", "AppCheckData.__repr__", "定义类对象显示\n        ", 1, {&Names::self}, repr,
};

const Signature app_compatible_sig = {
    "compatible",
    "AppCheckData.compatible",
    "获取兼容性状态值\n"
    "        变量dep_list中每一项的兼容性，从而得到ELF的兼容性\n"
    "        ",
    1,
    {&Names::self},
    compatible,
};

const Signature app_add_sig = {
    "add",
    "AppCheckData.add",
    "添加数据子项\n"
    "\n"
    "        参数：\n"
    "            _type (str): 待检查的数据类型, elf\n"
    "            file_path (str): _type类型对应应用软件中的文件\n"
    "            dep_pkg_name (str): file_path依赖的包名\n"
    "            dep_lib_path (str): file_path依赖的库名\n"
    "            dep_func_name (str): file_path依赖的接口名\n"
    "            compatible (int): 兼容性状态\n"
    "        返回值：\n"
    "            无\n"
    "        ",
    8,
    {&Names::self, &Names::type_key, &Names::file_path, &Names::dep_pkg_name,
     &Names::dep_pkg_version, &Names::dep_lib_path, &Names::dep_func_name, &Names::compatible},
    add,
};

const Signature app_as_instance_sig = {
    "as_instance",
    "AppCheckData.as_instance",
    "字典数据转换为类对象属性\n"
    "\n"
    "        参数：\n"
    "            dict_data (dict): 数据字典\n"
    "        返回值：\n"
    "            self： 当前类实例\n"
    "        ",
    2,
    {&Names::cls, &Names::dict_data},
    as_instance,
};

const Signature app_covert_to_obj_sig = {
    "_covert_to_obj",
    "AppCheckData._covert_to_obj",
    "compatible_data数据转换为类对象属性\n        ",
    2,
    {&Names::self, &Names::compatible_data},
    covert_to_obj,
};

const Signature app_as_dict_sig = {
    "as_dict",
    "AppCheckData.as_dict",
    "类数据转换为字典\n"
    "\n"
    "        参数：\n"
    "            无\n"
    "        返回值：\n"
    "            (dict)：当前类转换的字典\n"
    "        ",
    1,
    {&Names::self},
    as_dict,
};

}  // namespace lantaris
