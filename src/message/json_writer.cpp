#include "message/json_writer.hpp"

#include <array>
#include <bit>
#include <cmath>

#include "util/shortest_float.hpp"
#include "util/text.hpp"

namespace stridekit::message::json {

// The digits are built in a register (see text::ascii_digits) and stored
// with one 16-byte copy, little-endian order putting the first digit first.
static_assert(std::endian::native == std::endian::little, "the number writers assume little-endian order");

namespace {

using u128 = unsigned __int128;

inline void store16(char* out, u128 bytes) noexcept { std::memcpy(out, &bytes, 16); }

}  // namespace

char* write_uint(char* out, std::uint32_t value) noexcept {
    // Most integers in messages are small: the shorter the number, the
    // shorter the chain of dependent multiplications. Below 10^4 the digits
    // come from the table of pairs.
    if (value < 100) {
        if (value < 10) {
            *out = static_cast<char>('0' + value);
            return out + 1;
        }
        std::memcpy(out, text::kDigitPairs + 2 * value, 2);
        return out + 2;
    }
    if (value < 10000) {
        const std::uint32_t high = value / 100, low = value % 100;
        if (high < 10) {
            *out = static_cast<char>('0' + high);
            std::memcpy(out + 1, text::kDigitPairs + 2 * low, 2);
            return out + 3;
        }
        std::memcpy(out, text::kDigitPairs + 2 * high, 2);
        std::memcpy(out + 2, text::kDigitPairs + 2 * low, 2);
        return out + 4;
    }
    const int n = text::decimal_length(value);
    if (value < 100000000) {
        const std::uint64_t digits = text::eight_ascii_digits(value) >> (8 * (8 - n));
        std::memcpy(out, &digits, 8);
        return out + n;
    }
    store16(out, text::ascii_digits(value, n));
    return out + n;
}

char* write_int(char* out, std::int32_t value) noexcept {
    *out = '-';
    const bool negative = value < 0;
    const std::uint32_t magnitude = negative ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    return write_uint(out + (negative ? 1 : 0), magnitude);
}

FloatDigits shortest_digits(float value) noexcept {
    const text::DecimalFloat dec = text::shortest_decimal(value);
    FloatDigits d;
    d.negative = std::signbit(value);
    d.n = text::decimal_length(dec.mantissa);
    store16(d.digits, text::ascii_digits(dec.mantissa, d.n));
    d.k = dec.exponent + d.n;
    return d;
}

namespace {

// write_float's layouts of n digits held in a register, first digit in its
// lowest byte and zeros above: a 64-bit one for up to 8 digits, a 128-bit
// one for 9. Each layout is one or two stores of the whole register.
template <class Digits>
char* layout_digits(char* w, Digits digits, int n, int k) noexcept {
    constexpr int kBytes = sizeof(Digits);
    constexpr Digits kZeros = ~Digits{0} / 0xFF * '0';  // '0' in every byte
    auto store = [](char* out, Digits bytes) { std::memcpy(out, &bytes, kBytes); };
    if (k >= n && k <= 13) {  // 250.0: the digits, zeros up to the point, ".0"
        store(w, digits | (kZeros & ~(~Digits{0} >> (8 * (kBytes - n)))));
        store(w + kBytes, kZeros);
        std::memcpy(w + k, ".0", 2);
        return w + k + 2;
    }
    if (k > 0 && k < n) {  // 12.34: the digits, then the fraction again one place on
        store(w, digits);
        w[k] = '.';
        store(w + k + 1, digits >> (8 * k));
        return w + n + 1;
    }
    if (k > -6 && k <= 0) {  // 0.001234
        const int lead = 2 - k;  // "0." and the zeros
        std::memcpy(w, "0.000000", 8);
        store(w + lead, digits);
        return w + lead + n;
    }
    // 1e20, 1.5e-7
    *w = static_cast<char>(digits & 0xFF);
    if (n > 1) {
        w[1] = '.';
        store(w + 2, digits >> 8);
        w += n + 1;
    } else {
        w += 1;
    }
    *w++ = 'e';
    return write_int(w, k - 1);
}

}  // namespace

char* write_float(char* w, float value) noexcept {
    if (!std::isfinite(value)) {
        std::memcpy(w, "null", 4);
        return w + 4;
    }
    const text::DecimalFloat dec = text::shortest_decimal(value);
    // n digits (at most 9), the first at 10^(k-1). Every layout fits in the
    // number room: at most 13 integer digits and ".0" (two stores of the
    // register), or the digits once more after a point or "0.00000".
    const int n = text::decimal_length(dec.mantissa), k = dec.exponent + n;
    *w = '-';
    w += std::signbit(value) ? 1 : 0;
    if (n <= 8) return layout_digits(w, text::eight_ascii_digits(dec.mantissa) >> (8 * (8 - n)), n, k);
    return layout_digits(w, text::ascii_digits(dec.mantissa, n), n, k);
}

void append_float(std::string& out, float value) {
    char buf[kNumberRoom];
    out.append(buf, write_float(buf, value));
}

void append_string(TextWriter& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    // Room for the worst case, every byte as \u00XX, and the quotes.
    char* w = out.room(s.size() * 6 + 2);
    *w++ = '"';
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != '"' && c != '\\') {
            *w++ = ch;
            continue;
        }
        *w++ = '\\';
        switch (c) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case '\b': *w++ = 'b'; break;
            case '\t': *w++ = 't'; break;
            case '\n': *w++ = 'n'; break;
            case '\f': *w++ = 'f'; break;
            case '\r': *w++ = 'r'; break;
            default:
                std::memcpy(w, "u00", 3);
                w[3] = kHex[c >> 4];
                w[4] = kHex[c & 0xF];
                w += 5;
        }
    }
    *w++ = '"';
    out.advance_to(w);
}

void append_string(std::string& out, std::string_view s) {
    TextWriter w(out);
    append_string(w, s);
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: three bytes take two lookups.
constexpr std::array<char, 2 * 4096> kBase64Pairs = [] {
    std::array<char, 2 * 4096> t{};
    for (std::size_t v = 0; v < 4096; ++v) {
        t[2 * v] = kBase64Alphabet[v >> 6];
        t[2 * v + 1] = kBase64Alphabet[v & 63];
    }
    return t;
}();

}  // namespace

void append_base64_string(TextWriter& out, std::span<const std::uint8_t> bytes) {
    char* w = out.room(2 + (bytes.size() + 2) / 3 * 4);
    *w++ = '"';
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, w += 4) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        std::memcpy(w, &kBase64Pairs[2 * (v >> 12)], 2);
        std::memcpy(w + 2, &kBase64Pairs[2 * (v & 0xFFF)], 2);
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *w++ = kBase64Alphabet[v >> 18];
        *w++ = kBase64Alphabet[(v >> 12) & 63];
        *w++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        *w++ = '=';
    }
    *w++ = '"';
    out.advance_to(w);
}

void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes) {
    TextWriter w(out);
    append_base64_string(w, bytes);
}

}  // namespace stridekit::message::json
