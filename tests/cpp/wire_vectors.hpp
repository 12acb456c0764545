// The payloads encoded (or parsed) by the official protobuf runtime, with the
// text form and JSON expected from the runtime's decoded message; one of them,
// "every_field", sets every field of every message. Regenerate
// wire_vectors.inc with tests/data/make_wire_vectors.py.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "message/sensor_app.hpp"

namespace wire_vectors {

struct WireVector {
    const char* name;
    const char* hex;
    bool decodes;
    bool runtime_encoded;  // the runtime's own encoding of the message
    const char* text;
    const char* json;
    const char* json_error;
};

inline void PrintTo(const WireVector& v, std::ostream* os) { *os << v.name; }

inline constexpr WireVector kVectors[] = {
#include "wire_vectors.inc"
};

inline stridekit::message::Bytes from_hex(std::string_view hex) {
    stridekit::message::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

}  // namespace wire_vectors
