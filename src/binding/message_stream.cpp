#include "binding/message_stream.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "message/json.hpp"
#include "binding/asyncio_glue.hpp"
#include "binding/boundary.hpp"
#include "binding/capsule.hpp"
#include "binding/errors.hpp"
#include "binding/heap_type.hpp"
#include "binding/interpreter.hpp"
#include "binding/typed_message.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::binding {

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
    PyRef device_id;               // set: items are handed over as stridekit.Message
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
    PyRef serve_loop;  // the function a loop is asked to call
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
PyMethodDef g_serve_loop_def = {"_serve_streams", method<serve_loop>(), METH_O, nullptr};
PyMethodDef g_waiter_done_def = {"_stream_await_done", method<waiter_done>(), METH_O, nullptr};

// The function a loop is asked to call, made with the first await.
bool load_serve_loop() {
    Globals& g = globals();
    if (g.serve_loop) return true;
    g.serve_loop = PyRef::steal(PyCFunction_NewEx(&g_serve_loop_def, nullptr, nullptr));
    return static_cast<bool>(g.serve_loop);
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
    PyRef call_soon = call_soon_threadsafe_of(loop);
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
    PyRef res = capsule ? call_soon(wake->call_soon_threadsafe.get(), globals().serve_loop.get(), capsule.get())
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
std::pair<PyRef, bool> outcome(const Step& step, const StreamCore& core) {
    std::string& text = globals().text;
    text.clear();
    switch (step.kind) {
        case Kind::Value: {
            if (core.device_id) {
                const receive::ChannelItem& item = *step.value;
                return {new_message(item.message, core.device_id.borrowed(), item.received_at, item.json), false};
            }
            if (const auto& json = step.value->json)  // rendered as it arrived
                return {PyRef::steal(PyBytes_FromStringAndSize(json->data(), static_cast<Py_ssize_t>(json->size()))),
                        false};
            auto rendered = message::render_stream_envelope(step.value->message, text);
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
    PyRef value;
    bool is_error = false;
    // No room for the JSON text is a MemoryError like any other.
    (void)guarded([&] {
        std::tie(value, is_error) = outcome(step, core);
        return true;
    });
    bool handed = static_cast<bool>(value);
    if (!value) {
        // No memory for the value: the future gets that error, the step
        // stays for the next await.
        FetchedError error = FetchedError::fetch();
        error.normalize();
        value = error.take_value();
        is_error = true;
    }
    PyRef res;
    if (value) res = is_error ? set_future_exception(future, value.get()) : set_future_result(future, value.get());
    bool taken = static_cast<bool>(res);
    if (!res) {
        // Did it get the value all the same (the failure came after it was set)?
        FetchedError error = FetchedError::fetch();
        taken = value && future_done(future) == 1;
        error.restore();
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

Stream::Stream(receive::MessageReceiver receiver) : core_(std::make_shared<StreamCore>(std::move(receiver))) {}

void Stream::yield_messages(PyRef device_id) { core_->device_id = std::move(device_id); }

bool Stream::yields_messages() const noexcept { return static_cast<bool>(core_->device_id); }

PyObject* Stream::next() const {
    auto [loop, future] = future_of_running_loop();
    if (!future || !load_serve_loop()) return nullptr;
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
    PyRef added = on_done ? add_done_callback(future.get(), on_done.get()) : PyRef();
    if (!added) return nullptr;
    const LoopWake* here = wake.get();
    core->waiters.push_back(Waiter{PyRef::borrow(future.get()), std::move(wake)});
    // Steps may be ready for the awaits ahead (their loop has not served
    // them yet); otherwise this registers the waker.
    serve(core, here);
    if (interrupts.interrupted()) return interrupts.raise();
    return future.release();
}

void wake_streams() {
    auto& woken = globals().woken;
    while (!woken.empty()) {
        for (const auto& core : std::exchange(woken, {})) {
            core->woken = false;
            serve(core, nullptr);
        }
    }
}

// ---- The class MessageStream ----------------------------------------------------

namespace {

PyTypeObject* g_stream_type = nullptr;        // immortal
PyTypeObject* g_typed_stream_type = nullptr;  // immortal

struct StreamObject {
    PyObject_HEAD
    Stream stream;
};

PyObject* stream_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError, "No constructor defined for %s",
                 type == g_typed_stream_type ? "TypedMessageStream" : "MessageStream");
    return nullptr;
}

void stream_dealloc(PyObject* self) {
    std::destroy_at(&reinterpret_cast<StreamObject*>(self)->stream);
    free_heap_object(self);
}

PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* stream_anext(PyObject* self) { return reinterpret_cast<StreamObject*>(self)->stream.next(); }

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over the messages of a MessageParser; obtained from "
                                  "MessageParser.message_stream().")},
    {Py_tp_new, slot<stream_new>()},
    {Py_tp_dealloc, slot<stream_dealloc>()},
    {Py_am_aiter, slot<stream_aiter>()},
    {Py_am_anext, slot<stream_anext>()},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {"stridekit.MessageStream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                             g_stream_slots};

PyType_Slot g_typed_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over the messages of a MessageParser as stridekit.Message "
                                  "objects; obtained from MessageParser.messages().")},
    {Py_tp_new, slot<stream_new>()},
    {Py_tp_dealloc, slot<stream_dealloc>()},
    {Py_am_aiter, slot<stream_aiter>()},
    {Py_am_anext, slot<stream_anext>()},
    {0, nullptr},
};

PyType_Spec g_typed_stream_spec = {"stridekit.TypedMessageStream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                                   g_typed_stream_slots};

}  // namespace

PyObject* new_message_stream(Stream stream) {
    PyTypeObject* type = stream.yields_messages() ? g_typed_stream_type : g_stream_type;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    auto* obj = reinterpret_cast<StreamObject*>(self);
    std::construct_at(&obj->stream, std::move(stream));
    return self;
}

bool add_message_stream_type(PyObject* module) {
    return add_heap_type(module, g_stream_type, g_stream_spec, "MessageStream") &&
           add_heap_type(module, g_typed_stream_type, g_typed_stream_spec, "TypedMessageStream");
}

}  // namespace stridekit::binding
