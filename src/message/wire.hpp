// Pieces of the protobuf wire format shared by the decoder, the encoder and
// the host request: wire types and the varint writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stridekit::proto::wire {

enum WireType : std::uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLen = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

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

}  // namespace stridekit::proto::wire
