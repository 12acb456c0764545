// Why a CRC-valid frame did not become a delivered message: one kind per
// way it can fail, each carrying the error of the layer that refused it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "cipher/aes_gcm.hpp"
#include "dfu/dfu_frame.hpp"
#include "link/family.hpp"
#include "message/sensor_app.hpp"

namespace stridekit::receive {

using link::MsgType;

// A frame of a family whose payloads are not decoded here.
struct UnknownProtoType {
    MsgType family;
};
// A frame whose header version this parser does not read.
struct UnsupportedHeaderVersion {
    MsgType family;
    std::uint8_t version;
};
// A payload that decrypts but is not a message of the schema.
struct DecodingError {
    message::DecodeError error;
};
// A payload that does not authenticate.
struct DecryptError {
    cipher::CipherError error;
};
// A frame to the firmware-update module that is not a DFU frame.
struct ContentError {
    dfu::DfuParseError error;
};

using ProtoError = std::variant<UnknownProtoType, UnsupportedHeaderVersion, DecodingError, DecryptError, ContentError>;

// The debug rendering written after "error: ", e.g. UnknownProtoType(Slate),
// UnsupportedHeaderVersion(Flint, 0), DecryptError(AES-GCM decryption or
// verification failed), ContentError(parse_dfu_frame error).
void append_debug(std::string& out, const ProtoError& error);

}  // namespace stridekit::receive
