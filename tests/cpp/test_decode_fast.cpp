// The decoder's fast path against the full decoder: wherever the fast path
// takes a payload it gives the full decoder's message, and it takes the
// payloads devices send.
#include <gtest/gtest.h>

#include <random>

#include "message/decode_fast.hpp"
#include "message/sensor_app.hpp"
#include "wire_vectors.hpp"

// Messages are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace stridekit;
using namespace stridekit::proto;
using wire_vectors::from_hex;
using wire_vectors::kVectors;
using wire_vectors::WireVector;

namespace {

// What the two paths give for one payload; the fast path may decline.
void expect_agreement(const Bytes& payload, const char* what) {
    SensorApp fast;
    if (!decode_sensor_app_fast(payload, fast)) return;
    SensorApp full;
    const auto res = decode_sensor_app_full(payload, full);
    ASSERT_TRUE(res.ok()) << what << ": the fast path took a payload the full decoder refuses: "
                          << res.error().message;
    // Compared as encodings, which tell NaNs apart (== cannot).
    ASSERT_EQ(encode_sensor_app(fast), encode_sensor_app(full)) << what;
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

// Damaged payloads: bytes changed, cut short, inserted and repeated. The fast
// path declines most of them; whatever it takes must be what the full
// decoder gives.
TEST(FastDecoder, AgreesWithTheFullDecoderOnDamagedPayloads) {
    std::vector<Bytes> seeds = device_payloads();
    for (const WireVector& v : kVectors) seeds.push_back(from_hex(v.hex));
    std::mt19937 rng(2024);
    std::size_t taken = 0;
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
        SensorApp probe;
        if (decode_sensor_app_fast(p, probe)) ++taken;
        expect_agreement(p, "damaged payload");
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(taken, 1000u) << "the damage left too few payloads the fast path takes to compare";
}

}  // namespace
