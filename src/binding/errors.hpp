// The module's exception classes and the one way C++ failures become Python
// exceptions. Inside, the core reports errors as values; only the binding
// raises.
#pragma once

#include <cstdint>
#include <string>

#include "binding/py_ref.hpp"

namespace stridekit::binding {

// Creates PanicException (derives from BaseException: an internal fault),
// StreamLagged and StreamEnded (both RuntimeError) and adds them to `module`.
bool add_exception_classes(PyObject* module);

// Sets PanicException(message); returns nullptr for convenient `return`.
PyObject* raise_panic(const char* message);

// For a `catch (...)` at the boundary: MemoryError for std::bad_alloc,
// PanicException with the exception's text otherwise. Returns nullptr. The
// unwind that ends a thread at interpreter exit is rethrown, never raised.
PyObject* raise_from_cpp_exception();

// RuntimeError(text), e.g. a message that has no JSON form.
PyRef runtime_error(const std::string& text);

// The exception a message stream raises: StreamLagged("Lagged(N)") with
// `missed` = N, StreamEnded("Stream ended unexpectedly").
PyRef stream_lagged(std::uint64_t missed);
PyRef stream_ended();

// The name of an object's type ("int"), or "?" when it has none.
std::string type_name(PyObject* obj);
// The qualified name of a class ("Outer.Inner"), or "<unknown>".
std::string qualified_name(PyObject* type);

}  // namespace stridekit::binding
