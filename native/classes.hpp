// The methods of AppCheckData and its nested FileCheckData, as signatures for the native function
// type, and the bodies other methods reuse.
#pragma once

#include "arguments.hpp"

namespace lantaris {

// AppCheckData.FileCheckData
extern const Signature file_init_sig;
extern const Signature file_as_dict_sig;

// AppCheckData: the record, its status and the dictionary form
extern const Signature app_init_sig;
extern const Signature app_repr_sig;
extern const Signature app_compatible_sig;
extern const Signature app_add_sig;
extern const Signature app_as_instance_sig;
extern const Signature app_covert_to_obj_sig;
extern const Signature app_as_dict_sig;

// AppCheckData: persistence
extern const Signature app_is_changed_sig;
extern const Signature app_save_to_db_sig;
extern const Signature app_get_from_db_sig;

// The child entry of a dependency record: its six attributes, read now, in a new dict.
Ref child_entry(PyObject* record);

// ---- dependency records of the unmodified FileCheckData, made and read without the generic
// attribute protocol where the host keeps their attributes inline (see host/host.hpp)

// Confirms the inline layout with probe records and enables the paths below (once per import).
void enable_file_fast_paths(PyTypeObject* type);

// True when `factory` is FileCheckData itself, unmodified.
bool is_plain_file_class(PyObject* factory);

// A new record of the unmodified class `type` holding the six values `facts`.
Ref new_file_record(PyTypeObject* type, PyObject* const* facts);

// Calling the unmodified FileCheckData class with host call arguments.
PyObject* construct_file_record(PyTypeObject* type, PyObject* const* args, size_t nargsf,
                                PyObject* kwnames);

// record.compatible, as an attribute read.
Ref file_status(PyObject* record);

// element.as_dict(), as a method call.
Ref element_entry(PyObject* element);

// Asks the processor to fetch the records a few places after position `i` of the exact list
// `records`, for walks that read every record (large records do not fit the caches).
struct RecordLookahead {
    void operator()(PyObject* records, Py_ssize_t i) const;
};

// Prepares the inline-attribute paths of AppCheckData (once per import).
void enable_app_fast_paths(PyTypeObject* type);

// record.app_path, as an attribute read.
Ref record_path(PyObject* record);

// The text form of an application record: "<AppCheckData(app_path=...)>".
Ref record_text(PyObject* record);

// The current timestamp text from the module's `time`, looked up now.
Ref timestamp();

}  // namespace lantaris
