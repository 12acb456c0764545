// Pieces of the JSON text: numbers, strings and base64, each appended to the
// caller's buffer without temporary strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace stridekit::proto::json {

// The shortest decimal digits that read back to the same float: the value is
// digits * 10^(k - n), where n is the number of digits (no leading or
// trailing zeros; zero is the single digit "0" with k = 1).
struct FloatDigits {
    char digits[12];
    int n = 0;
    int k = 0;
    bool negative = false;
};

// For finite values only.
FloatDigits shortest_digits(float value) noexcept;

// Shortest round-trip digits laid out as 1.0, 12.34, 0.001234, 1e20,
// 1.5e-7; NaN and infinities as null.
void append_float(std::string& out, float value);

// "..." with the quotation mark, the reverse solidus and the control
// characters escaped; everything else copied unchanged.
void append_string(std::string& out, std::string_view s);

// "..." holding the standard, padded base64 encoding of the bytes.
void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace stridekit::proto::json
