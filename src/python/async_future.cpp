#include "python/async_future.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "python/gil.hpp"
#include "utils/no_destructor.hpp"

namespace stridekit::python {
namespace {

// ---- Batched entry into Python ----------------------------------------------

struct JobQueue {
    std::mutex mutex;
    std::vector<std::function<void(bool)>> jobs;
    bool draining = false;  // some thread is running the queued jobs
};

// Never destroyed: workers may still post while the process exits.
JobQueue& job_queue() {
    static NoDestructor<JobQueue> queue;
    return *queue;
}

// ---- Objects looked up once (immortal; touched with the lock held) ----------

PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_complete_future = nullptr;

PyObject* attribute_of_module(const char* module, const char* name) {
    PyRef mod = PyRef::steal(PyImport_ImportModule(module));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), name);
}

// Told once whether a value reached its future; untold when dropped means no.
class Settlement {
public:
    explicit Settlement(std::function<void(bool)> fn) : fn_(std::move(fn)) {}
    ~Settlement() { settle(false); }
    Settlement(const Settlement&) = delete;
    Settlement& operator=(const Settlement&) = delete;
    void settle(bool delivered) {
        if (auto fn = std::exchange(fn_, nullptr)) fn(delivered);
    }

private:
    std::function<void(bool)> fn_;
};

constexpr const char* kSettlementCapsule = "stridekit.settlement";

void free_settlement(PyObject* capsule) {
    std::unique_ptr<Settlement> owned(
        static_cast<Settlement*>(PyCapsule_GetPointer(capsule, kSettlementCapsule)));
    if (!owned) PyErr_Clear();
}

// Runs on the loop's thread: _complete_future(fut, value, is_error, settlement or None).
PyObject* complete_future(PyObject*, PyObject* args) {
    PyObject* fut = nullptr;
    PyObject* value = nullptr;
    int is_error = 0;
    PyObject* capsule = nullptr;
    if (!PyArg_ParseTuple(args, "OOpO:_complete_future", &fut, &value, &is_error, &capsule)) return nullptr;
    Settlement* settlement = nullptr;
    if (capsule != Py_None) {
        settlement = static_cast<Settlement*>(PyCapsule_GetPointer(capsule, kSettlementCapsule));
        if (!settlement) return nullptr;
    }
    bool delivered = false;
    PyRef done = PyRef::steal(PyObject_CallMethod(fut, "done", nullptr));
    const int already = done ? PyObject_IsTrue(done.get()) : -1;
    if (already == 0) {  // not cancelled meanwhile (a done future is left alone)
        // (Not PyObject_CallMethod with "O": a tuple value would become the argument list.)
        PyRef method = PyRef::steal(PyObject_GetAttrString(fut, is_error ? "set_exception" : "set_result"));
        PyRef res = method ? PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), value, nullptr)) : PyRef();
        delivered = static_cast<bool>(res);
    }
    if (settlement) {
        ErrorStateGuard keep_error;
        settlement->settle(delivered);
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef g_complete_future_def = {"_complete_future", complete_future, METH_VARARGS, nullptr};

// The done-callback that cancels a task: self is a capsule owning a
// shared_ptr to the task.
constexpr const char* kTaskCapsule = "stridekit.background_task";
using TaskPtr = std::shared_ptr<runtime::Task>;

void free_task_capsule(PyObject* capsule) {
    std::unique_ptr<TaskPtr> owned(static_cast<TaskPtr*>(PyCapsule_GetPointer(capsule, kTaskCapsule)));
    if (!owned) PyErr_Clear();
}

PyObject* cancel_task_if_cancelled(PyObject* capsule, PyObject* fut) {
    auto* task = static_cast<TaskPtr*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
    if (!task) return nullptr;
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(fut, "cancelled", nullptr));
    if (!cancelled) return nullptr;
    const int yes = PyObject_IsTrue(cancelled.get());
    if (yes < 0) return nullptr;
    if (yes) (*task)->cancel();
    Py_RETURN_NONE;
}

PyMethodDef g_cancel_def = {"_cancel_background_task", cancel_task_if_cancelled, METH_O, nullptr};

bool load_helpers() {
    if (!g_get_running_loop) {
        g_get_running_loop = attribute_of_module("asyncio", "get_running_loop");
        if (!g_get_running_loop) return false;
    }
    if (!g_copy_context) {
        g_copy_context = attribute_of_module("contextvars", "copy_context");
        if (!g_copy_context) return false;
    }
    if (!g_complete_future) {
        g_complete_future = PyCFunction_NewEx(&g_complete_future_def, nullptr, nullptr);
        if (!g_complete_future) return false;
    }
    return true;
}

}  // namespace

void BackgroundRef::reset() noexcept {
    PyObject* obj = std::exchange(obj_, nullptr);
    if (!obj) return;
    PythonEntry entry;
    if (entry.ok()) Py_DECREF(obj);
    // Otherwise the interpreter is exiting: the object is leaked.
}

void run_with_python(std::function<void(bool python)> job) {
    JobQueue& queue = job_queue();
    {
        std::lock_guard lock(queue.mutex);
        queue.jobs.push_back(std::move(job));
        if (queue.draining) return;  // the draining thread runs it
        queue.draining = true;
    }
    PythonEntry entry;
    std::vector<std::function<void(bool)>> batch;
    for (;;) {
        {
            std::lock_guard lock(queue.mutex);
            if (queue.jobs.empty()) {
                queue.draining = false;
                return;
            }
            batch.swap(queue.jobs);
        }
        const bool python = entry.ok() && python_open();
        for (auto& each : batch) each(python);
        batch.clear();  // whatever the jobs captured goes now, with the lock held
    }
}

std::optional<LoopFuture> LoopFuture::create() {
    if (!load_helpers()) return std::nullopt;
    PyRef loop = PyRef::steal(PyObject_CallNoArgs(g_get_running_loop));
    if (!loop) return std::nullopt;  // RuntimeError: no running event loop
    PyRef context = PyRef::steal(PyObject_CallNoArgs(g_copy_context));
    if (!context) return std::nullopt;
    PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
    if (!future) return std::nullopt;
    PyRef call_soon = PyRef::steal(PyObject_GetAttrString(loop.get(), "call_soon_threadsafe"));
    if (!call_soon) return std::nullopt;
    LoopFuture out;
    out.call_soon_threadsafe_ = BackgroundRef(std::move(call_soon));
    out.future_ = BackgroundRef(std::move(future));
    out.context_ = BackgroundRef(std::move(context));
    return out;
}

PyObject* LoopFuture::new_future_ref() const noexcept {
    Py_XINCREF(future_.get());
    return future_.get();
}

bool LoopFuture::cancel_task_with_future(const std::shared_ptr<runtime::Task>& task) {
    auto owned = std::make_unique<TaskPtr>(task);
    PyRef capsule = PyRef::steal(PyCapsule_New(owned.get(), kTaskCapsule, free_task_capsule));
    if (!capsule) return false;
    owned.release();  // the capsule owns it now
    PyRef callback = PyRef::steal(PyCFunction_NewEx(&g_cancel_def, capsule.get(), nullptr));
    if (!callback) return false;
    PyRef res = PyRef::steal(PyObject_CallMethod(future_.get(), "add_done_callback", "O", callback.get()));
    return static_cast<bool>(res);
}

void LoopFuture::complete(PyRef value, bool is_error, std::function<void(bool)> settled) noexcept {
    // From here on, every way out that does not reach the loop settles with false.
    std::unique_ptr<Settlement> settlement;
    if (settled) settlement = std::make_unique<Settlement>(std::move(settled));
    if (!future_.get()) return;
    if (!value) {
        PyErr_Clear();
        value = runtime_error("Failed to create the result of a background task");
        is_error = true;
    }
    PyRef capsule;
    if (settlement) {
        capsule = PyRef::steal(PyCapsule_New(settlement.get(), kSettlementCapsule, free_settlement));
        if (!capsule) {
            PyErr_Clear();
            discard();
            return;
        }
        settlement.release();  // the capsule owns it now
    }
    PyRef args = PyRef::steal(PyTuple_Pack(5, g_complete_future, future_.get(), value ? value.get() : Py_None,
                                           is_error ? Py_True : Py_False, capsule ? capsule.get() : Py_None));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (args && kwargs && PyDict_SetItemString(kwargs.get(), "context", context_.get()) == 0) {
        PyRef res = PyRef::steal(PyObject_Call(call_soon_threadsafe_.get(), args.get(), kwargs.get()));
        // A closed loop raises; nobody can be waiting on it any more. The
        // settlement then goes with `args`.
    }
    PyErr_Clear();
    discard();
}

void LoopFuture::discard() noexcept {
    call_soon_threadsafe_.reset();
    future_.reset();
    context_.reset();
}

PyRef runtime_error(std::string_view text) noexcept {
    PyRef message = PyRef::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!message) return {};
    return PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_RuntimeError, message.get(), nullptr));
}

}  // namespace stridekit::python
