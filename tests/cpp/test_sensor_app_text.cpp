// The enumerations' names and the text form of messages and received
// messages, as log lines show them.
#include <gtest/gtest.h>
#include <algorithm>

#include <limits>
#include <string>

#include "dfu/dfu_frame.hpp"
#include "message/enums.hpp"
#include "message/sensor_app.hpp"
#include "message/envelope.hpp"

// Messages are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace stridekit;
using namespace stridekit::message;

namespace {

// Each case gives an enumeration's count of defined values, a sample value, and that value's
// schema name and variant name.
TEST(Enumerations, SizeAndNamesOfEach) {
    struct Case {
        const EnumInfo& info;
        std::int32_t size;
        std::int32_t sample;
        const char* schema;
        const char* variant;
    };
    const Case cases[] = {
        {enum_info<DeviceEvent>(), 4, 3, "CALIBRATE_IMU_FAIL", "CalibrateImuFail"},
        {enum_info<FootStrike>(), 3, 0, "FOOT_STRIKE_UNSPECIFIED", "Unspecified"},
        {enum_info<GaitPattern>(), 3, 2, "RUN", "Run"},
        {enum_info<AbnormalGait>(), 4, 2, "HANDRAIL_SUPPORTED", "HandrailSupported"},
        {enum_info<OtaState>(), 6, 0, "NONE", "None"},
        {enum_info<ImuMode>(), 5, 3, "ACC_GYRO", "AccGyro"},
        {enum_info<ImuSampleRate>(), 8, 5, "IMU_SR_90", "ImuSr90"},
        {enum_info<SamplingRate>(), 7, 6, "SAMPLING_RATE_270", "SamplingRate270"},
        {enum_info<ConfigError>(), 4, 1, "CONFIG_ERR_HARDWARE", "ConfigErrHardware"},
        {enum_info<TreadmillState>(), 4, 3, "ST_DECAY", "StDecay"},
    };
    // defined() must hold for exactly 0 through size - 1. size, -1 and the most negative int32 are
    // all outside, and names of values outside that range are nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.info.type_name);
        EXPECT_TRUE(c.info.defined(0));
        EXPECT_TRUE(c.info.defined(c.size - 1));
        EXPECT_FALSE(c.info.defined(c.size));
        EXPECT_FALSE(c.info.defined(-1));
        EXPECT_FALSE(c.info.defined(std::numeric_limits<std::int32_t>::min()));
        EXPECT_EQ(c.info.schema_name(c.size), std::nullopt);
        EXPECT_EQ(c.info.variant_name(-1), std::nullopt);
        EXPECT_EQ(c.info.schema_name(c.sample), c.schema);
        EXPECT_EQ(c.info.variant_name(c.sample), c.variant);
    }
    // One more spot check of ImuSampleRate, at a value other than the sample.
    EXPECT_EQ(enum_info<ImuSampleRate>().schema_name(4), "IMU_SR_100");
}

// Defined enum values print their variant name (foot 1 prints LeftFoot). Undefined ones print
// their number (pattern 9, abnormal_gait -2). Floats print in shortest form: whole numbers end in
// ".0", and very large or small values use exponents such as 1e16 and 1e-5.
TEST(TextForm, GaitResultWithUndefinedValuesAndFloats) {
    const GaitAnalysisResult gait{.msg_id = 3, .foot = 1, .pattern = 9, .dbg_data = DebugInfo{.acc_range = 1e16f},
                                  .step_load = 1e-5f, .abnormal_gait = -2};
    std::string out;
    append_debug(out, gait);
    EXPECT_EQ(out,
              "GaitAnalysisResult { msg_id: 3, timestamp: 0, foot: LeftFoot, pattern: 9, gait_duration: 0, "
              "sport_id: 0, dbg_data: Some(DebugInfo { current_range: 0.0, acc_range: 1e16, gyro_range: 0.0 }), "
              "sport_runtime: 0, step_load: 1e-5, abnormal_gait: -2 }");
}

// A ReceivedMessage prints its kind's name, then the inner message's text in parentheses.
// Optionals print None or Some(...), byte lists print as decimal numbers, and the DFU header, not
// set here, prints its default.
TEST(TextForm, ReceivedMessageOfEachKind) {
    const dfu::DfuFrame frame{.cmd_type = dfu::DfuCommandType::TransferData, .length = 2, .data = {1, 2}, .checksum = 41};
    struct Case {
        ReceivedMessage msg;
        const char* text;
    };
    const Case cases[] = {
        {{GaitAnalysisResult{.msg_id = 3}},
         "AnalysisResult(GaitAnalysisResult { msg_id: 3, timestamp: 0, foot: Unspecified, pattern: Unspecified, "
         "gait_duration: 0, sport_id: 0, dbg_data: None, sport_runtime: 0, step_load: 0.0, abnormal_gait: "
         "Unspecified })"},
        {{frame}, "DfuFrame(DfuFrame { header: 18244, cmd_type: TransferData, length: 2, data: [1, 2], checksum: 41 })"},
        {{SensorApp{.msg_id = 3, .tm_data = TreadmillData{.st = 2, .gradient = -3},
                    .amps_data = AmpsData{.amps_value = {{}, {0xFF, 0}}}}},
         "SensorApp(SensorApp { msg_id: 3, device_info: None, device_evt: EventUnspecified, ga_result: None, "
         "ota_resp: None, ota_data: None, imu_data: None, imu_resp: None, flex_data: None, flex_resp: None, "
         "tm_data: Some(TreadmillData { msg_id: 0, st: StRun, target_speed: 0, real_speed: 0, gradient: -3 }), "
         "amps_data: Some(AmpsData { error: ConfigErrSuccess, seq_num: 0, amps_value: [[], [255, 0]] }) })"},
    };
    for (const auto& c : cases) {
        std::string out = "Treadmill(";
        append_debug(out, c.msg);
        EXPECT_EQ(out, std::string("Treadmill(") + c.text);

        // A copy has the same content.
        const ReceivedMessage copy = c.msg;
        EXPECT_EQ(copy.kind(), c.msg.kind());
        EXPECT_EQ(copy.sensor_app(), c.msg.sensor_app());
        std::string copied = "Treadmill(";
        append_debug(copied, copy);
        EXPECT_EQ(copied, out);
    }
}

// Whole messages of every length around the one that still fits in the
// envelope itself: each keeps its encoding through copies and moves.
TEST(TextForm, ReceivedMessageKeepsEncodingsOfEveryLength) {
    // Lengths 40 through 70, each byte holding n. The encoding must come back byte for byte from
    // sensor_app_encoding and decode to the same message. n stays at most 70, so the uint8_t
    // counter cannot wrap.
    for (std::uint8_t n = 40; n <= 70; ++n) {
        const SensorApp app{.msg_id = 1, .imu_data = ImuData{.acc_raw_data = Bytes(n, n)}};
        const Bytes encoding = encode_sensor_app(app);
        const ReceivedMessage msg = ReceivedMessage::from_encoding(encoding);
        ASSERT_EQ(msg.kind(), ReceivedMessage::Kind::SensorApp);
        EXPECT_TRUE(std::ranges::equal(msg.sensor_app_encoding(), encoding)) << encoding.size() << " bytes";
        EXPECT_EQ(msg.sensor_app(), app);

        ReceivedMessage copy = msg;
        // The copy is moved from, not msg, so msg stays usable. The moved-to message must still
        // give the same encoding and message.
        const ReceivedMessage moved = std::move(copy);
        EXPECT_TRUE(std::ranges::equal(moved.sensor_app_encoding(), encoding)) << encoding.size() << " bytes";
        EXPECT_EQ(moved.sensor_app(), app);
    }
}

}  // namespace
