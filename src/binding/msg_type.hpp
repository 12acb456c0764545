// The Python class MsgType: a device family.
#pragma once

#include <optional>

#include "link/family.hpp"
#include "binding/py_ref.hpp"

namespace stridekit::binding {

// Creates the class (with one instance per member as class attribute) and
// adds it to the module.
bool add_msg_type(PyObject* module);

// The family held by `obj` when it is a MsgType instance.
std::optional<link::MsgType> msg_type_of(PyObject* obj);

}  // namespace stridekit::binding
