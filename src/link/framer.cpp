#include "link/framer.hpp"

#include <algorithm>
#include <cstring>

#include "util/crc.hpp"

namespace stridekit::link {
namespace {

std::uint16_t read_le16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

namespace detail {

// Length of the longest tail of `bytes` that is a proper beginning of the
// prefix: the only place where a frame may still start once more bytes come.
std::size_t partial_prefix_tail(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    const auto pre = layout.prefix();
    for (std::size_t len = std::min(pre.size() - 1, bytes.size()); len > 0; --len) {
        if (std::memcmp(bytes.data() + bytes.size() - len, pre.data(), len) == 0) return len;
    }
    return 0;
}

FrontScan check_crc(std::span<const std::uint8_t> frame, const FamilyLayout& layout) noexcept {
    FrontScan scan{FrontScan::Kind::Frame, frame.size()};
    if (layout.header_version == 2) {
        scan.received_crc = read_le16(frame.data() + frame.size() - 2);
        scan.computed_crc = crc::crc16(frame.first(frame.size() - 2));
    } else {
        scan.received_crc = read_be32(frame.data() + frame.size() - 4);
        scan.computed_crc = crc::crc32_words(frame.first(frame.size() - 4));
    }
    if (scan.received_crc != scan.computed_crc) scan.kind = FrontScan::Kind::BadCrc;
    return scan;
}

}  // namespace detail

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

std::size_t resync_length(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    const std::size_t passed = std::min<std::size_t>(layout.prefix_len, bytes.size());
    const auto rest = bytes.subspan(passed);
    const auto next = find_prefix(rest, layout);
    return passed + (next ? *next : rest.size() - detail::partial_prefix_tail(rest, layout));
}

}  // namespace stridekit::link
