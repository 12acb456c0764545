// JSON renderings: worked examples, the float layout, failures that leave no
// partial text, and the stream envelope of each kind.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "dfu/dfu_frame.hpp"
#include "message/json.hpp"
#include "message/json_writer.hpp"

// Messages are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace stridekit;
using namespace stridekit::message;

namespace {

// One named case for the parameterized suite: a message and the exact text render_sensor_app must
// produce. The text is compared byte for byte, so key order, omitted defaults and number layout
// are all part of the expectation.
struct Example {
    const char* name;
    SensorApp msg;
    std::string json;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing parameter is printed
// by its name instead of as raw object bytes.
void PrintTo(const Example& e, std::ostream* os) { *os << e.name; }

// Shared by the gait_result example and JsonGaitResult, so kGaitJson must be both the standalone
// rendering and the value of "gaResult". sport_id and sport_runtime are zero on purpose: the
// expected text shows that fields equal to zero are left out.
const GaitAnalysisResult kGait{
    .msg_id = 7,
    .timestamp = 900,
    .foot = 1,
    .pattern = 1,
    .gait_duration = 650,
    .sport_id = 0,
    .dbg_data = DebugInfo{.current_range = 1.5f},
    .sport_runtime = 0,
    .step_load = 0.5f,
    .abnormal_gait = 1,
};
// Enum fields are written by name: foot 1 becomes "LEFT_FOOT", pattern 1 "WALK" and abnormal_gait
// 1 "NO_LOAD". Keys are camelCase, the nested DebugInfo holds only its one non-default field, and
// sportId and sportRuntime are absent because they are zero.
constexpr const char* kGaitJson =
    R"({"msgId":7,"timestamp":900,"foot":"LEFT_FOOT","pattern":"WALK","gaitDuration":650,)"
    R"("dbgData":{"currentRange":1.5},"stepLoad":0.5,"abnormalGait":"NO_LOAD"})";

class JsonExamples : public ::testing::TestWithParam<Example> {};

// The streamed error message is evaluated only when the assertion fails, so res.error() is read
// only for a failed rendering.
TEST_P(JsonExamples, RenderByteForByte) {
    std::string out;
    const auto res = render_sensor_app(GetParam().msg, out);
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(out, GetParam().json);
}

// NaN has no JSON form; the float_list and nan_is_null cases expect it written as null.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Messages, JsonExamples,
    ::testing::Values(
        Example{"all_default", {}, "{}"},
        Example{"gait_result", {.msg_id = 7, .ga_result = kGait}, std::string(R"({"msgId":7,"gaResult":)") + kGaitJson + "}"},
        Example{"empty_device_info", {.msg_id = 5, .device_info = DeviceInfo{}}, R"({"msgId":5,"deviceInfo":{}})"},
        Example{"device_event", {.device_evt = 1}, R"({"deviceEvt":"HARDWARE_ERR"})"},
        Example{"negative_gradient", {.tm_data = TreadmillData{.gradient = -3}}, R"({"tmData":{"gradient":-3}})"},
        Example{"treadmill_state", {.tm_data = TreadmillData{.st = 3}}, R"({"tmData":{"st":"ST_DECAY"}})"},
        Example{"ota_data", {.ota_data = OtaData{.offset = 0, .data = {1, 2, 3}, .finished = true}},
                R"({"otaData":{"data":"AQID","finished":true}})"},
        Example{"amps_value", {.amps_data = AmpsData{.amps_value = {{}, {0xFF, 0x00}}}},
                R"({"ampsData":{"ampsValue":["","/wA="]}})"},
        Example{"escaping", {.device_info = DeviceInfo{.serial_number = "\"\t\x01/\x7f\\"}},
                R"({"deviceInfo":{"serialNumber":"\"\t\u0001/)" "\x7f" R"(\\"}})"},
        Example{"imu_config_all_default", {.imu_resp = ImuConfResp{.config = ImuConfig{}}},
                R"({"imuResp":{"config":{}}})"},
        Example{"imu_sample_rates", {.imu_resp = ImuConfResp{.config = ImuConfig{.imu_sr = 5}}},
                R"({"imuResp":{"config":{"imuSr":"IMU_SR_90"}}})"},
        Example{"float_list", {.imu_data = ImuData{.eular_raw_data = {1.0f, 0.0f, 2.5f, kNaN}}},
                R"({"imuData":{"eularRawData":[1.0,0.0,2.5,null]}})"},
        Example{"float_defaults", {.ga_result = GaitAnalysisResult{.foot = 0, .step_load = -0.0f}}, R"({"gaResult":{}})"},
        Example{"nan_is_null", {.ga_result = GaitAnalysisResult{.step_load = kNaN}}, R"({"gaResult":{"stepLoad":null}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// render_gait_result writes only the object, without a key, and that object is exactly what
// follows "gaResult": in the SensorApp example.
TEST(JsonGaitResult, AloneIsTheValueOfGaResult) {
    std::string out;
    ASSERT_TRUE(render_gait_result(kGait, out).ok());
    EXPECT_EQ(out, kGaitJson);
}

// Whole numbers keep a ".0", fractions down to 1e-6 are written with leading zeros, and smaller or
// larger magnitudes switch to an exponent with no '+' and no zero padding. The switch to an
// exponent comes at 1e13: 1234567890123 keeps its 13 integer digits, while 1e13 becomes "1e13".
// Infinities become null, and denorm_min prints as the shortest digits that round back to it.
TEST(JsonFloat, ShortestDigitsInTheFiveLayouts) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {1.0f, "1.0"},        {250.0f, "250.0"},   {100.0f, "100.0"},     {12.34f, "12.34"},
        {0.001f, "0.001"},    {1e-6f, "0.000001"}, {0.001234f, "0.001234"}, {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},  {1e20f, "1e20"},     {3e13f, "3e13"},       {1.234e33f, "1.234e33"},
        {1e13f, "1e13"},      {-2.5f, "-2.5"},     {0.0f, "0.0"},         {-0.0f, "-0.0"},
        {0.1f, "0.1"},        {16777216.0f, "16777216.0"},
        {1234567890123.0f, "1234568000000.0"},  // 13 integer digits are written in full
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_float(out, c.value);
        // Streaming the expected text names the failing case in the report.
        EXPECT_EQ(out, c.text) << c.text;
    }
}

// The digits must be those of the standard library's shortest form: a
// sample spread over every bit pattern, and the values where the layout or
// the rounding interval changes.
TEST(JsonFloat, ShortestDigitsAgreeWithTheStandardLibrary) {
    std::vector<float> values;
    // An odd stride of 4093 over all 2^32 bit patterns gives about 1,049,345 samples with varied
    // low mantissa bits. NaN and infinity patterns among them are skipped below.
    for (std::uint64_t bits = 0; bits < (std::uint64_t{1} << 32); bits += 4093)
        values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
    // Powers of ten from 1e-45 to 1e38 and the float on each side of them, where the number of
    // digits and the layout change.
    for (int e = -45; e <= 38; ++e) {
        const float p = std::pow(10.0f, static_cast<float>(e));
        values.insert(values.end(), {p, std::nextafter(p, 0.0f), std::nextafter(p, INFINITY)});
    }
    // Every power of two from 2^-149, the smallest subnormal, to 2^127. Here the float spacing
    // doubles, so the rounding interval below the value is narrower than above it.
    for (int e = -149; e <= 127; ++e) values.push_back(std::ldexp(1.0f, e));
    // The smallest subnormals, where the interval holds few decimals, and
    // whole numbers, which take a shortcut.
    for (std::uint32_t bits = 1; bits < 4096; ++bits) values.push_back(std::bit_cast<float>(bits));
    // Integers up to 69999 in steps of 7, and each plus one half. Both are exact in float, since
    // they stay below 2^24.
    for (int i = 1; i < 70000; i += 7) values.insert(values.end(), {static_cast<float>(i), i + 0.5f});
    // 16777217.0f is not representable and rounds to 16777216 (2^24). 9999999e6f lies just below
    // 1e13, where the layout changes.
    values.insert(values.end(), {std::numeric_limits<float>::min(), std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(), 16777217.0f, 1e13f, 9999999e6f});
    for (const float v : values) {
        // Zero and non-finite values are covered by ShortestDigitsInTheFiveLayouts; only finite,
        // nonzero floats are compared here.
        if (!std::isfinite(v) || v == 0.0f) continue;
        char expected[32];
        // With scientific format and no precision, to_chars gives the shortest digits that
        // round-trip, in the form d.ddde±XX, e.g. "1.5e-07".
        const auto end = std::to_chars(expected, expected + sizeof expected, v, std::chars_format::scientific).ptr;
        // The digit string and exponent are rebuilt into the to_chars form: value = 0.d1d2…×10^k.
        // For 1.5e-7, digits is "15", n is 2 and k is -6, so the exponent printed is k-1 = -7.
        const json::FloatDigits d = json::shortest_digits(v);
        std::string mine = d.negative ? "-" : "";
        mine += d.digits[0];
        if (d.n > 1) mine += '.' + std::string(d.digits + 1, static_cast<std::size_t>(d.n - 1));
        char exponent[16];
        // "%+03d" always writes a sign and at least two digits, so -7 becomes "-07", matching
        // to_chars.
        std::snprintf(exponent, sizeof exponent, "e%+03d", d.k - 1);
        mine += exponent;
        // ASSERT stops at the first mismatch among a million samples, and the bit pattern shows
        // which float failed.
        ASSERT_EQ(mine, std::string_view(expected, static_cast<std::size_t>(end - expected)))
            << std::bit_cast<std::uint32_t>(v);
    }
}

TEST(JsonNumbers, IntegersAtEveryDigitCount) {
    // UINT32_MAX is out of int32 range, so it goes through write_uint.
    std::vector<std::int64_t> values = {0, 1, -1, INT32_MIN, INT32_MAX, UINT32_MAX};
    // For each power of ten from 10 to 1e9, this adds p-1, p, -p and 1-p, which covers every
    // digit-count boundary for both signs.
    for (std::int64_t p = 10; p <= 1'000'000'000; p *= 10) values.insert(values.end(), {p - 1, p, -p, 1 - p});
    for (const std::int64_t v : values) {
        char buf[json::kNumberRoom];
        const std::string expected = std::to_string(v);
        // Each writer returns one past the last character it wrote. Only values outside int32
        // (here just UINT32_MAX) use write_uint.
        char* end = v < INT32_MIN || v > INT32_MAX ? json::write_uint(buf, static_cast<std::uint32_t>(v))
                                                         : json::write_int(buf, static_cast<std::int32_t>(v));
        EXPECT_EQ(std::string(buf, static_cast<std::size_t>(end - buf)), expected);
        // Non-negative values are checked through write_uint as well, so both writers must agree
        // on 0..INT32_MAX.
        if (v >= 0) {
            EXPECT_EQ(std::string(buf, json::write_uint(buf, static_cast<std::uint32_t>(v))), expected);
        }
    }
}

// Renderings append to text that is already there and grow the string as
// they go, also in the middle of a long list.
TEST(JsonRendering, AppendsAfterExistingTextAndGrowsAsNeeded) {
    SensorApp msg{.msg_id = 3, .imu_data = ImuData{.seq_num = 1}};
    std::string expected_list;
    for (int i = 0; i < 300; ++i) {
        // 300 values, from -1.25 down to -375, make a list long enough that the output string has
        // to grow while the list is being written.
        const float v = -1.25f * static_cast<float>(i + 1);
        msg.imu_data->acc_correction_data.push_back(v);
        if (i) expected_list += ',';
        json::append_float(expected_list, v);  // one number at a time, checked above
    }
    std::string out = "prefix ";
    // Shrinking leaves almost no spare capacity, so the rendering must reallocate while keeping
    // "prefix " in front of its text.
    out.shrink_to_fit();
    ASSERT_TRUE(render_sensor_app(msg, out).ok());
    EXPECT_EQ(out, R"(prefix {"msgId":3,"imuData":{"seqNum":1,"accCorrectionData":[)" + expected_list + "]}}");
}

TEST(JsonFailure, InvalidVariantAbortsTheWholeRenderingWithoutPartialText) {
    struct Case {
        const char* name;
        SensorApp msg;
        const char* message;
    };
    // Each value lies outside its enum's named range; the message reports the raw value, including
    // -1. In the last case, msg_id and device_info render before amps_data.error fails, so text
    // that was already appended must be taken back too.
    const Case cases[] = {
        {"device_event", {.msg_id = 1, .device_evt = 4}, "Invalid variant 4"},
        {"foot_3", {.ga_result = GaitAnalysisResult{.foot = 3}}, "Invalid variant 3"},
        {"foot_negative", {.ga_result = GaitAnalysisResult{.foot = -1}}, "Invalid variant -1"},
        {"state_4", {.tm_data = TreadmillData{.st = 4}}, "Invalid variant 4"},
        {"deep_in_the_last_field", {.msg_id = 9, .device_info = DeviceInfo{"A", "B"}, .amps_data = AmpsData{.error = 7}},
         "Invalid variant 7"},
    };
    for (const auto& c : cases) {
        // The "kept" text checks that a failed rendering neither appends anything nor disturbs
        // text that was already there.
        std::string out = "kept";
        const auto res = render_sensor_app(c.msg, out);
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_EQ(res.error().message, c.message) << c.name;
        EXPECT_EQ(out, "kept") << c.name;

        std::string envelope = "kept";
        EXPECT_FALSE(render_stream_envelope({c.msg}, envelope).ok()) << c.name;
        EXPECT_EQ(envelope, "kept") << c.name;
    }
}

TEST(JsonFailure, GaitResultAloneAndInItsEnvelope) {
    // abnormal_gait 4 is outside its enum's range, while msg_id 3 is valid and would be written
    // first.
    const GaitAnalysisResult bad{.msg_id = 3, .abnormal_gait = 4};
    std::string out = "kept";
    const auto res = render_gait_result(bad, out);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, "Invalid variant 4");
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(render_stream_envelope({bad}, out).ok());
    EXPECT_EQ(out, "kept");
}

// Each kind is wrapped as {"Treadmill":{Kind:…}}: a gait result under "AnalysisResult", a
// SensorApp under "SensorApp" (still "{}" when empty), and a DFU frame under "DfuFrame". The DFU
// frame uses snake_case keys, writes data as a list of numbers (an empty "[]" is kept), and copies
// the checksum as stored.
TEST(JsonEnvelope, EachKind) {
    const dfu::DfuFrame transfer{.cmd_type = dfu::DfuCommandType::TransferData, .length = 2, .data = {1, 2}, .checksum = 41};
    const dfu::DfuFrame empty{.cmd_type = dfu::DfuCommandType::StartTransfer, .length = 0, .data = {}, .checksum = 35};
    struct Case {
        ReceivedMessage msg;
        const char* json;
    };
    const Case cases[] = {
        {{GaitAnalysisResult{.msg_id = 3}}, R"({"Treadmill":{"AnalysisResult":{"msgId":3}}})"},
        {{SensorApp{.msg_id = 3}}, R"({"Treadmill":{"SensorApp":{"msgId":3}}})"},
        {{SensorApp{}}, R"({"Treadmill":{"SensorApp":{}}})"},
        {{transfer},
         R"({"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"TransferData","length":2,"data":[1,2],"checksum":41}}})"},
        {{empty},
         R"({"Treadmill":{"DfuFrame":{"header":18244,"cmd_type":"StartTransfer","length":0,"data":[],"checksum":35}}})"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(render_stream_envelope(c.msg, out).ok());
        EXPECT_EQ(out, c.json);
    }
}

// 1 leftover byte gives "==", 2 give "=", and a full group of 3 gives none. Bytes FB FF BF split
// into the 6-bit values 62,63,62,63, which checks the standard "+/" alphabet.
TEST(JsonBase64, PaddingForEveryRemainder) {
    const struct {
        Bytes bytes;
        const char* text;
    } cases[] = {
        {{}, R"("")"},
        {{'f'}, R"("Zg==")"},
        {{'f', 'o'}, R"("Zm8=")"},
        {{'f', 'o', 'o'}, R"("Zm9v")"},
        {{'f', 'o', 'o', 'b'}, R"("Zm9vYg==")"},
        {{0xFB, 0xFF, 0xBF}, R"("+/+/")"},
    };
    for (const auto& c : cases) {
        // The leading "x" shows that the quoted base64 is appended after existing text.
        std::string out = "x";
        json::append_base64_string(out, c.bytes);
        EXPECT_EQ(out, std::string("x") + c.text);
    }
}

// Every 6-bit value in every position of a group, against a reference that
// takes the bits one at a time.
TEST(JsonBase64, EveryByteValueInEveryPosition) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // One, two or three filler bytes of 0x5A shift the 256 byte values, so each value is tested at
    // every position of a 3-byte group.
    for (std::size_t shift = 0; shift < 3; ++shift) {
        Bytes bytes(shift, 0x5A);
        for (int v = 0; v < 256; ++v) bytes.push_back(static_cast<std::uint8_t>(v));
        std::string expected = "\"";
        std::uint32_t bits = 0;
        int count = 0;
        for (const std::uint8_t b : bytes) {
            for (int i = 7; i >= 0; --i) {
                // Bits are taken most significant first; every 6 collected bits emit one alphabet
                // character.
                bits = bits << 1 | ((b >> i) & 1u);
                if (++count == 6) {
                    expected += kAlphabet[bits];
                    bits = 0;
                    count = 0;
                }
            }
        }
        // 2 or 4 leftover bits are padded with zeros on the right up to 6. With no filler, 256
        // bytes give 341 full characters and 2 bits left over, which are shifted by 4.
        if (count > 0) expected += kAlphabet[bits << (6 - count)];
        while (expected.size() % 4 != 1) expected += '=';
        expected += '"';
        std::string out;
        json::append_base64_string(out, bytes);
        EXPECT_EQ(out, expected) << shift;
    }
}

TEST(JsonString, EscapesEveryControlCharacterAndCopiesTheRest) {
    std::string all;
    for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
    std::string out;
    json::append_string(out, all + "\"\\/\x7f\xc3\xa9");
    EXPECT_EQ(out,
              R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
              R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
              R"(\"\\/)" "\x7f\xc3\xa9\"");
}

}  // namespace
