// Why a CRC-valid frame did not become a delivered message.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "link/family.hpp"
#include "message/sensor_app.hpp"

namespace stridekit::proto {

// An error that is only a message ("parse_dfu_frame error", a cipher failure).
struct MessageError {
    std::string message;
};

// The JSON writer's failure ("Invalid variant 7").
struct JsonError {
    std::string message;
};

struct UnknownProtoType {
    MsgType family;
};
struct UnsupportedHeaderVersion {
    MsgType family;
    std::uint8_t version;
};
struct UnsupportedPayloadVersion {
    MsgType family;
    std::uint8_t version;
};
struct InvalidSourceModule {
    MsgType family;
    std::uint8_t module;
};
struct InvalidDestinationModule {
    MsgType family;
    std::uint8_t module;
};
struct InvalidModule {
    MsgType family;
    std::uint8_t source;
    std::uint8_t destination;
};
struct DecodingError {
    DecodeError error;
};
struct DecryptError {
    MessageError error;
};
struct ContentError {
    MessageError error;
};
struct JsonRenderError {
    JsonError error;
};

// The ten kinds, in their fixed order.
using ProtoError = std::variant<UnknownProtoType, UnsupportedHeaderVersion, UnsupportedPayloadVersion,
                                InvalidSourceModule, InvalidDestinationModule, InvalidModule, DecodingError,
                                DecryptError, ContentError, JsonRenderError>;

// The debug rendering written after "error: ", e.g. UnknownProtoType(Slate),
// UnsupportedHeaderVersion(Flint, 0), ContentError(parse_dfu_frame error).
// The tenth kind renders as JsonError(...).
void append_debug(std::string& out, const ProtoError& error);

}  // namespace stridekit::proto
