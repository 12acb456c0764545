// The one place that includes Python.h for the binding layer, plus the
// reference types: PyRef owns a reference, PyBorrowed does not, and
// FetchedError holds a Python error taken out of the interpreter's error
// state. Turning one into the other is always spelled out.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace stridekit::binding {

namespace detail {
inline std::atomic<bool> g_interpreter_exiting{false};
}  // namespace detail

// True once the interpreter has begun to exit (set by an atexit hook, before
// it finalizes). From then on a thread of ours may be ended at any call into
// Python by an unwind that runs our destructors without the interpreter
// lock, so references are let go without touching Python: at exit they are
// left to the process.
inline bool interpreter_exiting() noexcept {
    return detail::g_interpreter_exiting.load(std::memory_order_relaxed);
}

// A reference owned by someone else (a container, the caller, the
// interpreter), valid while they keep it. Copyable; never released. An
// owned reference gives one with borrowed(); PyRef::borrow(b) makes an
// owned one.
class PyBorrowed {
public:
    constexpr PyBorrowed() noexcept = default;
    constexpr explicit PyBorrowed(PyObject* obj) noexcept : obj_(obj) {}

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// Owns one strong reference. Destroyed non-empty with the interpreter lock
// held (or once the interpreter is exiting, when it lets the object go
// without releasing it).
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (the result of a call that returns one).
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    // Makes a new reference to a borrowed object.
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
    static PyRef borrow(PyBorrowed obj) noexcept { return borrow(obj.get()); }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
            drop(old);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { drop(obj_); }

    PyObject* get() const noexcept { return obj_; }
    PyBorrowed borrowed() const noexcept { return PyBorrowed(obj_); }
    // Hands the reference to the caller (for returning to Python).
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    static void drop(PyObject* obj) noexcept {
        if (obj && !interpreter_exiting()) Py_DECREF(obj);
    }
    PyObject* obj_ = nullptr;
};

// A Python error taken out of the interpreter's error state: its type,
// value and traceback, owned. Empty when no error was pending.
class FetchedError {
public:
    FetchedError() noexcept = default;
    // Takes the pending error, leaving none pending.
    static FetchedError fetch() noexcept {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        FetchedError error;
        error.type_ = PyRef::steal(type);
        error.value_ = PyRef::steal(value);
        error.traceback_ = PyRef::steal(traceback);
        return error;
    }
    FetchedError(FetchedError&&) noexcept = default;
    FetchedError& operator=(FetchedError&&) noexcept = default;

    explicit operator bool() const noexcept { return static_cast<bool>(type_); }

    // Makes the value an instance of the type (as `except` would see it).
    void normalize() noexcept {
        PyObject* type = type_.release();
        PyObject* value = value_.release();
        PyObject* traceback = traceback_.release();
        PyErr_NormalizeException(&type, &value, &traceback);
        type_ = PyRef::steal(type);
        value_ = PyRef::steal(value);
        traceback_ = PyRef::steal(traceback);
    }

    // Makes it the pending error again (replacing any); leaves this empty.
    void restore() noexcept { PyErr_Restore(type_.release(), value_.release(), traceback_.release()); }

    PyBorrowed type() const noexcept { return type_.borrowed(); }
    PyBorrowed value() const noexcept { return value_.borrowed(); }
    // Hands over the value alone (after normalize(), the exception object).
    PyRef take_value() noexcept {
        type_ = PyRef();
        traceback_ = PyRef();
        return std::move(value_);
    }

private:
    PyRef type_, value_, traceback_;
};

// Saves the interpreter's error state and restores it on scope exit, so that
// code run in between (a log record, for instance) cannot clobber it.
class ErrorStateGuard {
public:
    ErrorStateGuard() noexcept : saved_(FetchedError::fetch()) {}
    ~ErrorStateGuard() {
        if (!interpreter_exiting()) saved_.restore();
    }
    ErrorStateGuard(const ErrorStateGuard&) = delete;
    ErrorStateGuard& operator=(const ErrorStateGuard&) = delete;

private:
    FetchedError saved_;
};

}  // namespace stridekit::binding
