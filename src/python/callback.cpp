#include "python/functions.hpp"

namespace stridekit::python {
namespace {
PyObject* not_built(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* kwlist[] = {"func", nullptr};
    PyObject* func = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &func)) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError, "callbacks are not built yet");
    return nullptr;
}
}  // namespace

void install_delivery_sink() {}

PyObject* set_gait_data_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    return not_built(args, kwargs, "O:set_gait_data_callback");
}
PyObject* set_abnormal_event_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    return not_built(args, kwargs, "O:set_abnormal_event_callback");
}
PyObject* set_msg_resp_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    return not_built(args, kwargs, "O:set_msg_resp_callback");
}

}  // namespace stridekit::python
