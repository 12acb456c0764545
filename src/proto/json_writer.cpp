#include "proto/json_writer.hpp"

#include <charconv>
#include <cmath>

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
        std::from_chars(p, res.ptr, exp10);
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
    const std::string_view digits(d.digits, static_cast<std::size_t>(d.n));
    const int n = d.n, k = d.k, e = k - n;
    if (d.negative) out += '-';
    if (e >= 0 && k <= 13) {  // 250.0
        out += digits;
        out.append(static_cast<std::size_t>(e), '0');
        out += ".0";
    } else if (k > 0 && k <= 13) {  // 12.34
        out += digits.substr(0, static_cast<std::size_t>(k));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(k));
    } else if (k > -6 && k <= 0) {  // 0.001234
        out += "0.";
        out.append(static_cast<std::size_t>(-k), '0');
        out += digits;
    } else {  // 1e20, 1.5e-7
        out += digits[0];
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        char buf[8];
        const auto res = std::to_chars(buf, buf + sizeof buf, k - 1);
        out.append(buf, res.ptr);
    }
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
