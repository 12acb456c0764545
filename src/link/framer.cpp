#include "link/framer.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "util/crc.hpp"

namespace stridekit::link {
namespace {

constexpr std::uint8_t kCrc16HeaderVersion = 2;
constexpr std::size_t kLengthOffset = 6;  // the length field follows the six prefix bytes
constexpr std::size_t kSourceOffset = 8;
constexpr std::size_t kDestinationOffset = 9;

std::uint16_t read_le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint16_t read_be16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Whether the prefix starts at `at` (prefix_len bytes readable there). Every
// family's prefix has four or six bytes: fixed-size compares, no call.
bool prefix_at(const std::uint8_t* at, const FamilyLayout& layout) noexcept {
    assert(layout.prefix_len == 4 || layout.prefix_len == 6);
    if (std::memcmp(at, layout.prefix_bytes.data(), 4) != 0) return false;
    return layout.prefix_len == 4 || std::memcmp(at + 4, layout.prefix_bytes.data() + 4, 2) == 0;
}

// Linear: jumps from one occurrence of the prefix's first byte to the next,
// from the second byte on.
std::optional<std::size_t> search_prefix(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    const std::uint8_t first = layout.prefix_bytes[0];
    const std::uint8_t* begin = bytes.data();
    const std::uint8_t* last = begin + (bytes.size() - layout.prefix_len);  // last possible start
    const std::uint8_t* p = begin + 1;
    while (p <= last) {
        p = static_cast<const std::uint8_t*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
        if (!p) return std::nullopt;
        if (prefix_at(p, layout)) return static_cast<std::size_t>(p - begin);
        ++p;
    }
    return std::nullopt;
}

// Length of the longest tail of `bytes` that is a proper beginning of the
// prefix: the only place where a frame may still start once more bytes come.
std::size_t partial_prefix_tail(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    const auto pre = layout.prefix();
    for (std::size_t len = std::min(pre.size() - 1, bytes.size()); len > 0; --len) {
        if (std::memcmp(bytes.data() + bytes.size() - len, pre.data(), len) == 0) return len;
    }
    return 0;
}

// The length of the frame whose prefix is at the front; nothing while its
// length field has not fully arrived.
std::optional<std::size_t> frame_length(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    if (bytes.size() < kLengthOffset + 2) return std::nullopt;
    const std::uint8_t* field = bytes.data() + kLengthOffset;
    if (layout.header_version == kCrc16HeaderVersion) return std::size_t{layout.header_len} + read_le16(field) + 2;
    const std::size_t n = read_be16(field);
    const std::size_t padding = (4 - n % 4) % 4;
    return n + padding + 4;
}

FrontScan check_crc(std::span<const std::uint8_t> frame, const FamilyLayout& layout) noexcept {
    FrontScan scan{FrontScan::Kind::Frame, frame.size()};
    if (layout.header_version == kCrc16HeaderVersion) {
        scan.received_crc = read_le16(frame.data() + frame.size() - 2);
        scan.computed_crc = crc::crc16(frame.first(frame.size() - 2));
    } else {
        scan.received_crc = read_be32(frame.data() + frame.size() - 4);
        scan.computed_crc = crc::crc32_words(frame.first(frame.size() - 4));
    }
    if (scan.received_crc != scan.computed_crc) scan.kind = FrontScan::Kind::BadCrc;
    return scan;
}

}  // namespace

// The usual case, frames back to back, is answered here; the search itself
// is apart.
std::optional<std::size_t> find_prefix(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    if (bytes.size() < layout.prefix_len) return std::nullopt;
    if (prefix_at(bytes.data(), layout)) return 0;
    return search_prefix(bytes, layout);
}

FrontScan scan_front(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    using Kind = FrontScan::Kind;
    if (bytes.size() <= layout.header_len) return {};
    const auto found = find_prefix(bytes, layout);
    if (!found) {
        const std::size_t useless = bytes.size() - partial_prefix_tail(bytes, layout);
        if (useless == 0) return {};  // only the beginning of a prefix so far
        return {Kind::NoPrefix, useless};
    }
    if (*found > 0) return {Kind::Garbage, *found};
    const auto length = frame_length(bytes, layout);
    if (!length || *length > bytes.size()) return {};  // the rest of the frame is on its way
    return check_crc(bytes.first(*length), layout);
}

std::size_t resync_length(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    const std::size_t passed = std::min<std::size_t>(layout.prefix_len, bytes.size());
    const auto rest = bytes.subspan(passed);
    const auto next = find_prefix(rest, layout);
    return passed + (next ? *next : rest.size() - partial_prefix_tail(rest, layout));
}

FrameFields frame_fields(std::span<const std::uint8_t> frame, const FamilyLayout& layout) noexcept {
    return FrameFields{
        .source = frame[kSourceOffset],
        .destination = frame[kDestinationOffset],
        .payload = frame.subspan(layout.header_len, frame.size() - layout.header_len - 2),
    };
}

}  // namespace stridekit::link
