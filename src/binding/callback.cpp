// The three process-wide callback slots and the outlet that calls them.
//
// Locking: every slot is read and written only with the interpreter lock
// held (the setters are Python functions; deliveries enter Python first), so
// the interpreter lock itself guards the slots and no native lock exists.
// Nothing can wait for a slot while holding the interpreter lock, and a
// callback may register any callback, its own kind included: a delivery
// takes its own reference to the slot's object and calls it with the slot
// free, so a replacement only affects later deliveries.
#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "receive/callback_values.hpp"
#include "receive/gait_check.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "binding/boundary.hpp"
#include "binding/errors.hpp"
#include "binding/functions.hpp"
#include "binding/interpreter.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::binding {
namespace {

constexpr std::string_view kTarget = log::target::kCallbacks;

struct Slot {
    PyRef object;  // guarded by the interpreter lock
    // Set once, by the first registration; slots never become empty again.
    // Lets the dispatcher skip empty slots without entering Python.
    std::atomic<bool> filled{false};
};

struct Slots {
    Slot msg_resp;
    Slot gait_data;
    Slot abnormal_event;
    std::atomic<bool> any{false};  // one of them is filled
};

// The slots hold Python references: never destroyed, never released at exit.
Slots& slots() {
    static NoDestructor<Slots> instance;
    return *instance;
}

// A new reference to the slot's object. Needs the interpreter lock.
PyRef take(const Slot& slot) { return PyRef::borrow(slot.object.borrowed()); }

std::string text_of(PyObject* obj, const char* fallback) {
    PyRef str = PyRef::steal(PyObject_Str(obj));
    Py_ssize_t size = 0;
    const char* utf8 = str ? PyUnicode_AsUTF8AndSize(str.get(), &size) : nullptr;
    if (!utf8) {
        PyErr_Clear();
        return fallback;
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Takes the pending exception out of the interpreter's error state and logs
// it as "Error calling callback: <Type>: <text>".
void log_callback_error() {
    FetchedError error = FetchedError::fetch();
    if (!error) return;
    error.normalize();
    log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
        out += "Error calling callback: ";
        out += qualified_name(error.type().get());
        out += ": ";
        out += error.value() ? text_of(error.value().get(), "<exception str() failed>") : std::string();
    });
    PyErr_Clear();  // whatever the logging left behind
}

// The argument tuple of one kind of callback. A delivery takes the tuple
// of the previous one when the callee kept no reference to it (ours is the
// only one again after the call), and an int equal to the one at the same
// place last time (a session id, a foot) is that same object: building the
// arguments costs little more than the values that changed. Deliveries
// nested in a callback find no spare tuple and make their own.
template <std::size_t N>
class CallArgs {
public:
    // A tuple of the values, or null with the error set.
    PyRef make(const std::array<std::uint32_t, N>& values) {
        PyRef tuple = take_spare();
        if (!tuple) return tuple;
        for (std::size_t i = 0; i < N; ++i) {
            if (!items_[i] || last_[i] != values[i]) {
                PyRef item = PyRef::steal(PyLong_FromUnsignedLong(values[i]));
                if (!item) return PyRef();
                items_[i] = std::move(item);
                last_[i] = values[i];
            }
            Py_INCREF(items_[i].get());
            PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items_[i].get());  // steals; drops the old item
        }
        return tuple;
    }

    // After the call: kept for the next delivery unless the callee kept it.
    void give_back(PyRef tuple) {
        if (tuple && Py_REFCNT(tuple.get()) == 1) spare_ = std::move(tuple);
    }

protected:
    PyRef take_spare() {
        if (spare_) return std::move(spare_);
        return PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(N)));
    }

private:
    PyRef spare_;
    std::array<PyRef, N> items_;
    std::array<std::uint32_t, N> last_{};
};

// The message response's ("", json): the empty string is made once.
class TextArgs : CallArgs<2> {
public:
    PyRef make(std::string_view json) {
        if (!empty_) empty_ = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
        PyRef text =
            PyRef::steal(PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "replace"));
        if (!empty_ || !text) return PyRef();
        PyRef tuple = take_spare();
        if (!tuple) return tuple;
        Py_INCREF(empty_.get());
        PyTuple_SetItem(tuple.get(), 0, empty_.get());
        PyTuple_SetItem(tuple.get(), 1, text.release());
        return tuple;
    }
    using CallArgs<2>::give_back;

private:
    PyRef empty_;
};

// Calls the slot's object with `args` (null when they could not be made).
// Returns false, with the exception pending, when the call (or making its
// arguments) failed.
template <class Args>
bool call(PyRef func, PyRef args, Args& cache) {
    if (!args) return false;
    PyRef result = PyRef::steal(PyObject_Call(func.get(), args.get(), nullptr));
    cache.give_back(std::move(args));
    return static_cast<bool>(result);
}

// One delivery, called by the core in the middle of a push. A C++ failure
// while making its arguments or its record is the callback's failure
// (MemoryError, for no memory), handled like one: it does not unwind the
// push. Returns false, with the Python error pending, when it failed.
template <class F>
bool guarded_delivery(F&& body) {
    return guarded([&] { return body(); });
}

// Every treadmill parser's outlet to the callbacks, in this order: the
// message response with the message's JSON text, then for a gait result the
// abnormal-gait event and the step, or the record of an invalid result that
// reports neither.
class CallbackOutlet final : public receive::Outlet {
public:
    // The JSON text (and so the whole message) is made only for a
    // message-response callback.
    bool wants_message() const override { return filled(slots_.msg_resp); }

    void deliver(receive::Delivery& delivery) override {
        if (slots_.any.load(std::memory_order_acquire)) return call_back(delivery);
        receive::check_gait_result(delivery.gait_result());  // no callback registered yet: only the check
    }

private:
    static bool filled(const Slot& slot) { return slot.filled.load(std::memory_order_acquire); }

    // Apart from deliver(), which stays small for the frames no callback
    // wants.
    [[gnu::noinline]] void call_back(receive::Delivery& delivery) {
        if (filled(slots_.msg_resp) && delivery.message()) message_response(delivery);
        const message::GaitAnalysisResult* ga = delivery.gait_result();
        if (!ga) return;
        if (receive::is_abnormal_event(*ga) && filled(slots_.abnormal_event))
            abnormal_event(receive::abnormal_event_of(*ga));
        if (receive::is_step(*ga) && filled(slots_.gait_data)) gait_data(receive::gait_data_of(*ga));
        receive::check_gait_result(ga);
    }

    Slots& slots_ = slots();
    void message_response(receive::Delivery& delivery) {
        PyRef func = take(slots().msg_resp);
        if (!func) return;
        // This callback's failures are dropped without a record; an
        // interrupt reaches the caller once the push is done.
        if (!guarded_delivery([&] { return call(std::move(func), text_args_.make(delivery.message_json()), text_args_); }))
            drop_error();
    }

    void abnormal_event(const receive::AbnormalEvent& e) {
        PyRef func = take(slots().abnormal_event);
        if (!func) return;
        const bool called = guarded_delivery([&] {
            PyRef args = abnormal_args_.make({e.timestamp, e.sport_runtime, e.sport_id, e.abnormal_gait});
            return call(std::move(func), std::move(args), abnormal_args_);
        });
        if (!called) report_failure();
    }

    void gait_data(const receive::GaitData& d) {
        PyRef func = take(slots().gait_data);
        if (!func) return;
        const bool called = guarded_delivery([&] {
            PyRef args = gait_args_.make(
                {d.timestamp, d.sport_runtime, d.sport_id, d.foot, d.pattern, d.gait_duration, d.step_load});
            return call(std::move(func), std::move(args), gait_args_);
        });
        if (!called) report_failure();
    }

    // A gait callback's failure: an interrupt is kept for the caller, any
    // other error logged (and dropped, should the record itself fail).
    static void report_failure() {
        if (keep_interrupt()) return;
        if (!guarded([] {
                log_callback_error();
                return true;
            }))
            drop_error();
    }

    // Touched with the interpreter lock held, like the slots.
    TextArgs text_args_;
    CallArgs<4> abnormal_args_;
    CallArgs<7> gait_args_;
};

PyObject* set_slot(Slot& slot, PyObject* args, PyObject* kwargs, const char* format) {
    static const char* kwlist[] = {"func", nullptr};
    PyObject* func = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &func)) return nullptr;
    // The slot holds the new object before the old one is released, so code
    // run by that release (a __del__) sees a consistent slot.
    slot.object = PyRef::borrow(func);
    slot.filled.store(true, std::memory_order_release);
    slots().any.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

}  // namespace

receive::Outlet& callback_outlet() {
    // Never destroyed: it holds Python references.
    static NoDestructor<CallbackOutlet> outlet;
    return *outlet;
}

PyObject* set_gait_data_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    return set_slot(slots().gait_data, args, kwargs, "O:set_gait_data_callback");
}
PyObject* set_abnormal_event_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    return set_slot(slots().abnormal_event, args, kwargs, "O:set_abnormal_event_callback");
}
PyObject* set_msg_resp_callback(PyObject*, PyObject* args, PyObject* kwargs) {
    return set_slot(slots().msg_resp, args, kwargs, "O:set_msg_resp_callback");
}

}  // namespace stridekit::binding
