// The class MessageParser: a receive path of its own per device. Its
// streams (MessageStream) are in message_stream.cpp.
#include <cxxabi.h>

#include <cmath>

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <optional>
#include <thread>
#include <utility>

#include "receive/channel.hpp"
#include "receive/followers.hpp"
#include "receive/msg_parser.hpp"
#include "binding/args.hpp"
#include "binding/asyncio_glue.hpp"
#include "binding/boundary.hpp"
#include "binding/capsule.hpp"
#include "binding/functions.hpp"
#include "binding/heap_type.hpp"
#include "binding/interpreter.hpp"
#include "binding/message_stream.hpp"
#include "binding/msg_type.hpp"
#include "binding/typed_message.hpp"

namespace stridekit::binding {
namespace {

// ---- Shared pieces ------------------------------------------------------------

PyTypeObject* g_parser_type = nullptr;  // immortal

// ---- MessageParser ------------------------------------------------------------

// The messages one parse() call completes, as their stream envelopes' JSON
// bytes, in order; or for parse_messages(), as stridekit.Message objects.
// Collects only while one of them runs.
class PullOutlet final : public receive::Outlet {
public:
    PullOutlet() noexcept { set_idle(true); }

    // The list to fill for the scope of one parse(), or with `device_id`
    // (a str) of one parse_messages(), whose messages were received at
    // `received_at`.
    class Scope {
    public:
        Scope(PullOutlet& outlet, PyObject* list, PyObject* device_id = nullptr,
              double received_at = receive::kNotStamped) noexcept
            : outlet_(outlet) {
            outlet_.list_ = list;
            outlet_.device_id_ = PyBorrowed(device_id);
            outlet_.received_at_ = received_at;
            outlet_.failed_ = false;  // whatever a parse() cut short by a C++ fault left
            outlet_.error_ = FetchedError();
            outlet_.set_idle(false);
        }
        ~Scope() {
            outlet_.list_ = nullptr;
            outlet_.set_idle(true);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PullOutlet& outlet_;
    };

    // JSON is rendered from the decoded message, once for every outlet that
    // wants it; a typed message keeps the envelope (its encoding) and decodes
    // it when it is read.
    bool wants_message() const override { return list_ != nullptr && !device_id_; }

    void deliver(receive::Delivery& delivery) override {
        if (!list_ || failed_) return;
        PyRef item;
        if (device_id_) {
            // Served last: the envelope is not needed after this.
            item = new_message(delivery.take_envelope(), device_id_, received_at_, nullptr);
        } else {
            // A message without a JSON form (an enumeration value without a
            // name) is left out, as a stream reader is told it has none.
            const std::string* json = delivery.stream_json();
            if (!json) return;
            item = PyRef::steal(PyBytes_FromStringAndSize(json->data(), static_cast<Py_ssize_t>(json->size())));
        }
        if (item && PyList_Append(list_, item.get()) == 0) return;
        // An interrupt is raised by parse() after the push, as by receive_data().
        if (keep_interrupt()) return;
        // No memory: the rest of the push goes on; parse() raises after it.
        failed_ = true;
        error_ = FetchedError::fetch();
    }

    // Makes the failure of the last parse(), if any, the pending error.
    bool raise_failure() noexcept {
        if (!std::exchange(failed_, false)) return false;
        error_.restore();
        return true;
    }

private:
    PyObject* list_ = nullptr;  // borrowed, for one parse()
    PyBorrowed device_id_;      // for one parse_messages()
    double received_at_ = receive::kNotStamped;
    bool failed_ = false;
    FetchedError error_;
};

// Outlets before the parser, which refers to them and goes first. Every
// parser delivers to the process-wide callbacks (which also check gait
// results), and keeps its log followers, its message channel and parse()'s
// list.
struct ParserState {
    ParserState(std::string device_id, link::MsgType family, PyRef device_id_str)
        : device_id_str(std::move(device_id_str)),
          followers(std::make_shared<receive::LogFollowers>()),
          first_stream(channel.subscribe()),
          parser(std::move(device_id), family) {
        parser.add_outlet(callback_outlet());
        parser.add_outlet(*followers);
        parser.add_outlet(channel);
        parser.add_outlet(pull);
    }

    PyRef device_id_str;  // the device id as the str every typed message shows
    // Shared with the futures of start_message_stream(), which may outlive
    // the parser.
    std::shared_ptr<receive::LogFollowers> followers;
    receive::ChannelOutlet channel;
    PullOutlet pull;
    // Subscribed at construction: the first message_stream() reads every
    // message since then; later ones, every message from their call on.
    std::optional<Stream> first_stream;
    receive::MsgParser parser;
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
    // Should this throw, `self` is freed with an empty state.
    PyRef device_id_str = PyRef::steal(PyUnicode_FromStringAndSize(utf8, size));  // a str, not a subclass
    if (!device_id_str) return nullptr;
    obj->state = std::make_unique<ParserState>(std::string(utf8, static_cast<std::size_t>(size)), *family,
                                               std::move(device_id_str));
    if (interrupts.interrupted()) return interrupts.raise();
    return self.release();
}

void parser_dealloc(PyObject* self) {
    // Drops the parser's channel (its streams end with StreamEnded once they
    // have read what is left; awaits waiting on them are woken) and its
    // followers.
    ErrorStateGuard keep_error;
    std::destroy_at(&reinterpret_cast<ParserObject*>(self)->state);
    free_heap_object(self);
    wake_streams();
}

// The exclusive borrow of a method that feeds the parser, or nothing with
// the error set (borrowed already, or closed).
bool open_for_feeding(ParserState& state, const Borrow& borrow) {
    if (!borrow.held()) return false;
    if (!state.channel.closed()) return true;
    PyErr_SetString(PyExc_ValueError, "MessageParser is closed");
    return false;
}

// The keyword argument received_at: seconds since the epoch (an int or a
// float, finite), NaN for None. False with the error set otherwise.
bool received_at_of(PyObject* obj, double& out) {
    out = receive::kNotStamped;
    if (!obj || obj == Py_None) return true;
    if (PyBool_Check(obj) || !(PyFloat_Check(obj) || PyLong_Check(obj))) {
        PyErr_Format(PyExc_TypeError, "argument 'received_at': expected float or None, got '%s'",
                     type_name(obj).c_str());
        return false;
    }
    out = PyFloat_AsDouble(obj);
    if (out == -1.0 && PyErr_Occurred()) return false;
    if (!std::isfinite(out)) {
        PyErr_SetString(PyExc_ValueError, "argument 'received_at': expected a finite number of seconds");
        return false;
    }
    return true;
}

// Stamps the messages of one push with the time of its bytes.
class StampScope {
public:
    StampScope(receive::ChannelOutlet& channel, double received_at) noexcept : channel_(channel) {
        channel_.stamp(received_at);
    }
    ~StampScope() { channel_.stamp(receive::kNotStamped); }
    StampScope(const StampScope&) = delete;
    StampScope& operator=(const StampScope&) = delete;

private:
    receive::ChannelOutlet& channel_;
};

// Feeds the bytes through the parser and wakes the streams waiting for what
// the push published, also when a C++ fault ends it (the boundary then
// raises it).
void feed(ParserState& state, const ByteArg& data, double received_at) {
    StampScope stamp(state.channel, received_at);
    try {
        state.parser.push(data.view());
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: no Python any more
    } catch (...) {
        wake_streams();
        throw;
    }
    wake_streams();
}

// What receive_data(), parse() and parse_messages() take: (data, *,
// received_at=None).
struct FeedArgs {
    PyObject* data_obj = nullptr;
    PyObject* received_at_obj = nullptr;
    ByteArg data;
    double received_at = receive::kNotStamped;

    // The arguments as given (`format` names the method).
    bool parse(PyObject* args, PyObject* kwargs, const char* format) {
        static const char* kwlist[] = {"data", "received_at", nullptr};
        return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &data_obj,
                                           &received_at_obj);
    }
    // Their values, once the parser is open for them.
    bool convert() { return received_at_of(received_at_obj, received_at) && data.convert(data_obj, "data"); }
};

PyObject* parser_receive_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    FeedArgs feed_args;
    if (!feed_args.parse(args, kwargs, "O|$O:receive_data")) return nullptr;
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Exclusive);
    if (!open_for_feeding(state, borrow) || !feed_args.convert()) return nullptr;
    InterruptScope interrupts;
    feed(state, feed_args.data, feed_args.received_at);
    if (interrupts.interrupted()) return interrupts.raise();
    Py_RETURN_NONE;
}

// parse() and parse_messages(): the list of what the push completed.
PyObject* parse_into_list(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, bool typed) {
    FeedArgs feed_args;
    if (!feed_args.parse(args, kwargs, format)) return nullptr;
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Exclusive);
    if (!open_for_feeding(state, borrow) || !feed_args.convert()) return nullptr;
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    InterruptScope interrupts;
    {
        PullOutlet::Scope collecting(state.pull, list.get(), typed ? state.device_id_str.get() : nullptr,
                                     feed_args.received_at);
        feed(state, feed_args.data, feed_args.received_at);
    }
    if (state.pull.raise_failure()) return nullptr;
    if (interrupts.interrupted()) return interrupts.raise();
    return list.release();
}

PyObject* parser_parse(PyObject* self, PyObject* args, PyObject* kwargs) {
    return parse_into_list(self, args, kwargs, "O|$O:parse", false);
}

PyObject* parser_parse_messages(PyObject* self, PyObject* args, PyObject* kwargs) {
    return parse_into_list(self, args, kwargs, "O|$O:parse_messages", true);
}

// Ends the parser's message streams normally: each stops once it has read
// what was published before.
PyObject* parser_close(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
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

// Completes the future with () once its loop runs, unless it was cancelled.
PyObject* start_complete(PyObject*, PyObject* future) {
    const int done = future_done(future);
    if (done != 0) Py_RETURN_NONE;
    PyRef empty = PyRef::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return set_future_result(future, empty.get()).release();
}

using FollowerRef = std::weak_ptr<receive::LogFollowers>;

// Done-callback: a future cancelled before its loop completed it takes its
// follower away.
PyObject* start_done(PyObject* capsule, PyObject* future) {
    auto* follower = unbox<FollowerRef>(capsule);
    if (!follower) return nullptr;
    PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    const int yes = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
    if (yes < 0) return nullptr;
    if (yes) {
        if (auto followers = follower->lock()) followers->remove();
    }
    Py_RETURN_NONE;
}

PyMethodDef g_start_complete_def = {"_complete_start", method<start_complete>(), METH_O, nullptr};
PyMethodDef g_start_done_def = {"_start_done", method<start_done>(), METH_O, nullptr};

// The follower starts with the call: it logs every message received from
// then on. The future is done once the loop has run; cancelled before then,
// it takes the follower away again.
PyObject* parser_start_message_stream(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    auto [loop, future] = future_of_running_loop();
    if (!future) return nullptr;
    PyRef capsule = box(FollowerRef(state.followers));
    if (!capsule) return nullptr;
    PyRef on_done = PyRef::steal(PyCFunction_NewEx(&g_start_done_def, capsule.get(), nullptr));
    PyRef complete = on_done ? PyRef::steal(PyCFunction_NewEx(&g_start_complete_def, nullptr, nullptr)) : PyRef();
    if (!complete || !add_done_callback(future.get(), on_done.get())) return nullptr;
    PyRef scheduled = PyRef::steal(PyObject_CallMethod(loop.get(), "call_soon", "OO", complete.get(), future.get()));
    if (!scheduled) return nullptr;
    state.followers->add();
    return future.release();
}

// The first stream reads every message since the parser was made; a later
// one, every message from its call on.
PyObject* new_stream(PyObject* self, bool typed) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    Stream stream = state.first_stream ? std::move(*state.first_stream) : Stream(state.channel.subscribe());
    state.first_stream.reset();
    if (typed) stream.yield_messages(PyRef::borrow(state.device_id_str.get()));
    return new_message_stream(std::move(stream));
}

PyObject* parser_message_stream(PyObject* self, PyObject*) { return new_stream(self, false); }

PyObject* parser_messages(PyObject* self, PyObject*) { return new_stream(self, true); }

// What the parser did with the bytes it was given, counted by the module.
PyObject* parser_stats(PyObject* self, void*) {
    const receive::MsgParserStats& stats = state_of(self).parser.stats();
    const std::pair<const char*, std::uint64_t> counts[] = {
        {"frames_delivered", stats.frames_delivered}, {"crc_failures", stats.crc_failures},
        {"decrypt_failures", stats.decrypt_failures}, {"decode_failures", stats.decode_failures},
        {"frames_rejected", stats.frames_rejected},   {"bytes_dropped", stats.bytes_dropped},
        {"bytes", stats.bytes},                       {"frames", stats.frames()},
        {"messages", stats.frames_delivered},         {"bytes_skipped", stats.bytes_dropped},
        {"msg_id_gaps", stats.msg_id_gaps.missing()},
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
     "What this parser did with the bytes it was given, as a new dict of counts:\n"
     "bytes: bytes fed to it;\n"
     "frames: frames found whose CRC matched (delivered or refused after the check);\n"
     "messages: messages delivered (gait results, whole messages and DFU frames);\n"
     "frames_delivered: the same as messages;\n"
     "crc_failures: frames whose CRC did not match;\n"
     "decrypt_failures, decode_failures: frames whose payload could not be decrypted, or decoded;\n"
     "frames_rejected: any other frame refused after its CRC check;\n"
     "bytes_skipped: bytes passed over, as garbage between frames or in frames that failed; what "
     "was fed is bytes_skipped plus the bytes of delivered frames plus what waits for the rest of a "
     "frame;\n"
     "bytes_dropped: the same as bytes_skipped;\n"
     "msg_id_gaps: messages lost on the way, counted by msg_id: between two consecutive messages "
     "numbered a and then b > a, b - a - 1 are missing. A smaller number than the last (the device "
     "restarted) or the same one adds nothing and counting goes on from it; messages without a "
     "number (msg_id 0, and DFU frames) are passed over.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef g_parser_methods[] = {
    {"receive_data", method<parser_receive_data>(), METH_VARARGS | METH_KEYWORDS,
     "receive_data($self, data, *, received_at=None)\n--\n\n"
     "Feed bytes received from the device. Every frame they complete is decoded, delivered to the "
     "registered callbacks and published to this parser's message streams before this returns. "
     "received_at (seconds since the epoch, a float) is stamped on every message they complete. "
     "Never raises for bad device data; raises ValueError once the parser is closed."},
    {"parse", method<parser_parse>(), METH_VARARGS | METH_KEYWORDS,
     "parse($self, data, *, received_at=None)\n--\n\n"
     "Feed bytes as receive_data() does (callbacks, message streams, log records) and also return "
     "the messages they completed, in order, each as the JSON text (bytes) of its stream envelope, "
     "the same bytes a message stream yields. A message that has no JSON form is left out."},
    {"parse_messages", method<parser_parse_messages>(), METH_VARARGS | METH_KEYWORDS,
     "parse_messages($self, data, *, received_at=None)\n--\n\n"
     "Feed bytes as receive_data() does and return the messages they completed, in order, as "
     "stridekit.Message objects stamped with received_at (seconds since the epoch, or None). "
     "Unlike parse(), a message holding an enumeration value without a name is returned too (its "
     "json raises RuntimeError)."},
    {"close", method<parser_close>(), METH_NOARGS,
     "close($self)\n--\n\n"
     "End this parser's message streams: each `async for` stops once it has read the messages "
     "published before. Feeding a closed parser raises ValueError. A parser is also a context "
     "manager (with and async with) that closes it."},
    {"start_message_stream", method<parser_start_message_stream>(), METH_NOARGS,
     "start_message_stream($self)\n--\n\n"
     "Start logging every message this parser receives from now on (Debug records of the logger "
     "stridekit.proto.enums, written inside receive_data). Call it inside a running event loop; it "
     "returns a future that resolves to () once the loop runs. Cancelling the future before then "
     "stops that logging."},
    {"message_stream", method<parser_message_stream>(), METH_NOARGS,
     "message_stream($self)\n--\n\n"
     "An async iterator over this parser's messages, each as the JSON text (bytes) of its stream "
     "envelope. The first stream of a parser reads every message since the parser was made; each "
     "later one every message from its call on, so every stream sees every message. `async for` "
     "ends once the parser is closed and every message was read; a stream whose parser was "
     "garbage-collected ends with StreamEnded instead."},
    {"messages", method<parser_messages>(), METH_NOARGS,
     "messages($self)\n--\n\n"
     "An async iterator over this parser's messages as stridekit.Message objects, with the same "
     "fan-out and end as message_stream(): the first stream of a parser (of either kind) reads every "
     "message since the parser was made, a later one every message from its call on; `async for` "
     "ends once the parser is closed and every message was read; a lagging reader gets "
     "StreamLagged."},
    {"__enter__", method<parser_enter>(), METH_NOARGS, nullptr},
    {"__exit__", method<parser_exit>(), METH_VARARGS, nullptr},
    {"__aenter__", method<parser_aenter>(), METH_NOARGS, nullptr},
    {"__aexit__", method<parser_aexit>(), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_parser_slots[] = {
    {Py_tp_doc, const_cast<char*>("MessageParser(device_id, msg_type)\n--\n\n"
                                  "A receive path of its own for one device: device_id (str) names the "
                                  "device in every message, msg_type (a MsgType) selects its frame layout.")},
    {Py_tp_new, slot<parser_new>()},
    {Py_tp_dealloc, slot<parser_dealloc>()},
    {Py_tp_methods, g_parser_methods},
    {Py_tp_getset, g_parser_getset},
    {0, nullptr},
};

// Not subclassable (no Py_TPFLAGS_BASETYPE).
PyType_Spec g_parser_spec = {"stridekit.MessageParser", sizeof(ParserObject), 0, Py_TPFLAGS_DEFAULT,
                             g_parser_slots};

}  // namespace

bool add_message_parser_classes(PyObject* module) {
    return add_heap_type(module, g_parser_type, g_parser_spec, "MessageParser") && add_message_stream_type(module);
}

}  // namespace stridekit::binding
