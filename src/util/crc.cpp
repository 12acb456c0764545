#include "util/crc.hpp"

#include <array>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define STRIDEKIT_HAVE_CLMUL 1
#endif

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

#if STRIDEKIT_HAVE_CLMUL
// x^n mod P for the CRC polynomial P = x^16 + 0x1021, as 16 bits.
constexpr std::uint64_t x_pow_mod(unsigned n) {
    std::uint32_t r = 1;  // x^0
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if (r & 0x10000u) r ^= 0x11021u;
    }
    return r;
}

// Carry-less multiply folding. The data is taken as one polynomial, its
// first bit the highest coefficient; zeros in front change nothing (the
// register starts at 0), so the data is padded in front to whole 16-byte
// blocks. A block held in a register with its bytes reversed has its first
// bit at bit 127. With the accumulator A = Ah x^64 + Al, the next block B
// gives A x^128 + B = Ah x^192 + Al x^128 + B, congruent modulo P to
// Ah (x^192 mod P) + Al (x^128 mod P) + B: two 64-by-16-bit products that
// stay well inside 128 bits. The CRC is A x^16 mod P, reached by folding A
// to 80 and then to 64 bits the same way and a Barrett reduction.
constexpr std::uint64_t kPoly = 0x11021;
constexpr std::uint64_t kFoldHigh = x_pow_mod(192);
constexpr std::uint64_t kFoldLow = x_pow_mod(128);
constexpr std::uint64_t kTo80 = x_pow_mod(80);
constexpr std::uint64_t kTo64 = x_pow_mod(64);

// floor(x^64 / P), the Barrett constant: 49 bits.
constexpr std::uint64_t barrett_quotient() {
    unsigned __int128 rest = static_cast<unsigned __int128>(1) << 64;
    std::uint64_t q = 0;
    for (int i = 64; i >= 16; --i) {
        if ((rest >> i) & 1) {
            q |= std::uint64_t{1} << (i - 16);
            rest ^= static_cast<unsigned __int128>(kPoly) << (i - 16);
        }
    }
    return q;
}
constexpr std::uint64_t kBarrett = barrett_quotient();

#define STRIDEKIT_CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))

STRIDEKIT_CLMUL_TARGET inline __m128i clmul_low(std::uint64_t a, std::uint64_t b) noexcept {
    return _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(a)),
                                _mm_cvtsi64_si128(static_cast<long long>(b)), 0x00);
}

STRIDEKIT_CLMUL_TARGET std::uint16_t crc16_folded(std::span<const std::uint8_t> data) noexcept {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i fold = _mm_set_epi64x(static_cast<long long>(kFoldHigh), static_cast<long long>(kFoldLow));
    const std::uint8_t* p = data.data();
    const std::uint8_t* end = p + data.size();
    __m128i acc;
    if (const std::size_t head = data.size() % 16; head != 0) {
        // The first `head` bytes as the end of a block of zeros: reversed,
        // they are the low `head` bytes of the register (the reversing
        // mask shifted, zeros where the mask byte has its top bit set).
        alignas(16) static constexpr std::int8_t kReverseShifted[32] = {
            15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0,
            -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
        const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kReverseShifted + 16 - head));
        acc = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask);
        p += head;
    } else {
        acc = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
        p += 16;
    }
    for (; p != end; p += 16) {
        const __m128i high = _mm_clmulepi64_si128(acc, fold, 0x11);
        const __m128i low = _mm_clmulepi64_si128(acc, fold, 0x00);
        const __m128i block = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
        acc = _mm_xor_si128(_mm_xor_si128(high, low), block);
    }
    // A x^16 = Ah x^80 + Al x^16: at most 80 bits.
    const __m128i t80 = _mm_xor_si128(clmul_low(static_cast<std::uint64_t>(_mm_extract_epi64(acc, 1)), kTo80),
                                      _mm_slli_si128(_mm_move_epi64(acc), 2));
    // Its top 16 bits times (x^64 mod P): 64 bits.
    const std::uint64_t t64 = static_cast<std::uint64_t>(_mm_cvtsi128_si64(t80)) ^
                              static_cast<std::uint64_t>(_mm_cvtsi128_si64(
                                  clmul_low(static_cast<std::uint64_t>(_mm_extract_epi64(t80, 1)), kTo64)));
    // Barrett: the quotient t64 / P, then the remainder.
    const __m128i product = clmul_low(t64 >> 16, kBarrett);
    const std::uint64_t q = static_cast<std::uint64_t>(_mm_extract_epi64(product, 0)) >> 48 |
                            static_cast<std::uint64_t>(_mm_extract_epi64(product, 1)) << 16;
    return static_cast<std::uint16_t>(t64 ^ static_cast<std::uint64_t>(_mm_cvtsi128_si64(clmul_low(q, kPoly))));
}

#undef STRIDEKIT_CLMUL_TARGET

bool cpu_has_clmul() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSSE3) != 0 && (ecx & bit_SSE4_1) != 0;
}
#endif

}  // namespace

std::uint16_t crc16_tables(std::span<const std::uint8_t> data) noexcept {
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

namespace {
// Asked once, when the library loads, rather than through a guarded local
// on every call. A CRC computed by another initialiser before this one runs
// sees false and takes the tables, which give the same CRC.
#if STRIDEKIT_HAVE_CLMUL
const bool kFoldingAvailable = cpu_has_clmul();
#else
constexpr bool kFoldingAvailable = false;
#endif
}  // namespace

bool crc16_folding_available() noexcept { return kFoldingAvailable; }

std::uint16_t crc16_folding(std::span<const std::uint8_t> data) noexcept {
#if STRIDEKIT_HAVE_CLMUL
    if (data.size() >= 16) return crc16_folded(data);  // shorter: no fold, the tables are as fast
#endif
    return crc16_tables(data);
}

std::uint16_t crc16(std::span<const std::uint8_t> data) noexcept {
    if (kFoldingAvailable) return crc16_folding(data);
    return crc16_tables(data);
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
