// The one place that includes Python.h for the binding layer, plus a
// move-only owning reference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace stridekit::python {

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

// Owns one strong reference. Destroyed non-empty with the interpreter lock
// held (or once the interpreter is exiting, when it lets the object go
// without releasing it).
class PyRef {
public:
    PyRef() noexcept = default;
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }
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

// Saves the interpreter's error state and restores it on scope exit, so that
// code run in between (a log record, for instance) cannot clobber it.
class ErrorStateGuard {
public:
    ErrorStateGuard() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~ErrorStateGuard() {
        if (!interpreter_exiting()) PyErr_Restore(type_, value_, tb_);
    }
    ErrorStateGuard(const ErrorStateGuard&) = delete;
    ErrorStateGuard& operator=(const ErrorStateGuard&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

}  // namespace stridekit::python
