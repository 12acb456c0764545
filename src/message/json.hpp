// JSON renderings of decoded messages: compact UTF-8, canonical proto3 key
// names in schema order, defaults omitted, enumerations by name, bytes as
// base64, floats in their shortest round-trip single-precision form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "message/sensor_app.hpp"
#include "message/envelope.hpp"
#include "util/result.hpp"

namespace stridekit::message {

// Why a message has no JSON form ("Invalid variant 7": an enumeration value
// without a name).
struct JsonError {
    std::string message;
};

// Where a part of a rendering lies: out[begin, end).
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Each appends to `out`. On failure (an enumeration value without a name:
// "Invalid variant N") `out` is restored to its length at entry, so no
// partial text remains.
Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out);
// The same, noting where the "gaResult" object was written (its text is
// render_gait_result's): `gait_result` is left as it was when the message
// has none.
Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out, TextSpan& gait_result);
Result<Unit, JsonError> render_gait_result(const GaitAnalysisResult& msg, std::string& out);

// The message rendering of an encoding that decode_sensor_app accepts,
// made straight from the encoding when it is as devices send it (every
// field once, in number order); false, with `out` as it was, when it is not.
// The stream envelope uses it; named here for the tests.
bool render_sensor_app_encoding(std::span<const std::uint8_t> encoding, std::string& out);

// {"Treadmill":{"AnalysisResult":{...}}}, {"Treadmill":{"DfuFrame":{...}}},
// {"Treadmill":{"SensorApp":{...}}}
Result<Unit, JsonError> render_stream_envelope(const ReceivedMessage& msg, std::string& out);

// The stream envelope of a whole message from the message's own rendering
// (render_sensor_app's text): {"Treadmill":{"SensorApp":<json>}}.
void wrap_stream_envelope(std::string_view message_json, std::string& out);
// The same for a gait result's own rendering (render_gait_result's text):
// {"Treadmill":{"AnalysisResult":<json>}}.
void wrap_gait_envelope(std::string_view gait_json, std::string& out);

}  // namespace stridekit::message
