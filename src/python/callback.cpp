// The three process-wide callback slots and the delivery sink that calls them.
//
// Locking: every slot is read and written only with the interpreter lock
// held (the setters are Python functions; deliveries enter Python first), so
// the interpreter lock itself guards the slots and no native lock exists.
// Nothing can wait for a slot while holding the interpreter lock, and a
// callback may register any callback, its own kind included: a delivery
// takes its own reference to the slot's object and calls it with the slot
// free, so a replacement only affects later deliveries.
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "receive/dispatch.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "python/errors.hpp"
#include "python/functions.hpp"
#include "python/interpreter.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::python {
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
};

// The slots hold Python references: never destroyed, never released at exit.
Slots& slots() {
    static NoDestructor<Slots> instance;
    return *instance;
}

// A new reference to the slot's object. Needs the interpreter lock.
PyRef take(const Slot& slot) { return PyRef::borrow(slot.object.get()); }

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
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    const PyRef type_ref = PyRef::steal(type);
    const PyRef value_ref = PyRef::steal(value);
    const PyRef traceback_ref = PyRef::steal(traceback);
    if (!type_ref) return;
    log::emit<log::Level::Error>(kTarget, [&](std::string& out) {
        out += "Error calling callback: ";
        out += qualified_name(type_ref.get());
        out += ": ";
        out += value_ref ? text_of(value_ref.get(), "<exception str() failed>") : std::string();
    });
    PyErr_Clear();  // whatever the logging left behind
}

// A tuple of ints, or nullptr with the error set. Built directly: parsing a
// Py_BuildValue format for every step costs more than the call itself.
PyRef int_tuple(std::initializer_list<std::uint32_t> values) {
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    if (!tuple) return tuple;
    Py_ssize_t i = 0;
    for (const std::uint32_t v : values) {
        PyObject* item = PyLong_FromUnsignedLong(v);
        if (!item) return PyRef();
        PyTuple_SetItem(tuple.get(), i++, item);  // steals `item`
    }
    return tuple;
}

// Calls the slot's object with `args` (a new reference or nullptr when the
// arguments could not be made). Returns false, with the exception pending,
// when the call (or making its arguments) failed.
bool call(PyRef func, PyRef args) {
    if (!args) return false;
    PyRef result = PyRef::steal(PyObject_Call(func.get(), args.get(), nullptr));
    return static_cast<bool>(result);
}

class PythonDeliverySink final : public receive::DeliverySink {
public:
    bool has_message_response() override { return filled(slots().msg_resp); }
    bool has_abnormal_event() override { return filled(slots().abnormal_event); }
    bool has_gait_data() override { return filled(slots().gait_data); }

    void message_response(std::string_view json) override {
        PyRef func = take(slots().msg_resp);
        if (!func) return;
        PyRef empty = PyRef::steal(PyUnicode_FromStringAndSize("", 0));
        PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(json.data(), static_cast<Py_ssize_t>(json.size()), "replace"));
        PyRef args = empty && text ? PyRef::steal(PyTuple_Pack(2, empty.get(), text.get())) : PyRef();
        // This callback's failures are dropped without a record; an
        // interrupt reaches the caller once the push is done.
        if (!call(std::move(func), std::move(args))) drop_error();
    }

    void abnormal_event(const receive::AbnormalEvent& e) override {
        PyRef func = take(slots().abnormal_event);
        if (!func) return;
        PyRef args = int_tuple({e.timestamp, e.sport_runtime, e.sport_id, e.abnormal_gait});
        if (!call(std::move(func), std::move(args)) && !keep_interrupt()) log_callback_error();
    }

    void gait_data(const receive::GaitData& d) override {
        PyRef func = take(slots().gait_data);
        if (!func) return;
        PyRef args = int_tuple({d.timestamp, d.sport_runtime, d.sport_id, d.foot, d.pattern, d.gait_duration,
                                d.step_load});
        if (!call(std::move(func), std::move(args)) && !keep_interrupt()) log_callback_error();
    }

private:
    static bool filled(const Slot& slot) { return slot.filled.load(std::memory_order_acquire); }
};

PyObject* set_slot(Slot& slot, PyObject* args, PyObject* kwargs, const char* format) {
    static const char* kwlist[] = {"func", nullptr};
    PyObject* func = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kwlist), &func)) return nullptr;
    // The slot holds the new object before the old one is released, so code
    // run by that release (a __del__) sees a consistent slot.
    slot.object = PyRef::borrow(func);
    slot.filled.store(true, std::memory_order_release);
    Py_RETURN_NONE;
}

}  // namespace

void install_delivery_sink() {
    static NoDestructor<PythonDeliverySink> sink;
    receive::set_delivery_sink(sink.get());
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

}  // namespace stridekit::python
