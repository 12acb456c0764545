// Shortest round-trip decimals of binary32 values by the method of Raffaello
// Giulietti, "The Schubfach way to render doubles" (2020), applied to
// binary32. The value's rounding interval is scaled by a 63-bit
// approximation of a power of ten chosen so that the interval is narrower
// than one unit of the next decimal place: at most one decimal with a digit
// fewer lies in it, and when none does, the decimal of the full length
// closest to the value is the answer. Three multiplications, no loop over
// the digits.
#include "util/shortest_float.hpp"

#include <array>
#include <bit>

namespace stridekit::text {

namespace {

using u128 = unsigned __int128;

constexpr int kMantissaBits = 23;
constexpr std::uint32_t kHidden = 1u << kMantissaBits;
constexpr int kMinExponent = -149;  // of the significand's last bit, for subnormals

// floor(q * log10(2)), floor(q * log10(2) + log10(3/4)) and
// floor(e * log2(10)), exact over the exponents used here.
constexpr int floor_log10_pow2(int q) { return static_cast<int>((std::int64_t{q} * 661'971'961'083) >> 41); }
constexpr int floor_log10_three_quarters_pow2(int q) {
    return static_cast<int>((std::int64_t{q} * 661'971'961'083 - 274'743'187'321) >> 41);
}
constexpr int floor_log2_pow10(int e) { return static_cast<int>((std::int64_t{e} * 913'124'641'741) >> 38); }

// The powers of ten 10^e, e = kMinPow10..kMaxPow10, each as the 63 bits
// g = floor(10^e * 2^(62 - floor_log2_pow10(e))) + 1, in [2^62, 2^63].
constexpr int kMinPow10 = -31;  // -floor_log10_pow2(104), the largest exponent
constexpr int kMaxPow10 = 45;   // -floor_log10_pow2(-149)

// Compile-time helpers for the table: a 192-bit integer as three words.
struct Wide192 {
    std::uint64_t w[3] = {};
};

constexpr Wide192 times_ten(Wide192 x) {
    std::uint64_t carry = 0;
    for (auto& word : x.w) {
        const u128 p = u128{word} * 10 + carry;
        word = static_cast<std::uint64_t>(p);
        carry = static_cast<std::uint64_t>(p >> 64);
    }
    return x;
}

// The 64 bits of x from bit `shift` up (shift in 0..127).
constexpr std::uint64_t bits_from(const Wide192& x, int shift) {
    const int word = shift / 64, bit = shift % 64;
    if (bit == 0) return x.w[word];
    return (x.w[word] >> bit) | (x.w[word + 1] << (64 - bit));
}

constexpr std::uint64_t pow10_significand(int e) {
    const int shift = 62 - floor_log2_pow10(e);
    if (e >= 0) {
        Wide192 p;
        p.w[0] = 1;
        for (int i = 0; i < e; ++i) p = times_ten(p);
        if (shift >= 0) return (p.w[0] << shift) + 1;  // 10^e < 2^(63 - shift): fits
        return bits_from(p, -shift) + 1;
    }
    // floor(2^shift / 10^-e), by long division one bit at a time.
    u128 divisor = 1;
    for (int i = 0; i < -e; ++i) divisor *= 10;
    u128 rest = 0;
    std::uint64_t quotient = 0;
    for (int bit = shift; bit >= 0; --bit) {
        rest = (rest << 1) | (bit == shift ? 1 : 0);
        quotient <<= 1;
        if (rest >= divisor) {
            rest -= divisor;
            quotient |= 1;
        }
    }
    return quotient + 1;
}

constexpr std::array<std::uint64_t, kMaxPow10 - kMinPow10 + 1> kPow10 = [] {
    std::array<std::uint64_t, kMaxPow10 - kMinPow10 + 1> t{};
    for (int e = kMinPow10; e <= kMaxPow10; ++e) t[static_cast<std::size_t>(e - kMinPow10)] = pow10_significand(e);
    return t;
}();

static_assert(kPow10[0 - kMinPow10] == (std::uint64_t{1} << 62) + 1);    // 10^0
static_assert(kPow10[1 - kMinPow10] == (std::uint64_t{5} << 60) + 1);    // 10^1 = 5 * 2
static_assert(kPow10[2 - kMinPow10] == (std::uint64_t{25} << 58) + 1);   // 10^2 = 25 * 4
static_assert(kPow10[-1 - kMinPow10] == 0x6666666666666666u + 1);       // 10^-1 = 2^-4 * 1.6

// x * g / 2^95, rounded to odd: the result's last bit is set when any bit
// was dropped, so that comparisons with the interval's ends stay exact.
inline std::uint32_t round_to_odd(std::uint64_t g, std::uint64_t x) noexcept {
    const auto high = static_cast<std::uint64_t>((u128{g} * x) >> 64);
    return static_cast<std::uint32_t>((high >> 31) | (((high & 0x7FFFFFFFu) + 0x7FFFFFFFu) >> 31));
}

// No trailing zeros: four at a time, then one.
inline DecimalFloat without_trailing_zeros(DecimalFloat d) noexcept {
    while (d.mantissa % 10000 == 0) {
        d.mantissa /= 10000;
        d.exponent += 4;
    }
    while (d.mantissa % 10 == 0) {
        d.mantissa /= 10;
        d.exponent += 1;
    }
    return d;
}

// The shortest decimal in the rounding interval of c * 2^q, without
// trailing zeros.
inline DecimalFloat to_decimal(int q, std::uint32_t c) noexcept {
    const std::uint32_t accept = (c & 1) == 0 ? 1 : 0;  // ties to even: an even value owns its ends
    const std::uint64_t cb = std::uint64_t{c} << 2;
    const std::uint64_t cbr = cb + 2;
    std::uint64_t cbl;
    int k;
    if (c != kHidden || q == kMinExponent) {
        cbl = cb - 2;
        k = floor_log10_pow2(q);
    } else {  // a power of two: the interval below is half as wide
        cbl = cb - 1;
        k = floor_log10_three_quarters_pow2(q);
    }
    const int h = q + floor_log2_pow10(-k) + 33;  // 33..36
    const std::uint64_t g = kPow10[static_cast<std::size_t>(-k - kMinPow10)];
    // The value and the interval's ends at scale 10^k, times 4, rounded to odd.
    const std::uint32_t vb = round_to_odd(g, cb << h);
    const std::uint32_t vbl = round_to_odd(g, cbl << h) + (accept ^ 1);
    const std::uint32_t vbr = round_to_odd(g, cbr << h) - (accept ^ 1);
    const std::uint32_t s = vb >> 2;
    if (s >= 10) {
        // One digit fewer: the multiples of ten next to s.
        const std::uint32_t sp10 = s / 10 * 10;
        const std::uint32_t tp10 = sp10 + 10;
        const bool below_in = vbl <= sp10 << 2;
        const bool above_in = tp10 << 2 <= vbr;
        if (below_in != above_in) return without_trailing_zeros({(below_in ? sp10 : tp10) / 10, k + 1});
    }
    // The full length. Neither s nor t ends in a zero here when s >= 10: a
    // multiple of ten in the interval was taken above.
    const std::uint32_t t = s + 1;
    const bool s_in = vbl <= s << 2;
    const bool t_in = t << 2 <= vbr;
    std::uint32_t digits;
    if (s_in != t_in) {
        digits = s_in ? s : t;
    } else {
        // Both in: the closer one, the even one on a tie.
        const auto cmp = static_cast<std::int32_t>(vb - ((s + t) << 1));
        digits = cmp < 0 || (cmp == 0 && (s & 1) == 0) ? s : t;
    }
    if (digits == 10) return {1, k + 1};  // t of s = 9, for the smallest subnormals
    return {digits, k};
}

}  // namespace

DecimalFloat shortest_decimal(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t fraction = bits & (kHidden - 1);
    const int biased = static_cast<int>((bits >> kMantissaBits) & 0xFF);
    if (biased == 0 && fraction == 0) return {};
    DecimalFloat d;
    if (biased == 0) {
        d = to_decimal(kMinExponent, fraction);
    } else {
        const std::uint32_t c = kHidden | fraction;
        const int q = biased - 150;
        // Integers below 2^24 are their own shortest decimal.
        if (q < 0 && q > -24 && (c & ((1u << -q) - 1)) == 0) {
            d = without_trailing_zeros({c >> -q, 0});
        } else {
            d = to_decimal(q, c);
        }
    }
    return d;
}

}  // namespace stridekit::text
