/*
 * Builds the Python classes that present received device messages: IntEnum classes for the
 * schema's enumerations and for the DFU command type, one read-only view class per nested message
 * type and for a DFU frame, and the Message class. new_message wraps a ReceivedMessage with a
 * device id, a reception time and optional prebuilt JSON text. Message getters expose the
 * SensorApp schema fields, decoding the whole message lazily, and for other kinds answer only the
 * fields that apply. Each view holds a strong reference to the Message whose storage it points
 * into, so nested views stay valid as long as they live. add_typed_message_classes must run before
 * any new_message call, since it sets g_message_type, the view types and the enum tables those
 * paths read.
 */
#include "binding/typed_message.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "dfu/dfu_frame.hpp"
#include "message/enums.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"
#include "binding/boundary.hpp"
#include "binding/errors.hpp"
#include "binding/heap_type.hpp"
#include "util/no_destructor.hpp"
#include "util/shortest_float.hpp"

namespace stridekit::binding {
namespace {

namespace schema = message::schema;
using message::ReceivedMessage;
using Kind = ReceivedMessage::Kind;

// ---- Enumerations --------------------------------------------------------------------

// An enumeration's IntEnum class and its members by value, made at import
// and kept for the life of the process.
struct EnumClass {
    // The IntEnum class; its strong reference is stored only after make_enum has fully succeeded.
    PyObject* type = nullptr;
    // Indexed by wire value, null where no member has that value: members {("A", 2)} give [null,
    // null, A]. Each non-null entry holds a strong reference that is never released.
    std::vector<PyObject*> members;

    // The member of `value`, or a plain int for a value without a name.
    PyRef of(std::int64_t value) const {
        // The bounds check covers negative values and values past the highest member, and the null
        // check covers the gaps. On [null, null, A], of(1) and of(-1) give plain ints 1 and -1,
        // while of(2) gives A as a new reference.
        if (value >= 0 && static_cast<std::size_t>(value) < members.size() && members[value])
            return PyRef::borrow(members[value]);
        return PyRef::steal(PyLong_FromLongLong(value));
    }
};

template <class E>
EnumClass g_enum;

// DfuCommandType: the commands by their wire values (0x23 to 0x42).
EnumClass g_dfu_command;

// enum.IntEnum(name, [(member, value), ...], module="stridekit").
bool make_enum(PyObject* module, PyObject* int_enum, EnumClass& out, std::string_view name,
               const std::vector<std::pair<std::string_view, long>>& members) {
    // Builds [(member, value), ...] for the functional IntEnum API. Any failed step returns false
    // with the Python error left set; PyRef releases the partial objects.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return false;
    for (const auto& [member, value] : members) {
        PyRef pair = PyRef::steal(Py_BuildValue("(s#l)", member.data(), static_cast<Py_ssize_t>(member.size()), value));
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return false;
    }
    PyRef args = PyRef::steal(Py_BuildValue("(s#O)", name.data(), static_cast<Py_ssize_t>(name.size()), list.get()));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:s}", "module", "stridekit"));
    if (!args || !kwargs) return false;
    PyRef type = PyRef::steal(PyObject_Call(int_enum, args.get(), kwargs.get()));
    if (!type) return false;
    // Its own docstring: the functional API gives "An enumeration." on
    // CPython 3.10, and nothing of its own later.
    const std::string doc = std::string(name) +
                            ": an enumeration of the device protocol as an IntEnum, its members by their wire "
                            "values; a value without a name is read as a plain int.";
    PyRef doc_text = PyRef::steal(PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size())));
    if (!doc_text || PyObject_SetAttrString(type.get(), "__doc__", doc_text.get()) < 0) return false;
    // The table must reach the highest value, so commands whose values do not start at zero leave
    // the low slots null.
    long top = 0;
    for (const auto& m : members) top = std::max(top, m.second);
    out.members.assign(static_cast<std::size_t>(top) + 1, nullptr);
    for (const auto& [member, value] : members) {
        // Members are fetched from the new class by name, so the table holds the very objects
        // IntEnum made.
        PyObject* got = PyObject_GetAttrString(type.get(), std::string(member).c_str());
        if (!got) return false;
        out.members[static_cast<std::size_t>(value)] = got;  // kept for good
    }
    const std::string key(name);
    // PyModule_AddObjectRef takes its own reference, so the one in type is still ours; it is
    // released into out.type to keep the class for the process.
    if (PyModule_AddObjectRef(module, key.c_str(), type.get()) < 0) return false;
    out.type = type.release();  // kept for good
    return true;
}

template <class E>
bool make_schema_enum(PyObject* module, PyObject* int_enum) {
    const message::EnumInfo& info = message::enum_info<E>();
    std::vector<std::pair<std::string_view, long>> members;
    // A schema enumeration's wire value is its index in schema_names: names {"X", "Y"} become X=0
    // and Y=1.
    for (std::size_t v = 0; v < info.schema_names.size(); ++v) members.emplace_back(info.schema_names[v], long(v));
    return make_enum(module, int_enum, g_enum<E>, info.type_name, members);
}

// ---- Values ---------------------------------------------------------------------------

constexpr std::array<double, 23> kPowersOfTen = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A single-precision value as the number its JSON text writes: the double
// nearest to its shortest decimal (67.3f gives 67.3, as json.loads reads
// it, not 67.30000305175781).
PyRef py_float(float value) {
    // Zero and non-finite values pass straight through, which keeps -0.0, inf and nan as they are.
    // The decimal path below sees only nonzero finite magnitudes.
    if (!std::isfinite(value) || value == 0) return PyRef::steal(PyFloat_FromDouble(value));
    // shortest_decimal gives the fewest-digit mantissa and exponent that round back to value;
    // 67.3f gives 673 and -1.
    const text::DecimalFloat d = text::shortest_decimal(value);
    double magnitude = 0;
    // Powers of ten up to 1e22 are exact doubles, and the mantissa converts to a double exactly,
    // so a single multiply or divide rounds once to the double nearest the decimal: 673 / 1e1 =
    // 67.3.
    if (d.exponent >= 0 && d.exponent < std::ssize(kPowersOfTen)) {
        magnitude = double(d.mantissa) * kPowersOfTen[d.exponent];  // one correctly rounded step
    } else if (d.exponent < 0 && -d.exponent < std::ssize(kPowersOfTen)) {
        magnitude = double(d.mantissa) / kPowersOfTen[-d.exponent];
    } else {
        // Exponents outside ±22 go through text and strtod, which rounds correctly from the full
        // decimal. For example, mantissa 1 with exponent -30 becomes "1e-30". 32 bytes hold any
        // unsigned mantissa and int exponent.
        char text[32];
        std::snprintf(text, sizeof text, "%ue%d", d.mantissa, d.exponent);
        magnitude = std::strtod(text, nullptr);
    }
    // The mantissa is printed as unsigned, so the sign is restored here from value.
    return PyRef::steal(PyFloat_FromDouble(std::signbit(value) ? -magnitude : magnitude));
}

PyRef py_bytes(const std::uint8_t* data, std::size_t size) {
    return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

template <class T, class Convert>
PyRef py_tuple(const std::vector<T>& items, Convert&& convert) {
    // If a conversion fails, the partly filled tuple is dropped by PyRef and the null item is
    // returned, keeping the error the converter set.
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return tuple;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyRef item = convert(items[i]);
        if (!item) return item;
        // PyTuple_SetItem steals the reference, hence release rather than get.
        PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return tuple;
}

// ---- Views of the messages a Message holds --------------------------------------------

// A view: the value it shows lives in `owner` (a Message), which it keeps.
struct ViewObject {
    PyObject_HEAD
    PyObject* owner;
    // Points into the owner's storage (its content or decoded SensorApp). It stays valid only
    // because owner is held.
    const void* value;
};

// One heap type per message type, set by make_view_type and never freed; new_view reads it without
// checking.
template <class Msg>
PyTypeObject* g_view_type = nullptr;  // immortal

template <class Msg>
const Msg& value_of(PyObject* self) {
    return *static_cast<const Msg*>(reinterpret_cast<ViewObject*>(self)->value);
}

template <class Msg>
PyRef new_view(PyObject* owner, const Msg& value) {
    PyTypeObject* type = g_view_type<Msg>;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return PyRef();
    auto* view = reinterpret_cast<ViewObject*>(self);
    // The view keeps the owner alive so value cannot dangle, even after every other reference to
    // the Message is gone.
    Py_INCREF(owner);  // released in view_dealloc
    view->owner = owner;
    view->value = &value;
    return PyRef::steal(self);
}

void view_dealloc(PyObject* self) {
    // Dropping the owner may free the Message, and with it the value this view pointed at.
    Py_CLEAR(reinterpret_cast<ViewObject*>(self)->owner);
    free_heap_object(self);
}

// A field's value as Python has it, by the field's kind.
PyRef to_python(schema::kind::Uint32, std::uint32_t v, PyObject*) {
    return PyRef::steal(PyLong_FromUnsignedLong(v));
}
PyRef to_python(schema::kind::Int32, std::int32_t v, PyObject*) { return PyRef::steal(PyLong_FromLong(v)); }
template <class E>
PyRef to_python(schema::kind::Enumeration<E>, std::int32_t v, PyObject*) {
    return g_enum<E>.of(v);
}
PyRef to_python(schema::kind::Bool, bool v, PyObject*) { return PyRef::steal(PyBool_FromLong(v)); }
PyRef to_python(schema::kind::Float, float v, PyObject*) { return py_float(v); }
PyRef to_python(schema::kind::String, const std::string& v, PyObject*) {
    return PyRef::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}
PyRef to_python(schema::kind::ByteArray, const message::Bytes& v, PyObject*) { return py_bytes(v.data(), v.size()); }
PyRef to_python(schema::kind::RepeatedFloat, const std::vector<float>& v, PyObject*) {
    // Repeated fields become tuples, so the views stay read-only.
    return py_tuple(v, [](float f) { return py_float(f); });
}
PyRef to_python(schema::kind::RepeatedBytes, const std::vector<message::Bytes>& v, PyObject*) {
    return py_tuple(v, [](const message::Bytes& b) { return py_bytes(b.data(), b.size()); });
}
template <class Msg>
PyRef to_python(schema::kind::Message<Msg>, const std::optional<Msg>& v, PyObject* owner) {
    if (!v) return PyRef::borrow(Py_None);
    // The nested view receives the root owner passed down, not the parent view, so all views of
    // one message tree keep the same Message alive.
    return new_view(owner, *v);
}

// The I-th entry of Msg's schema table, with its name, number and member pointer.
template <class Msg, std::size_t I>
inline constexpr auto& kField = std::get<I>(schema::table<Msg>);

template <class Msg, std::size_t I>
PyRef field_value(const Msg& msg, PyObject* owner) {
    constexpr auto& field = kField<Msg, I>;
    // kind_of selects the to_python overload at compile time from the field's kind tag;
    // field.member is a pointer to member applied to msg.
    return to_python(schema::kind_of(field), msg.*field.member, owner);
}

template <class Msg, std::size_t I>
PyObject* view_get(PyObject* self, void*) {
    // Each read builds a fresh object (a new view for a nested message), so two reads compare
    // equal but are not identical.
    return field_value<Msg, I>(value_of<Msg>(self), reinterpret_cast<ViewObject*>(self)->owner).release();
}

template <class Msg>
constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(schema::table<Msg>)>>;

// "Name(field=repr, ...)" from (name, value) pairs.
PyObject* repr_of(std::string_view type_name, const std::vector<std::pair<std::string_view, PyRef>>& fields) {
    // Each value is written with its own repr, so nested views, enum members and bytes read as
    // Python shows them.
    std::string out(type_name);
    out += '(';
    bool first = true;
    for (const auto& [name, value] : fields) {
        PyRef repr = PyRef::steal(PyObject_Repr(value.get()));
        // A failing repr or UTF-8 conversion returns null with the Python error set.
        if (!repr) return nullptr;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(repr.get(), &size);
        if (!text) return nullptr;
        if (!first) out += ", ";
        first = false;
        out += name;
        out += '=';
        out.append(text, static_cast<std::size_t>(size));
    }
    out += ')';
    return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

template <class Msg>
PyObject* view_repr(PyObject* self) {
    std::vector<std::pair<std::string_view, PyRef>> fields;
    bool ok = true;
    // The fold runs the lambda once per field index, in order. A fold cannot stop early, so ok
    // skips the remaining fields after the first failure.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (!ok) return;
                PyRef value = field_value<Msg, I>(value_of<Msg>(self), reinterpret_cast<ViewObject*>(self)->owner);
                if (!value) ok = false;
                else fields.emplace_back(kField<Msg, I>.name, std::move(value));
            }(),
            ...);
    }(std::make_index_sequence<kFieldCount<Msg>>{});
    if (!ok) return nullptr;
    return repr_of(Msg::kName, fields);
}

template <class Msg>
PyObject* view_richcompare(PyObject* self, PyObject* other, int op) {
    // Only == and != between views of exactly the same type are answered. Anything else returns
    // NotImplemented, so Python falls back to the other operand or to identity.
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    // Compares the values with Msg's operator==, not the owners, so views into two Messages with
    // the same content are equal.
    const bool equal = value_of<Msg>(self) == value_of<Msg>(other);
    // equal == (op == Py_EQ) serves both operators: != on equal values gives False.
    return PyBool_FromLong(equal == (op == Py_EQ));
}

// Names of the classes, "stridekit.DeviceInfo", kept for the life of the
// process (a class refers to its name).
const char* qualified(std::string_view name) {
    // Each name lives in its own heap string, so its c_str stays put when the vector reallocates.
    static NoDestructor<std::vector<std::unique_ptr<std::string>>> names;
    names->push_back(std::make_unique<std::string>("stridekit." + std::string(name)));
    return names->back()->c_str();
}

template <class Msg>
bool make_view_type(PyObject* module) {
    // The getset table, doc, slots and spec are static per Msg so they outlive the type built from
    // them. The table has one getter per schema field plus the null sentinel.
    static std::array<PyGetSetDef, kFieldCount<Msg> + 1> getset = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<PyGetSetDef, kFieldCount<Msg> + 1>{
            PyGetSetDef{const_cast<char*>(kField<Msg, I>.name.data()), entry<view_get<Msg, I>>, nullptr, nullptr,
                        nullptr}...,
            PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
    }(std::make_index_sequence<kFieldCount<Msg>>{});
    static const std::string doc = "A " + std::string(Msg::kName) +
                                   " of a received message (read-only; fields by their schema names; equal to "
                                   "another with the same values).";
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(doc.c_str())},
        {Py_tp_dealloc, slot<view_dealloc>()},
        {Py_tp_getset, getset.data()},
        {Py_tp_repr, slot<view_repr<Msg>>()},
        {Py_tp_richcompare, slot<view_richcompare<Msg>>()},
        {0, nullptr},
    };
    // qualified runs once per Msg, when this static is first initialised.
    static PyType_Spec type_spec = {qualified(Msg::kName), sizeof(ViewObject), 0, Py_TPFLAGS_DEFAULT, slots};
    static const std::string name(Msg::kName);
    return add_heap_type(module, g_view_type<Msg>, type_spec, name.c_str());
}

// ---- The DFU frame's view -------------------------------------------------------------

using dfu::DfuFrame;

// which follows the order of kDfuFields; 4 and any higher value fall to the checksum.
PyRef dfu_field(const DfuFrame& f, int which) {
    switch (which) {
        case 0: return PyRef::steal(PyLong_FromLong(f.header));
        // The command byte is looked up in DfuCommandType, so an unlisted command reads as a plain
        // int.
        case 1: return g_dfu_command.of(static_cast<std::uint8_t>(f.cmd_type));
        case 2: return PyRef::steal(PyLong_FromLong(f.length));
        case 3: return py_bytes(f.data.data(), f.data.size());
        default: return PyRef::steal(PyLong_FromLong(f.checksum));
    }
}

// Must keep the order of dfu_field's cases, because dfu_repr pairs name i with dfu_field(i).
constexpr std::array<const char*, 5> kDfuFields = {"header", "cmd_type", "length", "data", "checksum"};

template <int Which>
PyObject* dfu_get(PyObject* self, void*) {
    return dfu_field(value_of<DfuFrame>(self), Which).release();
}

PyObject* dfu_repr(PyObject* self) {
    std::vector<std::pair<std::string_view, PyRef>> fields;
    for (int i = 0; i < 5; ++i) {
        PyRef value = dfu_field(value_of<DfuFrame>(self), i);
        if (!value) return nullptr;
        fields.emplace_back(kDfuFields[static_cast<std::size_t>(i)], std::move(value));
    }
    return repr_of("DfuFrame", fields);
}

PyGetSetDef g_dfu_getset[] = {
    {"header", entry<dfu_get<0>>, nullptr, "The frame's header, 0x4744.", nullptr},
    {"cmd_type", entry<dfu_get<1>>, nullptr, "The command, a DfuCommandType.", nullptr},
    {"length", entry<dfu_get<2>>, nullptr, "The length of data, in bytes.", nullptr},
    {"data", entry<dfu_get<3>>, nullptr, "The command's data (bytes).", nullptr},
    {"checksum", entry<dfu_get<4>>, nullptr, "The frame's checksum.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Reuses view_dealloc and view_richcompare, since a DfuFrame view is the same ViewObject holding
// its Message.
PyType_Slot g_dfu_slots[] = {
    {Py_tp_doc, const_cast<char*>("A firmware-update (DFU) frame the device sent (read-only).")},
    {Py_tp_dealloc, slot<view_dealloc>()},
    {Py_tp_getset, g_dfu_getset},
    {Py_tp_repr, slot<dfu_repr>()},
    {Py_tp_richcompare, slot<view_richcompare<DfuFrame>>()},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python.
PyType_Spec g_dfu_spec = {"stridekit.DfuFrame", sizeof(ViewObject), 0, Py_TPFLAGS_DEFAULT, g_dfu_slots};

// ---- Message --------------------------------------------------------------------------

struct MessageObject {
    PyObject_HEAD
    ReceivedMessage content;
    PyRef device_id;
    // NaN when no time was given; received_at then reads as None.
    double received_at;
    std::shared_ptr<const std::string> json_text;  // the stream envelope, when made already
    PyRef json;                                    // its bytes, made on first use
    std::unique_ptr<const message::SensorApp> app;  // a whole message, decoded on first use
};

PyTypeObject* g_message_type = nullptr;  // immortal

struct Shared {
    // The order must match Kind's values, because message_kind indexes this array with the cast
    // kind.
    std::array<PyRef, 3> kind_names;  // by Kind
    PyRef json_loads;
};

Shared& shared() {
    // NoDestructor keeps these references from being released by a static destructor at exit.
    static NoDestructor<Shared> instance;
    return *instance;
}

MessageObject& message_of(PyObject* self) { return *reinterpret_cast<MessageObject*>(self); }

// The whole message of a SensorApp item, decoded once.
const message::SensorApp& app_of(MessageObject& m) {
    // Decodes at most once per Message; later calls, including those made through views, read the
    // cached copy.
    if (!m.app) {
        auto decoded = m.content.sensor_app();  // the receive path decoded it once: it decodes
        // A failed decode leaves a default SensorApp, so every field then reads at its default
        // instead of raising.
        m.app = std::make_unique<const message::SensorApp>(decoded ? std::move(*decoded) : message::SensorApp{});
    }
    return *m.app;
}

// Field numbers in the SensorApp schema, matched against each table entry's number to map a
// gait-result item onto the SensorApp fields.
constexpr std::uint32_t kMsgIdNumber = 1;       // SensorApp.msg_id
constexpr std::uint32_t kGaitResultNumber = 4;  // SensorApp.ga_result

// Field I of the SensorApp view: the whole message's field; of a gait
// result item its msg_id and itself as ga_result; None for everything else.
template <std::size_t I>
PyObject* message_get(PyObject* self, void*) {
    MessageObject& m = message_of(self);
    switch (m.content.kind()) {
        case Kind::SensorApp:
            // The Message is the owner for nested views, which point into m.app.
            return field_value<message::SensorApp, I>(app_of(m), self).release();
        case Kind::AnalysisResult: {
            const message::GaitAnalysisResult& result = *m.content.analysis_result();
            constexpr std::uint32_t number = kField<message::SensorApp, I>.number;
            if constexpr (number == kMsgIdNumber) return PyLong_FromUnsignedLong(result.msg_id);
            // The item's result is shown in the ga_result field as a view into this Message's
            // content.
            if constexpr (number == kGaitResultNumber) return new_view(self, result).release();
            break;
        }
        case Kind::DfuFrame:
            break;
    }
    Py_RETURN_NONE;
}

PyObject* message_dfu_frame(PyObject* self, void*) {
    MessageObject& m = message_of(self);
    if (const DfuFrame* frame = m.content.dfu_frame()) return new_view(self, *frame).release();
    Py_RETURN_NONE;
}

PyObject* message_kind(PyObject* self, void*) {
    // The interned name is shared; borrowing and then releasing hands the caller a new reference.
    return PyRef::borrow(shared().kind_names[static_cast<std::size_t>(message_of(self).content.kind())].get())
        .release();
}

PyObject* message_device_id(PyObject* self, void*) { return PyRef::borrow(message_of(self).device_id.get()).release(); }

PyObject* message_received_at(PyObject* self, void*) {
    const double at = message_of(self).received_at;
    if (std::isnan(at)) Py_RETURN_NONE;
    return PyFloat_FromDouble(at);
}

PyObject* message_json(PyObject* self, void*) {
    MessageObject& m = message_of(self);
    // The bytes are made once and cached in m.json, so each later read returns the same object.
    if (!m.json) {
        // Text that came with the message is copied as is, without rendering again.
        if (m.json_text) {
            m.json = PyRef::steal(PyBytes_FromStringAndSize(m.json_text->data(), std::ssize(*m.json_text)));
        } else {
            std::string text;
            // Renders only when no text came with the message. A failure, such as an enumeration
            // value without a name, raises RuntimeError carrying the renderer's message.
            auto rendered = message::render_stream_envelope(m.content, text);
            if (!rendered) {
                PyRef error = runtime_error("Failed to render message: " + rendered.error().message);
                // Raising the object under its own type keeps the object runtime_error built as
                // the raised value.
                if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
                return nullptr;
            }
            m.json = PyRef::steal(PyBytes_FromStringAndSize(text.data(), std::ssize(text)));
        }
        if (!m.json) return nullptr;
    }
    return PyRef::borrow(m.json.get()).release();
}

PyObject* message_to_dict(PyObject* self, PyObject*) {
    PyRef json = PyRef::steal(message_json(self, nullptr));
    if (!json) return nullptr;
    // json.loads parses the bytes afresh on each call, so every call returns a new dict.
    return PyObject_CallFunctionObjArgs(shared().json_loads.get(), json.get(), nullptr);
}

// The attributes set: msg_id always (but of a DFU frame), then every field
// that is not None and not at its default.
PyObject* message_repr(PyObject* self) {
    MessageObject& m = message_of(self);
    std::vector<std::pair<std::string_view, PyRef>> fields;
    // add takes a new reference or null; null means the getter has already set a Python error.
    auto add = [&](std::string_view name, PyObject* value) {
        if (!value) return false;
        fields.emplace_back(name, PyRef::steal(value));
        return true;
    };
    // kind, device_id and received_at always come first, in that order.
    if (!add("kind", message_kind(self, nullptr)) || !add("device_id", message_device_id(self, nullptr)) ||
        !add("received_at", message_received_at(self, nullptr)))
        return nullptr;
    bool ok = true;
    // A DFU frame has no SensorApp fields, so its repr shows only the frame.
    if (m.content.kind() != Kind::DfuFrame) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (
                [&] {
                    if (!ok) return;
                    PyRef value = PyRef::steal(message_get<I>(self, nullptr));
                    if (!value) {
                        ok = false;
                        return;
                    }
                    // Index 0, msg_id in the schema order, is always shown. Other fields appear
                    // only when not None and truthy, so 0, False, 0.0, b"" and () are hidden. For
                    // a gait-result item this leaves msg_id and ga_result, since views define no
                    // truth slot and so are always true.
                    const bool shown = I == 0 || (value.get() != Py_None && PyObject_IsTrue(value.get()) == 1);
                    if (shown) fields.emplace_back(kField<message::SensorApp, I>.name, std::move(value));
                }(),
                ...);
        }(std::make_index_sequence<kFieldCount<message::SensorApp>>{});
    } else {
        ok = add("dfu_frame", message_dfu_frame(self, nullptr));
    }
    if (!ok) return nullptr;
    return repr_of("Message", fields);
}

bool same_content(MessageObject& a, MessageObject& b) {
    // Different kinds are never equal; otherwise the kind's own content is compared with its
    // operator==.
    if (a.content.kind() != b.content.kind()) return false;
    switch (a.content.kind()) {
        case Kind::AnalysisResult:
            return *a.content.analysis_result() == *b.content.analysis_result();
        case Kind::DfuFrame:
            return *a.content.dfu_frame() == *b.content.dfu_frame();
        case Kind::SensorApp:
            // Compares the decoded SensorApp messages, decoding either side on first use.
            return app_of(a) == app_of(b);
    }
    return false;
}

// The msg_id that message_hash mixes in; 0 for DFU frames, which have none.
std::uint32_t msg_id_of(MessageObject& m) {
    switch (m.content.kind()) {
        case Kind::AnalysisResult: return m.content.analysis_result()->msg_id;
        case Kind::SensorApp: return app_of(m).msg_id;
        case Kind::DfuFrame: break;
    }
    return 0;
}

// Equal: the same kind, content, device id and time of reception.
PyObject* message_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
    MessageObject& a = message_of(self);
    MessageObject& b = message_of(other);
    // Two messages that both lack a time count as the same time, even though NaN != NaN.
    const bool same_time = a.received_at == b.received_at || (std::isnan(a.received_at) && std::isnan(b.received_at));
    // The device ids are compared last, only when the rest matches, because that comparison runs
    // Python code and may fail.
    bool equal = same_time && same_content(a, b);
    if (equal) {
        const int same_device = PyObject_RichCompareBool(a.device_id.get(), b.device_id.get(), Py_EQ);
        if (same_device < 0) return nullptr;
        equal = same_device == 1;
    }
    return PyBool_FromLong(equal == (op == Py_EQ));
}

Py_hash_t message_hash(PyObject* self) {
    MessageObject& m = message_of(self);
    const Py_hash_t device = PyObject_Hash(m.device_id.get());
    if (device == -1) return -1;
    // Mixes only what equal messages share: equal device_id, the same kind, and, given the same
    // content, the same msg_id. received_at is left out. For kind 2 and msg_id 5 the result is
    // device*1000003 ^ 62 ^ 5.
    Py_hash_t h = device * 1000003 ^ static_cast<Py_hash_t>(m.content.kind()) * 31 ^ msg_id_of(m);
    // -1 is the error return for a hash slot, so a real -1 becomes -2.
    return h == -1 ? -2 : h;
}

void message_dealloc(PyObject* self) {
    // new_message builds these members with construct_at on raw memory, so they are destroyed by
    // hand, in reverse order, before the memory is freed.
    std::destroy_at(&message_of(self).app);
    std::destroy_at(&message_of(self).json);
    std::destroy_at(&message_of(self).json_text);
    std::destroy_at(&message_of(self).device_id);
    std::destroy_at(&message_of(self).content);
    free_heap_object(self);
}

// Messages are made only by new_message; calling the class raises TypeError.
PyObject* message_new(PyTypeObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_TypeError, "No constructor defined for Message");
    return nullptr;
}

template <std::size_t I>
constexpr PyGetSetDef message_field_def() {
    return {const_cast<char*>(kField<message::SensorApp, I>.name.data()), entry<message_get<I>>, nullptr, nullptr,
            nullptr};
}

constexpr std::size_t kAppFields = kFieldCount<message::SensorApp>;

// One getter per SensorApp schema field, then five extras and the null sentinel, which is where +6
// comes from.
std::array<PyGetSetDef, kAppFields + 6> g_message_getset = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<PyGetSetDef, kAppFields + 6>{
        message_field_def<I>()...,
        PyGetSetDef{"dfu_frame", entry<message_dfu_frame>, nullptr, "The DFU frame of a \"DfuFrame\" item, else None.",
                    nullptr},
        PyGetSetDef{"kind", entry<message_kind>, nullptr, "\"SensorApp\", \"AnalysisResult\" or \"DfuFrame\".",
                    nullptr},
        PyGetSetDef{"device_id", entry<message_device_id>, nullptr, "The device id of the parser that received it.",
                    nullptr},
        PyGetSetDef{"received_at", entry<message_received_at>, nullptr,
                    "When its bytes were received, in seconds since the epoch, as given by whoever fed them "
                    "(received_at=); None when not given.",
                    nullptr},
        PyGetSetDef{"json", entry<message_json>, nullptr,
                    "The JSON text (bytes) of its stream envelope, as message_stream() yields it. Raises "
                    "RuntimeError(\"Failed to render message: Invalid variant N\") for a message holding an "
                    "enumeration value without a name.",
                    nullptr},
        PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}};
}(std::make_index_sequence<kAppFields>{});

PyMethodDef g_message_methods[] = {
    {"to_dict", method<message_to_dict>(), METH_NOARGS,
     "to_dict($self)\n--\n\nThe stream envelope as a dict, equal to json.loads(self.json)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_message_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A message received from the device, typed: the fields of the SensorApp message by their "
                    "schema names (msg_id, device_info, ga_result, tm_data, ...; None when absent); nested "
                    "messages as read-only views, enumerations as IntEnum members (a value without a name as an "
                    "int), floats as the numbers their JSON writes. A gait-result item (kind \"AnalysisResult\") "
                    "gives its result as ga_result and its msg_id; a DFU frame (kind \"DfuFrame\") is dfu_frame. "
                    "Immutable; equal to another of the same kind, content, device_id and received_at.")},
    {Py_tp_new, slot<message_new>()},
    {Py_tp_dealloc, slot<message_dealloc>()},
    {Py_tp_getset, g_message_getset.data()},
    {Py_tp_methods, g_message_methods},
    {Py_tp_repr, slot<message_repr>()},
    {Py_tp_richcompare, slot<message_richcompare>()},
    {Py_tp_hash, slot<message_hash>()},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Message cannot be subclassed, so message_richcompare's exact-type
// check holds for every instance.
PyType_Spec g_message_spec = {"stridekit.Message", sizeof(MessageObject), 0, Py_TPFLAGS_DEFAULT, g_message_slots};

template <class... Msg>
bool make_view_types(PyObject* module) {
    // The && fold stops at the first type that fails, leaving that type's Python error set.
    return (make_view_type<Msg>(module) && ...);
}

template <class... E>
bool make_schema_enums(PyObject* module, PyObject* int_enum) {
    return (make_schema_enum<E>(module, int_enum) && ...);
}

}  // namespace

PyRef new_message(ReceivedMessage content, PyBorrowed device_id, double received_at,
                  std::shared_ptr<const std::string> json) {
    // The members are constructed in place here because the memory comes from tp_alloc, not from a
    // C++ constructor; message_dealloc destroys them.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(g_message_type, Py_tp_alloc));
    PyObject* self = alloc(g_message_type, 0);
    if (!self) return PyRef();
    MessageObject& m = message_of(self);
    std::construct_at(&m.content, std::move(content));
    // Takes a new strong reference to the borrowed device id.
    std::construct_at(&m.device_id, PyRef::borrow(device_id));
    m.received_at = received_at;
    // json may be null, in which case message_json renders the envelope on first use.
    std::construct_at(&m.json_text, std::move(json));
    std::construct_at(&m.json);
    std::construct_at(&m.app);
    return PyRef::steal(self);
}

bool add_typed_message_classes(PyObject* module) {
    using namespace message;
    Shared& s = shared();
    // json.loads and the kind names are set up once per process. The enumerations and classes
    // below are made on every call, for the module passed in.
    if (!s.json_loads) {
        PyRef json = PyRef::steal(PyImport_ImportModule("json"));
        s.json_loads = json ? PyRef::steal(PyObject_GetAttrString(json.get(), "loads")) : PyRef();
        if (!s.json_loads) return false;
        const char* names[] = {"AnalysisResult", "DfuFrame", "SensorApp"};  // by Kind
        for (std::size_t i = 0; i < 3; ++i) {
            s.kind_names[i] = PyRef::steal(PyUnicode_InternFromString(names[i]));
            if (!s.kind_names[i]) return false;
        }
    }
    PyRef enum_module = PyRef::steal(PyImport_ImportModule("enum"));
    PyRef int_enum = enum_module ? PyRef::steal(PyObject_GetAttrString(enum_module.get(), "IntEnum")) : PyRef();
    if (!int_enum) return false;
    // Each schema enumeration becomes a module attribute named by its type name; the first failure
    // returns false with its error set.
    if (!make_schema_enums<DeviceEvent, FootStrike, GaitPattern, AbnormalGait, OtaState, ImuMode, ImuSampleRate,
                           SamplingRate, ConfigError, TreadmillState>(module, int_enum.get()))
        return false;
    std::vector<std::pair<std::string_view, long>> commands;
    // Only these five commands get members, each named by dfu_command_name at its wire value; any
    // other byte reads as a plain int.
    for (const auto cmd : {dfu::DfuCommandType::StartTransfer, dfu::DfuCommandType::TransferData,
                           dfu::DfuCommandType::FinishTransfer, dfu::DfuCommandType::SetDfuMode,
                           dfu::DfuCommandType::GetFirmwareInfo})
        commands.emplace_back(dfu::dfu_command_name(cmd), static_cast<long>(cmd));
    if (!make_enum(module, int_enum.get(), g_dfu_command, "DfuCommandType", commands)) return false;
    // A view type must exist for any message type a field can hold, because new_view reads
    // g_view_type<Msg> without checking.
    if (!make_view_types<DeviceInfo, GaitAnalysisResult, DebugInfo, OtaConfigResp, OtaData, ImuData, ImuConfResp,
                         ImuConfig, FlexData, FlexConfResp, FlexConfig, TreadmillData, AmpsData>(module))
        return false;
    // Message is created last; it is the type new_message allocates from.
    return add_heap_type(module, g_view_type<DfuFrame>, g_dfu_spec, "DfuFrame") &&
           add_heap_type(module, g_message_type, g_message_spec, "Message");
}

}  // namespace stridekit::binding
