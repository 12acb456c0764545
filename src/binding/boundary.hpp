// The boundary between Python and C++: every function that Python calls
// (module functions, methods, type slots, the callables the module hands to
// event loops, module init) runs inside it, and every place where the core
// calls into Python (deliveries, log records) runs its Python-facing part
// inside guarded(). A C++ exception that reaches it becomes the Python error:
// MemoryError for an allocation failure, PanicException with its text for
// anything else. Nothing crosses into C.
//
// The unwind that ends a thread at interpreter exit passes through: it is
// rethrown, never turned into an error. For the same reason nothing on the
// way from a call into Python up to here is noexcept.
#pragma once

#include <type_traits>

#include "binding/errors.hpp"

namespace stridekit::binding {

namespace detail {

// With a C++ exception being handled: sets the Python error for it and
// returns what a failed call of that return type returns.
template <class R>
R failure() {
    if constexpr (std::is_void_v<R>) {
        // Nobody to return it to (a tp_dealloc): reported as unraisable,
        // without disturbing an error that was pending.
        FetchedError pending = FetchedError::fetch();
        raise_from_cpp_exception();
        PyErr_WriteUnraisable(nullptr);
        pending.restore();
    } else if constexpr (std::is_pointer_v<R>) {
        raise_from_cpp_exception();
        return nullptr;
    } else if constexpr (std::is_same_v<R, bool>) {
        raise_from_cpp_exception();
        return false;
    } else {
        static_assert(std::is_integral_v<R>, "a failed call returns null, false or -1");
        raise_from_cpp_exception();
        return R(-1);
    }
}

template <auto F>
struct Entry;

template <class R, class... Args, R (*F)(Args...)>
struct Entry<F> {
    // Not noexcept: the unwind that ends a thread at interpreter exit must pass.
    static R call(Args... args) {
        try {
            return F(args...);
        } catch (...) {
            return failure<R>();
        }
    }
};

}  // namespace detail

// Runs `body` (no arguments) inside the boundary: a C++ exception it lets
// out sets the Python error and gives null, false or -1 (by return type).
template <class F>
auto guarded(F&& body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        return detail::failure<decltype(body())>();
    }
}

// F inside the boundary, with F's own signature.
template <auto F>
inline constexpr auto entry = &detail::Entry<F>::call;

// For method tables: F inside the boundary as a PyCFunction (METH_NOARGS,
// METH_O, or METH_VARARGS | METH_KEYWORDS by F's signature).
template <auto F>
PyCFunction method() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry<F>));
}

// For slot tables (PyType_Slot::pfunc): F inside the boundary.
template <auto F>
void* slot() {
    return reinterpret_cast<void*>(entry<F>);
}

}  // namespace stridekit::binding
