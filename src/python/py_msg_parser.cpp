// The class MessageParser: a receive path of its own per device. Its
// streams (MessageStream) are in message_stream.cpp.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <source_location>
#include <string>
#include <thread>

#include "receive/dispatch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "link/stream_parser.hpp"
#include "python/args.hpp"
#include "python/asyncio_glue.hpp"
#include "python/boundary.hpp"
#include "python/functions.hpp"
#include "python/heap_type.hpp"
#include "python/interpreter.hpp"
#include "python/message_stream.hpp"
#include "python/msg_type.hpp"

namespace stridekit::python {
namespace {

// ---- Shared pieces ------------------------------------------------------------

PyTypeObject* g_parser_type = nullptr;  // immortal

// ---- MessageParser ------------------------------------------------------------

constexpr std::string_view kFollowerTarget = log::target::kMessages;

// The log followers of a parser: each writes the Debug record "Received
// message, ..." for every message the parser publishes after it started, as
// it is published (inside receive_data).
class Followers final : public proto::MessageObserver {
public:
    explicit Followers(std::shared_ptr<const std::string> device_id) : device_id_(std::move(device_id)) {}

    void add() noexcept { ++count_; }

    void on_message(proto::ReceivedMessage&& message) override {
        if (count_ == 0 || !log::enabled(log::Level::Debug, kFollowerTarget)) return;
        text_.clear();
        text_ += "Received message, device_id: ";
        text_ += *device_id_;
        text_ += ", message: ";
        proto::append_debug(text_, proto::ChannelItem{device_id_, std::move(message)});
        for (int i = 0; i < count_; ++i)
            log::write(log::Level::Debug, kFollowerTarget, text_, std::source_location::current());
    }

private:
    std::shared_ptr<const std::string> device_id_;
    int count_ = 0;
    std::string text_;
};

struct ParserState {
    ParserState(std::string device_id, proto::MsgType family)
        : parser(std::move(device_id), family, receive::make_payload_dispatcher()),
          stream(parser.subscribe()),
          followers(std::make_shared<const std::string>(parser.device_id())) {}

    proto::MsgParser parser;
    Stream stream;  // subscribed at construction, shared with every MessageStream
    Followers followers;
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
    obj->state = std::make_unique<ParserState>(std::string(utf8, static_cast<std::size_t>(size)), *family);
    if (interrupts.interrupted()) return interrupts.raise();
    return self.release();
}

void parser_dealloc(PyObject* self) {
    // Drops the parser's sending end (its streams end once they have read
    // what is left; awaits waiting on them are woken) and its followers.
    ErrorStateGuard keep_error;
    std::destroy_at(&reinterpret_cast<ParserObject*>(self)->state);
    free_heap_object(self);
    wake_streams();
}

PyObject* parser_receive_data(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"data", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:receive_data", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Exclusive);
    if (!borrow.held()) return nullptr;
    ByteArg data;
    if (!data.convert(obj, "data")) return nullptr;
    InterruptScope interrupts;
    try {
        state.parser.push(data.view());
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended: no Python any more
    } catch (...) {
        wake_streams();  // what the push published before it failed
        throw;
    }
    wake_streams();
    if (interrupts.interrupted()) return interrupts.raise();
    Py_RETURN_NONE;
}

// The follower starts with the call: it logs every message received from
// then on. The future, already done, is for callers that await it.
PyObject* parser_start_message_stream(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    PyRef future = completed_future(PyRef::steal(PyTuple_New(0)));
    if (!future) return nullptr;
    state.followers.add();
    state.parser.set_observer(&state.followers);
    return future.release();
}

PyObject* parser_message_stream(PyObject* self, PyObject*) {
    ParserState& state = state_of(self);
    Borrow borrow(state, Borrow::Mode::Shared);
    if (!borrow.held()) return nullptr;
    return new_message_stream(state.stream);
}

PyMethodDef g_parser_methods[] = {
    {"receive_data", method<parser_receive_data>(), METH_VARARGS | METH_KEYWORDS,
     "receive_data($self, data)\n--\n\n"
     "Feed bytes received from the device. Every frame they complete is decoded, delivered to the "
     "registered callbacks and published to this parser's message streams before this returns. "
     "Never raises for bad device data."},
    {"start_message_stream", method<parser_start_message_stream>(), METH_NOARGS,
     "start_message_stream($self)\n--\n\n"
     "Start logging every message this parser receives from now on (Debug records of the logger "
     "stridekit.proto.enums, written inside receive_data). Call it inside a running event loop; it "
     "returns a future already resolved to ()."},
    {"message_stream", method<parser_message_stream>(), METH_NOARGS,
     "message_stream($self)\n--\n\n"
     "An async iterator over the messages this parser received since it was created, each as the "
     "JSON text (bytes) of its stream envelope. Every stream of one parser reads the same queue, so "
     "each message goes to one reader. Ends with RuntimeError(\"Stream ended unexpectedly\") once "
     "the parser is gone and every message was read."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_parser_slots[] = {
    {Py_tp_doc, const_cast<char*>("MessageParser(device_id, msg_type)\n--\n\n"
                                  "A receive path of its own for one device: device_id (str) names the "
                                  "device in every message, msg_type (a MsgType) selects its frame layout.")},
    {Py_tp_new, slot<parser_new>()},
    {Py_tp_dealloc, slot<parser_dealloc>()},
    {Py_tp_methods, g_parser_methods},
    {0, nullptr},
};

// Not subclassable (no Py_TPFLAGS_BASETYPE).
PyType_Spec g_parser_spec = {"stridekit.MessageParser", sizeof(ParserObject), 0, Py_TPFLAGS_DEFAULT,
                             g_parser_slots};

}  // namespace

bool add_message_parser_classes(PyObject* module) {
    return add_heap_type(module, g_parser_type, g_parser_spec, "MessageParser") && add_message_stream_type(module);
}

}  // namespace stridekit::python
