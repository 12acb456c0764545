/*
 * Gives each enumeration its names: one table per type holds two parallel lists, schema names and
 * variant names, in value order. A macro turns each table into the `enum_info<E>()`
 * specialization, whose EnumInfo views that table's lists. EnumInfo::defined counts the schema
 * list, so a table's length is exactly the enumeration's number of values.
 */
#include "message/enums.hpp"

#include <array>

namespace stridekit::message {

namespace {

// The two lists of one enumeration, both of length N and indexed by value: entry 2 of each belongs
// to the value 2.
template <std::size_t N>
struct Names {
    std::array<std::string_view, N> schema;
    std::array<std::string_view, N> variant;
};

// The spans in the result refer to `names`, so it must be an object of static storage, as every
// table below is.
template <std::size_t N>
constexpr EnumInfo info(std::string_view type_name, const Names<N>& names) {
    return EnumInfo{type_name, names.schema, names.variant};
}

// Each table's lists follow its enumeration's declaration order; reordering one side alone would
// give a value another value's name.
constexpr Names<4> kDeviceEvent{
    {"EVENT_UNSPECIFIED", "HARDWARE_ERR", "CALIBRATE_IMU_OK", "CALIBRATE_IMU_FAIL"},
    {"EventUnspecified", "HardwareErr", "CalibrateImuOk", "CalibrateImuFail"},
};
constexpr Names<3> kFootStrike{
    {"FOOT_STRIKE_UNSPECIFIED", "LEFT_FOOT", "RIGHT_FOOT"},
    {"Unspecified", "LeftFoot", "RightFoot"},
};
constexpr Names<3> kGaitPattern{
    {"GAIT_PATTERN_UNSPECIFIED", "WALK", "RUN"},
    {"Unspecified", "Walk", "Run"},
};
constexpr Names<4> kAbnormalGait{
    {"ABNORMAL_GAIT_UNSPECIFIED", "NO_LOAD", "HANDRAIL_SUPPORTED", "UNILATERAL_DRAGGING"},
    {"Unspecified", "NoLoad", "HandrailSupported", "UnilateralDragging"},
};
constexpr Names<6> kOtaState{
    {"NONE", "DOWNLOADING", "DOWNLOAD_FINISHED", "REBOOTING", "REBOOTED", "ABORT"},
    {"None", "Downloading", "DownloadFinished", "Rebooting", "Rebooted", "Abort"},
};
constexpr Names<5> kImuMode{
    {"NOT_SET", "ACC", "GYRO", "ACC_GYRO", "EULER"},
    {"NotSet", "Acc", "Gyro", "AccGyro", "Euler"},
};
// Entry 5 is the 90 Hz rate, after the 100 Hz one, as in the enumeration.
constexpr Names<8> kImuSampleRate{
    {"IMU_SR_UNSPECIFIED", "IMU_SR_OFF", "IMU_SR_25", "IMU_SR_50", "IMU_SR_100", "IMU_SR_90", "IMU_SR_200",
     "IMU_SR_400"},
    {"ImuSrUnspecified", "ImuSrOff", "ImuSr25", "ImuSr50", "ImuSr100", "ImuSr90", "ImuSr200", "ImuSr400"},
};
constexpr Names<7> kSamplingRate{
    {"SAMPLING_RATE_NONE", "SAMPLING_RATE_OFF", "SAMPLING_RATE_25", "SAMPLING_RATE_50", "SAMPLING_RATE_100",
     "SAMPLING_RATE_200", "SAMPLING_RATE_270"},
    {"None", "Off", "SamplingRate25", "SamplingRate50", "SamplingRate100", "SamplingRate200", "SamplingRate270"},
};
constexpr Names<4> kConfigError{
    {"CONFIG_ERR_SUCCESS", "CONFIG_ERR_HARDWARE", "CONFIG_ERR_PARAMETER", "CONFIG_ERR_UNKNOWN"},
    {"ConfigErrSuccess", "ConfigErrHardware", "ConfigErrParameter", "ConfigErrUnknown"},
};
constexpr Names<4> kTreadmillState{
    {"ST_INVALID", "ST_STOP", "ST_RUN", "ST_DECAY"},
    {"StInvalid", "StStop", "StRun", "StDecay"},
};

}  // namespace

// `#Type` becomes the type name and `k##Type` selects the table, so each table must be named k
// followed by its type's name.
#define STRIDEKIT_ENUM_INFO(Type)                          \
    template <>                                            \
    const EnumInfo& enum_info<Type>() noexcept {           \
        static constexpr EnumInfo kInfo = info(#Type, k##Type); \
        return kInfo;                                      \
    }

STRIDEKIT_ENUM_INFO(DeviceEvent)
STRIDEKIT_ENUM_INFO(FootStrike)
STRIDEKIT_ENUM_INFO(GaitPattern)
STRIDEKIT_ENUM_INFO(AbnormalGait)
STRIDEKIT_ENUM_INFO(OtaState)
STRIDEKIT_ENUM_INFO(ImuMode)
STRIDEKIT_ENUM_INFO(ImuSampleRate)
STRIDEKIT_ENUM_INFO(SamplingRate)
STRIDEKIT_ENUM_INFO(ConfigError)
STRIDEKIT_ENUM_INFO(TreadmillState)

#undef STRIDEKIT_ENUM_INFO

}  // namespace stridekit::message
