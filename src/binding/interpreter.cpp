#include "binding/interpreter.hpp"

#include <pthread.h>

#include <atomic>

#include "binding/boundary.hpp"

namespace stridekit::binding {
namespace {

std::atomic<std::uint64_t> g_fork_generation{0};
thread_local InterruptScope* t_innermost = nullptr;

// Runs at interpreter exit, before it finalizes: from then on a thread that
// calls into Python may be ended on the spot (CPython 3.11 to 3.13 end such
// threads with pthread_exit, an unwind through our frames).
PyObject* on_exit(PyObject*, PyObject*) {
    detail::g_interpreter_exiting.store(true);
    Py_RETURN_NONE;
}

PyMethodDef g_on_exit_def = {"_stridekit_at_exit", method<on_exit>(), METH_NOARGS, nullptr};

void after_fork_in_child() { g_fork_generation.fetch_add(1); }

}  // namespace

bool install_interpreter_hooks() {
    PyRef func = PyRef::steal(PyCFunction_NewEx(&g_on_exit_def, nullptr, nullptr));
    if (!func) return false;
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef res = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", func.get()));
    if (!res) return false;
    if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) {
        PyErr_SetString(PyExc_OSError, "pthread_atfork failed");
        return false;
    }
    return true;
}

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(std::memory_order_relaxed); }

InterruptScope::InterruptScope() noexcept : outer_(t_innermost) { t_innermost = this; }

InterruptScope::~InterruptScope() { t_innermost = outer_; }

PyObject* InterruptScope::raise() noexcept {
    kept_.restore();
    return nullptr;
}

bool keep_interrupt() {
    if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && !PyErr_ExceptionMatches(PyExc_SystemExit))
        return false;
    FetchedError interrupt = FetchedError::fetch();
    InterruptScope* scope = t_innermost;
    if (scope && !scope->interrupted()) scope->kept_ = std::move(interrupt);
    return true;
}

void drop_error() {
    if (!keep_interrupt()) PyErr_Clear();
}

}  // namespace stridekit::binding
