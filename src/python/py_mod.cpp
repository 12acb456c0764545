// The module `stridekit`: initialisation and the functions that need nothing
// beyond the frame builder.
#include <string_view>

#include "log/log.hpp"
#include "proto/msg_builder.hpp"
#include "proto/treadmill/msg_builder.hpp"
#include "python/args.hpp"
#include "python/functions.hpp"
#include "python/gil.hpp"
#include "python/logging_bridge.hpp"
#include "python/msg_type.hpp"

namespace stridekit::python {
namespace {

// Log target under which create_module reports the SDK version once the logging bridge is in
// place.
constexpr std::string_view kTarget = "stridekit::python::py_mod";
constexpr const char* kVersion = "0.1.5";

// wrap_message passes kBeltModule then kAppModule to the builder, so its frames read as going from
// module 2 to module 1.
constexpr std::uint8_t kAppModule = 1;
constexpr std::uint8_t kBeltModule = 2;

PyObject* get_sdk_version(PyObject*, PyObject*) { return PyUnicode_FromString(kVersion); }

// Takes no arguments (METH_NOARGS) and returns the request frame converted to a Python bytes
// object.
PyObject* get_device_info(PyObject*, PyObject*) {
    return bytes_from(proto::treadmill::build_device_info_request());
}

PyObject* wrap_message(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* kwlist[] = {"payload", nullptr};
    PyObject* obj = nullptr;
    // The "O" format accepts any object, and ByteArg decides which byte-like inputs are valid and
    // raises on the rest.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:wrap_message", const_cast<char**>(kwlist), &obj))
        return nullptr;
    ByteArg payload;
    if (!payload.convert(obj, "payload")) return nullptr;
    // The payload is framed as it is, and a failed build carries an error that becomes ValueError
    // with the builder's own message instead of a frame.
    auto frame = proto::shared_builder().build(payload.view(), kBeltModule, kAppModule);
    if (!frame) {
        PyErr_SetString(PyExc_ValueError, frame.error().message().c_str());
        return nullptr;
    }
    return bytes_from(*frame);
}

template <class F>
PyCFunction as_cfunction(F* f) {
    // Going through a plain function pointer keeps compilers from warning about the cast. Python
    // still calls each function with three arguments because its table entry sets METH_KEYWORDS.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// The "--" line in each docstring gives Python a text signature, and the all-null entry marks the
// end of the table.
PyMethodDef g_functions[] = {
    {"get_sdk_version", get_sdk_version, METH_NOARGS,
     "get_sdk_version()\n--\n\nThe version of this SDK, \"0.1.5\"."},
    {"get_device_info", get_device_info, METH_NOARGS,
     "get_device_info()\n--\n\n"
     "A link frame holding the device-information request, with the next request id. Write it to the device; "
     "the reply arrives as a message with \"deviceInfo\"."},
    {"did_receive_data", as_cfunction(did_receive_data), kArgs,
     "did_receive_data(data)\n--\n\n"
     "Feed bytes received from the treadmill to the module's own parser. Every frame they complete is "
     "decoded and delivered to the registered callbacks before this returns. Never raises for bad device data."},
    {"encrypt", as_cfunction(encrypt), kArgs,
     "encrypt(plaintext)\n--\n\n"
     "Encrypt a payload with the device's payload cipher: 12-byte nonce + ciphertext + 16-byte tag. "
     "Raises OSError on failure."},
    {"decrypt", as_cfunction(decrypt), kArgs,
     "decrypt(ciphertext)\n--\n\n"
     "Decrypt a payload as the device sends it (ciphertext + 16-byte tag, no nonce). Raises OSError when "
     "it is shorter than 17 bytes or fails authentication."},
    {"wrap_message", as_cfunction(wrap_message), kArgs,
     "wrap_message(payload)\n--\n\n"
     "A link frame (module 2 to module 1) carrying the payload unchanged. Raises ValueError for payloads "
     "longer than 65535 bytes."},
    {"set_gait_data_callback", as_cfunction(set_gait_data_callback), kArgs,
     "set_gait_data_callback(func)\n--\n\n"
     "func(timestamp, sport_runtime, sport_id, foot, pattern, gait_duration, step_load) is called for every "
     "gait result with a pattern or a duration."},
    {"set_abnormal_event_callback", as_cfunction(set_abnormal_event_callback), kArgs,
     "set_abnormal_event_callback(func)\n--\n\n"
     "func(timestamp, sport_runtime, sport_id, abnormal_gait) is called for every gait result reporting an "
     "abnormal gait."},
    {"set_msg_resp_callback", as_cfunction(set_msg_resp_callback), kArgs,
     "set_msg_resp_callback(func)\n--\n\n"
     "func(\"\", json) is called with the JSON text of every decoded message."},
    {nullptr, nullptr, 0, nullptr},
};

// With m_size -1 the module keeps no per-module state, so its state lives in this file's globals.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "stridekit",
    "Host-side SDK of the sensor treadmill: frames, decodes and delivers the device's messages.",
    -1,
    nullptr,  // functions are added after the classes
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;  // one module object per process

// The logging bridge is installed first so the version record and any later logging reach Python.
// Types are added before functions, and any failure returns nullptr with a Python error set.
PyObject* create_module() {
    if (!install_logging_bridge()) {
        // The bridge's own error is dropped so that the panic exception, when it can be created,
        // is the one raised.
        PyErr_Clear();
        if (create_panic_exception()) raise_panic("Failed to initialize python logging");
        return nullptr;
    }
    log::emit<log::Level::Info>(kTarget, [](std::string& out) {
        out += "stridekit version: ";
        out += kVersion;
    });
    if (!create_panic_exception()) return nullptr;
    // PyRef owns the new module, so every early return below releases the partly built module.
    PyRef module = PyRef::steal(PyModule_Create(&g_module_def));
    if (!module) return nullptr;
    if (!add_msg_type(module.get()) || !add_message_parser_classes(module.get())) return nullptr;
    if (PyModule_AddFunctions(module.get(), g_functions) < 0) return nullptr;
    // AddObjectRef takes its own reference, so panic_exception() keeps its reference.
    if (PyModule_AddObjectRef(module.get(), "PanicException", panic_exception()) < 0) return nullptr;
    if (PyModule_AddStringConstant(module.get(), "__version__", kVersion) < 0) return nullptr;
    if (!install_exit_hook(module.get())) return nullptr;
    install_delivery_sink();
    // Ownership of the finished module passes to PyInit_stridekit.
    return module.release();
}

}  // namespace
}  // namespace stridekit::python

PyMODINIT_FUNC PyInit_stridekit(void) {
    using namespace stridekit::python;
    // A repeated import in the same process gets the cached module with a fresh reference instead
    // of building a second one.
    if (g_module) {
        Py_INCREF(g_module);
        return g_module;
    }
    PyObject* module = create_module();
    if (!module) return nullptr;
    g_module = module;
    // One reference goes to the caller and this extra one keeps g_module alive for later
    // initialisations.
    Py_INCREF(g_module);  // kept for later initialisations
    return module;
}
