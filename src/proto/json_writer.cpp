/*
 * Formats numbers, escaped strings and base64 straight into character buffers. The pointer-based
 * writers return the position just past what they wrote, so callers can chain them. The string
 * overloads reserve worst-case room through TextWriter, write in place and then advance to the
 * final pointer. A float is split into its shortest round-trip digits and exponent, then laid out
 * in one of four shapes, chosen by where the decimal point falls.
 */
#include "proto/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "utils/shortest_float.hpp"
#include "utils/text.hpp"

namespace stridekit::proto::json {

char* write_uint(char* out, std::uint32_t value) noexcept {
    const int n = text::decimal_length(value);
    text::write_digits(out, value, n);
    return out + n;
}

char* write_int(char* out, std::int32_t value) noexcept {
    if (value >= 0) return write_uint(out, static_cast<std::uint32_t>(value));
    *out++ = '-';
    // Negating in unsigned arithmetic covers the lowest value: -2147483648 becomes 2147483648,
    // which has no positive int32 form.
    return write_uint(out, 0u - static_cast<std::uint32_t>(value));
}

FloatDigits shortest_digits(float value) noexcept {
    const text::DecimalFloat dec = text::shortest_decimal(value);
    FloatDigits d;
    d.negative = dec.negative;
    d.n = text::decimal_length(dec.mantissa);
    text::write_digits(d.digits, dec.mantissa, d.n);
    // k counts the digits before the decimal point: 12.34 has mantissa 1234, exponent -2 and n 4,
    // so k is 2.
    d.k = dec.exponent + d.n;
    return d;
}

char* write_float(char* w, float value) noexcept {
    if (!std::isfinite(value)) {
        std::memcpy(w, "null", 4);
        return w + 4;
    }
    const text::DecimalFloat dec = text::shortest_decimal(value);
    // n digits, the first at 10^(k-1): at most a sign, 13 integer digits
    // and ".0", or "0." with 5 zeros and 9 digits.
    const int n = text::decimal_length(dec.mantissa), k = dec.exponent + n, e = dec.exponent;
    if (dec.negative) *w++ = '-';
    // Integer values get all their digits, then e zeros, then .0: 250 has mantissa 25, e 1, n 2
    // and k 3, giving 250.0.
    if (e >= 0 && k <= 13) {  // 250.0
        text::write_digits(w, dec.mantissa, n);
        w += n;
        std::memset(w, '0', static_cast<std::size_t>(e));
        w += e;
        *w++ = '.';
        *w++ = '0';
    } else if (k > 0 && k <= 13) {  // 12.34
        // The point falls inside the digits: for 12.34 the scale is 10^(4-2) = 100, so 12 is
        // written, then the point, then 34.
        const std::uint32_t scale = text::kPowersOf10[n - k];
        text::write_digits(w, dec.mantissa / scale, k);
        w[k] = '.';
        text::write_digits(w + k + 1, dec.mantissa % scale, n - k);
        w += n + 1;
    } else if (k > -6 && k <= 0) {  // 0.001234
        *w++ = '0';
        *w++ = '.';
        // The point comes before the digits: 0.001234 has n 4 and k -2, so two zeros follow "0."
        // and then 1234.
        std::memset(w, '0', static_cast<std::size_t>(-k));
        w += -k;
        text::write_digits(w, dec.mantissa, n);
        w += n;
    } else {  // 1e20, 1.5e-7
        // The digits are written one place to the right, and the first is copied back to the
        // front, where the point then overwrites its duplicate. 1.5e-7 has mantissa 15, n 2, k -6
        // and exponent k-1 = -7; 1e20 has a single digit, so no point is written.
        text::write_digits(w + 1, dec.mantissa, n);
        w[0] = w[1];
        if (n > 1) {
            w[1] = '.';
            w += n + 1;
        } else {
            w += 1;
        }
        *w++ = 'e';
        w = write_int(w, k - 1);
    }
    return w;
}

void append_float(std::string& out, float value) {
    char buf[kMaxNumberChars];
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

void append_base64_string(TextWriter& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char* w = out.room(2 + (bytes.size() + 2) / 3 * 4);
    *w++ = '"';
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *w++ = kAlphabet[v >> 18];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = kAlphabet[(v >> 6) & 63];
        *w++ = kAlphabet[v & 63];
    }
    // One leftover byte gives two characters and ==, so "M" gives TQ==; two leftover bytes give
    // three characters and one =.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *w++ = kAlphabet[v >> 18];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *w++ = '=';
    }
    *w++ = '"';
    out.advance_to(w);
}

void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes) {
    TextWriter w(out);
    append_base64_string(w, bytes);
}

}  // namespace stridekit::proto::json
