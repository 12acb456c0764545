// Shortest round-trip decimals of binary32 values by the method of Ulf
// Adams, "Ryu: fast float-to-string conversion" (PLDI 2018): the interval of
// decimals that round to the value is scaled by a 61-bit approximation of a
// power of five, then digits are removed while the interval still holds a
// shorter decimal.
#include "util/shortest_float.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace stridekit::text {

namespace {

using u128 = unsigned __int128;

constexpr int kMantissaBits = 23;
constexpr int kBias = 127;
constexpr int kPow5InvBits = 59;
constexpr int kPow5Bits = 61;

// ceil(log2(5^e)) for e >= 1, and 1 for e = 0.
constexpr int pow5bits(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359u) >> 19) + 1; }
// floor(log10(2^e)) and floor(log10(5^e)), for the exponents of binary32.
constexpr std::uint32_t log10_pow2(int e) { return (static_cast<std::uint32_t>(e) * 78913u) >> 18; }
constexpr std::uint32_t log10_pow5(int e) { return (static_cast<std::uint32_t>(e) * 732923u) >> 20; }

constexpr u128 pow5(int e) {
    u128 p = 1;
    for (int i = 0; i < e; ++i) p *= 5;
    return p;
}

// 5^i scaled to exactly 61 bits (truncated).
constexpr std::array<std::uint64_t, 47> kPow5Split = [] {
    std::array<std::uint64_t, 47> t{};
    for (int i = 0; i < 47; ++i) {
        const int shift = pow5bits(i) - kPow5Bits;
        const u128 p = pow5(i);
        t[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(shift >= 0 ? p >> shift : p << -shift);
    }
    return t;
}();

// floor(2^(pow5bits(i) - 1 + 59) / 5^i) + 1. For i = 30 the power of two is
// 2^128, one past u128; (2^128 - 1) / 5^i has the same floor since 5^i does
// not divide 2^128.
constexpr std::array<std::uint64_t, 31> kPow5InvSplit = [] {
    std::array<std::uint64_t, 31> t{};
    for (int i = 0; i < 31; ++i) {
        const int shift = pow5bits(i) - 1 + kPow5InvBits;
        const u128 num = shift >= 128 ? ~u128{0} : u128{1} << shift;
        t[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(num / pow5(i) + 1);
    }
    return t;
}();

static_assert(kPow5Split[0] == std::uint64_t{1} << 60);
static_assert(kPow5InvSplit[0] == (std::uint64_t{1} << 59) + 1);

inline std::uint32_t mul_shift(std::uint32_t m, std::uint64_t factor, int shift) {
    return static_cast<std::uint32_t>((u128{m} * factor) >> shift);
}

inline bool multiple_of_pow5(std::uint32_t value, std::uint32_t p) {
    std::uint32_t count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count >= p;
}

inline bool multiple_of_pow2(std::uint32_t value, std::uint32_t p) { return (value & ((1u << p) - 1)) == 0; }

}  // namespace

DecimalFloat shortest_decimal(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t ieee_mantissa = bits & ((1u << kMantissaBits) - 1);
    const std::uint32_t ieee_exponent = (bits >> kMantissaBits) & 0xFF;
    if (ieee_exponent == 0 && ieee_mantissa == 0) return {};

    // The value is m2 * 2^e2; two more bits give room for the interval's ends.
    int e2;
    std::uint32_t m2;
    if (ieee_exponent == 0) {
        e2 = 1 - kBias - kMantissaBits - 2;
        m2 = ieee_mantissa;
    } else {
        e2 = static_cast<int>(ieee_exponent) - kBias - kMantissaBits - 2;
        m2 = (1u << kMantissaBits) | ieee_mantissa;
    }
    const bool accept_bounds = (m2 & 1) == 0;  // ties to even: the ends round to the value

    // Value, upper and lower end of the rounding interval, times 4.
    const std::uint32_t mv = 4 * m2;
    const std::uint32_t mp = 4 * m2 + 2;
    const std::uint32_t mm_shift = (ieee_mantissa != 0 || ieee_exponent <= 1) ? 1 : 0;
    const std::uint32_t mm = 4 * m2 - 1 - mm_shift;

    std::uint32_t vr, vp, vm;
    int e10;
    bool vm_trailing_zeros = false;
    bool vr_trailing_zeros = false;
    std::uint32_t last_removed = 0;
    if (e2 >= 0) {
        const std::uint32_t q = log10_pow2(e2);
        e10 = static_cast<int>(q);
        const int k = kPow5InvBits + pow5bits(static_cast<int>(q)) - 1;
        const int i = -e2 + static_cast<int>(q) + k;
        vr = mul_shift(mv, kPow5InvSplit[q], i);
        vp = mul_shift(mp, kPow5InvSplit[q], i);
        vm = mul_shift(mm, kPow5InvSplit[q], i);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            // One removed digit is needed even when the loop below removes none.
            const int l = kPow5InvBits + pow5bits(static_cast<int>(q - 1)) - 1;
            last_removed = mul_shift(mv, kPow5InvSplit[q - 1], -e2 + static_cast<int>(q) - 1 + l) % 10;
        }
        if (q <= 9) {
            // At most one of mp, mv and mm is a multiple of 5.
            if (mv % 5 == 0)
                vr_trailing_zeros = multiple_of_pow5(mv, q);
            else if (accept_bounds)
                vm_trailing_zeros = multiple_of_pow5(mm, q);
            else
                vp -= multiple_of_pow5(mp, q) ? 1 : 0;
        }
    } else {
        const std::uint32_t q = log10_pow5(-e2);
        e10 = static_cast<int>(q) + e2;
        const int i = -e2 - static_cast<int>(q);
        const int k = pow5bits(i) - kPow5Bits;
        int j = static_cast<int>(q) - k;
        vr = mul_shift(mv, kPow5Split[static_cast<std::size_t>(i)], j);
        vp = mul_shift(mp, kPow5Split[static_cast<std::size_t>(i)], j);
        vm = mul_shift(mm, kPow5Split[static_cast<std::size_t>(i)], j);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            j = static_cast<int>(q) - 1 - (pow5bits(i + 1) - kPow5Bits);
            last_removed = mul_shift(mv, kPow5Split[static_cast<std::size_t>(i + 1)], j) % 10;
        }
        if (q <= 1) {
            // mv = 4 * m2 has at least two trailing zero bits; mm has one
            // exactly when mm_shift is 1; mp = mv + 2 has one.
            vr_trailing_zeros = true;
            if (accept_bounds)
                vm_trailing_zeros = mm_shift == 1;
            else
                --vp;
        } else if (q < 31) {
            vr_trailing_zeros = multiple_of_pow2(mv, q - 1);
        }
    }

    // Remove digits while the interval still holds a shorter decimal.
    int removed = 0;
    std::uint32_t output;
    if (vm_trailing_zeros || vr_trailing_zeros) {
        while (vp / 10 > vm / 10) {
            vm_trailing_zeros &= vm % 10 == 0;
            vr_trailing_zeros &= last_removed == 0;
            last_removed = vr % 10;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        if (vm_trailing_zeros) {
            while (vm % 10 == 0) {
                vr_trailing_zeros &= last_removed == 0;
                last_removed = vr % 10;
                vr /= 10;
                vp /= 10;
                vm /= 10;
                ++removed;
            }
        }
        if (vr_trailing_zeros && last_removed == 5 && vr % 2 == 0) last_removed = 4;  // exactly ...50..0: to even
        output = vr + (((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed >= 5) ? 1 : 0);
    } else {
        // The common case: only whether the removed digits round up matters.
        bool round_up = last_removed >= 5;
        while (vp / 100 > vm / 100) {
            round_up = vr % 100 >= 50;
            vr /= 100;
            vp /= 100;
            vm /= 100;
            removed += 2;
        }
        if (vp / 10 > vm / 10) {
            round_up = vr % 10 >= 5;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        output = vr + ((vr == vm || round_up) ? 1 : 0);
    }
    int exponent = e10 + removed;
    // The interval may end on a multiple of ten; the digits carry no trailing zero.
    while (output % 10 == 0) {
        output /= 10;
        ++exponent;
    }
    return {output, exponent};
}

}  // namespace stridekit::text
