// Module-level functions implemented outside py_mod.cpp, one concept per file.
// Each has the METH_VARARGS | METH_KEYWORDS signature.
#pragma once

#include "binding/py_ref.hpp"
#include "receive/outlet.hpp"

namespace stridekit::binding {

// receive.cpp: feeds the module-level parser, made at import.
PyObject* did_receive_data(PyObject* module, PyObject* args, PyObject* kwargs);
bool prepare_shared_parser();

// cipher.cpp: the payload cipher.
PyObject* encrypt(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* decrypt(PyObject* module, PyObject* args, PyObject* kwargs);

// callback.cpp: the three process-wide callback slots.
PyObject* set_gait_data_callback(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* set_abnormal_event_callback(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* set_msg_resp_callback(PyObject* module, PyObject* args, PyObject* kwargs);
// The outlet that calls the slots: every treadmill parser delivers to it.
receive::Outlet& callback_outlet();

// py_msg_parser.cpp: the MessageParser class (and, through message_stream.cpp,
// MessageStream).
bool add_message_parser_classes(PyObject* module);

}  // namespace stridekit::binding
