// Decoding rules the reference runtime does not share (a known field with the
// wrong wire type fails here) and the decoder's own error texts. Payloads the
// reference runtime agrees on are checked in test_sensor_app_wire.cpp.
#include <gtest/gtest.h>

#include <bit>

#include <string>
#include <string_view>

#include "message/sensor_app.hpp"

// Messages are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace stridekit;
using namespace stridekit::message;

namespace {

// Reads the hex text two digits at a time: "3a" becomes 58. The loop needs i + 1 < size, so a lone
// last digit is dropped, and "" gives an empty payload. A non-hex pair makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// One payload that must decode. The expected message is compared whole with operator==, so any
// field left non-default by mistake fails the case.
struct Accepted {
    const char* name;
    const char* hex;
    SensorApp expected;
};

// gtest calls PrintTo to show a parameter. Printing only the name makes a failure name its case
// instead of showing the raw object.
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class DecodeAccepts : public ::testing::TestWithParam<Accepted> {};

// On failure, the decoder's message is printed before the test stops, so the case shows why the
// payload was refused.
TEST_P(DecodeAccepts, GivesTheMessage) {
    const auto res = decode_sensor_app(from_hex(GetParam().hex));
    ASSERT_TRUE(res.ok()) << res.error().message;
    EXPECT_EQ(*res, GetParam().expected);
}

// The last argument names each generated test after its case. These names must be unique and made
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodeAccepts,
    ::testing::Values(
        Accepted{"empty", "", {}},
        Accepted{"field_7_skipped", "3805", {}},
        Accepted{"device_info_merges", "12060a014112013112030a0142",
                 {.device_info = DeviceInfo{"B", "1"}}},
        Accepted{"device_info_zero_length", "1200", {.device_info = DeviceInfo{}}},
        Accepted{"eular_packed_then_unpacked", "520f" "3a08" "0000803f" "00000040" "3d" "00004040",
                 {.imu_data = ImuData{.eular_raw_data = {1.0f, 2.0f, 3.0f}}}},
        Accepted{"foot_7", "22021807", {.ga_result = GaitAnalysisResult{.foot = 7}}},
        Accepted{"finished_2", "32021802", {.ota_data = OtaData{.finished = true}}},
        Accepted{"gradient_minus_3", "c2010b28fdffffffffffffffff01", {.tm_data = TreadmillData{.gradient = -3}}},
        Accepted{"ga_result_zero_length_present", "2200", {.ga_result = GaitAnalysisResult{}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One payload that must fail, with the decoder's exact error text.
struct Refused {
    const char* name;
    const char* hex;
    const char* message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class DecodeRefuses : public ::testing::TestWithParam<Refused> {};

// Only the text is compared. Rewording any error message therefore breaks the matching case here.
TEST_P(DecodeRefuses, WithTheDecodersOwnText) {
    const auto res = decode_sensor_app(from_hex(GetParam().hex));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message, GetParam().message);
}

// The texts follow three forms. A known field reads "Type.field (field N)". An unknown field reads
// "Type field N". "Type" alone is used when no field number could be read. Offsets count from the
// start of the whole payload, even inside nested messages, and point at the key of the field at
// fault.
INSTANTIATE_TEST_SUITE_P(
    Payloads, DecodeRefuses,
    ::testing::Values(
        // A known field with a wire type that does not match its type.
        Refused{"uint32_sent_length_delimited", "0a00",
                "SensorApp.msg_id (field 1) at offset 0: wire type length-delimited does not match uint32"},
        Refused{"message_sent_as_varint", "0805" "1001",
                "SensorApp.device_info (field 2) at offset 2: wire type varint does not match message"},
        Refused{"enumeration_sent_as_32_bit", "1d00000000",
                "SensorApp.device_evt (field 3) at offset 0: wire type 32-bit does not match enumeration"},
        Refused{"float_sent_as_varint", "22024801",
                "GaitAnalysisResult.step_load (field 9) at offset 2: wire type varint does not match float"},
        Refused{"repeated_float_sent_as_64_bit", "520939" "0000000000000000",
                "ImuData.eular_raw_data (field 7) at offset 2: wire type 64-bit does not match repeated float"},
        Refused{"string_sent_as_varint", "12020801",
                "DeviceInfo.serial_number (field 1) at offset 2: wire type varint does not match string"},
        Refused{"bytes_sent_as_start_group", "32021300",
                "OtaData.data (field 2) at offset 2: wire type start-group does not match bytes"},
        Refused{"repeated_bytes_sent_as_varint", "ca0102" "2001",
                "AmpsData.amps_value (field 4) at offset 3: wire type varint does not match repeated bytes"},
        Refused{"bool_sent_as_32_bit", "32051d00000000",
                "OtaData.finished (field 3) at offset 2: wire type 32-bit does not match bool"},
        Refused{"int32_sent_as_64_bit", "c201092900000000000000" "00",
                "TreadmillData.gradient (field 5) at offset 3: wire type 64-bit does not match int32"},
        // Malformed keys, lengths and values.
        Refused{"field_number_0", "00", "SensorApp at offset 0: field number 0"},
        Refused{"truncated_key", "0801" "80", "SensorApp at offset 2: truncated or overlong key"},
        Refused{"key_above_32_bits", "8080808080010801", "SensorApp at offset 0: key does not fit in 32 bits"},
        Refused{"truncated_varint", "0880", "SensorApp.msg_id (field 1) at offset 0: truncated or overlong varint"},
        Refused{"eleven_byte_varint", "08" "8080808080808080808001",
                "SensorApp.msg_id (field 1) at offset 0: truncated or overlong varint"},
        Refused{"device_info_past_payload", "1205" "0a00",
                "SensorApp.device_info (field 2) at offset 0: length 5 runs past the end of the payload (2 bytes left)"},
        Refused{"string_past_enclosing_message", "12030a0341" "4242",
                "DeviceInfo.serial_number (field 1) at offset 2: length 3 runs past the end of the enclosing "
                "message (1 bytes left)"},
        Refused{"truncated_length", "1280", "SensorApp.device_info (field 2) at offset 0: truncated or overlong length"},
        Refused{"truncated_float", "22034d0000",
                "GaitAnalysisResult.step_load (field 9) at offset 2: truncated value: 4 bytes needed, 2 left"},
        Refused{"packed_floats_not_multiple_of_4", "5205" "3a03000000",
                "ImuData.eular_raw_data (field 7) at offset 2: packed float length 3 is not a multiple of 4"},
        Refused{"invalid_utf8", "12030a01ff", "DeviceInfo.serial_number (field 1) at offset 2: invalid UTF-8"},
        // Unknown fields.
        Refused{"unknown_truncated_fixed64", "3900",
                "SensorApp field 7 at offset 0: truncated value: 8 bytes needed, 1 left"},
        Refused{"unknown_truncated_varint", "38ff", "SensorApp field 7 at offset 0: truncated or overlong varint"},
        Refused{"unknown_end_group", "3c", "SensorApp field 7 at offset 0: end-group without a matching start-group"},
        Refused{"unknown_invalid_wire_type", "3e", "SensorApp field 7 at offset 0: invalid wire type"},
        Refused{"group_not_closed", "3b0801", "SensorApp field 7 at offset 0: group is not closed"},
        Refused{"group_end_mismatch", "3b44", "SensorApp field 8 at offset 1: end-group does not match the open group"}),
    [](const auto& info) { return std::string(info.param.name); });

// `depth` unknown groups (field 7) nested in one another.
Bytes nested_groups(int depth) {
    // depth start-group keys, then as many end-group keys, so each end closes the innermost open
    // group. A depth of 0 gives an empty payload.
    Bytes out(static_cast<std::size_t>(depth), 0x3B);  // field 7, start-group
    out.insert(out.end(), static_cast<std::size_t>(depth), 0x3C);  // field 7, end-group
    return out;
}

// 100 nested groups decode. The 101st start-group fails at offset 100: each key is one byte, so
// its key is the 101st byte.
TEST(Decode, NestingIsLimitedTo100Levels) {
    EXPECT_TRUE(decode_sensor_app(nested_groups(100)).ok());
    const auto too_deep = decode_sensor_app(nested_groups(101));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().message, "SensorApp field 7 at offset 100: nesting deeper than 100 levels");

    // Nested messages count too: ga_result (1) and dbg_data (2) leave 98 for groups.
    auto length_delimited = [](std::uint8_t key, const Bytes& body) {
        // Builds key, length, body. The length is written seven bits per byte, low bits first,
        // with the high bit set while more bytes follow. For example, a body of 300 bytes gives
        // 0xAC 0x02. The loop always runs once, so an empty body writes a single 0x00 length.
        Bytes out = {key};
        for (std::size_t n = body.size(); ; n >>= 7) {
            out.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >= 0x80 ? 0x80 : 0)));
            if (n < 0x80) break;
        }
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // The groups sit inside dbg_data, which sits inside ga_result. Lengths are computed from the
    // innermost body outward, so each outer length covers the whole encoded inner message.
    auto inside = [&](int groups) { return length_delimited(0x22, length_delimited(0x3A, nested_groups(groups))); };
    EXPECT_TRUE(decode_sensor_app(inside(98)).ok());
    // 99 groups plus the two message levels make 101 levels, one past the limit.
    EXPECT_FALSE(decode_sensor_app(inside(99)).ok());
}

// The good fields read before the fault appear in no result. decode_sensor_app gives back only the
// error.
TEST(Decode, FailureAnywhereDiscardsTheWholeMessage) {
    // A good msg_id and device_info, then a string with invalid UTF-8.
    const auto res = decode_sensor_app(from_hex("0807" "12030a0141" "12030a01c0"));
    ASSERT_FALSE(res.ok());
    // Offset 9 is the key of the second device_info's string: 2 bytes of msg_id, 5 of the first
    // device_info, then 2 of the second one's key and length.
    EXPECT_EQ(res.error().message, "DeviceInfo.serial_number (field 1) at offset 9: invalid UTF-8");
}

// The payload is zeroed after decoding. The decoded bytes must stay intact, so the message holds
// its own copy and no view into the payload.
TEST(Decode, CopiesBytesOutOfThePayload) {
    Bytes payload = from_hex("32041202abcd");
    auto res = decode_sensor_app(payload);
    ASSERT_TRUE(res.ok());
    payload.assign(payload.size(), 0);
    EXPECT_EQ(res->ota_data->data, (Bytes{0xAB, 0xCD}));
}

}  // namespace

// One object decoded into again and again: reset() must leave nothing of
// the previous message behind, whatever it held.
TEST(Decode, ResetLeavesTheDefaultMessage) {
    // Every optional is set and every list is non-empty. A reset that missed any field would then
    // show up in the comparison with the default message.
    SensorApp msg{
        .msg_id = 1,
        .device_info = DeviceInfo{"SN", "FW"},
        .device_evt = 2,
        .ga_result = GaitAnalysisResult{.msg_id = 3, .dbg_data = DebugInfo{1.0f, 2.0f, 3.0f}},
        .ota_resp = OtaConfigResp{1, 2},
        .ota_data = OtaData{4, {1, 2}, true},
        .imu_data = ImuData{.seq_num = 5, .acc_raw_data = {1}, .eular_raw_data = {1.5f}},
        .imu_resp = ImuConfResp{.error = 1, .config = ImuConfig{1, 2}},
        .flex_data = FlexData{.seq_num = 6, .channel_adc_value = {{1}}},
        .flex_resp = FlexConfResp{.error = 1, .config = FlexConfig{1}},
        .tm_data = TreadmillData{.msg_id = 7, .gradient = -1},
        .amps_data = AmpsData{.seq_num = 8, .amps_value = {{2}}},
    };
    reset(msg);
    EXPECT_EQ(msg, SensorApp{});

    // A failed decode leaves what it read before the fault; reset clears it.
    const std::uint8_t partial[] = {0x08, 0x05, 0x10};  // msg_id 5, then a field cut short
    // decode_sensor_app_into writes into an existing message as it reads. msg_id is checked first
    // to prove the failed decode really left a value, so the second reset is tested on real
    // leftovers.
    ASSERT_FALSE(decode_sensor_app_into(partial, msg).ok());
    EXPECT_EQ(msg.msg_id, 5u);
    reset(msg);
    EXPECT_EQ(msg, SensorApp{});
}

// Envelopes keep a whole message as its encoding: encoding then decoding
// must give every field back, the odd values included.
TEST(Encode, DecodingTheEncodingGivesTheMessageBack) {
    // A NaN with extra payload bits. Comparing bit patterns shows it survives the round trip
    // exactly, not merely as some NaN.
    const float nan_with_payload = std::bit_cast<float>(0x7FC12345u);
    // The cases cover all defaults, the largest uint32 with event -1, and one message with edge
    // values in every kind of field. These include control characters and quotes in a string, an
    // empty string, negative zero, an empty inner list and a negative gradient.
    const SensorApp messages[] = {
        SensorApp{},
        SensorApp{.msg_id = 4294967295u, .device_evt = -1},
        SensorApp{
            .msg_id = 1,
            .device_info = DeviceInfo{"SN\x01\"", ""},
            .ga_result = GaitAnalysisResult{.foot = -2, .dbg_data = DebugInfo{}, .step_load = -0.0f},
            .ota_data = OtaData{0, {0, 255}, true},
            .imu_data = ImuData{.seq_num = 5, .eular_raw_data = {1.5f, nan_with_payload, -0.0f}},
            .imu_resp = ImuConfResp{.config = ImuConfig{}},
            .flex_data = FlexData{.channel_adc_value = {{}, {1}}},
            .tm_data = TreadmillData{.gradient = -300},
            .amps_data = AmpsData{.amps_value = {{2, 3}}},
        },
    };
    for (const SensorApp& msg : messages) {
        const auto back = decode_sensor_app(encode_sensor_app(msg));
        ASSERT_TRUE(back.ok()) << back.error().message;
        // Only the third message has imu_data, and it holds the NaN. operator== would fail there
        // even on a perfect round trip, so that message is compared only by encoding and bits.
        if (!msg.imu_data) {
            EXPECT_EQ(*back, msg);
        }
        // With a NaN inside, compared by encoding: NaN is not equal to itself.
        EXPECT_EQ(encode_sensor_app(*back), encode_sensor_app(msg));
        // The second Euler value is compared as raw bits. Where imu_data is absent, both sides
        // compare 0.0f, so the check passes trivially.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->imu_data ? back->imu_data->eular_raw_data[1] : 0.0f),
                  std::bit_cast<std::uint32_t>(msg.imu_data ? msg.imu_data->eular_raw_data[1] : 0.0f));
        // Presence is checked on its own: an optional holding an empty inner message, such as
        // ImuConfig{}, must still come back present.
        EXPECT_EQ(back->ga_result.has_value(), msg.ga_result.has_value());
        EXPECT_EQ(back->imu_resp.has_value(), msg.imu_resp.has_value());
        EXPECT_EQ(back->tm_data ? back->tm_data->gradient : 0, msg.tm_data ? msg.tm_data->gradient : 0);
    }
}

// Decoding again and again into one message: each result is exactly the
// payload's, and the IMU lists keep their storage for the next message.
TEST(DecodeScratch, EachMessageIsExactlyItsPayloadAndIMUListsKeepTheirStorage) {
    // long_imu has 30 Euler values and three acc bytes, far more list storage than short_imu
    // needs.
    SensorApp long_imu{.msg_id = 1, .imu_data = ImuData{.seq_num = 9, .acc_raw_data = {1, 2, 3}}};
    long_imu.imu_data->eular_raw_data.assign(30, 1.5f);
    const SensorApp short_imu{.msg_id = 2, .imu_data = ImuData{.gyro_correction_data = {2.5f}}};
    const SensorApp no_imu{.msg_id = 3, .tm_data = TreadmillData{.real_speed = 40}};
    SensorAppScratch scratch;
    const SensorApp* sequence[] = {&long_imu, &no_imu, &short_imu, &long_imu, &short_imu};
    for (const SensorApp* msg : sequence) {
        ASSERT_TRUE(scratch.decode(encode_sensor_app(*msg)).ok());
        // Each result must equal its own message exactly. For example, short_imu decoded after
        // long_imu must carry no seq_num 9, acc bytes or extra Euler values.
        EXPECT_EQ(scratch.message(), *msg);
    }
    // The sequence ends with short_imu right after long_imu. A capacity of at least 30 therefore
    // shows the shorter list reused the longer one's buffer.
    EXPECT_GE(scratch.message().imu_data->eular_raw_data.capacity(), 30u) << "storage of the earlier list reused";

    // A payload that fails half-way leaves its partial message; the next
    // decode starts from nothing.
    const std::uint8_t partial[] = {0x08, 0x07, 0x52, 0x05, 0x08};  // msg_id 7, then IMU data cut short
    // After the partial payload fails, decoding no_imu must show nothing of it: no msg_id 7 and no
    // imu_data.
    ASSERT_FALSE(scratch.decode(partial).ok());
    ASSERT_TRUE(scratch.decode(encode_sensor_app(no_imu)).ok());
    EXPECT_EQ(scratch.message(), no_imu);
}
