#include "proto/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace stridekit::proto::json {

FloatDigits shortest_digits(float value) noexcept {
    // The scientific form of to_chars carries the shortest round-trip digits:
    // "-1.2345e-07", "1e+20", "0e+00".
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    FloatDigits d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < res.ptr && *p != 'e'; ++p)
        if (*p != '.') d.digits[d.n++] = *p;
    while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
    int exp10 = 0;
    if (p < res.ptr) {
        ++p;  // 'e'
        const bool neg_exp = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        for (; p < res.ptr; ++p) exp10 = exp10 * 10 + (*p - '0');
        if (neg_exp) exp10 = -exp10;
    }
    d.k = exp10 + 1;
    return d;
}

void append_float(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    const FloatDigits d = shortest_digits(value);
    const int n = d.n, k = d.k, e = k - n;
    // Laid out in a local buffer, appended once. At most a sign, 13 integer
    // digits and ".0", or "0." with 5 zeros and 9 digits.
    char buf[32];
    char* w = buf;
    auto put = [&w](const char* from, int count) {
        std::memcpy(w, from, static_cast<std::size_t>(count));
        w += count;
    };
    auto zeros = [&w](int count) {
        std::memset(w, '0', static_cast<std::size_t>(count));
        w += count;
    };
    if (d.negative) *w++ = '-';
    if (e >= 0 && k <= 13) {  // 250.0
        put(d.digits, n);
        zeros(e);
        put(".0", 2);
    } else if (k > 0 && k <= 13) {  // 12.34
        put(d.digits, k);
        *w++ = '.';
        put(d.digits + k, n - k);
    } else if (k > -6 && k <= 0) {  // 0.001234
        put("0.", 2);
        zeros(-k);
        put(d.digits, n);
    } else {  // 1e20, 1.5e-7
        *w++ = d.digits[0];
        if (n > 1) {
            *w++ = '.';
            put(d.digits + 1, n - 1);
        }
        *w++ = 'e';
        w = std::to_chars(w, buf + sizeof buf, k - 1).ptr;
    }
    out.append(buf, w);
}

void append_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s, run, i - run);
        run = i + 1;
        out += '\\';
        switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '\b': out += 'b'; break;
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\f': out += 'f'; break;
            case '\r': out += 'r'; break;
            default:
                out += "u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(s, run, s.size() - run);
    out += '"';
}

void append_base64_string(std::string& out, std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    out.resize(start + 2 + (bytes.size() + 2) / 3 * 4);
    char* w = out.data() + start;
    *w++ = '"';
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        *w++ = kAlphabet[v >> 18];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = kAlphabet[(v >> 6) & 63];
        *w++ = kAlphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        *w++ = kAlphabet[v >> 18];
        *w++ = kAlphabet[(v >> 12) & 63];
        *w++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *w++ = '=';
    }
    *w = '"';
}

}  // namespace stridekit::proto::json
