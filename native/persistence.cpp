// AppCheckData: deciding whether the stored copy is out of date, saving and loading.
//
// Each save or load makes its own store object and drops it when the call returns, on every path.
#include "classes.hpp"
#include "host/host.hpp"
#include "state.hpp"
#include "walk.hpp"

namespace lantaris {
namespace {

// SQLiteDB(BaseConfig.DB_PATH), both names looked up now.
Ref open_store() {
    Ref store_class = lookup_global(names.SQLiteDB);
    Ref config = lookup_global(names.BaseConfig);
    Ref location = getattr(config.get(), names.DB_PATH);
    return call1(store_class.get(), location.get());
}

// Raises `exc` by the host's rules for a `raise` statement.
[[noreturn]] void raise_object(PyObject* exc) {
    if (PyExceptionClass_Check(exc)) {
        Ref instance = call0(exc);
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         exc, Py_TYPE(instance.get()));
            throw_error();
        }
        PyErr_SetObject(exc, instance.get());
    } else if (PyExceptionInstance_Check(exc)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw_error();
}

// obj.name, looked up now; called later with the arguments the caller gives. A method found on
// the type is kept unbound, so no bound-method object is made for the call.
class Method {
public:
    Method(PyObject* obj, PyObject* name) : self_(obj) {
        PyObject* found = nullptr;
        const int kind = host::get_method(obj, name, &found);
        callable_ = require(found);
        unbound_ = kind == 1;
    }

    Ref operator()(PyObject* arg) const {
        PyObject* stack[] = {nullptr, self_, arg};
        PyObject** args = unbound_ ? stack + 1 : stack + 2;
        const size_t n = unbound_ ? 2 : 1;
        return require(PyObject_Vectorcall(callable_.get(), args,
                                           n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

private:
    PyObject* self_;  // borrowed: the caller keeps it alive for the call
    Ref callable_;
    bool unbound_ = false;
};

Ref is_changed(PyObject* const* args) {
    PyObject* self = args[0];
    Method get(args[1], names.get);
    Ref path = record_path(self);
    Ref stored = get(path.get());
    if (!truth(stored.get())) {
        return Ref::borrow(Py_True);
    }
    Ref stored_status = require(PyObject_GetItem(stored.get(), names.compatible));
    Ref current = getattr(self, names.compatible);
    Ref same = require(PyObject_RichCompare(stored_status.get(), current.get(), Py_EQ));
    return Ref::borrow(truth(same.get()) ? Py_False : Py_True);
}

Ref save_to_db(PyObject* const* args) {
    PyObject* self = args[0];
    Ref store = open_store();
    Ref changed = call_method(self, names.is_changed, store.get());
    if (truth(changed.get())) {
        Ref now = timestamp();
        setattr(self, names.app_check_time, now.get());
        Method set(store.get(), names.set);
        Ref form = call_method(self, names.as_dict);
        set(form.get());
    } else {
        Ref logger = lookup_global(names.logger);
        Method warning(logger.get(), names.warning);
        Ref path = record_path(self);
        Ref text = format_simple(path.get());
        Ref message = join_text(names.warn_prefix, text.get(), names.warn_suffix);
        warning(message.get());
    }
    return none();
}

Ref get_from_db(PyObject* const* args) {
    PyObject* cls = args[0];
    Ref store = open_store();
    Ref stored = call_method(store.get(), names.get, args[1]);
    if (truth(stored.get())) {
        return call_method(cls, names.as_instance, stored.get());
    }
    Ref error_class = lookup_global(names.DataNotExistsError);
    Ref error = call1(error_class.get(), names.data_not_exists);
    raise_object(error.get());
}

}  // namespace

const Signature app_is_changed_sig = {
    "is_changed",
    "AppCheckData.is_changed",
    "检查数据库中数据是否会被最新数据替换\n"
    "\n"
    "        参数：\n"
    "            无\n"
    "        返回值：\n"
    "            bool\n"
    "        ",
    2,
    {&Names::self, &Names::db},
    is_changed,
};

const Signature app_save_to_db_sig = {
    "save_to_db",
    "AppCheckData.save_to_db",
    "数据类对象转换为字典存储到数据库\n"
    "\n"
    "        参数：\n"
    "            无\n"
    "        返回值：\n"
    "            无\n"
    "        ",
    1,
    {&Names::self},
    save_to_db,
};

const Signature app_get_from_db_sig = {
    "get_from_db",
    "AppCheckData.get_from_db",
    "数据库数据转换为类对象\n"
    "\n"
    "        参数：\n"
    "            app_path: 应用软件路径\n"
    "        返回值：\n"
    "            self： 当前类实例\n"
    "        ",
    2,
    {&Names::cls, &Names::app_path},
    get_from_db,
};

}  // namespace lantaris
