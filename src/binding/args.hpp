// Argument conversion shared by the module's functions and methods.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "binding/errors.hpp"

namespace stridekit::binding {

// A byte argument: bytes, bytearray, or any sequence of ints 0..255 (a str is
// refused). `bytes` objects are read in place; everything else is copied, so
// the view stays valid even if a callback mutates the caller's object.
class ByteArg {
public:
    // On failure sets TypeError/OverflowError (message starting with
    // "argument '<name>'") and returns false. No room for the copy:
    // std::bad_alloc (a MemoryError at the module's boundary).
    bool convert(PyObject* obj, const char* name);
    std::span<const std::uint8_t> view() const noexcept { return view_; }

private:
    bool convert_items(PyObject* obj, Py_ssize_t size, const char* name);

    std::vector<std::uint8_t> storage_;
    std::span<const std::uint8_t> view_;
};

// A new bytes object; MemoryError when there is no room for it.
PyObject* bytes_from(std::span<const std::uint8_t> data);

}  // namespace stridekit::binding
