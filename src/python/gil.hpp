// Entering Python from threads that may not hold the interpreter lock.
//
// Worker threads must stop touching Python before the interpreter finalizes:
// an atexit hook closes the door and waits (with the lock released) until no
// thread is inside. After that, PythonEntry fails and the caller drops what it
// wanted to do.
#pragma once

#include "python/py_ref.hpp"

namespace stridekit::python {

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
    PyGILState_STATE state_{};
};

bool python_open() noexcept;

// Registers the atexit hook that closes the door. Called once at import.
bool install_exit_hook(PyObject* module);

}  // namespace stridekit::python
