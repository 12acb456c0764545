/*
 * Turns a Python argument into a byte span for ByteArg, and a span back into a bytes object.
 * convert picks the path: bytes are viewed in place, a bytearray is copied whole into storage_,
 * and any other non-str sequence goes to convert_items, which checks each item is an int 0..255
 * and appends it.
 */
#include "binding/args.hpp"

#include <algorithm>
#include <string>

namespace stridekit::binding {
namespace {
constexpr Py_ssize_t kReserveLimit = 1 << 17;
}  // namespace

bool ByteArg::convert(PyObject* obj, const char* name) {
    if (PyBytes_Check(obj)) {
        char* data = nullptr;
        Py_ssize_t size = 0;
        if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
        view_ = {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
        return true;
    }
    if (PyByteArray_Check(obj)) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(obj));
        storage_.assign(data, data + PyByteArray_Size(obj));
        view_ = storage_;
        return true;
    }
    // A str is itself a sequence, so it must be refused before the sequence test.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
        PyErr_Format(PyExc_TypeError,
                     "argument '%s': expected bytes, bytearray or a sequence of ints 0..255, got '%s'", name,
                     type_name(obj).c_str());
        return false;
    }
    const Py_ssize_t size = PySequence_Size(obj);
    if (size < 0) return false;
    storage_.clear();
    // The length is whatever the object's __len__ says: reserve at most
    // 128 KiB on its word; longer sequences grow as their items come.
    storage_.reserve(static_cast<std::size_t>(std::min<Py_ssize_t>(size, kReserveLimit)));
    return convert_items(obj, size, name);
}

bool ByteArg::convert_items(PyObject* obj, Py_ssize_t size, const char* name) {
    for (Py_ssize_t i = 0; i < size; ++i) {
        // GetItem returns a new reference or null with the error set, for example if __getitem__
        // raises.
        PyRef item = PyRef::steal(PySequence_GetItem(obj, i));
        if (!item) return false;
        // PyIndex_Check admits objects with __index__, which PyLong_AsLong then calls.
        if (!PyLong_Check(item.get()) && !PyIndex_Check(item.get())) {
            PyErr_Format(PyExc_TypeError, "argument '%s': item %zd is '%s', not an int", name, i,
                         type_name(item.get()).c_str());
            return false;
        }
        const long value = PyLong_AsLong(item.get());
        // -1 is also a real value, so only a pending error marks failure; errors other than
        // overflow, such as one raised by __index__, pass through unchanged.
        if (value == -1 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_OverflowError, "argument '%s': item %zd is out of range 0..255", name, i);
            }
            return false;
        }
        // For example, 256 at index 3 gives "item 3 is 256, out of range 0..255".
        if (value < 0 || value > 255) {
            PyErr_Format(PyExc_OverflowError, "argument '%s': item %zd is %ld, out of range 0..255", name, i,
                         value);
            return false;
        }
        storage_.push_back(static_cast<std::uint8_t>(value));
    }
    // Set only after the last push_back, since each one may reallocate storage_.
    view_ = storage_;
    return true;
}

PyObject* bytes_from(std::span<const std::uint8_t> data) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size()));
}

}  // namespace stridekit::binding
