// The shortest decimal that reads back to the same float (round to nearest,
// ties to even), choosing the one closest to the exact value when several
// are equally short. Same digits as std::to_chars, several times faster.
#pragma once

#include <cstdint>

namespace stridekit::text {

// |value| = mantissa * 10^exponent, with no trailing zero in `mantissa`
// (zero is mantissa 0, exponent 0); the sign is the float's. For finite
// values only. (Eight bytes: returned in one register.)
struct DecimalFloat {
    std::uint32_t mantissa = 0;
    std::int32_t exponent = 0;
};

DecimalFloat shortest_decimal(float value) noexcept;

}  // namespace stridekit::text
