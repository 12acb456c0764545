#include "binding/logging_bridge.hpp"

#include <string>
#include <unordered_map>

#include "binding/boundary.hpp"
#include "binding/interpreter.hpp"
#include "util/no_destructor.hpp"

namespace stridekit::binding {
namespace {

int python_level(log::Level level) noexcept {
    switch (level) {
        case log::Level::Error: return 40;
        case log::Level::Warn: return 30;
        case log::Level::Info: return 20;
        case log::Level::Debug: return 10;
        case log::Level::Trace: return 5;
    }
    return 0;
}

class PythonLogSink final : public log::Sink {
public:
    explicit PythonLogSink(PyRef logging) : logging_(std::move(logging)) {}

    // Records come only from threads that called into the module and hold
    // the interpreter lock. A handler's failure is dropped, but an interrupt
    // raised in it reaches the caller of the module's function. A C++
    // failure (no memory for a name) drops the record the same way; the
    // error pending before the record stays pending after it.
    bool enabled(log::Level level, std::string_view target) override {
        ErrorStateGuard keep_error;
        const bool yes = guarded([&] { return ask_enabled(level, target); });
        if (!yes && PyErr_Occurred()) drop_error();
        return yes;
    }

    // Called only after enabled() said yes for this level and target.
    void write(log::Level level, std::string_view target, std::string_view text,
               const std::source_location& where) override {
        ErrorStateGuard keep_error;
        const bool written = guarded([&] {
            handle(level, target, text, where);
            return true;
        });
        if (!written) drop_error();
    }

private:
    bool ask_enabled(log::Level level, std::string_view target) {
        PyObject* logger = logger_for(target);
        if (!logger) {
            drop_error();
            return false;
        }
        PyRef res = PyRef::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", python_level(level)));
        if (!res) {
            drop_error();
            return false;
        }
        const int yes = PyObject_IsTrue(res.get());
        if (yes < 0) drop_error();
        return yes > 0;
    }

    void handle(log::Level level, std::string_view target, std::string_view text,
                const std::source_location& where) {
        PyObject* logger = logger_for(target);
        if (!logger) {
            drop_error();
            return;
        }
        PyRef name = PyRef::steal(PyObject_GetAttrString(logger, "name"));
        PyRef msg = PyRef::steal(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        PyRef args = PyRef::steal(PyTuple_New(0));
        if (!name || !msg || !args) {
            drop_error();
            return;
        }
        PyRef record = PyRef::steal(PyObject_CallMethod(logger, "makeRecord", "OisiOOO", name.get(),
                                                        python_level(level), where.file_name(),
                                                        static_cast<int>(where.line()), msg.get(),
                                                        args.get(), Py_None));
        if (!record) {
            drop_error();
            return;
        }
        PyRef res = PyRef::steal(PyObject_CallMethod(logger, "handle", "O", record.get()));
        if (!res) drop_error();
    }

    // Borrowed; the cache keeps every logger alive for the life of the process.
    // Touched only with the interpreter lock held.
    PyObject* logger_for(std::string_view target) {
        std::string key(target);
        if (auto it = loggers_.find(key); it != loggers_.end()) return it->second.get();
        const std::string name = logger_name_for_target(target);
        PyRef logger = PyRef::steal(PyObject_CallMethod(logging_.get(), "getLogger", "s", name.c_str()));
        if (!logger) return nullptr;
        // getLogger may have let another thread run and fill the same entry.
        auto [it, inserted] = loggers_.emplace(std::move(key), std::move(logger));
        return it->second.get();
    }

    PyRef logging_;
    std::unordered_map<std::string, PyRef> loggers_;
};

}  // namespace

std::string logger_name_for_target(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
            name += '.';
            ++i;
        } else {
            name += target[i];
        }
    }
    return name;
}

bool install_logging_bridge() {
    PyRef logging = PyRef::steal(PyImport_ImportModule("logging"));
    if (!logging) return false;
    // Lives until the process ends: records may arrive from any thread until then.
    static NoDestructor<PythonLogSink> sink(std::move(logging));
    log::set_sink(sink.get());
    log::set_max_level(log::Level::Debug);
    return true;
}

}  // namespace stridekit::binding
