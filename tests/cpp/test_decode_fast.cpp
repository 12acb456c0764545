// The two one-pass readers of what devices send against the full decoder:
// wherever the decoder's fast path takes a payload it gives the full
// decoder's message (or, keeping only the gait result, its gait result), wherever the rendering straight from an encoding takes
// one it gives the decoded message's rendering, and both take the payloads
// devices send.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "message/decode_fast.hpp"
#include "message/envelope.hpp"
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

// What the paths give for one payload; the fast path may decline. The pass
// that keeps only the gait result takes exactly what the fast path takes,
// and keeps the full decoder's gait result and msg_id alone.
void expect_agreement(const Bytes& payload, const char* what) {
    SensorApp fast, gait_only;
    const bool taken = decode_sensor_app_fast(payload, fast);
    ASSERT_EQ(decode_gait_result_fast(payload, gait_only), taken) << what;
    if (!taken) return;
    SensorApp full;
    const auto res = decode_sensor_app_full(payload, full);
    ASSERT_TRUE(res.ok()) << what << ": the fast path took a payload the full decoder refuses: "
                          << res.error().message;
    // Compared as encodings, which tell NaNs apart (== cannot).
    ASSERT_EQ(encode_sensor_app(fast), encode_sensor_app(full)) << what;
    ASSERT_EQ(encode_sensor_app(gait_only), encode_sensor_app({.msg_id = full.msg_id, .ga_result = full.ga_result}))
        << what;
}

// Messages as devices send them, encoded by the encoder.
std::vector<Bytes> device_payloads() {
    return {
        encode_sensor_app({.msg_id = 7,
                           .ga_result = GaitAnalysisResult{.msg_id = 7, .timestamp = 100618, .foot = 1, .pattern = 2,
                                                           .gait_duration = 650, .sport_id = 3,
                                                           .dbg_data = DebugInfo{1.5f, 0.25f, 0.0f},
                                                           .sport_runtime = 86400, .step_load = 61.5f,
                                                           .abnormal_gait = 4}}),
        encode_sensor_app({.tm_data = TreadmillData{.msg_id = 9, .st = 2, .target_speed = 120, .real_speed = 118,
                                                    .gradient = -3}}),
        encode_sensor_app({.msg_id = 3,
                           .imu_data = ImuData{.seq_num = 4000000000u,
                                               .acc_raw_data = {1, 2, 3, 250},
                                               .gyro_raw_data = {9, 8},
                                               .eular_raw_data = {1.5f, -2.25f, 3e-5f},
                                               .acc_correction_data = {0.5f},
                                               .gyro_correction_data = {-1.0f, 2.0f}}}),
        encode_sensor_app({.device_info = DeviceInfo{"SN-0042 \xc3\xa9", "2.1.0"}, .device_evt = 3}),
        encode_sensor_app({.flex_data = FlexData{.error = 1, .seq_num = 5, .channel_adc_value = {{}, {1, 2}}},
                           .amps_data = AmpsData{.seq_num = 6, .amps_value = {{7}}}}),
    };
}

TEST(FastDecoder, TakesWhatDevicesSendAndGivesTheFullDecodersMessage) {
    for (const Bytes& payload : device_payloads()) {
        SensorApp fast;
        ASSERT_TRUE(decode_sensor_app_fast(payload, fast));
        expect_agreement(payload, "device payload");
    }
}

TEST(FastDecoder, AgreesWithTheFullDecoderOnEveryVector) {
    for (const WireVector& v : kVectors) expect_agreement(from_hex(v.hex), v.name);
}

// Device payloads and the reference vectors, damaged: bytes changed, cut
// short, inserted and repeated.
std::vector<Bytes> damaged_payloads() {
    std::vector<Bytes> seeds = device_payloads();
    for (const WireVector& v : kVectors) seeds.push_back(from_hex(v.hex));
    std::mt19937 rng(2024);
    std::vector<Bytes> damaged;
    for (int round = 0; round < 30000; ++round) {
        Bytes p = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = p.empty() ? 0 : rng() % p.size();
            switch (rng() % 5) {
                case 0:
                    if (!p.empty()) p[at] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    if (!p.empty()) p[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 2: p.resize(at); break;
                case 3: p.insert(p.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
                default: {  // a piece of itself again, as a repeated field would be
                    const std::size_t len = std::min<std::size_t>(p.size() - at, 1 + rng() % 8);
                    const Bytes piece(p.begin() + static_cast<std::ptrdiff_t>(at),
                                      p.begin() + static_cast<std::ptrdiff_t>(at + len));
                    p.insert(p.end(), piece.begin(), piece.end());
                }
            }
        }
        damaged.push_back(std::move(p));
    }
    return damaged;
}

// The fast path declines most damaged payloads; whatever it takes must be
// what the full decoder gives.
TEST(FastDecoder, AgreesWithTheFullDecoderOnDamagedPayloads) {
    std::size_t taken = 0;
    for (const Bytes& p : damaged_payloads()) {
        SensorApp probe;
        if (decode_sensor_app_fast(p, probe)) ++taken;
        expect_agreement(p, "damaged payload");
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(taken, 1000u) << "the damage left too few payloads the fast path takes to compare";
}

// For a payload the decoder accepts, the rendering straight from it is the
// decoded message's rendering, or nothing; the stream envelope gives the
// decoded message's rendering either way. Whether it was taken.
bool expect_rendering_agreement(const Bytes& payload, const char* what) {
    auto decoded = decode_sensor_app(payload);
    if (!decoded) return false;
    std::string decoded_text = "x";
    const bool decoded_ok = render_sensor_app(*decoded, decoded_text).ok();
    std::string direct = "x";
    const bool taken = render_sensor_app_encoding(payload, direct);
    if (taken) {
        EXPECT_TRUE(decoded_ok) << what << ": rendered straight what has no JSON form";
        EXPECT_EQ(direct, decoded_text) << what;
    } else {
        EXPECT_EQ(direct, "x") << what << ": text left behind";
    }
    std::string envelope;
    EXPECT_EQ(render_stream_envelope(ReceivedMessage::from_encoding(payload), envelope).ok(), decoded_ok) << what;
    if (decoded_ok) {
        EXPECT_EQ(envelope, "{\"Treadmill\":{\"SensorApp\":" + decoded_text.substr(1) + "}}") << what;
    }
    return taken;
}

TEST(RenderFromEncoding, TakesWhatDevicesSend) {
    const std::vector<Bytes> payloads = device_payloads();
    // Left to the decoded message: the gait result's abnormal gait 4 has no
    // name (no JSON form at all), and the flex and amps data hold byte lists.
    const bool taken[] = {false, true, true, true, false};
    ASSERT_EQ(payloads.size(), std::size(taken));
    for (std::size_t i = 0; i < payloads.size(); ++i)
        EXPECT_EQ(expect_rendering_agreement(payloads[i], "device payload"), taken[i]) << "payload " << i;
    Bytes gait = encode_sensor_app({.ga_result = GaitAnalysisResult{.foot = 1, .pattern = 2, .step_load = 61.5f,
                                                                    .abnormal_gait = 2}});
    EXPECT_TRUE(expect_rendering_agreement(gait, "gait result"));
}

TEST(RenderFromEncoding, AgreesWithTheDecodedMessageOnVectorsAndDamagedPayloads) {
    for (const WireVector& v : kVectors) expect_rendering_agreement(from_hex(v.hex), v.name);
    std::size_t taken = 0;
    for (const Bytes& p : damaged_payloads()) {
        taken += expect_rendering_agreement(p, "damaged payload") ? 1 : 0;
        if (HasFailure()) return;
    }
    EXPECT_GT(taken, 1000u) << "the damage left too few payloads the direct rendering takes to compare";
}

}  // namespace
