// Checksums of the link frames.
#pragma once

#include <cstdint>
#include <span>

namespace stridekit::crc {

// CRC-16/XMODEM: polynomial 0x1021, initial 0, not reflected, no final xor.
// With the processor's carry-less multiply where it has one (from 16 bytes
// on), else with tables.
std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept;

// The two ways crc16 computes, for the tests that hold them equal. The
// folding one may be called only where crc16_folding_available().
std::uint16_t crc16_tables(std::span<const std::uint8_t> data) noexcept;
bool crc16_folding_available() noexcept;
std::uint16_t crc16_folding(std::span<const std::uint8_t> data) noexcept;

// CRC-32/MPEG-2 register arithmetic fed with little-endian 32-bit words, as a
// word-wide hardware CRC unit computes it. Trailing bytes that do not fill a
// whole word are ignored.
std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept;

}  // namespace stridekit::crc
