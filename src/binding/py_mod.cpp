// The module `stridekit`: initialisation and the functions that need nothing
// beyond the frame builder.
#include <string_view>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "link/frame_builder.hpp"
#include "receive/host_request.hpp"
#include "binding/args.hpp"
#include "binding/boundary.hpp"
#include "binding/errors.hpp"
#include "binding/functions.hpp"
#include "binding/interpreter.hpp"
#include "binding/logging_bridge.hpp"
#include "binding/msg_type.hpp"
#include "binding/typed_message.hpp"

namespace stridekit::binding {
namespace {

constexpr std::string_view kTarget = log::target::kModule;
constexpr const char* kVersion = STRIDEKIT_VERSION;  // from the build

// Module ids for wrap_message frames: the payload travels from module 2 to module 1.
constexpr std::uint8_t kAppModule = 1;
constexpr std::uint8_t kBeltModule = 2;

PyObject* get_sdk_version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

// The frame builder logs its configuration on first use, and a log handler
// may raise an interrupt: it is raised once the frame is built.
PyObject* with_interrupts(InterruptScope& interrupts, PyObject* result) {
    if (!interrupts.interrupted()) return result;
    Py_XDECREF(result);
    return interrupts.raise();
}

PyObject* get_device_info(PyObject*, PyObject*) {
    InterruptScope interrupts;
    auto frame = receive::build_device_info_request();
    return with_interrupts(interrupts, bytes_from(frame));
}

PyObject* wrap_message(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"payload", nullptr};
    PyObject* obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:wrap_message", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ByteArg payload;
    // On failure, convert leaves a Python error that names the argument "payload".
    if (!payload.convert(obj, "payload")) return nullptr;
    InterruptScope interrupts;
    auto frame = link::shared_builder().build(payload.view(), kBeltModule, kAppModule);
    // A pending interrupt takes precedence over the builder's error; otherwise the builder's
    // message becomes a ValueError, for example for payloads longer than 65535 bytes.
    if (!frame) {
        if (interrupts.interrupted()) return interrupts.raise();
        PyErr_SetString(PyExc_ValueError, frame.error().message().c_str());
        return nullptr;
    }
    return with_interrupts(interrupts, bytes_from(*frame));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The table is added by create_module only after the classes exist; the version macro is joined
// into the get_sdk_version docstring at compile time.
PyMethodDef g_functions[] = {
    {"get_sdk_version", method<get_sdk_version>(), METH_NOARGS,
     "get_sdk_version()\n--\n\nThe version of this SDK, \"" STRIDEKIT_VERSION "\"."},
    {"get_device_info", method<get_device_info>(), METH_NOARGS,
     "get_device_info()\n--\n\n"
     "A link frame holding the device-information request, with the next request id (1, 2, ...). "
     "Write it to the device; the reply arrives as a message with \"deviceInfo\"."},
    {"did_receive_data", method<did_receive_data>(), kArgs,
     "did_receive_data(data)\n--\n\n"
     "Feed bytes received from the treadmill (bytes, bytearray or a sequence of ints 0..255) to the "
     "module's own parser, in pieces of any size. Every frame they complete is decoded and delivered to "
     "the registered callbacks, on this thread, before this returns. Never raises for bad device data: "
     "problems are logged to the stridekit loggers. Do not call it from a callback."},
    {"encrypt", method<encrypt>(), kArgs,
     "encrypt(plaintext)\n--\n\n"
     "Encrypt a payload with the device's payload cipher: returns the 12-byte nonce + ciphertext + "
     "16-byte tag. The key and nonce are fixed by the device protocol. Raises OSError on failure."},
    {"decrypt", method<decrypt>(), kArgs,
     "decrypt(ciphertext)\n--\n\n"
     "Decrypt a payload as the device sends it (ciphertext + 16-byte tag, no nonce; an encrypt() result "
     "without its first 12 bytes). Raises OSError when it is shorter than 17 bytes or fails "
     "authentication."},
    {"wrap_message", method<wrap_message>(), kArgs,
     "wrap_message(payload)\n--\n\n"
     "A link frame (module 2 to module 1) carrying the payload unchanged; call encrypt() first if the "
     "payload must be encrypted. Raises ValueError for payloads longer than 65535 bytes."},
    {"set_gait_data_callback", method<set_gait_data_callback>(), kArgs,
     "set_gait_data_callback(func)\n--\n\n"
     "func(timestamp, sport_runtime, sport_id, foot, pattern, gait_duration, step_load), all ints, is "
     "called for every gait result with a pattern or a duration (step_load truncated to an int). It runs "
     "on the thread that fed the parser, inside that call; an exception it raises is logged and dropped. "
     "Replaces the previous callback."},
    {"set_abnormal_event_callback", method<set_abnormal_event_callback>(), kArgs,
     "set_abnormal_event_callback(func)\n--\n\n"
     "func(timestamp, sport_runtime, sport_id, abnormal_gait), all ints, is called for every gait result "
     "reporting an abnormal gait (1 no load, 2 handrail supported, 3 unilateral dragging), before the "
     "gait-data callback. Runs like the gait-data callback. Replaces the previous callback."},
    {"set_msg_resp_callback", method<set_msg_resp_callback>(), kArgs,
     "set_msg_resp_callback(func)\n--\n\n"
     "func(\"\", json) is called with the JSON text of every decoded message, before the gait callbacks, "
     "on the thread that fed the parser. An exception it raises is dropped silently. Replaces the previous "
     "callback."},
    {nullptr, nullptr, 0, nullptr},
};

// m_size is -1 and the state lives in process globals, so the module has no per-interpreter state;
// m_methods is null because the functions are added later by create_module.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "stridekit._core",
    "Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.\n"
    "\n"
    "Feed the bytes your transport receives to did_receive_data(), or to the receive_data() of a\n"
    "MessageParser per device. Every complete frame is checked, decrypted and decoded, and handed to\n"
    "the callbacks registered with set_msg_resp_callback(), set_gait_data_callback() and\n"
    "set_abnormal_event_callback(), on the calling thread, before the call returns. In asyncio code,\n"
    "`async for item in parser.message_stream()` yields every message of a parser as JSON bytes.\n"
    "get_device_info() and wrap_message() build the frames to write to the device.\n"
    "\n"
    "Bad device data never raises: problems are logged to the loggers under \"stridekit\" of the\n"
    "logging module (stridekit.proto.msg_parser for framing and CRC problems).",
    -1,
    nullptr,  // functions are added after the classes
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// One module object per process: a second PyInit__core call returns the same object instead of
// rebuilding the global state.
PyObject* g_module = nullptr;  // one module object per process

// The order matters: the exception classes come first so later failures can raise them, and the
// logging bridge is installed before the version line is logged so that it reaches Python logging.
// Any failure drops the partly built module and returns null with the error set.
PyObject* create_module() {
    PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
    if (!module || !add_exception_classes(module.get())) return nullptr;
    if (!install_logging_bridge()) {
        // The import error set by install_logging_bridge is replaced by a PanicException.
        PyErr_Clear();
        return raise_panic("Failed to initialize python logging");
    }
    log::emit<log::Level::Info>(kTarget, [](std::string& out) {
        out += "stridekit version: ";
        out += kVersion;
    });
    if (!add_msg_type(module.get()) || !add_message_parser_classes(module.get()) ||
        !add_typed_message_classes(module.get()))
        return nullptr;
    if (PyModule_AddFunctions(module.get(), g_functions) < 0) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", kVersion) < 0) return nullptr;
    // The interpreter hooks and the shared parser used by did_receive_data are set up only after
    // every class and function is in place.
    if (!install_interpreter_hooks() || !prepare_shared_parser()) return nullptr;
    return module.release();
}

}  // namespace
}  // namespace stridekit::binding

PyMODINIT_FUNC PyInit__core(void) {
    using namespace stridekit::binding;
    if (g_module) {
        // Each call hands the importer a new reference to the same object.
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = guarded(create_module);
    if (!module) return nullptr;
    g_module = module;
    // One reference goes to the caller and one stays in g_module for later initialisations; the
    // stored one is never released.
    Py_INCREF(g_module);  // kept for later initialisations
    return module;
}
