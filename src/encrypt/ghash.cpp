#include "encrypt/ghash.hpp"

#include <algorithm>

namespace stridekit::encrypt {
namespace {

// The reduction constant: x^128 = x^7 + x^2 + x + 1, as bits 0, 1, 2 and 7.
constexpr std::uint64_t kReduce = 0xE1ull << 56;

// V * x: one step towards bit 127, folding a bit that falls off the end back
// in with the field polynomial.
Block128 times_x(Block128 v) noexcept {
    const bool carry = (v.lo & 1) != 0;
    v.lo = (v.lo >> 1) | (v.hi << 63);
    v.hi >>= 1;
    if (carry) v.hi ^= kReduce;
    return v;
}

}  // namespace

Block128 gf128_multiply(Block128 x, Block128 y) noexcept {
    Block128 z;
    Block128 v = y;
    for (int i = 0; i < 128; ++i) {
        const std::uint64_t word = i < 64 ? x.hi : x.lo;
        if ((word >> (63 - i % 64)) & 1) z ^= v;
        v = times_x(v);
    }
    return z;
}

Ghash::Ghash(Block128 hash_key) : table_(16 * 256) {
    // Bit i of X alone, times H, is H * x^i: the successive values of V in
    // the bit-by-bit multiplication. Every other entry is a sum of those.
    Block128 power = hash_key;
    for (std::size_t position = 0; position < 16; ++position) {
        Block128* row = table_.data() + 256 * position;
        for (unsigned bit = 0x80; bit != 0; bit >>= 1) {
            row[bit] = power;
            power = times_x(power);
        }
        for (unsigned b = 1; b < 256; ++b) {
            const unsigned low = b & (~b + 1);
            if (low != b) {
                row[b] = row[b & (b - 1)];
                row[b] ^= row[low];
            }
        }
    }
}

Block128 Ghash::multiply(Block128 x) const noexcept {
    const Block128* row = table_.data();
    Block128 z;
    for (int shift = 56; shift >= 0; shift -= 8, row += 256) z ^= row[(x.hi >> shift) & 0xFF];
    for (int shift = 56; shift >= 0; shift -= 8, row += 256) z ^= row[(x.lo >> shift) & 0xFF];
    return z;
}

Block128 Ghash::digest(std::span<const std::uint8_t> data) const noexcept {
    Block128 y;
    const std::size_t whole = data.size() / 16;
    for (std::size_t i = 0; i < whole; ++i) {
        y ^= load_block(data.data() + 16 * i);
        y = multiply(y);
    }
    if (const std::size_t rest = data.size() % 16; rest != 0) {
        std::array<std::uint8_t, 16> last{};
        std::copy_n(data.data() + 16 * whole, rest, last.begin());
        y ^= load_block(last);
        y = multiply(y);
    }
    // GCM bounds its inputs far below 2^61 bytes, so the bit count fits.
    y.lo ^= static_cast<std::uint64_t>(data.size()) * 8;
    return multiply(y);
}

}  // namespace stridekit::encrypt
