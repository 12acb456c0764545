// The enumerations of the treadmill messages. Message fields keep the raw
// 32-bit wire value (values outside an enumeration survive decoding); these
// types name the defined values, and `enum_info<E>()` gives each value's
// schema name (written in JSON) and variant name (written in the text form).
// Every enumeration is dense: its defined values are exactly 0 to N-1.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace stridekit::message {

enum class DeviceEvent : std::int32_t { EventUnspecified, HardwareErr, CalibrateImuOk, CalibrateImuFail };
enum class FootStrike : std::int32_t { Unspecified, LeftFoot, RightFoot };
enum class GaitPattern : std::int32_t { Unspecified, Walk, Run };
enum class AbnormalGait : std::int32_t { Unspecified, NoLoad, HandrailSupported, UnilateralDragging };
enum class OtaState : std::int32_t { None, Downloading, DownloadFinished, Rebooting, Rebooted, Abort };
enum class ImuMode : std::int32_t { NotSet, Acc, Gyro, AccGyro, Euler };
// Not in ascending order of rate: 90 Hz comes after 100 Hz.
enum class ImuSampleRate : std::int32_t {
    ImuSrUnspecified,
    ImuSrOff,
    ImuSr25,
    ImuSr50,
    ImuSr100,
    ImuSr90,
    ImuSr200,
    ImuSr400,
};
enum class SamplingRate : std::int32_t {
    None,
    Off,
    SamplingRate25,
    SamplingRate50,
    SamplingRate100,
    SamplingRate200,
    SamplingRate270,
};
enum class ConfigError : std::int32_t { ConfigErrSuccess, ConfigErrHardware, ConfigErrParameter, ConfigErrUnknown };
enum class TreadmillState : std::int32_t { StInvalid, StStop, StRun, StDecay };

// Names of one enumeration, indexed by value.
struct EnumInfo {
    std::string_view type_name;                        // "FootStrike"
    std::span<const std::string_view> schema_names;    // "LEFT_FOOT"
    std::span<const std::string_view> variant_names;   // "LeftFoot"

    bool defined(std::int32_t value) const noexcept {
        return value >= 0 && static_cast<std::size_t>(value) < schema_names.size();
    }
    std::optional<std::string_view> schema_name(std::int32_t value) const noexcept {
        if (!defined(value)) return std::nullopt;
        return schema_names[static_cast<std::size_t>(value)];
    }
    std::optional<std::string_view> variant_name(std::int32_t value) const noexcept {
        if (!defined(value)) return std::nullopt;
        return variant_names[static_cast<std::size_t>(value)];
    }
};

template <class E>
const EnumInfo& enum_info() noexcept;

template <>
const EnumInfo& enum_info<DeviceEvent>() noexcept;
template <>
const EnumInfo& enum_info<FootStrike>() noexcept;
template <>
const EnumInfo& enum_info<GaitPattern>() noexcept;
template <>
const EnumInfo& enum_info<AbnormalGait>() noexcept;
template <>
const EnumInfo& enum_info<OtaState>() noexcept;
template <>
const EnumInfo& enum_info<ImuMode>() noexcept;
template <>
const EnumInfo& enum_info<ImuSampleRate>() noexcept;
template <>
const EnumInfo& enum_info<SamplingRate>() noexcept;
template <>
const EnumInfo& enum_info<ConfigError>() noexcept;
template <>
const EnumInfo& enum_info<TreadmillState>() noexcept;

}  // namespace stridekit::message
