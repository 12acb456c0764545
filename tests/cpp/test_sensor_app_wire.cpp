// The decoder, encoder, text form and JSON against the payloads and texts of
// the official protobuf runtime (wire_vectors.hpp).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "message/json.hpp"
#include "message/sensor_app.hpp"
#include "wire_vectors.hpp"

// Messages are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace stridekit;
using namespace stridekit::message;
using wire_vectors::from_hex;
using wire_vectors::kVectors;
using wire_vectors::WireVector;

namespace {

class WireVectors : public ::testing::TestWithParam<WireVector> {};

TEST_P(WireVectors, DecodeTextAndJsonMatchTheReferenceRuntime) {
    const WireVector& v = GetParam();
    const auto decoded = decode_sensor_app(from_hex(v.hex));
    ASSERT_EQ(decoded.ok(), v.decodes) << (decoded.ok() ? "decoded" : decoded.error().message);
    if (!v.decodes) return;
    const SensorApp& msg = *decoded;

    std::string text;
    append_debug(text, msg);
    EXPECT_EQ(text, v.text);

    // Rendering appends after what the buffer holds, or leaves it untouched.
    std::string json = "prefix:";
    const auto rendered = render_sensor_app(msg, json);
    if (*v.json_error) {
        ASSERT_FALSE(rendered.ok());
        EXPECT_EQ(rendered.error().message, v.json_error);
        EXPECT_EQ(json, "prefix:");
    } else {
        ASSERT_TRUE(rendered.ok()) << rendered.error().message;
        EXPECT_EQ(json, std::string("prefix:") + v.json);
    }
}

// The encoder writes what the runtime writes: fields in number order, the
// same defaults left out, floats packed. With the "every_field" vector this
// and the test above check that the decoder, encoder, text form and JSON
// agree with the schema on every field of every message.
TEST_P(WireVectors, EncodingTheDecodedMessageGivesTheRuntimesBytes) {
    const WireVector& v = GetParam();
    if (!v.runtime_encoded) return;
    const Bytes payload = from_hex(v.hex);
    const auto decoded = decode_sensor_app(payload);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message;
    EXPECT_EQ(encode_sensor_app(*decoded), payload);
}

// The gait result alone is the "gaResult" value, and the envelope wraps the
// same texts, failing the same way.
TEST_P(WireVectors, GaitResultAndEnvelopeAgreeWithTheMessageRendering) {
    const WireVector& v = GetParam();
    if (!v.decodes) return;
    SensorApp msg = *decode_sensor_app(from_hex(v.hex));
    std::string whole;
    const bool ok = render_sensor_app(msg, whole).ok();

    std::string envelope = "x";
    EXPECT_EQ(render_stream_envelope({msg}, envelope).ok(), ok);
    EXPECT_EQ(envelope, ok ? "x{\"Treadmill\":{\"SensorApp\":" + whole + "}}" : "x");

    if (!msg.ga_result) return;
    std::string alone;
    const bool gait_ok = render_gait_result(*msg.ga_result, alone).ok();
    std::string only_gait;
    ASSERT_EQ(render_sensor_app(SensorApp{.ga_result = msg.ga_result}, only_gait).ok(), gait_ok);
    if (!gait_ok) return;
    EXPECT_EQ(only_gait, "{\"gaResult\":" + alone + "}");
    // The message's rendering says where it wrote the gait result's text.
    if (ok) {
        TextSpan span;
        std::string again = "x";
        ASSERT_TRUE(render_sensor_app(msg, again, span).ok());
        EXPECT_EQ(again.substr(span.begin, span.end - span.begin), alone);
    }

    std::string gait_envelope;
    ASSERT_TRUE(render_stream_envelope({*msg.ga_result}, gait_envelope).ok());
    EXPECT_EQ(gait_envelope, "{\"Treadmill\":{\"AnalysisResult\":" + alone + "}}");
}

INSTANTIATE_TEST_SUITE_P(Reference, WireVectors, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
