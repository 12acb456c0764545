// The framer: finds link frames in received bytes.
//
// Pure functions of the bytes they are given, in the style of an HTTP
// request parser: each reports what lies at the front of a receive buffer
// (nothing complete yet, bytes before the next header prefix, bytes with no
// prefix at all, a whole frame whose CRC matches or one whose CRC does not,
// with its figures). The caller owns the buffer, the loop, the policy and
// the log records. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Looks at the front of `bytes`: waits while they hold no more than a
// header; otherwise finds the prefix, reads the frame's length and checks
// its CRC once the whole frame is there.
FrontScan scan_front(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept;

// Where the first complete prefix starts.
std::optional<std::size_t> find_prefix(std::span<const std::uint8_t> bytes, const FamilyLayout& layout) noexcept;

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
FrameFields frame_fields(std::span<const std::uint8_t> frame, const FamilyLayout& layout) noexcept;

}  // namespace stridekit::link
