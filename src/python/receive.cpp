#include "python/args.hpp"
#include "python/functions.hpp"

namespace stridekit::python {

PyObject* did_receive_data(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:did_receive_data", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ByteArg data;
    if (!data.convert(obj, "data")) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError, "did_receive_data: the stream parser is not built yet");
    return nullptr;
}

}  // namespace stridekit::python
