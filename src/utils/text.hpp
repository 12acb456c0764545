// Small text helpers shared by log lines and renderings. They append to a
// caller's buffer and never allocate temporaries.
#pragma once

#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace stridekit::text {

template <class Int>
    requires std::is_integral_v<Int>
inline void append_int(std::string& out, Int value) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

// Zero-padded upper-case hexadecimal of exactly `digits` digits.
inline void append_hex_upper(std::string& out, std::uint32_t value, int digits) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// Lower-case hexadecimal without padding.
inline void append_hex_lower(std::string& out, std::uint32_t value) {
    char buf[9];
    auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
    out.append(buf, res.ptr);
}

// [4b, 4c, 02]
inline void append_hex_list(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0xF];
    }
    out += ']';
}

// [75, 76, 2]
inline void append_dec_list(std::string& out, std::span<const std::uint8_t> bytes) {
    out += '[';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ", ";
        append_int(out, bytes[i]);
    }
    out += ']';
}

}  // namespace stridekit::text
