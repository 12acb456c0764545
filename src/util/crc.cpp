#include "util/crc.hpp"

#include <array>

namespace stridekit::crc {
namespace {

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t r = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
        table[i] = r;
    }
    return table;
}

// Slicing by sixteen: tables[k][b] is the register after the byte b followed
// by k zero bytes, so sixteen bytes are folded in with independent lookups
// instead of a chain of sixteen dependent ones (8 KiB of tables).
constexpr std::array<std::array<std::uint16_t, 256>, 16> make_crc16_slices() {
    std::array<std::array<std::uint16_t, 256>, 16> tables{};
    tables[0] = make_crc16_table();
    for (std::size_t k = 1; k < tables.size(); ++k)
        for (unsigned b = 0; b < 256; ++b) {
            const std::uint16_t prev = tables[k - 1][b];
            tables[k][b] = static_cast<std::uint16_t>((prev << 8) ^ tables[0][prev >> 8]);
        }
    return tables;
}

constexpr std::array<std::uint32_t, 256> make_crc32_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i << 24;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        table[i] = r;
    }
    return table;
}

constexpr auto kCrc16Slices = make_crc16_slices();
constexpr const auto& kCrc16Table = kCrc16Slices[0];
constexpr auto kCrc32Table = make_crc32_table();

static_assert(kCrc16Table[1] == 0x1021 && kCrc16Table[2] == 0x2042 && kCrc16Table[255] == 0x1EF0);
static_assert(kCrc32Table[1] == 0x04C11DB7u);

}  // namespace

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
    // Non-augmented table form; equal to the augmented register arithmetic.
    // The register's two bytes fold into the first two bytes of each block.
    const auto& t = kCrc16Slices;
    std::uint16_t r = 0;
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    for (; end - p >= 16; p += 16) {
        r = static_cast<std::uint16_t>(
            (t[15][p[0] ^ (r >> 8)] ^ t[14][p[1] ^ (r & 0xFF)]) ^ (t[13][p[2]] ^ t[12][p[3]]) ^
            ((t[11][p[4]] ^ t[10][p[5]]) ^ (t[9][p[6]] ^ t[8][p[7]])) ^
            ((t[7][p[8]] ^ t[6][p[9]]) ^ (t[5][p[10]] ^ t[4][p[11]])) ^
            ((t[3][p[12]] ^ t[2][p[13]]) ^ (t[1][p[14]] ^ t[0][p[15]])));
    }
    if (end - p >= 8) {
        r = static_cast<std::uint16_t>(t[7][p[0] ^ (r >> 8)] ^ t[6][p[1] ^ (r & 0xFF)] ^ t[5][p[2]] ^ t[4][p[3]] ^
                                       t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
        p += 8;
    }
    for (; p != end; ++p) r = static_cast<std::uint16_t>((r << 8) ^ kCrc16Table[(r >> 8) ^ *p]);
    return r;
}

std::uint32_t crc32_words(std::span<const std::uint8_t> data) noexcept {
    std::uint32_t r = 0xFFFFFFFFu;
    const std::size_t words = data.size() / 4;
    for (std::size_t w = 0; w < words; ++w) {
        const std::uint8_t* d = data.data() + 4 * w;
        r ^= static_cast<std::uint32_t>(d[0]) | static_cast<std::uint32_t>(d[1]) << 8 |
             static_cast<std::uint32_t>(d[2]) << 16 | static_cast<std::uint32_t>(d[3]) << 24;
        for (int i = 0; i < 4; ++i) r = (r << 8) ^ kCrc32Table[r >> 24];
    }
    return r;
}

}  // namespace stridekit::crc
