// Small text helpers shared by log lines and renderings. They append to a
// caller's buffer and never allocate temporaries.
#pragma once

#include <bit>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

namespace stridekit::text {

inline constexpr std::uint32_t kPowersOf10[10] = {1,      10,      100,      1000,      10000,
                                                   100000, 1000000, 10000000, 100000000, 1000000000};

// Number of decimal digits of `v` (1 for 0).
inline int decimal_length(std::uint32_t v) noexcept {
    // The bit length gives the count or one less than it.
    const std::uint32_t x = v | 1;  // 0 has one digit, like 1
    const int guess = ((32 - std::countl_zero(x)) * 1233) >> 12;
    return guess + (x >= kPowersOf10[guess] ? 1 : 0);
}

// The eight decimal digits of v < 10^8 as ASCII, first digit in the lowest
// byte (the order they take in memory on a little-endian machine), computed
// in a register: lanes of 4, then 2, then 1 digit, divided in parallel.
inline std::uint64_t eight_ascii_digits(std::uint32_t v) noexcept {
    std::uint64_t x = (v / 10000) | (std::uint64_t{v % 10000} << 32);
    std::uint64_t q = ((x * 10486) >> 20) & 0x0000007F0000007Full;  // / 100 per lane
    x = q | ((x - q * 100) << 16);
    q = ((x * 103) >> 10) & 0x000F000F000F000Full;  // / 10 per lane
    x = q | ((x - q * 10) << 8);
    return x | 0x3030303030303030ull;
}

// The `n` lowest decimal digits of `v` (n = 1..10) as ASCII in the low n
// bytes of the result, first digit lowest; the higher bytes are zero.
inline unsigned __int128 ascii_digits(std::uint32_t v, int n) noexcept {
    const std::uint32_t top = v / 100000000;  // 0..42
    const unsigned __int128 all = (std::uint32_t{'0'} + top / 10) | ((std::uint32_t{'0'} + top % 10) << 8) |
                                  (static_cast<unsigned __int128>(eight_ascii_digits(v % 100000000)) << 16);
    return all >> (8 * (10 - n));
}

// "00" to "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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
