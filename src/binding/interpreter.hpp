// How the module lives with the interpreter: its exit, forks, and the
// interrupts (Ctrl-C, sys.exit) that a callback raises.
//
// The module starts no thread. Everything that touches Python runs on a
// Python thread that called into the module and holds the interpreter lock;
// the only place that lets the lock go is the wait for the module's own
// parser (receive.cpp), which holds no Python reference meanwhile.
#pragma once

#include <cstdint>

#include "binding/py_ref.hpp"

namespace stridekit::binding {

// Registers the atexit hook after which interpreter_exiting() is true, and
// the fork handler behind fork_generation(). Called once, at import.
bool install_interpreter_hooks();

// Changes in a forked child: state that belongs to the parent's threads and
// event loops (waits on loops the child does not run) is recognised by it.
std::uint64_t fork_generation() noexcept;

// Collects a KeyboardInterrupt or SystemExit raised by Python code that the
// module called during one of its functions (a callback, a log handler), so
// the function can finish its work and then raise it. Scopes nest: an
// interrupt belongs to the innermost one; the first interrupt is kept.
class InterruptScope {
public:
    InterruptScope() noexcept;
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    bool interrupted() const noexcept { return static_cast<bool>(kept_); }
    // Makes the kept interrupt the pending Python error; returns nullptr.
    PyObject* raise() noexcept;

private:
    friend bool keep_interrupt();
    InterruptScope* outer_;
    FetchedError kept_;
};

// With a Python error pending: when it is a KeyboardInterrupt or SystemExit,
// moves it into the innermost InterruptScope (or drops it when there is none,
// or the scope holds one already) and returns true; otherwise leaves it
// pending and returns false.
bool keep_interrupt();

// With a Python error pending: keeps it if it is an interrupt, clears it
// otherwise.
void drop_error();

}  // namespace stridekit::binding
