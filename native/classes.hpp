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

// The current timestamp text from the module's `time`, looked up now.
Ref timestamp();

}  // namespace lantaris
