// The messages the treadmill sends (schema in proto/treadmill.proto), as plain
// values. Enumeration fields hold the raw wire value so that values outside
// their enumeration survive decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace stridekit::proto {

using Bytes = std::vector<std::uint8_t>;

struct DeviceInfo {
    std::string serial_number;
    std::string firmware_revision;
    bool operator==(const DeviceInfo&) const = default;
};

struct DebugInfo {
    float current_range = 0;
    float acc_range = 0;
    float gyro_range = 0;
    bool operator==(const DebugInfo&) const = default;
};

struct GaitAnalysisResult {
    std::uint32_t msg_id = 0;
    std::uint32_t timestamp = 0;
    std::int32_t foot = 0;     // FootStrike
    std::int32_t pattern = 0;  // GaitPattern
    std::uint32_t gait_duration = 0;
    std::uint32_t sport_id = 0;
    std::optional<DebugInfo> dbg_data;
    std::uint32_t sport_runtime = 0;
    float step_load = 0;
    std::int32_t abnormal_gait = 0;  // AbnormalGait
    bool operator==(const GaitAnalysisResult&) const = default;
};

struct OtaConfigResp {
    std::int32_t state = 0;  // OtaState
    std::uint32_t offset = 0;
    bool operator==(const OtaConfigResp&) const = default;
};

struct OtaData {
    std::uint32_t offset = 0;
    Bytes data;
    bool finished = false;
    bool operator==(const OtaData&) const = default;
};

struct ImuData {
    std::uint32_t seq_num = 0;
    Bytes acc_raw_data;
    Bytes gyro_raw_data;
    std::vector<float> eular_raw_data;
    std::vector<float> acc_correction_data;
    std::vector<float> gyro_correction_data;
    bool operator==(const ImuData&) const = default;
};

struct ImuConfig {
    std::int32_t imu_mode = 0;  // ImuMode
    std::int32_t imu_sr = 0;    // ImuSampleRate
    bool operator==(const ImuConfig&) const = default;
};

struct ImuConfResp {
    std::int32_t error = 0;  // ConfigError
    std::optional<ImuConfig> config;
    float acc_coefficient = 0;
    float gyro_coefficient = 0;
    bool operator==(const ImuConfResp&) const = default;
};

struct FlexData {
    std::int32_t error = 0;  // ConfigError
    std::uint32_t seq_num = 0;
    std::vector<Bytes> channel_adc_value;
    bool operator==(const FlexData&) const = default;
};

struct FlexConfig {
    std::int32_t sample_rate = 0;  // SamplingRate
    bool operator==(const FlexConfig&) const = default;
};

struct FlexConfResp {
    std::int32_t error = 0;  // ConfigError
    std::optional<FlexConfig> config;
    bool operator==(const FlexConfResp&) const = default;
};

struct TreadmillData {
    std::uint32_t msg_id = 0;
    std::int32_t st = 0;  // TreadmillState
    std::uint32_t target_speed = 0;
    std::uint32_t real_speed = 0;
    std::int32_t gradient = 0;
    bool operator==(const TreadmillData&) const = default;
};

struct AmpsData {
    std::int32_t error = 0;  // ConfigError
    std::uint32_t seq_num = 0;
    std::vector<Bytes> amps_value;
    bool operator==(const AmpsData&) const = default;
};

struct SensorApp {
    std::uint32_t msg_id = 0;
    std::optional<DeviceInfo> device_info;
    std::int32_t device_evt = 0;  // DeviceEvent
    std::optional<GaitAnalysisResult> ga_result;
    std::optional<OtaConfigResp> ota_resp;
    std::optional<OtaData> ota_data;
    std::optional<ImuData> imu_data;
    std::optional<ImuConfResp> imu_resp;
    std::optional<FlexData> flex_data;
    std::optional<FlexConfResp> flex_resp;
    std::optional<TreadmillData> tm_data;
    std::optional<AmpsData> amps_data;
    bool operator==(const SensorApp&) const = default;
};

// Type name written in the decoding-error log line.
inline constexpr std::string_view kSensorAppTypeName = "stridekit::generated::treadmill_proto::SensorApp";

// Why a payload is not a SensorApp: the decoder's own description (field,
// offset, what was wrong).
struct DecodeError {
    std::string message;
};

// Decodes one whole SensorApp message (proto3 wire format) from `payload`.
Result<SensorApp, DecodeError> decode_sensor_app(std::span<const std::uint8_t> payload);

// The same into `msg`, which must be in its default state (new, or after
// reset()); on failure it holds what was decoded before the fault. For a
// caller that decodes message after message into one object.
Result<Unit, DecodeError> decode_sensor_app_into(std::span<const std::uint8_t> payload, SensorApp& msg);

// The proto3 encoding of `msg`; decode_sensor_app gives `msg` back.
Bytes encode_sensor_app(const SensorApp& msg);

// Back to the default state, cheaper than assigning SensorApp{}: only the
// fields that are set are touched.
void reset(SensorApp& msg) noexcept;

// One SensorApp decoded into message after message. The lists of IMU data
// (the frequent message that holds lists) keep their storage from one
// message to the next, so that decoding allocates nothing once warmed up.
class SensorAppScratch {
public:
    // Decodes `payload` in place of the previous message; on failure the
    // message holds what was decoded before the fault.
    Result<Unit, DecodeError> decode(std::span<const std::uint8_t> payload);
    SensorApp& message() noexcept { return msg_; }

private:
    SensorApp msg_;
    ImuData spare_imu_;  // emptied lists, their storage kept
};

// Diagnostic text forms used in log lines, e.g.
// GaitAnalysisResult { msg_id: 3, timestamp: 0, foot: LeftFoot, ... }.
void append_debug(std::string& out, const SensorApp& msg);
void append_debug(std::string& out, const GaitAnalysisResult& msg);

}  // namespace stridekit::proto
