#include "binding/asyncio_glue.hpp"

#include "binding/interpreter.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::binding {
namespace {

struct Asyncio {
    PyRef get_running_loop;  // asyncio.get_running_loop, loaded on first use
    PyRef name_create_future, name_call_soon_threadsafe, name_add_done_callback, name_done, name_set_result,
        name_set_exception, name_loop;
    // loop.create_future() without its Python frame, for loops whose class
    // keeps asyncio's own (it makes an asyncio.Future of the loop).
    PyRef future_type, base_create_future, empty_tuple, future_kwargs;
    PyRef future_set_result;  // asyncio.Future.set_result, for futures of exactly that class
    PyObject* future_kwargs_loop = nullptr;  // the loop future_kwargs holds
    PyRef loop_type, loop_type_create_future;  // the last loop class seen, and its create_future
    PyRef base_loop_type;                      // asyncio.BaseEventLoop
    PyRef name_thread_id;
    // The running loop found last, if of asyncio's own classes, and the fork
    // generation it was found in (see running_loop()).
    PyRef last_loop;
    std::uint64_t last_loop_generation = 0;
};

// Never destroyed: it holds Python references.
Asyncio& cache() {
    static NoDestructor<Asyncio> instance;
    return *instance;
}

bool intern(PyRef& slot, const char* name) {
    if (!slot) slot = PyRef::steal(PyUnicode_InternFromString(name));
    return static_cast<bool>(slot);
}

// A new future of `loop` (its create_future()).
PyRef new_future(PyObject* loop) {
    Asyncio& g = cache();
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(loop));
    if (type != g.loop_type.get()) {
        PyRef method = PyRef::steal(PyObject_GetAttr(type, g.name_create_future.get()));
        if (!method) return {};
        g.loop_type = PyRef::borrow(type);
        g.loop_type_create_future = std::move(method);
    }
    if (g.loop_type_create_future.get() != g.base_create_future.get())
        return PyRef::steal(PyObject_CallMethodObjArgs(loop, g.name_create_future.get(), nullptr));
    // The keyword arguments keep the loop of the last call (they hold it,
    // so its address stays its own): set again only for another loop.
    if (g.future_kwargs_loop != loop) {
        g.future_kwargs_loop = nullptr;
        if (PyDict_SetItem(g.future_kwargs.get(), g.name_loop.get(), loop) < 0) return {};
        g.future_kwargs_loop = loop;
    }
    return PyRef::steal(PyObject_Call(g.future_type.get(), g.empty_tuple.get(), g.future_kwargs.get()));
}

// Whether `loop`, an asyncio loop, runs on this thread: asyncio's own loops
// note the thread in `_thread_id` while they run and clear it when they stop.
bool runs_here(PyObject* loop) {
    PyRef thread = PyRef::steal(PyObject_GetAttr(loop, cache().name_thread_id.get()));
    if (!thread || !PyLong_Check(thread.get())) {
        PyErr_Clear();
        return false;
    }
    const unsigned long id = PyLong_AsUnsignedLong(thread.get());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return id == PyThread_get_thread_ident();
}

// The running loop of this thread; nothing, with RuntimeError set, outside
// a running loop. asyncio.get_running_loop() asks the system for the
// process id on every call (it checks for a fork), which costs more than
// the rest of an await that finds its message ready. So the loop it gave
// last is kept when it is of asyncio's own classes, and taken again while
// it still runs on this thread and no fork came between.
PyRef running_loop() {
    Asyncio& g = cache();
    if (g.last_loop && g.last_loop_generation == fork_generation() && runs_here(g.last_loop.get()))
        return PyRef::borrow(g.last_loop.get());
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(g.get_running_loop.get()));
    if (!loop) return {};
    const int own = PyObject_IsInstance(loop.get(), g.base_loop_type.get());
    if (own < 0) return {};
    if (own) {
        g.last_loop = PyRef::borrow(loop.get());
        g.last_loop_generation = fork_generation();
    }
    return loop;
}

}  // namespace

// No guard is needed: the interpreter lock serialises callers, and a second
// caller that ran during the import finds the work done.
bool load_asyncio() {
    Asyncio& g = cache();
    if (g.get_running_loop) return true;
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    PyRef get_running_loop = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    if (!get_running_loop) return false;
    PyRef future_type = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "Future"));
    PyRef base_loop = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "BaseEventLoop"));
    PyRef base_create_future =
        base_loop ? PyRef::steal(PyObject_GetAttrString(base_loop.get(), "create_future")) : PyRef();
    PyRef empty_tuple = PyRef::steal(PyTuple_New(0));
    PyRef future_kwargs = PyRef::steal(PyDict_New());
    PyRef future_set_result =
        future_type ? PyRef::steal(PyObject_GetAttrString(future_type.get(), "set_result")) : PyRef();
    if (!future_type || !base_create_future || !empty_tuple || !future_kwargs || !future_set_result) return false;
    if (!g.future_type) {
        g.future_set_result = std::move(future_set_result);
        g.base_loop_type = std::move(base_loop);
        g.future_type = std::move(future_type);
        g.base_create_future = std::move(base_create_future);
        g.empty_tuple = std::move(empty_tuple);
        g.future_kwargs = std::move(future_kwargs);
    }
    if (!intern(g.name_loop, "loop") || !intern(g.name_create_future, "create_future") ||
        !intern(g.name_call_soon_threadsafe, "call_soon_threadsafe") ||
        !intern(g.name_add_done_callback, "add_done_callback") || !intern(g.name_done, "done") ||
        !intern(g.name_set_result, "set_result") || !intern(g.name_set_exception, "set_exception") ||
        !intern(g.name_thread_id, "_thread_id"))
        return false;
    if (!g.get_running_loop) g.get_running_loop = std::move(get_running_loop);
    return true;
}

std::pair<PyRef, PyRef> future_of_running_loop() {
    if (!load_asyncio()) return {};
    PyRef loop = running_loop();
    if (!loop) return {};
    PyRef future = new_future(loop.get());
    if (!future) return {};
    return {std::move(loop), std::move(future)};
}

PyRef completed_future(PyRef value) {
    if (!value) return {};
    auto [loop, future] = future_of_running_loop();
    if (!future) return {};
    PyRef res = PyRef::steal(
        PyObject_CallMethodObjArgs(future.get(), cache().name_set_result.get(), value.get(), nullptr));
    if (!res) return {};
    return future;
}

int future_done(PyObject* future) {
    PyRef res = PyRef::steal(PyObject_CallMethodObjArgs(future, cache().name_done.get(), nullptr));
    if (!res) {
        drop_error();
        return -1;
    }
    const int yes = PyObject_IsTrue(res.get());
    if (yes < 0) drop_error();
    return yes;
}

PyRef set_future_result(PyObject* future, PyObject* value) {
    Asyncio& g = cache();
    if (Py_TYPE(future) == reinterpret_cast<PyTypeObject*>(g.future_type.get())) {
        // The method itself, without looking it up on the future each time.
        return PyRef::steal(PyObject_CallFunctionObjArgs(g.future_set_result.get(), future, value, nullptr));
    }
    return PyRef::steal(PyObject_CallMethodObjArgs(future, g.name_set_result.get(), value, nullptr));
}

PyRef set_future_exception(PyObject* future, PyObject* error) {
    return PyRef::steal(PyObject_CallMethodObjArgs(future, cache().name_set_exception.get(), error, nullptr));
}

PyRef add_done_callback(PyObject* future, PyObject* callback) {
    return PyRef::steal(PyObject_CallMethodObjArgs(future, cache().name_add_done_callback.get(), callback, nullptr));
}

PyRef call_soon_threadsafe_of(PyObject* loop) {
    return PyRef::steal(PyObject_GetAttr(loop, cache().name_call_soon_threadsafe.get()));
}

PyRef call_soon(PyObject* call_soon_threadsafe, PyObject* func, PyObject* arg) {
    return PyRef::steal(PyObject_CallFunctionObjArgs(call_soon_threadsafe, func, arg, nullptr));
}

}  // namespace stridekit::binding
