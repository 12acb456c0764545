// Forwards the core's log records to Python's `logging`.
#pragma once

#include "log/log.hpp"
#include "binding/py_ref.hpp"

namespace stridekit::binding {

// Creates the bridge, installs it as the core's sink and sets the run-time
// ceiling to Debug. Needs the interpreter lock; sets a Python error and
// returns false when `logging` cannot be imported.
bool install_logging_bridge();

// "stridekit::proto::msg_parser" -> "stridekit.proto.msg_parser"
std::string logger_name_for_target(std::string_view target);

}  // namespace stridekit::binding
