// The protobuf wire format as the messages use it: the reading cursor and
// wire types (util/wire_cursor.hpp), the writer of the encoder and the host
// request, and the UTF-8 check of every reader of a string field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/wire_cursor.hpp"

namespace stridekit::message::wire {

using util::wire::Cursor;
using util::wire::Key;
using util::wire::KeyFault;
using util::wire::kShortKeys;
using util::wire::load_float;
using util::wire::low_32_bits;
using util::wire::WireType;
using enum util::wire::WireType;

// Bytes the varint of `v` takes (1 to 10).
constexpr std::size_t varint_size(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Seven bits a byte, least significant first.
inline void append_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void append_key(std::vector<std::uint8_t>& out, std::uint32_t number, WireType type) {
    append_varint(out, std::uint64_t{number} << 3 | type);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
inline bool valid_utf8(const std::uint8_t* p, const std::uint8_t* end) noexcept {
    while (p < end) {
        const std::uint8_t b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;  // overlong
            if (b == 0xED) hi = 0x9F;  // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;  // overlong
            if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end - p) < len) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i < len; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += len;
    }
    return true;
}

}  // namespace stridekit::message::wire
