// The framer: finds link frames in received bytes.
//
// Pure functions of the bytes they are given, in the style of an HTTP
// request parser: each reports what lies at the front of a receive buffer
// (nothing complete yet, bytes before the next header prefix, bytes with no
// prefix at all, a whole frame whose CRC matches or one whose CRC does not,
// with its figures). The caller owns the buffer, the loop, the policy and
// the log records. Nothing here allocates.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "link/family.hpp"

namespace stridekit::link {

// 11 header bytes + the largest payload + 2 CRC bytes.
inline constexpr std::size_t kMaxFrameLength = 11 + 0xFFFF + 2;

// What lies at the front of the bytes.
struct FrontScan {
    enum class Kind : std::uint8_t {
        NeedMore,  // nothing to do until more bytes arrive
        Garbage,   // `length` bytes come before the next header prefix
        NoPrefix,  // no complete prefix: `length` bytes are of no use (a partial prefix at the end is not counted)
        Frame,     // a whole frame of `length` bytes, its CRC matching
        BadCrc,    // a whole frame of `length` bytes, its CRC not matching
    };
    Kind kind = Kind::NeedMore;
    std::size_t length = 0;
    // BadCrc: the CRC the frame carries and the one computed over it
    // (CRC-16 for header version 2, CRC-32 for version 0).
    std::uint32_t received_crc = 0;
    std::uint32_t computed_crc = 0;
};

// Whether the prefix starts at `at` (prefix_len bytes readable there). Every
// family's prefix has four or six bytes: fixed-size compares, no call.
inline bool prefix_at(const std::uint8_t* at, const FamilyLayout& layout) noexcept {
    assert(layout.prefix_len == 4 || layout.prefix_len == 6);
    if (std::memcmp(at, layout.prefix_bytes.data(), 4) != 0) return false;
    return layout.prefix_len == 4 || std::memcmp(at + 4, layout.prefix_bytes.data() + 4, 2) == 0;
}

// Where the first complete prefix starts after the first byte (`bytes` holds
// at least a prefix).
std::optional<std::size_t> search_prefix(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept;

// Where the first complete prefix starts. The usual case, frames back to
// back, is answered here; the search itself is apart.
inline std::optional<std::size_t> find_prefix(std::span<const std::uint8_t> bytes,
                                              const FamilyLayout& layout) noexcept {
    if (bytes.size() < layout.prefix_len) return std::nullopt;
    if (prefix_at(bytes.data(), layout)) return 0;
    return search_prefix(bytes, layout);
}

// The scan itself, inline so that the receive loop holds the usual case
// (frames back to back) without a call.
namespace detail {

std::size_t partial_prefix_tail(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept;
// A whole frame (Frame) or its CRC mismatch (BadCrc), with the figures.
FrontScan check_crc(std::span<const std::uint8_t> frame, const FamilyLayout& layout) noexcept;

// The length of the frame whose prefix is at the front; nothing while its
// length field has not fully arrived.
inline std::optional<std::size_t> frame_length(std::span<const std::uint8_t> bytes,
                                               const FamilyLayout& layout) noexcept {
    constexpr std::size_t kLengthOffset = 6;  // the length field follows the six prefix bytes
    if (bytes.size() < kLengthOffset + 2) return std::nullopt;
    const std::uint8_t* field = bytes.data() + kLengthOffset;
    if (layout.header_version == 2) return std::size_t{layout.header_len} + (field[0] | (field[1] << 8)) + 2;
    const std::size_t n = static_cast<std::size_t>((field[0] << 8) | field[1]);
    const std::size_t padding = (4 - n % 4) % 4;
    return n + padding + 4;
}

template <bool kReportNoPrefix>
inline FrontScan scan(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    using Kind = FrontScan::Kind;
    if (bytes.size() <= layout.header_len) return {};
    const auto found = find_prefix(bytes, layout);
    if (!found) {
        if constexpr (!kReportNoPrefix) return {};
        const std::size_t useless = bytes.size() - partial_prefix_tail(bytes, layout);
        if (useless == 0) return {};  // only the beginning of a prefix so far
        return {Kind::NoPrefix, useless};
    }
    if (*found > 0) return {Kind::Garbage, *found};
    const auto length = frame_length(bytes, layout);
    if (!length || *length > bytes.size()) return {};  // the rest of the frame is on its way
    return check_crc(bytes.first(*length), layout);
}

}  // namespace detail

// Looks at the front of `bytes`: waits while they hold no more than a
// header; otherwise finds the prefix, reads the frame's length and checks
// its CRC once the whole frame is there.
inline FrontScan scan_front(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    return detail::scan<true>(bytes, layout);
}

// The same for the bytes after a frame (taken or refused) in one pass over
// the buffer: bytes without a complete prefix are not reported (NoPrefix)
// but left for the next push, which may complete the prefix.
inline FrontScan scan_next(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept {
    return detail::scan<false>(bytes, layout);
}

// After the frame at the front was refused: how many bytes to drop so the
// front is the next prefix. Only the refused frame's prefix is passed over,
// never its declared length (a damaged length field must not swallow the
// frames behind it); without a further prefix, everything but a partial
// prefix at the end.
std::size_t resync_length(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept;

// What a whole version-2 frame carries.
struct FrameFields {
    std::uint8_t source = 0;
    std::uint8_t destination = 0;
    std::span<const std::uint8_t> payload;  // between the header and the CRC
};
inline FrameFields frame_fields(std::span<const std::uint8_t> frame, const FamilyLayout& layout) noexcept {
    constexpr std::size_t kSourceOffset = 8;
    constexpr std::size_t kDestinationOffset = 9;
    return FrameFields{
        .source = frame[kSourceOffset],
        .destination = frame[kDestinationOffset],
        .payload = frame.subspan(layout.header_len, frame.size() - layout.header_len - 2),
    };
}

}  // namespace stridekit::link
