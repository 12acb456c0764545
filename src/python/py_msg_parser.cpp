// The classes MessageParser (a receive path of its own per device) and
// MessageStream (an async iterator over a parser's messages).
#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <optional>
#include <thread>
#include <utility>

#include "receive/channel.hpp"
#include "receive/followers.hpp"
#include "receive/gait_check.hpp"
#include "receive/msg_parser.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/interpreter.hpp"
#include "python/message_stream.hpp"
#include "python/msg_type.hpp"

namespace stridekit::python {
namespace {

// ---- Shared pieces ------------------------------------------------------------

PyTypeObject* g_parser_type = nullptr;  // immortal
PyTypeObject* g_stream_type = nullptr;  // immortal

void free_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ---- MessageParser ------------------------------------------------------------

// The messages one parse() call completes, as their stream envelopes' JSON
// bytes, in order. Collects only while a parse() runs.
class PullOutlet final : public receive::Outlet {
public:
    // The list to fill for the scope of one parse().
    class Scope {
    public:
        Scope(PullOutlet& outlet, PyObject* list) noexcept : outlet_(outlet) { outlet_.list_ = list; }
        ~Scope() { outlet_.list_ = nullptr; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PullOutlet& outlet_;
    };

    // Rendered from the decoded message, once for every outlet that wants it.
    bool wants_message() const override { return list_ != nullptr; }

    void deliver(receive::Delivery& delivery) override {
        if (!list_ || failed_) return;
        // A message without a JSON form (an enumeration value without a
        // name) is left out, as a stream reader is told it has none.
        const std::string* json = delivery.stream_json();
        if (!json) return;
        PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(json->data(), static_cast<Py_ssize_t>(json->size())));
        if (bytes && PyList_Append(list_, bytes.get()) == 0) return;
        // No memory: the rest of the push goes on; parse() raises after it.
        failed_ = true;
        if (!keep_interrupt()) PyErr_Fetch(&type_, &value_, &traceback_);
    }

    // Makes the failure of the last parse(), if any, the pending error.
    bool raise_failure() noexcept {
        if (!std::exchange(failed_, false)) return false;
        if (type_) PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                                 std::exchange(traceback_, nullptr));
        else PyErr_NoMemory();
        return true;
    }

private:
    PyObject* list_ = nullptr;  // borrowed, for one parse()
    bool failed_ = false;
    PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// Outlets before the parser, which refers to them and goes first. Every
// parser delivers to the process-wide callbacks, checks gait results, and
// keeps its log followers, its message channel and parse()'s list.
struct ParserState {
    ParserState(std::string device_id, proto::MsgType family)
        : followers(std::make_shared<receive::LogFollowers>()),
          first_stream(channel.subscribe()),
          parser(std::move(device_id), family) {
        parser.add_outlet(callback_outlet());
        parser.add_outlet(receive::gait_result_check());
        parser.add_outlet(*followers);
        parser.add_outlet(channel);
        parser.add_outlet(pull);
    }

    // Shared with the futures of start_message_stream(), which may outlive
    // the parser.
    std::shared_ptr<receive::LogFollowers> followers;
    receive::ChannelOutlet channel;
    PullOutlet pull;
    // Subscribed at construction: the first message_stream() reads every
    // message since then; later ones, every message from their call on.
    std::optional<Stream> first_stream;
    receive::MsgParser parser;
    bool closed = false;
    int borrows = 0;  // > 0: shared borrows; -1: borrowed exclusively
    // Who holds the exclusive borrow: in a forked child, a borrow of one of
    // the parent's other threads is void (that thread does not exist there).
    std::thread::id borrower;
    std::uint64_t borrow_generation = 0;
};

struct ParserObject {
    PyObject_HEAD
    std::unique_ptr<ParserState> state;
};

ParserState& state_of(PyObject* self) { return *reinterpret_cast<ParserObject*>(self)->state; }

// The object's borrow for the scope of a method. The interpreter lock is
// held throughout, so only re-entry (from a callback, or from a thread that
// ran while a callback let the lock go) can find the object borrowed.
class Borrow {
public:
    enum class Mode { Shared, Exclusive };

    Borrow(ParserState& state, Mode mode) : state_(state), mode_(mode) {
        if (state.borrows < 0 && state.borrow_generation != fork_generation() &&
            state.borrower != std::this_thread::get_id()) {
            state.borrows = 0;  // its push ended with its thread, mid-frame
            state.parser.discard_buffered();
        }
        if (mode == Mode::Exclusive) {
            if (state.borrows != 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
                return;
            }
            state.borrows = -1;
            state.borrower = std::this_thread::get_id();
            state.borrow_generation = fork_generation();
        } else {
            if (state.borrows < 0) {
                PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
                return;
            }
            ++state.borrows;
        }
        held_ = true;
    }
    ~Borrow() {
        if (!held_) return;
        if (mode_ == Mode::Exclusive)
            state_.borrows = 0;
        else
            --state_.borrows;
    }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;

    bool held() const noexcept { return held_; }

private:
    ParserState& state_;
    Mode mode_;
    bool held_ = false;
};

PyObject* parser_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"device_id", "msg_type", nullptr};
    PyObject* device_id = nullptr;
    PyObject* msg_type = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:MessageParser", const_cast<char**>(kwlist), &device_id,
                                     &msg_type))
        return nullptr;
    if (!PyUnicode_Check(device_id)) {
        PyErr_Format(PyExc_TypeError, "argument 'device_id': expected str, got '%s'", type_name(device_id).c_str());
        return nullptr;
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(device_id, &size);
    if (!utf8) return nullptr;
    const auto family = msg_type_of(msg_type);
    if (!family) {
        PyErr_Format(PyExc_TypeError, "argument 'msg_type': expected MsgType, got '%s'", type_name(msg_type).c_str());
        return nullptr;
    }

    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyRef self = PyRef::steal(alloc(type, 0));
    if (!self) return nullptr;
    auto* obj = reinterpret_cast<ParserObject*>(self.get());
    std::construct_at(&obj->state);
    InterruptScope interrupts;  // the parser logs its configuration
    try {
        obj->state = std::make_unique<ParserState>(std::string(utf8, static_cast<std::size_t>(size)), *family);
    } catch (...) {
        return raise_from_cpp_exception();  // `self` is freed with an empty state
    }
    if (interrupts.interrupted()) return interrupts.raise();
    return self.release();
}

void parser_dealloc(PyObject* self) {
    // Drops the parser's channel (its streams end with StreamEnded once they
    // have read what is left; awaits waiting on them are woken) and its
    // followers.
    ErrorStateGuard keep_error;
    std::destroy_at(&reinterpret_cast<ParserObject*>(self)->state);
    free_object(self);
    wake_streams();
}

// The exclusive borrow of a method that feeds the parser, or nothing with
// the error set (borrowed already, or closed).
bool open_for_feeding(ParserState& state, const Borrow& borrow) {
    if (!borrow.held()) return false;
    if (!state.closed) return true;
    PyErr_SetString(PyExc_ValueError, "MessageParser is closed");
    return false;
}

// Feeds the bytes through the parser; false with the error set when a C++
// fault ended the push. Streams are woken either way.
bool feed(ParserState& state, const ByteArg& data) {
    try {
        state.parser.push(data.view());
    } catch (...) {
        wake_streams();
        raise_from_cpp_exception();
        return false;
    }
    wake_streams();
    return true;
}

PyObject* parser_receive_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:receive_data", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Exclusive);
    if (!open_for_feeding(state, borrow)) return nullptr;
    ByteArg data;
    if (!data.convert(obj, "data")) return nullptr;
    InterruptScope interrupts;
    if (!feed(state, data)) return nullptr;
    if (interrupts.interrupted()) return interrupts.raise();
    Py_RETURN_NONE;
}

PyObject* parser_parse(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:parse", const_cast<char**>(kwlist), &obj)) return nullptr;
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Exclusive);
    if (!open_for_feeding(state, borrow)) return nullptr;
    ByteArg data;
    if (!data.convert(obj, "data")) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    InterruptScope interrupts;
    {
        PullOutlet::Scope collecting(state.pull, list.get());
        if (!feed(state, data)) return nullptr;
    }
    if (state.pull.raise_failure()) return nullptr;
    if (interrupts.interrupted()) return interrupts.raise();
    return list.release();
}

// Ends the parser's message streams normally: each stops once it has read
// what was published before.
PyObject* parser_close(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    state.closed = true;
    state.channel.close();
    wake_streams();
    Py_RETURN_NONE;
}

PyObject* parser_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

PyObject* parser_exit(PyObject* self, PyObject*) {
    PyRef closed = PyRef::steal(parser_close(self, nullptr));
    if (!closed) return nullptr;
    Py_RETURN_FALSE;
}

PyObject* parser_aenter(PyObject* self, PyObject*) { return completed_future(PyRef::borrow(self)).release(); }

PyObject* parser_aexit(PyObject* self, PyObject*) {
    PyRef closed = PyRef::steal(parser_close(self, nullptr));
    if (!closed) return nullptr;
    return completed_future(PyRef::borrow(Py_False)).release();
}

// ---- start_message_stream's future ----------------------------------------

// obj.name(*args), or nothing with the error set.
template <class... Args>
PyRef call_method(PyObject* obj, const char* name, Args... args) {
    PyRef method = PyRef::steal(PyObject_GetAttrString(obj, name));
    if (!method) return {};
    return PyRef::steal(PyObject_CallFunctionObjArgs(method.get(), static_cast<PyObject*>(args)..., nullptr));
}

// Completes the future with () once its loop runs, unless it was cancelled.
PyObject* start_complete(PyObject*, PyObject* future) {
    PyRef done = call_method(future, "done");
    if (!done) return nullptr;
    const int is_done = PyObject_IsTrue(done.get());
    if (is_done < 0) return nullptr;
    if (is_done) Py_RETURN_NONE;
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return call_method(future, "set_result", empty.get()).release();
}

void free_follower_ref(PyObject* capsule) {
    std::unique_ptr<std::weak_ptr<receive::LogFollowers>> owned(
        static_cast<std::weak_ptr<receive::LogFollowers>*>(PyCapsule_GetPointer(capsule, "stridekit.follower")));
    if (!owned) PyErr_Clear();
}

// Done-callback: a future cancelled before its loop completed it takes its
// follower away.
PyObject* start_done(PyObject* capsule, PyObject* future) {
    auto* weak = static_cast<std::weak_ptr<receive::LogFollowers>*>(PyCapsule_GetPointer(capsule, "stridekit.follower"));
    if (!weak) return nullptr;
    PyRef cancelled = call_method(future, "cancelled");
    if (!cancelled) return nullptr;
    const int yes = PyObject_IsTrue(cancelled.get());
    if (yes < 0) return nullptr;
    if (yes) {
        if (auto followers = weak->lock()) followers->remove();
    }
    Py_RETURN_NONE;
}

PyMethodDef g_start_complete_def = {"_complete_start", start_complete, METH_O, nullptr};
PyMethodDef g_start_done_def = {"_start_done", start_done, METH_O, nullptr};

// The follower starts with the call: it logs every message received from
// then on. The future is done once the loop has run; cancelled before then,
// it takes the follower away again.
PyObject* parser_start_message_stream(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    PyRef future = running_loop_future();
    if (!future) return nullptr;
    PyRef loop = call_method(future.get(), "get_loop");
    if (!loop) return nullptr;
    auto weak = std::make_unique<std::weak_ptr<receive::LogFollowers>>(state.followers);
    PyRef capsule = PyRef::steal(PyCapsule_New(weak.get(), "stridekit.follower", free_follower_ref));
    if (!capsule) return nullptr;
    (void)weak.release();  // the capsule owns it now
    PyRef on_done = PyRef::steal(PyCFunction_NewEx(&g_start_done_def, capsule.get(), nullptr));
    PyRef complete = on_done ? PyRef::steal(PyCFunction_NewEx(&g_start_complete_def, nullptr, nullptr)) : PyRef();
    if (!complete) return nullptr;
    PyRef added = call_method(future.get(), "add_done_callback", on_done.get());
    if (!added) return nullptr;
    PyRef scheduled = call_method(loop.get(), "call_soon", complete.get(), future.get());
    if (!scheduled) return nullptr;
    state.followers->add();
    return future.release();
}

PyObject* new_stream(Stream stream);

PyObject* parser_message_stream(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    try {
        if (state.first_stream) {
            PyObject* stream = new_stream(std::move(*state.first_stream));
            state.first_stream.reset();
            return stream;
        }
        return new_stream(Stream(state.channel.subscribe()));
    } catch (...) {
        return raise_from_cpp_exception();
    }
}

// What the parser did with the bytes it was given, counted by the module.
PyObject* parser_stats(PyObject* self, void*) {
    const receive::MsgParserStats& stats = state_of(self).parser.stats();
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"frames_delivered", stats.frames_delivered}, {"crc_failures", stats.crc_failures},
        {"decrypt_failures", stats.decrypt_failures}, {"decode_failures", stats.decode_failures},
        {"frames_rejected", stats.frames_rejected},   {"bytes_dropped", stats.bytes_dropped},
    };
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return nullptr;
    for (const auto& [name, count] : counts) {
        PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
        if (!value || PyDict_SetItemString(dict.get(), name, value.get()) < 0) return nullptr;
    }
    return dict.release();
}

PyGetSetDef g_parser_getset[] = {
    {"stats", parser_stats, nullptr,
     "What this parser did with the bytes it was given, as a new dict of counts: frames_delivered "
     "(frames that became a message), crc_failures, decrypt_failures, decode_failures, "
     "frames_rejected (any other refused frame) and bytes_dropped (bytes outside accepted frames).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_parser_methods[] = {
    {"receive_data", as_cfunction(parser_receive_data), METH_VARARGS | METH_KEYWORDS,
     "receive_data($self, data)\n--\n\n"
     "Feed bytes received from the device. Every frame they complete is decoded, delivered to the "
     "registered callbacks and published to this parser's message streams before this returns. "
     "Never raises for bad device data; raises ValueError once the parser is closed."},
    {"parse", as_cfunction(parser_parse), METH_VARARGS | METH_KEYWORDS,
     "parse($self, data)\n--\n\n"
     "Feed bytes as receive_data() does (callbacks, message streams, log records) and also return "
     "the messages they completed, in order, each as the JSON text (bytes) of its stream envelope, "
     "the same bytes a message stream yields. A message that has no JSON form is left out."},
    {"close", parser_close, METH_NOARGS,
     "close($self)\n--\n\n"
     "End this parser's message streams: each `async for` stops once it has read the messages "
     "published before. Feeding a closed parser raises ValueError. A parser is also a context "
     "manager (with and async with) that closes it."},
    {"start_message_stream", parser_start_message_stream, METH_NOARGS,
     "start_message_stream($self)\n--\n\n"
     "Start logging every message this parser receives from now on (Debug records of the logger "
     "stridekit.proto.enums, written inside receive_data). Call it inside a running event loop; it "
     "returns a future that resolves to () once the loop runs. Cancelling the future before then "
     "stops that logging."},
    {"message_stream", parser_message_stream, METH_NOARGS,
     "message_stream($self)\n--\n\n"
     "An async iterator over this parser's messages, each as the JSON text (bytes) of its stream "
     "envelope. The first stream of a parser reads every message since the parser was made; each "
     "later one every message from its call on, so every stream sees every message. `async for` "
     "ends once the parser is closed and every message was read; a stream whose parser was "
     "garbage-collected ends with StreamEnded instead."},
    {"__enter__", parser_enter, METH_NOARGS, nullptr},
    {"__exit__", parser_exit, METH_VARARGS, nullptr},
    {"__aenter__", parser_aenter, METH_NOARGS, nullptr},
    {"__aexit__", parser_aexit, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_parser_slots[] = {
    {Py_tp_doc, const_cast<char*>("MessageParser(device_id, msg_type)\n--\n\n"
                                  "A receive path of its own for one device: device_id (str) names the "
                                  "device in every message, msg_type (a MsgType) selects its frame layout.")},
    {Py_tp_new, reinterpret_cast<void*>(parser_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(parser_dealloc)},
    {Py_tp_methods, g_parser_methods},
    {Py_tp_getset, g_parser_getset},
    {0, nullptr},
};

// Not subclassable (no Py_TPFLAGS_BASETYPE).
PyType_Spec g_parser_spec = {"stridekit.MessageParser", sizeof(ParserObject), 0, Py_TPFLAGS_DEFAULT,
                             g_parser_slots};

// ---- MessageStream ------------------------------------------------------------

struct StreamObject {
    PyObject_HEAD
    Stream stream;
};

PyObject* stream_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for MessageStream");
    return nullptr;
}

PyObject* new_stream(Stream stream) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_stream_type, Py_tp_alloc));
    PyObject* self = alloc(g_stream_type, 0);
    if (!self) return nullptr;
    auto* obj = reinterpret_cast<StreamObject*>(self);
    std::construct_at(&obj->stream, std::move(stream));
    return self;
}

void stream_dealloc(PyObject* self) {
    std::destroy_at(&reinterpret_cast<StreamObject*>(self)->stream);
    free_object(self);
}

PyObject* stream_aiter(PyObject* self) {
    Py_INCREF(self);
    return self;
}

PyObject* stream_anext(PyObject* self) { return reinterpret_cast<StreamObject*>(self)->stream.next(); }

PyType_Slot g_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("An async iterator over the messages of a MessageParser; obtained from "
                                  "MessageParser.message_stream().")},
    {Py_tp_new, reinterpret_cast<void*>(stream_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
    {Py_am_aiter, reinterpret_cast<void*>(stream_aiter)},
    {Py_am_anext, reinterpret_cast<void*>(stream_anext)},
    {0, nullptr},
};

PyType_Spec g_stream_spec = {"stridekit.MessageStream", sizeof(StreamObject), 0, Py_TPFLAGS_DEFAULT,
                             g_stream_slots};

bool add_type(PyObject* module, PyTypeObject*& type, PyType_Spec& type_def, const char* name) {
    if (!type) {
        type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_def));
        if (!type) return false;
    }
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace

bool add_message_parser_classes(PyObject* module) {
    return add_type(module, g_parser_type, g_parser_spec, "MessageParser") &&
           add_type(module, g_stream_type, g_stream_spec, "MessageStream");
}

}  // namespace stridekit::python
