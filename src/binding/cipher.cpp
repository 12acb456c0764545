// encrypt(plaintext) and decrypt(ciphertext): the payload cipher for Python
// callers. Failures become OSError whose only argument is the cipher's text.
#include "cipher/aes_gcm.hpp"
#include "binding/args.hpp"
#include "binding/functions.hpp"

namespace stridekit::binding {
namespace {

// Gives a new bytes object for a successful result; on failure it sets OSError with the
// CipherError's message as its only argument and returns null, so the caller can return it to
// Python as is.
PyObject* result_to_bytes(Result<std::vector<std::uint8_t>, cipher::CipherError> res) {
    if (!res) {
        PyErr_SetString(PyExc_OSError, res.error().message.c_str());
        return nullptr;
    }
    return bytes_from(*res);
}

}  // namespace

PyObject* encrypt(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"plaintext", nullptr};
    PyObject* obj = nullptr;
    // The "O" format accepts any object; turning it into bytes is left to ByteArg, which is given
    // the parameter name.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:encrypt", const_cast<char**>(kwlist), &obj)) return nullptr;
    ByteArg data;
    // A false return from convert is passed on as null, so the Python error must already be set by
    // then.
    if (!data.convert(obj, "plaintext")) return nullptr;
    return result_to_bytes(cipher::encrypt_payload(data.view()));
}

PyObject* decrypt(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"ciphertext", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:decrypt", const_cast<char**>(kwlist), &obj)) return nullptr;
    ByteArg data;
    if (!data.convert(obj, "ciphertext")) return nullptr;
    return result_to_bytes(cipher::decrypt_payload(data.view()));
}

}  // namespace stridekit::binding
