#include "python/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace stridekit::python {
namespace {

std::atomic<bool> g_open{true};
std::atomic<int> g_inside{0};
thread_local int t_holding = 0;  // HoldingInterpreter scopes open on this thread

PyObject* close_door(PyObject*, PyObject*) {
    g_open.store(false);
    // Let threads already inside finish; they need the lock to do so.
    Py_BEGIN_ALLOW_THREADS
    while (g_inside.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef g_close_door_def = {"_close_python_door", close_door, METH_NOARGS, nullptr};

}  // namespace

PythonEntry::PythonEntry() noexcept {
    if (!g_open.load()) return;
    if (t_holding > 0) {
        // A Python thread in a call of ours: the interpreter is running it.
        entered_ = true;
        return;
    }
    g_inside.fetch_add(1);
    if (!g_open.load()) {
        g_inside.fetch_sub(1);
        return;
    }
    state_ = PyGILState_Ensure();
    entered_ = ensured_ = true;
}

PythonEntry::~PythonEntry() {
    if (!ensured_) return;
    PyGILState_Release(state_);
    g_inside.fetch_sub(1);
}

HoldingInterpreter::HoldingInterpreter() noexcept { ++t_holding; }
HoldingInterpreter::~HoldingInterpreter() { --t_holding; }

bool python_open() noexcept { return g_open.load(); }

bool install_exit_hook(PyObject* module) {
    PyRef func = PyRef::steal(PyCFunction_NewEx(&g_close_door_def, nullptr, nullptr));
    if (!func) return false;
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef res = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", func.get()));
    (void)module;
    return static_cast<bool>(res);
}

}  // namespace stridekit::python
