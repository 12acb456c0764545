// Placeholder until the decoder lands.
#include "proto/sensor_app.hpp"

namespace stridekit::proto {

// Whatever the bytes, decoding fails with the same DecodeError and no SensorApp is produced.
Result<SensorApp, DecodeError> decode_sensor_app(std::span<const std::uint8_t>) {
    return Err{DecodeError{"decoder not built yet"}};
}
// Fixed text, whatever the message holds.
void append_debug(std::string& out, const SensorApp&) { out += "SensorApp { .. }"; }
void append_debug(std::string& out, const GaitAnalysisResult&) { out += "GaitAnalysisResult { .. }"; }

}  // namespace stridekit::proto
