/*
 * Creates the module's three exception classes and turns C++ exceptions and stream conditions into
 * Python errors or exception objects. add_exception_classes fills process-wide globals once, and
 * the later raise and build functions read them; raise_panic falls back to SystemError when
 * PanicException does not exist yet. raise_from_cpp_exception must run inside a catch handler,
 * because it rethrows the current exception to sort it. The name helpers ask the class for its
 * attributes and swallow any lookup error, returning a fallback text.
 */
#include "binding/errors.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>

#include "util/text.hpp"

namespace stridekit::binding {
namespace {

// Immortal: made once at import, kept for the life of the process.
PyObject* g_panic = nullptr;
PyObject* g_stream_lagged = nullptr;
PyObject* g_stream_ended = nullptr;

// A class is made only while its slot is still null, so a repeated call reuses the existing class,
// and a failed creation leaves the slot null for the next attempt.
bool make_class(PyObject*& slot, const char* name, const char* doc, PyObject* base) {
    if (!slot) slot = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
    return slot != nullptr;
}

// Builds an exception instance without raising it, with `text` as its single argument; gives an
// empty reference, with the error set, when the string or the call fails.
PyRef exception(PyObject* type, const std::string& text) {
    PyRef message = PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return message ? PyRef::steal(PyObject_CallFunctionObjArgs(type, message.get(), nullptr)) : PyRef();
}

}  // namespace

bool add_exception_classes(PyObject* module) {
    if (!make_class(g_panic, "stridekit.PanicException",
                    "An internal fault of the module (a broken invariant or an invalid enumeration value).",
                    PyExc_BaseException) ||
        !make_class(g_stream_lagged, "stridekit.StreamLagged",
                    "A message stream's reader fell behind: `missed` messages were overwritten before it read "
                    "them. The next await returns the oldest message still kept.",
                    PyExc_RuntimeError) ||
        !make_class(g_stream_ended, "stridekit.StreamEnded",
                    "The parser of a message stream is gone and every message was read.", PyExc_RuntimeError))
        return false;
    // PyModule_AddObjectRef adds its own reference, so each global keeps the one it got from
    // creation.
    return PyModule_AddObjectRef(module, "PanicException", g_panic) == 0 &&
           PyModule_AddObjectRef(module, "StreamLagged", g_stream_lagged) == 0 &&
           PyModule_AddObjectRef(module, "StreamEnded", g_stream_ended) == 0;
}

PyObject* raise_panic(const char* message) {
    PyErr_SetString(g_panic ? g_panic : PyExc_SystemError, message);
    return nullptr;
}

PyObject* raise_from_cpp_exception() {
    try {
        // A bare throw rethrows the exception being handled; outside a catch handler it would call
        // std::terminate.
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (interpreter exit): let it go
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_panic(e.what());
    } catch (...) {
        return raise_panic("unknown C++ exception");
    }
}

// For missed = 3 this builds StreamLagged("Lagged(3)") whose `missed` attribute is the int 3; if
// any step fails, the result is empty with the error set.
PyRef stream_lagged(std::uint64_t missed) {
    std::string text = "Lagged(";
    text::append_int(text, missed);
    text += ')';
    PyRef error = exception(g_stream_lagged, text);
    PyRef count = error ? PyRef::steal(PyLong_FromUnsignedLongLong(missed)) : PyRef();
    if (!count || PyObject_SetAttrString(error.get(), "missed", count.get()) < 0) return {};
    return error;
}

PyRef runtime_error(const std::string& text) { return exception(PyExc_RuntimeError, text); }

PyRef stream_ended() { return exception(g_stream_ended, "Stream ended unexpectedly"); }

namespace {

// A string attribute of a class, or `fallback`. (The type's tp_name is not
// in the limited API; the class is asked.)
std::string attribute_text(PyObject* type, const char* attribute, const char* fallback) {
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, attribute));
    Py_ssize_t size = 0;
    const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return fallback;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

std::string type_name(PyObject* obj) {
    return attribute_text(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__", "?");
}

std::string qualified_name(PyObject* type) {
    std::string name = attribute_text(type, "__qualname__", "");
    // An empty or unreadable __qualname__ falls back to __name__, and then to "<unknown>".
    return name.empty() ? attribute_text(type, "__name__", "<unknown>") : name;
}

}  // namespace stridekit::binding
