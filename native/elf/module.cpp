// The Python face of the ELF reader: `read` parses one file with the interpreter lock released
// (so that threads reading files run in parallel), `ElfFile` holds the result in C++ form and
// makes Python objects only of what is asked for, and `bind` matches a file's imports against
// the definitions of a list of libraries without touching Python objects per symbol.
#include "../ref.hpp"
#include "reader.hpp"

#include <memory>
#include <string>
#include <vector>

namespace {

using lantaris::guard;
using lantaris::Ref;
using lantaris::require;
using lantaris::require_ok;
using lantaris_elf::ElfInfo;

// Stays null until PyInit__elf has run. elf_read raises it for a file whose content is refused;
// being a ValueError subclass, it is also caught by code that handles ValueError.
PyObject* ElfError = nullptr;  // owned by the module, which never goes away once imported

// The object owns `info`: elf_read hands it over right after allocation and elffile_dealloc
// deletes it. Nothing here changes it in between, and the getters build fresh Python objects from
// it on each access, so no Python references are stored in the instance.
struct ElfFile {
    PyObject_HEAD
    ElfInfo* info;
};

// A heap type made from a spec: nothing in it depends on the layout of PyTypeObject, which
// differs between interpreter versions.
PyTypeObject* ElfFileType = nullptr;

// ELF strings are bytes; undecodable ones round-trip to the same bytes as file names.
Ref text(const std::string& s) {
    // The explicit size keeps any NUL bytes inside the string. A byte that is not valid UTF-8, say
    // 0xFF, becomes the lone surrogate U+DCFF, which encodes back to 0xFF with the same error
    // handler.
    return require(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape"));
}

// Presence is passed apart from the text, so an entry that exists but is empty gives '' and not
// None.
Ref optional_text(bool present, const std::string& s) {
    return present ? text(s) : lantaris::none();
}

// The slots start out NULL and the caller must fill them with references it gives away. If a later
// conversion throws, the Ref drops the half-filled tuple, which the interpreter frees correctly
// with NULL slots in it.
Ref tuple_of(std::size_t n) { return require(PyTuple_New(static_cast<Py_ssize_t>(n))); }

void elffile_dealloc(PyObject* self) {
    // Read the type first: after tp_free the object's memory, and with it Py_TYPE(self), is gone.
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<ElfFile*>(self)->info;
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Neither the type nor the pointer is checked. Callers must pass an ElfFile made by elf_read; the
// getset and method descriptors ensure the type for `self`, and elf_bind does so through its "O!"
// format.
const ElfInfo& info_of(PyObject* self) { return *reinterpret_cast<ElfFile*>(self)->info; }

// These scalar getters call nothing that throws PyError, so they need no guard: a failed
// allocation comes back as NULL with the Python error already set.
PyObject* get_class(PyObject* self, void*) { return PyLong_FromLong(info_of(self).elf_class); }
PyObject* get_machine(PyObject* self, void*) { return PyLong_FromUnsignedLong(info_of(self).machine); }
PyObject* get_type(PyObject* self, void*) { return PyLong_FromUnsignedLong(info_of(self).type); }
PyObject* get_big_endian(PyObject* self, void*) { return PyBool_FromLong(info_of(self).big_endian); }
PyObject* get_dynamic(PyObject* self, void*) { return PyBool_FromLong(info_of(self).has_dynamic); }
PyObject* get_versioned(PyObject* self, void*) { return PyBool_FromLong(info_of(self).has_versym); }

PyObject* get_interp(PyObject* self, void*) {
    return guard([&] { return optional_text(info_of(self).has_interp, info_of(self).interp); });
}
PyObject* get_soname(PyObject* self, void*) {
    // No separate presence flag is used here, so an empty soname reads as None too, unlike interp,
    // rpath and runpath.
    return guard([&] { return optional_text(!info_of(self).soname.empty(), info_of(self).soname); });
}
PyObject* get_rpath(PyObject* self, void*) {
    return guard([&] { return optional_text(info_of(self).has_rpath, info_of(self).rpath); });
}
PyObject* get_runpath(PyObject* self, void*) {
    return guard([&] { return optional_text(info_of(self).has_runpath, info_of(self).runpath); });
}

PyObject* get_needed(PyObject* self, void*) {
    return guard([&] {
        const auto& needed = info_of(self).needed;
        Ref result = tuple_of(needed.size());
        for (std::size_t i = 0; i < needed.size(); ++i) {
            // PyTuple_SET_ITEM steals the reference it is given, hence release(); keeping
            // ownership in the Ref would drop the string twice.
            PyTuple_SET_ITEM(result.get(), i, text(needed[i]).release());
        }
        return result;
    });
}

PyObject* get_imports(PyObject* self, void*) {
    // The whole list is converted on every access, five objects per import, so Python code that
    // loops over it should read the attribute once.
    return guard([&] {
        const auto& imports = info_of(self).imports;
        Ref result = tuple_of(imports.size());
        for (std::size_t i = 0; i < imports.size(); ++i) {
            const auto& imp = imports[i];
            Ref item = tuple_of(5);
            PyTuple_SET_ITEM(item.get(), 0, text(imp.name).release());
            PyTuple_SET_ITEM(item.get(), 1, text(imp.version).release());
            PyTuple_SET_ITEM(item.get(), 2, text(imp.version_file).release());
            PyTuple_SET_ITEM(item.get(), 3, Ref::borrow(imp.weak ? Py_True : Py_False).release());
            // The slot steals a reference, so the shared True or False object is first given a new
            // one by borrow().
            PyTuple_SET_ITEM(item.get(), 4, Ref::borrow(imp.copy ? Py_True : Py_False).release());
            PyTuple_SET_ITEM(result.get(), i, item.release());
        }
        return result;
    });
}

PyObject* get_needed_versions(PyObject* self, void*) {
    return guard([&] {
        const auto& versions = info_of(self).needed_versions;
        Ref result = tuple_of(versions.size());
        for (std::size_t i = 0; i < versions.size(); ++i) {
            Ref item = tuple_of(3);
            PyTuple_SET_ITEM(item.get(), 0, text(versions[i].file).release());
            PyTuple_SET_ITEM(item.get(), 1, text(versions[i].version).release());
            PyTuple_SET_ITEM(item.get(), 2, Ref::borrow(versions[i].weak ? Py_True : Py_False).release());
            PyTuple_SET_ITEM(result.get(), i, item.release());
        }
        return result;
    });
}

PyObject* get_defined_versions(PyObject* self, void*) {
    return guard([&] {
        Ref result = require(PyFrozenSet_New(nullptr));
        for (const auto& v : info_of(self).defined_versions) {
            // Adding to a frozenset is allowed only while it is new and no other code has seen it.
            // PySet_Add takes its own reference, so the temporary string may go at once, and
            // repeated names collapse into one.
            require_ok(PySet_Add(result.get(), text(v).get()));
        }
        return result;
    });
}

// No entry has a setter, so every attribute is read-only from Python. The all-null entry ends the
// table and must stay last.
PyGetSetDef elffile_getset[] = {
    {"elf_class", get_class, nullptr, "32 or 64", nullptr},
    {"machine", get_machine, nullptr, "e_machine", nullptr},
    {"type", get_type, nullptr, "e_type", nullptr},
    {"big_endian", get_big_endian, nullptr, "byte order", nullptr},
    {"dynamic", get_dynamic, nullptr, "whether the file has a dynamic segment", nullptr},
    {"versioned", get_versioned, nullptr, "whether the file has a symbol version table", nullptr},
    {"interp", get_interp, nullptr, "PT_INTERP, or None", nullptr},
    {"soname", get_soname, nullptr, "DT_SONAME, or None", nullptr},
    {"rpath", get_rpath, nullptr, "DT_RPATH, or None", nullptr},
    {"runpath", get_runpath, nullptr, "DT_RUNPATH, or None", nullptr},
    {"needed", get_needed, nullptr, "the DT_NEEDED names, in order", nullptr},
    {"imports", get_imports, nullptr,
     "(name, version, version_file, weak, copy) of each symbol required from elsewhere", nullptr},
    {"needed_versions", get_needed_versions, nullptr, "(file, version, weak) of .gnu.version_r", nullptr},
    {"defined_versions", get_defined_versions, nullptr, "version names of .gnu.version_d", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* elffile_defines(PyObject* self, PyObject* args) {
    const char* name = nullptr;
    const char* version = "";
    if (!PyArg_ParseTuple(args, "s|s:defines", &name, &version)) {
        return nullptr;
    }
    return guard([&] {
        // Only the name and version are filled in; the file that the version would come from is
        // not part of the question asked here.
        lantaris_elf::Import ref;
        ref.name = name;
        ref.version = version;
        return Ref::borrow(lantaris_elf::defines(info_of(self), ref) ? Py_True : Py_False);
    });
}

PyMethodDef elffile_methods[] = {
    {"defines", elffile_defines, METH_VARARGS,
     "defines(name, version='') -> bool: whether a reference to name (@version) binds here"},
    {nullptr, nullptr, 0, nullptr},
};

// read(path, definitions=False) -> ElfFile | None
PyObject* elf_read(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", "definitions", nullptr};
    PyObject* path_bytes = nullptr;
    int definitions = 0;
    // PyUnicode_FSConverter accepts str, bytes or a path-like object, refuses embedded NULs and
    // yields a new bytes object. If converting `definitions` then fails, the parser calls the
    // converter again to release that object, so the early return leaks nothing.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|p:read", const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &path_bytes, &definitions)) {
        return nullptr;
    }
    // Owns the bytes behind c_path, which must outlive the parse while the lock is released.
    Ref path = Ref::steal(path_bytes);
    return guard([&] {
        auto info = std::make_unique<ElfInfo>();
        std::string error;
        int errnum = 0;
        lantaris_elf::Status status = lantaris_elf::Status::bad;
        const char* c_path = PyBytes_AS_STRING(path.get());
        // A C++ exception must not leave the unlocked block: it would skip Py_END_ALLOW_THREADS
        // and reach guard without the interpreter lock. Running out of memory is therefore only
        // noted here and raised as MemoryError once the lock is back.
        bool out_of_memory = false;
        Py_BEGIN_ALLOW_THREADS
        try {
            status = lantaris_elf::parse_file(c_path, definitions != 0, *info, error, errnum);
        } catch (const std::bad_alloc&) {
            out_of_memory = true;
        }
        Py_END_ALLOW_THREADS
        if (out_of_memory) {
            PyErr_NoMemory();
            lantaris::throw_error();
        }
        if (status == lantaris_elf::Status::not_elf) {
            return lantaris::none();
        }
        if (status == lantaris_elf::Status::bad) {
            // A nonzero errnum is a system error and becomes OSError, with the subclass Python
            // picks for it: ENOENT gives FileNotFoundError. Zero means the content was refused,
            // and the reader's message becomes an ElfError.
            if (errnum != 0) {
                errno = errnum;
                Ref name = require(PyUnicode_DecodeFSDefault(c_path));
                PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.get());
                lantaris::throw_error();
            }
            Ref message = text(error);
            PyErr_SetObject(ElfError, message.get());
            lantaris::throw_error();
        }
        // Allocates directly, since the type refuses to be called. This takes a reference to the
        // heap type, which elffile_dealloc gives back. `info` is released only after the
        // allocation succeeded; if it throws, the unique_ptr still frees the parse result.
        Ref result = require(PyType_GenericAlloc(ElfFileType, 0));
        reinterpret_cast<ElfFile*>(result.get())->info = info.release();
        return result;
    });
}

// bind(target, scope) -> list[int]: for each of target's imports, the index in scope of the
// first file that defines it, or -1.
PyObject* elf_bind(PyObject*, PyObject* args) {
    PyObject* target = nullptr;
    PyObject* scope = nullptr;
    if (!PyArg_ParseTuple(args, "O!O:bind", ElfFileType, &target, &scope)) {
        return nullptr;
    }
    return guard([&] {
        Ref items = require(PySequence_Fast(scope, "bind: the scope must be a sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
        std::vector<const ElfInfo*> providers;
        providers.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
            // A wrong item is an error rather than skipped, so positions in `providers` stay equal
            // to positions in `scope` and can be returned as they are.
            if (!PyObject_TypeCheck(item, ElfFileType)) {
                PyErr_SetString(PyExc_TypeError, "bind: the scope must hold ElfFile objects");
                lantaris::throw_error();
            }
            providers.push_back(reinterpret_cast<ElfFile*>(item)->info);
        }
        const auto& imports = info_of(target).imports;
        // Runs parallel to target.imports. An import that no provider defines keeps -1, weak ones
        // included; the loop does not look at `weak`, so the caller must tell a harmless miss from
        // a real one.
        std::vector<long> found(imports.size(), -1);
        // `items` keeps every provider alive while the lock is released.
        Py_BEGIN_ALLOW_THREADS
        for (std::size_t k = 0; k < imports.size(); ++k) {
            // Computed once per import and reused for every provider, as the inner loop may run up
            // to imports times providers.
            const lantaris_elf::RefKeys keys = lantaris_elf::keys_of(imports[k]);
            for (std::size_t i = 0; i < providers.size(); ++i) {
                if (lantaris_elf::defines(*providers[i], keys)) {
                    found[k] = static_cast<long>(i);
                    // Scope order decides: if scope[1] and scope[3] both define the symbol, the
                    // result is 1. The break leaves only the inner loop; a return here would skip
                    // taking the lock again.
                    break;
                }
            }
        }
        Py_END_ALLOW_THREADS
        Ref result = require(PyList_New(static_cast<Py_ssize_t>(found.size())));
        for (std::size_t k = 0; k < found.size(); ++k) {
            PyList_SET_ITEM(result.get(), k, require(PyLong_FromLong(found[k])).release());
        }
        return result;
    });
}

// elf_read takes a third argument, the keywords, so it is cast to PyCFunction by way of a generic
// function pointer; METH_KEYWORDS makes the interpreter call it with all three.
PyMethodDef module_methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(elf_read)),
     METH_VARARGS | METH_KEYWORDS,
     "read(path, definitions=False) -> ElfFile | None\n\nParse the ELF file at path; None when it "
     "is not an ELF file (or not a regular file). With definitions, also collect what it defines, "
     "for bind(). Raises ElfError naming the reason for a malformed file, OSError when it cannot "
     "be read."},
    {"bind", elf_bind, METH_VARARGS,
     "bind(target, scope) -> list[int]\n\nFor each of target.imports, the index in scope of the "
     "first file (read with definitions=True) that defines it, or -1."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 says that the module keeps its state in C++ globals, here ElfError and
// ElfFileType, and so does not support sub-interpreters.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_elf", "Reader of the dynamic-linking tables of ELF files.", -1,
    module_methods, nullptr, nullptr, nullptr, nullptr,
};


PyType_Slot elffile_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(elffile_dealloc)},
    {Py_tp_getset, elffile_getset},
    {Py_tp_methods, elffile_methods},
    {Py_tp_doc, const_cast<char*>("The dynamic-linking facts of one ELF file, as read().")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed. The text before the last dot of the
// name becomes __module__, so it must match where the package installs the module.
PyType_Spec elffile_spec = {
    // Made by read() only: an instance from the type itself would hold no file.
    "lantaris.check.scan._elf.ElfFile", sizeof(ElfFile), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, elffile_slots,
};

}  // namespace

PyMODINIT_FUNC PyInit__elf() {
    // Both globals are created only when still null, so a repeated initialisation, for instance
    // after a failed one, reuses the same type and exception and existing objects keep matching
    // them.
    if (ElfFileType == nullptr) {
        ElfFileType = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&elffile_spec));
        if (ElfFileType == nullptr) {
            return nullptr;
        }
    }
    Ref module = Ref::steal(PyModule_Create(&module_def));
    if (!module) {
        return nullptr;
    }
    if (ElfError == nullptr) {
        ElfError = PyErr_NewExceptionWithDoc("lantaris.check.scan._elf.ElfError",
                                             "A malformed ELF file; the message names the reason.",
                                             PyExc_ValueError, nullptr);
        if (ElfError == nullptr) {
            return nullptr;
        }
    }
    // PyModule_AddObject steals a reference only on success. The extra one taken here goes to the
    // module, so the global keeps its own; on failure it must be dropped by hand. The same holds
    // for ElfFileType below.
    Py_INCREF(ElfError);
    if (PyModule_AddObject(module.get(), "ElfError", ElfError) < 0) {
        Py_DECREF(ElfError);
        return nullptr;
    }
    Py_INCREF(ElfFileType);
    if (PyModule_AddObject(module.get(), "ElfFile", reinterpret_cast<PyObject*>(ElfFileType)) < 0) {
        Py_DECREF(ElfFileType);
        return nullptr;
    }
    return module.release();
}
