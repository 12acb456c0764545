// C++ values carried by Python objects: a capsule owns one value, which it
// destroys with itself (callables handed to event loops carry their state so).
#pragma once

#include <memory>
#include <typeinfo>
#include <utility>

#include "binding/py_ref.hpp"

namespace stridekit::binding {

namespace detail {

template <class T>
const char* capsule_name() {
    return typeid(T).name();
}

template <class T>
void free_boxed(PyObject* capsule) {
    std::unique_ptr<T> owned(static_cast<T*>(PyCapsule_GetPointer(capsule, capsule_name<T>())));
    if (!owned) PyErr_Clear();
}

}  // namespace detail

// A new capsule owning `value`; nothing, with the error set, on failure.
template <class T>
PyRef box(T value) {
    auto owned = std::make_unique<T>(std::move(value));
    PyRef capsule = PyRef::steal(PyCapsule_New(owned.get(), detail::capsule_name<T>(), detail::free_boxed<T>));
    if (capsule) (void)owned.release();  // the capsule owns it now
    return capsule;
}

// The value of a capsule made by box<T>(); nullptr, with the error set, for
// anything else.
template <class T>
T* unbox(PyObject* capsule) {
    return static_cast<T*>(PyCapsule_GetPointer(capsule, detail::capsule_name<T>()));
}

}  // namespace stridekit::binding
