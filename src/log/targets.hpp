// The log targets: the public names of the module's loggers. Python sees
// each as a logger named with dots for the double colons
// ("stridekit::proto::msg_parser" is the logger stridekit.proto.msg_parser).
// Applications configure these names, so they never change when code moves:
// every record names its target from this table, whatever file writes it.
#pragma once

#include <string_view>

namespace stridekit::log::target {

// The module: its version at import.
inline constexpr std::string_view kModule = "stridekit::python::py_mod";
// A gait callback that raised.
inline constexpr std::string_view kCallbacks = "stridekit::python::callback";
// The receiver: its configuration, skipped bytes, CRC failures,
// rejected frames.
inline constexpr std::string_view kStreamParser = "stridekit::proto::msg_parser";
// The frame builder's configuration.
inline constexpr std::string_view kFrameBuilder = "stridekit::proto::msg_builder";
// Payloads that decrypt but do not decode, and the log followers'
// "Received message" records.
inline constexpr std::string_view kMessages = "stridekit::proto::enums";
// Gait results with neither a step nor an abnormal event.
inline constexpr std::string_view kGaitResults = "stridekit::encrypt::callback";
// The command-line decoder.
inline constexpr std::string_view kDecoder = "stridekit::tools::decode";

}  // namespace stridekit::log::target
