// The decoder's fast path (decode_fast.cpp), used by the decoder itself and
// named here for the tests that hold it to the full decoder; and what both
// decoders do alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "message/sensor_app.hpp"

namespace stridekit::message {

// Decodes `payload` into `msg` (in its default state) when the payload holds
// only known fields with their own wire types, well formed. False as soon as
// it meets anything else: `msg` then holds a part of the message and the
// full decoder must decode the payload again from a default message.
// `spare_imu`, when given, becomes the IMU data (its lists' storage reused).
bool decode_sensor_app_fast(std::span<const std::uint8_t> payload, SensorApp& msg, ImuData* spare_imu = nullptr);

// As decode_sensor_app_fast, taking exactly the same payloads, but keeping
// only the gait result and the msg_id: every other field is checked and
// skipped. For a
// receiver that needs nothing else of a message it does not keep.
bool decode_gait_result_fast(std::span<const std::uint8_t> payload, SensorApp& msg);

// The full decoder alone, without the fast path (decode_sensor_app_into
// tries the fast path first), for the tests that compare the two.
Result<Unit, DecodeError> decode_sensor_app_full(std::span<const std::uint8_t> payload, SensorApp& msg);

// The nested message that an occurrence merges into: made at the first
// occurrence (even an empty one), kept for the later ones. IMU data takes the
// spare's lists, when there is a spare, so that their storage is reused.
template <class Msg>
Msg& message_to_merge_into(std::optional<Msg>& dst, ImuData* spare_imu) {
    if (!dst) {
        if constexpr (std::is_same_v<Msg, ImuData>) {
            if (spare_imu) return dst.emplace(std::move(*spare_imu));
        }
        dst.emplace();
    }
    return *dst;
}

}  // namespace stridekit::message
