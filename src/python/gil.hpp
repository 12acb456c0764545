// Entering Python from threads that may not hold the interpreter lock.
//
// Worker threads must stop touching Python before the interpreter finalizes:
// an atexit hook closes the door and waits (with the lock released) until no
// thread is inside. After that, PythonEntry fails and the caller drops what it
// wanted to do.
#pragma once

#include "python/py_ref.hpp"

namespace stridekit::python {

// Enters Python from native code: takes the interpreter lock for its scope,
// unless the interpreter is shutting down (then ok() is false). On a thread
// inside a HoldingInterpreter scope the lock is held already and nothing is
// taken.
class PythonEntry {
public:
    PythonEntry() noexcept;
    ~PythonEntry();
    PythonEntry(const PythonEntry&) = delete;
    PythonEntry& operator=(const PythonEntry&) = delete;

    // False once the interpreter is shutting down; Python must not be used.
    bool ok() const noexcept { return entered_; }

private:
    bool entered_ = false;
    bool ensured_ = false;
    PyGILState_STATE state_{};
};

// Marks, for its scope, that this thread runs a module function called from
// Python and holds the interpreter lock throughout (the frame loop of a
// push): callbacks and log records made meanwhile enter Python without
// taking the lock again.
class HoldingInterpreter {
public:
    HoldingInterpreter() noexcept;
    ~HoldingInterpreter();
    HoldingInterpreter(const HoldingInterpreter&) = delete;
    HoldingInterpreter& operator=(const HoldingInterpreter&) = delete;
};

bool python_open() noexcept;

// Registers the atexit hook that closes the door. Called once at import.
bool install_exit_hook(PyObject* module);

}  // namespace stridekit::python
