/*
 * Module functions encrypt and decrypt each take one argument, by position or by keyword, and run
 * it through ByteArg's conversion, returning nullptr with the error set when parsing or conversion
 * fails.
 */
#include "python/args.hpp"
#include "python/functions.hpp"

namespace stridekit::python {

PyObject* encrypt(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"plaintext", nullptr};
    PyObject* obj = nullptr;
    // The text after the colon in the format names the function in Python's argument errors.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:encrypt", const_cast<char**>(kwlist), &obj)) return nullptr;
    ByteArg data;
    if (!data.convert(obj, "plaintext")) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError, "encrypt: the payload cipher is not built yet");
    return nullptr;
}

PyObject* decrypt(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"ciphertext", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decrypt", const_cast<char**>(kwlist), &obj)) return nullptr;
    ByteArg data;
    if (!data.convert(obj, "ciphertext")) return nullptr;
    PyErr_SetString(PyExc_NotImplementedError, "decrypt: the payload cipher is not built yet");
    return nullptr;
}

}  // namespace stridekit::python
