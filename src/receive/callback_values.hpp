// What the application's gait callbacks are given of a gait result, and
// when.
#pragma once

#include <cstdint>
#include <limits>

#include "message/sensor_app.hpp"

namespace stridekit::receive {

struct AbnormalEvent {
    std::uint32_t timestamp;
    std::uint32_t sport_runtime;
    std::uint32_t sport_id;
    std::uint8_t abnormal_gait;  // low eight bits of the enumeration value
};

struct GaitData {
    std::uint32_t timestamp;
    std::uint32_t sport_runtime;
    std::uint32_t sport_id;
    std::uint8_t foot;     // low eight bits
    std::uint8_t pattern;  // low eight bits
    std::uint32_t gait_duration;
    std::uint32_t step_load;  // truncated toward zero; NaN and negatives 0; saturates at 2^32 - 1
};

// A result reports an abnormal-gait event, a step, both, or (invalid) neither.
inline bool is_abnormal_event(const message::GaitAnalysisResult& ga) noexcept { return ga.abnormal_gait > 0; }
inline bool is_step(const message::GaitAnalysisResult& ga) noexcept {
    return ga.pattern > 0 || ga.gait_duration != 0;
}

inline std::uint32_t step_load_to_u32(float step_load) noexcept {
    // NaN fails the comparison; negatives and fractions below 1 truncate to 0.
    if (!(step_load > 0.0f)) return 0;
    // The largest float below 2^32 is 4294967040; anything above is >= 2^32.
    if (step_load >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(step_load);
}

inline AbnormalEvent abnormal_event_of(const message::GaitAnalysisResult& ga) noexcept {
    return AbnormalEvent{
        .timestamp = ga.timestamp,
        .sport_runtime = ga.sport_runtime,
        .sport_id = ga.sport_id,
        .abnormal_gait = static_cast<std::uint8_t>(ga.abnormal_gait),
    };
}

inline GaitData gait_data_of(const message::GaitAnalysisResult& ga) noexcept {
    return GaitData{
        .timestamp = ga.timestamp,
        .sport_runtime = ga.sport_runtime,
        .sport_id = ga.sport_id,
        .foot = static_cast<std::uint8_t>(ga.foot),
        .pattern = static_cast<std::uint8_t>(ga.pattern),
        .gait_duration = ga.gait_duration,
        .step_load = step_load_to_u32(ga.step_load),
    };
}

}  // namespace stridekit::receive
