#include "python/message_stream.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "message/json.hpp"
#include "python/errors.hpp"
#include "python/interpreter.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::python {

namespace {

using Step = util::RecvStep<receive::ChannelItem>;
using Kind = Step::Kind;

struct LoopWake;

// One pending __anext__: its future and the loop it was made on.
struct Waiter {
    PyRef future;
    std::shared_ptr<LoopWake> loop;
};

}  // namespace

struct StreamCore {
    explicit StreamCore(receive::MessageReceiver rx) : receiver(std::move(rx)) {}
    StreamCore(const StreamCore&) = delete;
    StreamCore& operator=(const StreamCore&) = delete;
    ~StreamCore() {
        if (waker_id) receiver.cancel_waker(waker_id);
    }

    receive::MessageReceiver receiver;
    std::deque<Waiter> waiters;   // in the order the awaits were made
    std::optional<Step> returned;  // taken, but its future could not have it
    std::uint64_t waker_id = 0;    // a waker is registered with the channel
    bool woken = false;            // listed for wake_streams()
};

namespace {

// An event loop that awaits wait on: how to reach it from any thread, and
// the streams it has been asked to serve. Kept while an await, a scheduled
// call or a done-callback refers to it.
struct LoopWake {
    PyRef loop;
    PyRef call_soon_threadsafe;
    std::uint64_t generation = 0;  // the fork generation it was made in
    bool scheduled = false;        // a call to serve_loop is on its way
    bool closed = false;           // it refused a call: nobody waits there any more
    std::vector<std::weak_ptr<StreamCore>> due;

    // False when its awaits can never be completed.
    bool usable() const noexcept { return !closed && generation == fork_generation(); }
};

// ---- Process-wide state (guarded by the interpreter lock) --------------------

struct Globals {
    PyRef get_running_loop;  // asyncio.get_running_loop, loaded on first use
    PyRef serve_loop;        // the function a loop is asked to call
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
    std::vector<std::weak_ptr<LoopWake>> loops;
    std::vector<std::shared_ptr<StreamCore>> woken;
    std::string text;  // JSON of the item being handed over
};

// Never destroyed: it holds Python references.
Globals& globals() {
    static NoDestructor<Globals> instance;
    return *instance;
}

PyObject* serve_loop(PyObject* self, PyObject* capsule);
PyObject* waiter_done(PyObject* self, PyObject* future);
PyMethodDef g_serve_loop_def = {"_serve_streams", serve_loop, METH_O, nullptr};
PyMethodDef g_waiter_done_def = {"_stream_await_done", waiter_done, METH_O, nullptr};

bool intern(PyRef& slot, const char* name) {
    if (!slot) slot = PyRef::steal(PyUnicode_InternFromString(name));
    return static_cast<bool>(slot);
}

// Loaded on the first await (importing asyncio is not the module's business
// before then). No guard is needed: the interpreter lock serialises callers,
// and a second caller that ran during the import finds the work done.
bool load() {
    Globals& g = globals();
    if (g.get_running_loop && g.serve_loop) return true;
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return false;
    PyRef get_running_loop = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
    if (!get_running_loop) return false;
    PyRef serve = PyRef::steal(PyCFunction_NewEx(&g_serve_loop_def, nullptr, nullptr));
    if (!serve) return false;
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
    if (!g.serve_loop) g.serve_loop = std::move(serve);
    return true;
}

// A new future of `loop` (its create_future()).
PyRef new_future(PyObject* loop) {
    Globals& g = globals();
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

// ---- C++ values carried by Python objects -------------------------------------

template <class T>
const char* capsule_name() {
    return typeid(T).name();
}

template <class T>
void free_boxed(PyObject* capsule) {
    std::unique_ptr<T> owned(static_cast<T*>(PyCapsule_GetPointer(capsule, capsule_name<T>())));
    if (!owned) PyErr_Clear();
}

template <class T>
PyRef box(T value) {
    auto owned = std::make_unique<T>(std::move(value));
    PyRef capsule = PyRef::steal(PyCapsule_New(owned.get(), capsule_name<T>(), free_boxed<T>));
    if (capsule) (void)owned.release();  // the capsule owns it now
    return capsule;
}

template <class T>
T* unbox(PyObject* capsule) {
    return static_cast<T*>(PyCapsule_GetPointer(capsule, capsule_name<T>()));
}

// A call to serve a loop, on its way. A loop that drops it unrun (closed)
// can complete none of its awaits: they are given up, and the streams it was
// to serve are listed for the next wake_streams().
struct ScheduledServe {
    std::shared_ptr<LoopWake> wake;
    bool ran = false;
    ScheduledServe(std::shared_ptr<LoopWake> w) : wake(std::move(w)) {}
    ScheduledServe(ScheduledServe&& other) noexcept : wake(std::move(other.wake)), ran(other.ran) {}
    ~ScheduledServe();
};

// What the done-callback of a waiting await needs. It keeps the stream: an
// await keeps its stream alive until it is done, even when nothing else
// refers to the stream (parser.message_stream().__anext__()).
struct AwaitRef {
    std::shared_ptr<StreamCore> core;
    std::shared_ptr<LoopWake> loop;
};

// ---- Loops ---------------------------------------------------------------------

std::shared_ptr<LoopWake> loop_wake_for(PyObject* loop) {
    Globals& g = globals();
    std::erase_if(g.loops, [](const std::weak_ptr<LoopWake>& w) { return w.expired(); });
    for (const auto& weak : g.loops) {
        auto wake = weak.lock();
        if (wake && wake->loop.get() == loop && wake->usable()) return wake;
    }
    PyRef call_soon = PyRef::steal(PyObject_GetAttr(loop, g.name_call_soon_threadsafe.get()));
    if (!call_soon) return nullptr;
    auto wake = std::make_shared<LoopWake>();
    wake->loop = PyRef::borrow(loop);
    wake->call_soon_threadsafe = std::move(call_soon);
    wake->generation = fork_generation();
    g.loops.push_back(wake);
    return wake;
}

void serve(const std::shared_ptr<StreamCore>& core, const LoopWake* current);

// Asks `wake`'s loop to serve `core` (one call per loop until it has run).
void schedule(const std::shared_ptr<LoopWake>& wake, const std::shared_ptr<StreamCore>& core) {
    const bool listed = std::any_of(wake->due.begin(), wake->due.end(),
                                    [&](const std::weak_ptr<StreamCore>& w) { return w.lock() == core; });
    if (!listed) wake->due.push_back(core);
    if (wake->scheduled) return;
    wake->scheduled = true;
    PyRef capsule = box(ScheduledServe(wake));
    PyRef res = capsule ? PyRef::steal(PyObject_CallFunctionObjArgs(wake->call_soon_threadsafe.get(),
                                                                    globals().serve_loop.get(),
                                                                    capsule.get(), nullptr))
                        : PyRef();
    if (res) return;
    if (capsule) unbox<ScheduledServe>(capsule.get())->ran = true;  // handled here
    wake->scheduled = false;
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        // An interrupt or no memory: the streams stay due for the next push.
        drop_error();
        return;
    }
    // A closed loop: nobody can await there any more. Its awaits are dropped
    // and the awaits behind them are served.
    PyErr_Clear();
    wake->closed = true;
    for (const auto& weak : std::exchange(wake->due, {}))
        if (auto due = weak.lock()) serve(due, nullptr);
}

ScheduledServe::~ScheduledServe() {
    if (ran || !wake) return;
    wake->scheduled = false;
    wake->closed = true;
    for (const auto& weak : std::exchange(wake->due, {})) {
        auto core = weak.lock();
        if (core && !std::exchange(core->woken, true)) globals().woken.push_back(std::move(core));
    }
}

// ---- Steps ---------------------------------------------------------------------

// 1 done, 0 waiting, -1 error (treated as done: it cannot be completed).
int future_done(PyObject* future) {
    PyRef res = PyRef::steal(PyObject_CallMethodObjArgs(future, globals().name_done.get(), nullptr));
    if (!res) {
        drop_error();
        return -1;
    }
    const int yes = PyObject_IsTrue(res.get());
    if (yes < 0) drop_error();
    return yes;
}

// Drops the awaits at the front that can no longer be completed: made before
// a fork, on a closed loop, or done (cancelled) already.
void prune(StreamCore& core) {
    while (!core.waiters.empty()) {
        PyObject* head = core.waiters.front().future.get();
        bool gone = !core.waiters.front().loop->usable();
        // Python code may run here (another thread too): look again at
        // whatever is at the front afterwards.
        if (!gone) gone = future_done(head) != 0;
        if (core.waiters.empty() || core.waiters.front().future.get() != head) continue;
        if (!gone) return;
        core.waiters.pop_front();
    }
}

// The next step, without waiting. With `arm`, an empty channel gets a waker
// that lists the stream for wake_streams() when a step arrives.
Step take_step(const std::shared_ptr<StreamCore>& core, bool arm) {
    if (core->returned) return *std::exchange(core->returned, std::nullopt);
    if (!arm || core->waker_id != 0) return core->receiver.try_recv();
    auto [step, id] = core->receiver.poll([weak = std::weak_ptr<StreamCore>(core)] {
        // On the sending thread, which holds the interpreter lock.
        auto woken = weak.lock();
        if (!woken) return;
        woken->waker_id = 0;
        if (!std::exchange(woken->woken, true)) globals().woken.push_back(std::move(woken));
    });
    if (step.kind == Kind::Empty) core->waker_id = id;
    return std::move(step);
}

// The value a future gets for `step`, and whether it is an exception.
std::pair<PyRef, bool> outcome(const Step& step) {
    std::string& text = globals().text;
    text.clear();
    switch (step.kind) {
        case Kind::Value: {
            if (const auto& json = step.value->json)  // rendered as it arrived
                return {PyRef::steal(PyBytes_FromStringAndSize(json->data(), static_cast<Py_ssize_t>(json->size()))),
                        false};
            auto rendered = proto::render_stream_envelope(step.value->message, text);
            if (!rendered) return {runtime_error("Failed to render message: " + rendered.error().message), true};
            return {PyRef::steal(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))),
                    false};
        }
        case Kind::Lagged:
            return {stream_lagged(step.lagged), true};
        case Kind::Finished:
            return {PyRef::steal(PyObject_CallNoArgs(PyExc_StopAsyncIteration)), true};
        case Kind::Closed:
        case Kind::Empty:
            break;
    }
    return {stream_ended(), true};
}

// Hands `step` to a waiting future of the loop whose thread this is. If the
// future cannot take it, the step goes back to the front of the stream.
void complete(PyObject* future, Step step, StreamCore& core) {
    auto [value, is_error] = outcome(step);
    bool handed = static_cast<bool>(value);
    if (!value) {
        // No memory for the value: the future gets that error, the step
        // stays for the next await.
        PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &error, &traceback);
        PyErr_NormalizeException(&type, &error, &traceback);
        Py_XDECREF(type);
        Py_XDECREF(traceback);
        value = PyRef::steal(error);
        is_error = true;
    }
    Globals& g = globals();
    PyRef res;
    if (value && !is_error && Py_TYPE(future) == reinterpret_cast<PyTypeObject*>(g.future_type.get())) {
        // The method itself, without looking it up on the future each time.
        res = PyRef::steal(PyObject_CallFunctionObjArgs(g.future_set_result.get(), future, value.get(), nullptr));
    } else if (value) {
        res = PyRef::steal(PyObject_CallMethodObjArgs(
            future, (is_error ? g.name_set_exception : g.name_set_result).get(), value.get(), nullptr));
    }
    bool taken = static_cast<bool>(res);
    if (!res) {
        // Did it get the value all the same (the failure came after it was set)?
        PyObject *type = nullptr, *error = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &error, &traceback);
        taken = value && future_done(future) == 1;
        PyErr_Restore(type, error, traceback);
        drop_error();
    }
    if (!(taken && handed) && step.kind != Kind::Closed && !core.returned) core.returned = std::move(step);
}

// Serves the stream's awaits in order while steps are ready: those of
// `current` (the loop whose thread this is; none when called from a push)
// here; for an await of another loop at the front, that loop is asked to.
// Registers a waker when the awaits outrun the channel.
void serve(const std::shared_ptr<StreamCore>& core, const LoopWake* current) {
    for (;;) {
        prune(*core);
        if (core->waiters.empty()) return;
        Step step = take_step(core, true);
        if (step.kind == Kind::Empty) return;
        if (core->waiters.front().loop.get() != current) {
            core->returned = std::move(step);  // for that loop to hand over
            schedule(core->waiters.front().loop, core);
            return;
        }
        Waiter waiter = std::move(core->waiters.front());
        core->waiters.pop_front();
        complete(waiter.future.get(), std::move(step), *core);
    }
}

// Called by a loop (call_soon_threadsafe) on its own thread.
PyObject* serve_loop(PyObject*, PyObject* capsule) {
    auto* boxed = unbox<ScheduledServe>(capsule);
    if (!boxed) return nullptr;
    boxed->ran = true;
    const std::shared_ptr<LoopWake> wake = boxed->wake;
    InterruptScope interrupts;
    wake->scheduled = false;
    for (const auto& weak : std::exchange(wake->due, {}))
        if (auto core = weak.lock()) serve(core, wake.get());
    if (interrupts.interrupted()) return interrupts.raise();
    Py_RETURN_NONE;
}

// Done-callback of a waiting await, on its loop's thread: a cancelled await
// leaves the queue at once (and lets those behind it be served).
PyObject* waiter_done(PyObject* self, PyObject* future) {
    auto* ref = unbox<AwaitRef>(self);
    if (!ref) return nullptr;
    const std::shared_ptr<StreamCore> core = ref->core;
    if (!core) Py_RETURN_NONE;
    auto& waiters = core->waiters;
    const auto it = std::find_if(waiters.begin(), waiters.end(), [&](const Waiter& w) { return w.future.get() == future; });
    if (it == waiters.end()) Py_RETURN_NONE;  // completed by us
    InterruptScope interrupts;
    Waiter gone = std::move(*it);
    waiters.erase(it);
    serve(core, ref->loop.get());
    if (interrupts.interrupted()) return interrupts.raise();
    Py_RETURN_NONE;
}

}  // namespace

namespace {

// Whether `loop`, an asyncio loop, runs on this thread: asyncio's own loops
// note the thread in `_thread_id` while they run and clear it when they stop.
bool runs_here(PyObject* loop) {
    PyRef thread = PyRef::steal(PyObject_GetAttr(loop, globals().name_thread_id.get()));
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
    Globals& g = globals();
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

// The running loop of this thread and a new future of it; nothing, with
// RuntimeError set, outside a running loop.
std::pair<PyRef, PyRef> future_of_running_loop() {
    if (!load()) return {};
    PyRef loop = running_loop();
    if (!loop) return {};
    PyRef future = new_future(loop.get());
    if (!future) return {};
    return {std::move(loop), std::move(future)};
}

}  // namespace

Stream::Stream(receive::MessageReceiver receiver) : core_(std::make_shared<StreamCore>(std::move(receiver))) {}

PyObject* Stream::next() const {
    auto [loop, future] = future_of_running_loop();
    if (!future) return nullptr;
    Globals& g = globals();
    const std::shared_ptr<StreamCore> core = core_;  // kept while Python code runs
    InterruptScope interrupts;
    prune(*core);
    if (core->waiters.empty()) {
        Step step = take_step(core, false);
        if (step.kind != Kind::Empty) {
            complete(future.get(), std::move(step), *core);
            if (interrupts.interrupted()) return interrupts.raise();
            return future.release();
        }
    }
    auto wake = loop_wake_for(loop.get());
    if (!wake) return nullptr;
    PyRef ref = box(AwaitRef{core, wake});
    PyRef on_done = ref ? PyRef::steal(PyCFunction_NewEx(&g_waiter_done_def, ref.get(), nullptr)) : PyRef();
    PyRef added = on_done ? PyRef::steal(PyObject_CallMethodObjArgs(future.get(), g.name_add_done_callback.get(),
                                                                     on_done.get(), nullptr))
                          : PyRef();
    if (!added) return nullptr;
    const LoopWake* here = wake.get();
    core->waiters.push_back(Waiter{PyRef::borrow(future.get()), std::move(wake)});
    // Steps may be ready for the awaits ahead (their loop has not served
    // them yet); otherwise this registers the waker.
    serve(core, here);
    if (interrupts.interrupted()) return interrupts.raise();
    return future.release();
}

PyRef completed_future(PyRef value) {
    if (!value) return {};
    auto [loop, future] = future_of_running_loop();
    if (!future) return {};
    PyRef res = PyRef::steal(
        PyObject_CallMethodObjArgs(future.get(), globals().name_set_result.get(), value.get(), nullptr));
    if (!res) return {};
    return future;
}

PyRef running_loop_future() { return future_of_running_loop().second; }

void wake_streams() {
    auto& woken = globals().woken;
    while (!woken.empty()) {
        for (const auto& core : std::exchange(woken, {})) {
            core->woken = false;
            serve(core, nullptr);
        }
    }
}

}  // namespace stridekit::python
