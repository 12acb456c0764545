// Helpers shared by the module's heap types (PyType_FromSpec).
#pragma once

#include "binding/py_ref.hpp"

namespace stridekit::binding {

// The tail of a tp_dealloc: frees the object's memory and drops the
// reference each instance holds to its heap type.
inline void free_heap_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

// Makes the class from its definition once (kept in `type` for the life of
// the process) and adds it to `module` under `name`.
inline bool add_heap_type(PyObject* module, PyTypeObject*& type, PyType_Spec& definition, const char* name) {
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&definition));
        if (!type) return false;
    }
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace stridekit::binding
