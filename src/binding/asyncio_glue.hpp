// The module's adapter to asyncio: loading it, finding the running loop,
// making futures, completing them, and reaching a loop from any thread
// (call_soon_threadsafe). It keeps the asyncio objects and interned names it
// needs, so an await that finds its message ready costs few Python calls.
//
// Everything here needs the interpreter lock, which guards the cache.
#pragma once

#include <utility>

#include "binding/py_ref.hpp"

namespace stridekit::binding {

// Imports asyncio and fills the cache, on the first await (importing
// asyncio is not the module's business before then). False, with the error
// set, when that fails.
bool load_asyncio();

// The running loop of this thread and a new future of it; nothing, with
// RuntimeError set, outside a running loop. Loads asyncio first.
std::pair<PyRef, PyRef> future_of_running_loop();

// A new future of the running loop, already completed with `value`. Outside
// a running loop: RuntimeError, nothing.
PyRef completed_future(PyRef value);

// Whether `future` is done: 1 done, 0 waiting, -1 error (the error is
// dropped, an interrupt kept; treat it as done: it cannot be completed).
int future_done(PyObject* future);

// future.set_result(value) and future.set_exception(error): the call's
// result, or nothing with the error set.
PyRef set_future_result(PyObject* future, PyObject* value);
PyRef set_future_exception(PyObject* future, PyObject* error);

// future.add_done_callback(callback).
PyRef add_done_callback(PyObject* future, PyObject* callback);

// The bound method loop.call_soon_threadsafe, kept to reach the loop later
// from any thread; nothing with the error set.
PyRef call_soon_threadsafe_of(PyObject* loop);

// call_soon_threadsafe(func, arg) through such a bound method.
PyRef call_soon(PyObject* call_soon_threadsafe, PyObject* func, PyObject* arg);

}  // namespace stridekit::binding
