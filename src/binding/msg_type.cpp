/*
 * Defines the Python class MsgType, a heap type whose instances each hold one byte naming a device
 * family. add_msg_type builds the type once per process and stores one instance per family as
 * class attributes; later calls only add the same type to another module. new_msg_type reduces any
 * integer to its low eight bits and rejects bytes that name no family, so every instance holds a
 * valid family. repr, ==, int() and int_value read that byte back, and msg_type_of turns an
 * instance back into a link::MsgType for the rest of the binding.
 */
#include "binding/msg_type.hpp"

#include <string>

#include "binding/args.hpp"
#include "binding/boundary.hpp"

namespace stridekit::binding {
namespace {

// The value is always a valid family (new_msg_type checks it, add_msg_type uses members), which
// repr relies on when it dereferences the lookup without a check.
struct MsgTypeObject {
    PyObject_HEAD
    std::uint8_t value;
};

PyTypeObject* g_type = nullptr;  // immortal

// Allocates through the type's own tp_alloc slot, as a heap type needs; returns null with the
// Python error set when allocation fails.
PyObject* make_instance(PyTypeObject* type, std::uint8_t value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* obj = alloc(type, 0);
    if (!obj) return nullptr;
    reinterpret_cast<MsgTypeObject*>(obj)->value = value;
    return obj;
}

// The type is read before the object is freed, and its reference is dropped afterwards, because
// each heap-type instance holds a reference to its type.
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(type);
}

PyObject* new_msg_type(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"value", nullptr};
    PyObject* value = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:MsgType", const_cast<char**>(kwlist), &value))
        return nullptr;
    // PyNumber_Index accepts ints and any object with __index__; a TypeError from it is replaced
    // by one that names the argument.
    PyRef index = PyRef::steal(PyNumber_Index(value));
    if (!index) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument 'value': '%s' object cannot be interpreted as an integer",
                         type_name(value).c_str());
        }
        return nullptr;
    }
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) return nullptr;  // OverflowError beyond 64 bits
    // Only the low byte counts, taken from the two's-complement value: 275 & 0xFF is 19, and -237
    // also gives 19, so both make MsgType.Treadmill.
    const auto low = static_cast<std::uint8_t>(static_cast<unsigned long long>(v) & 0xFF);
    if (!link::msg_type_from_value(low)) return raise_panic("Invalid value for enum MsgType");
    return make_instance(type, low);
}

PyObject* repr(PyObject* self) {
    const auto value = reinterpret_cast<MsgTypeObject*>(self)->value;
    const std::string text = "MsgType." + std::string(link::msg_type_name(*link::msg_type_from_value(value)));
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* richcompare(PyObject* self, PyObject* other, int op) {
    // Only == and != are defined; returning NotImplemented for the others makes Python raise
    // TypeError for ordering.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    long operand = -1;
    if (PyObject_TypeCheck(other, g_type)) {
        operand = reinterpret_cast<MsgTypeObject*>(other)->value;
    } else if (PyLong_Check(other) || PyIndex_Check(other)) {
        PyRef index = PyRef::steal(PyNumber_Index(other));
        if (!index) {
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        int overflow = 0;
        const long v = PyLong_AsLongAndOverflow(index.get(), &overflow);
        // Ints outside 0..255 are not reduced as the constructor does: MsgType.Treadmill == 275
        // falls back to identity and gives False, although MsgType(275) is Treadmill.
        if (overflow != 0 || v < 0 || v > 255) Py_RETURN_NOTIMPLEMENTED;
        operand = v;
    } else {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const bool equal = reinterpret_cast<MsgTypeObject*>(self)->value == operand;
    // One expression serves both operators: for != it returns the negation of equal.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* to_int(PyObject* self) { return PyLong_FromLong(reinterpret_cast<MsgTypeObject*>(self)->value); }

PyObject* get_int_value(PyObject* self, void*) { return to_int(self); }

PyGetSetDef g_getset[] = {
    {"int_value", entry<get_int_value>, nullptr, "The family's numeric value.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>("MsgType(value)\n--\n\n"
                                  "A device family; it selects the frame layout a MessageParser expects. "
                                  "Only MsgType.Treadmill (19) frames are decoded and delivered.\n\n"
                                  "MsgType(value) takes the low eight bits of an integer and raises "
                                  "PanicException when they name no family. Members compare equal with == "
                                  "to each other and to ints 0..255; they are not hashable and not ordered.")},
    {Py_tp_new, slot<new_msg_type>()},
    {Py_tp_dealloc, slot<dealloc>()},
    {Py_tp_repr, slot<repr>()},
    {Py_tp_richcompare, slot<richcompare>()},
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    {Py_nb_int, slot<to_int>()},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

PyType_Spec g_type_def = {"stridekit.MsgType", sizeof(MsgTypeObject), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

bool add_msg_type(PyObject* module) {
    // The type and its member attributes are created only on the first call.
    if (!g_type) {
        g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&g_type_def));
        if (!g_type) return false;
        for (link::MsgType member : link::kAllMsgTypes) {
            PyRef instance = PyRef::steal(make_instance(g_type, static_cast<std::uint8_t>(member)));
            if (!instance) return false;
            const std::string name(link::msg_type_name(member));
            if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(g_type), name.c_str(), instance.get()) < 0)
                return false;
        }
    }
    return PyModule_AddObjectRef(module, "MsgType", reinterpret_cast<PyObject*>(g_type)) == 0;
}

std::optional<link::MsgType> msg_type_of(PyObject* obj) {
    // Gives nullopt for anything that is not an instance, including every object before
    // add_msg_type has run.
    if (!g_type || !PyObject_TypeCheck(obj, g_type)) return std::nullopt;
    return link::msg_type_from_value(reinterpret_cast<MsgTypeObject*>(obj)->value);
}

}  // namespace stridekit::binding
