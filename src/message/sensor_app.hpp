// The messages the treadmill sends (schema in proto/treadmill.proto), as plain
// values, each with its field table (see message/schema.hpp). Enumeration
// fields hold the raw wire value so that values outside their enumeration
// survive decoding.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "message/enums.hpp"
#include "message/schema.hpp"
#include "util/result.hpp"

namespace stridekit::message {

// Adding a field: declare its member and add its row to the message's
// fields() table, in number order. The decoder, the encoder, the text form,
// the JSON rendering and reset() all follow the table.

struct DeviceInfo {
    std::string serial_number;
    std::string firmware_revision;
    bool operator==(const DeviceInfo&) const = default;

    static constexpr std::string_view kName = "DeviceInfo";
    static constexpr auto fields() {
        using M = DeviceInfo;
        return std::tuple{
            schema::field(1, "serial_number", "serialNumber", &M::serial_number),
            schema::field(2, "firmware_revision", "firmwareRevision", &M::firmware_revision),
        };
    }
};

struct DebugInfo {
    float current_range = 0;
    float acc_range = 0;
    float gyro_range = 0;
    bool operator==(const DebugInfo&) const = default;

    static constexpr std::string_view kName = "DebugInfo";
    static constexpr auto fields() {
        using M = DebugInfo;
        return std::tuple{
            schema::field(1, "current_range", "currentRange", &M::current_range),
            schema::field(2, "acc_range", "accRange", &M::acc_range),
            schema::field(3, "gyro_range", "gyroRange", &M::gyro_range),
        };
    }
};

struct GaitAnalysisResult {
    std::uint32_t msg_id = 0;
    std::uint32_t timestamp = 0;
    std::int32_t foot = 0;
    std::int32_t pattern = 0;
    std::uint32_t gait_duration = 0;
    std::uint32_t sport_id = 0;
    std::optional<DebugInfo> dbg_data;
    std::uint32_t sport_runtime = 0;
    float step_load = 0;
    std::int32_t abnormal_gait = 0;
    bool operator==(const GaitAnalysisResult&) const = default;

    static constexpr std::string_view kName = "GaitAnalysisResult";
    static constexpr auto fields() {
        using M = GaitAnalysisResult;
        return std::tuple{
            schema::field(1, "msg_id", "msgId", &M::msg_id),
            schema::field(2, "timestamp", "timestamp", &M::timestamp),
            schema::enumeration<FootStrike>(3, "foot", "foot", &M::foot),
            schema::enumeration<GaitPattern>(4, "pattern", "pattern", &M::pattern),
            schema::field(5, "gait_duration", "gaitDuration", &M::gait_duration),
            schema::field(6, "sport_id", "sportId", &M::sport_id),
            schema::field(7, "dbg_data", "dbgData", &M::dbg_data),
            schema::field(8, "sport_runtime", "sportRuntime", &M::sport_runtime),
            schema::field(9, "step_load", "stepLoad", &M::step_load),
            schema::enumeration<AbnormalGait>(10, "abnormal_gait", "abnormalGait", &M::abnormal_gait),
        };
    }
};

struct OtaConfigResp {
    std::int32_t state = 0;
    std::uint32_t offset = 0;
    bool operator==(const OtaConfigResp&) const = default;

    static constexpr std::string_view kName = "OtaConfigResp";
    static constexpr auto fields() {
        using M = OtaConfigResp;
        return std::tuple{
            schema::enumeration<OtaState>(1, "state", "state", &M::state),
            schema::field(2, "offset", "offset", &M::offset),
        };
    }
};

struct OtaData {
    std::uint32_t offset = 0;
    Bytes data;
    bool finished = false;
    bool operator==(const OtaData&) const = default;

    static constexpr std::string_view kName = "OtaData";
    static constexpr auto fields() {
        using M = OtaData;
        return std::tuple{
            schema::field(1, "offset", "offset", &M::offset),
            schema::field(2, "data", "data", &M::data),
            schema::field(3, "finished", "finished", &M::finished),
        };
    }
};

struct ImuData {
    std::uint32_t seq_num = 0;
    Bytes acc_raw_data;
    Bytes gyro_raw_data;
    std::vector<float> eular_raw_data;
    std::vector<float> acc_correction_data;
    std::vector<float> gyro_correction_data;
    bool operator==(const ImuData&) const = default;

    static constexpr std::string_view kName = "ImuData";
    static constexpr auto fields() {
        using M = ImuData;
        return std::tuple{
            schema::field(1, "seq_num", "seqNum", &M::seq_num),
            schema::field(4, "acc_raw_data", "accRawData", &M::acc_raw_data),
            schema::field(6, "gyro_raw_data", "gyroRawData", &M::gyro_raw_data),
            schema::field(7, "eular_raw_data", "eularRawData", &M::eular_raw_data),
            schema::field(9, "acc_correction_data", "accCorrectionData", &M::acc_correction_data),
            schema::field(10, "gyro_correction_data", "gyroCorrectionData", &M::gyro_correction_data),
        };
    }
};

struct ImuConfig {
    std::int32_t imu_mode = 0;
    std::int32_t imu_sr = 0;
    bool operator==(const ImuConfig&) const = default;

    static constexpr std::string_view kName = "ImuConfig";
    static constexpr auto fields() {
        using M = ImuConfig;
        return std::tuple{
            schema::enumeration<ImuMode>(1, "imu_mode", "imuMode", &M::imu_mode),
            schema::enumeration<ImuSampleRate>(2, "imu_sr", "imuSr", &M::imu_sr),
        };
    }
};

struct ImuConfResp {
    std::int32_t error = 0;
    std::optional<ImuConfig> config;
    float acc_coefficient = 0;
    float gyro_coefficient = 0;
    bool operator==(const ImuConfResp&) const = default;

    static constexpr std::string_view kName = "ImuConfResp";
    static constexpr auto fields() {
        using M = ImuConfResp;
        return std::tuple{
            schema::enumeration<ConfigError>(1, "error", "error", &M::error),
            schema::field(3, "config", "config", &M::config),
            schema::field(4, "acc_coefficient", "accCoefficient", &M::acc_coefficient),
            schema::field(5, "gyro_coefficient", "gyroCoefficient", &M::gyro_coefficient),
        };
    }
};

struct FlexData {
    std::int32_t error = 0;
    std::uint32_t seq_num = 0;
    std::vector<Bytes> channel_adc_value;
    bool operator==(const FlexData&) const = default;

    static constexpr std::string_view kName = "FlexData";
    static constexpr auto fields() {
        using M = FlexData;
        return std::tuple{
            schema::enumeration<ConfigError>(1, "error", "error", &M::error),
            schema::field(2, "seq_num", "seqNum", &M::seq_num),
            schema::field(4, "channel_adc_value", "channelAdcValue", &M::channel_adc_value),
        };
    }
};

struct FlexConfig {
    std::int32_t sample_rate = 0;
    bool operator==(const FlexConfig&) const = default;

    static constexpr std::string_view kName = "FlexConfig";
    static constexpr auto fields() {
        using M = FlexConfig;
        return std::tuple{
            schema::enumeration<SamplingRate>(1, "sample_rate", "sampleRate", &M::sample_rate),
        };
    }
};

struct FlexConfResp {
    std::int32_t error = 0;
    std::optional<FlexConfig> config;
    bool operator==(const FlexConfResp&) const = default;

    static constexpr std::string_view kName = "FlexConfResp";
    static constexpr auto fields() {
        using M = FlexConfResp;
        return std::tuple{
            schema::enumeration<ConfigError>(1, "error", "error", &M::error),
            schema::field(2, "config", "config", &M::config),
        };
    }
};

struct TreadmillData {
    std::uint32_t msg_id = 0;
    std::int32_t st = 0;
    std::uint32_t target_speed = 0;
    std::uint32_t real_speed = 0;
    std::int32_t gradient = 0;
    bool operator==(const TreadmillData&) const = default;

    static constexpr std::string_view kName = "TreadmillData";
    static constexpr auto fields() {
        using M = TreadmillData;
        return std::tuple{
            schema::field(1, "msg_id", "msgId", &M::msg_id),
            schema::enumeration<TreadmillState>(2, "st", "st", &M::st),
            schema::field(3, "target_speed", "targetSpeed", &M::target_speed),
            schema::field(4, "real_speed", "realSpeed", &M::real_speed),
            schema::field(5, "gradient", "gradient", &M::gradient),
        };
    }
};

struct AmpsData {
    std::int32_t error = 0;
    std::uint32_t seq_num = 0;
    std::vector<Bytes> amps_value;
    bool operator==(const AmpsData&) const = default;

    static constexpr std::string_view kName = "AmpsData";
    static constexpr auto fields() {
        using M = AmpsData;
        return std::tuple{
            schema::enumeration<ConfigError>(1, "error", "error", &M::error),
            schema::field(2, "seq_num", "seqNum", &M::seq_num),
            schema::field(4, "amps_value", "ampsValue", &M::amps_value),
        };
    }
};

struct SensorApp {
    std::uint32_t msg_id = 0;
    std::optional<DeviceInfo> device_info;
    std::int32_t device_evt = 0;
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

    static constexpr std::string_view kName = "SensorApp";
    static constexpr auto fields() {
        using M = SensorApp;
        return std::tuple{
            schema::field(1, "msg_id", "msgId", &M::msg_id),
            schema::field(2, "device_info", "deviceInfo", &M::device_info),
            schema::enumeration<DeviceEvent>(3, "device_evt", "deviceEvt", &M::device_evt),
            schema::field(4, "ga_result", "gaResult", &M::ga_result),
            schema::field(5, "ota_resp", "otaResp", &M::ota_resp),
            schema::field(6, "ota_data", "otaData", &M::ota_data),
            schema::field(10, "imu_data", "imuData", &M::imu_data),
            schema::field(11, "imu_resp", "imuResp", &M::imu_resp),
            schema::field(22, "flex_data", "flexData", &M::flex_data),
            schema::field(23, "flex_resp", "flexResp", &M::flex_resp),
            schema::field(24, "tm_data", "tmData", &M::tm_data),
            schema::field(25, "amps_data", "ampsData", &M::amps_data),
        };
    }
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
    // As decode(), accepting and refusing the same payloads, for a receiver
    // that needs only the gait result: of a payload as devices send it only
    // the gait result and the msg_id are stored, and message() holds them
    // alone.
    Result<Unit, DecodeError> decode_gait_result(std::span<const std::uint8_t> payload);
    SensorApp& message() noexcept { return msg_; }

private:
    SensorApp msg_;
    ImuData spare_imu_;  // emptied lists, their storage kept
};

// Diagnostic text forms used in log lines, e.g.
// GaitAnalysisResult { msg_id: 3, timestamp: 0, foot: LeftFoot, ... }.
void append_debug(std::string& out, const SensorApp& msg);
void append_debug(std::string& out, const GaitAnalysisResult& msg);

}  // namespace stridekit::message
