#include "cipher/ghash.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define STRIDEKIT_HAVE_CLMUL 1
#endif

namespace stridekit::cipher {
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

#if STRIDEKIT_HAVE_CLMUL
// With PCLMULQDQ. The two words of a block, taken as one 128-bit integer
// (hi above lo), are GCM's polynomial with its bits reflected; the product
// of two reflected values is the reflected product shifted right by one bit,
// so it is shifted back and then reduced modulo x^128 + x^7 + x^2 + x + 1 in
// the reflected domain. Both steps are linear, so several products can be
// added (XOR) first and reduced once.
#define STRIDEKIT_CLMUL_TARGET __attribute__((target("pclmul,ssse3"), always_inline))

struct Wide {  // an unreduced 256-bit product
    __m128i lo, hi;
};

STRIDEKIT_CLMUL_TARGET inline Wide clmul_wide(__m128i a, __m128i b) noexcept {
    const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    return {_mm_xor_si128(lo, _mm_slli_si128(mid, 8)), _mm_xor_si128(hi, _mm_srli_si128(mid, 8))};
}

STRIDEKIT_CLMUL_TARGET inline void add_product(Wide& acc, __m128i a, __m128i b) noexcept {
    const Wide p = clmul_wide(a, b);
    acc.lo = _mm_xor_si128(acc.lo, p.lo);
    acc.hi = _mm_xor_si128(acc.hi, p.hi);
}

STRIDEKIT_CLMUL_TARGET inline __m128i clmul_reduce(Wide w) noexcept {
    __m128i lo = w.lo, hi = w.hi;
    // The 256-bit product hi:lo, shifted left by one bit.
    const __m128i lo_carry = _mm_srli_epi32(lo, 31);
    const __m128i hi_carry = _mm_srli_epi32(hi, 31);
    lo = _mm_or_si128(_mm_slli_epi32(lo, 1), _mm_slli_si128(lo_carry, 4));
    hi = _mm_or_si128(_mm_or_si128(_mm_slli_epi32(hi, 1), _mm_slli_si128(hi_carry, 4)),
                      _mm_srli_si128(lo_carry, 12));

    // Reduction: fold the low half into the high half.
    __m128i fold = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)),
                                 _mm_slli_epi32(lo, 25));
    const __m128i fold_rest = _mm_srli_si128(fold, 4);
    lo = _mm_xor_si128(lo, _mm_slli_si128(fold, 12));
    __m128i back = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)),
                                 _mm_srli_epi32(lo, 7));
    back = _mm_xor_si128(back, fold_rest);
    return _mm_xor_si128(hi, _mm_xor_si128(lo, back));
}

STRIDEKIT_CLMUL_TARGET inline __m128i to_vector(Block128 b) noexcept {
    return _mm_set_epi64x(static_cast<long long>(b.hi), static_cast<long long>(b.lo));
}

STRIDEKIT_CLMUL_TARGET inline Block128 to_block(__m128i v) noexcept {
    alignas(16) std::uint64_t words[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), v);
    return {words[1], words[0]};
}

// 16 bytes as a block: reversing the bytes puts byte 0 at the top.
STRIDEKIT_CLMUL_TARGET inline __m128i load_vector(const std::uint8_t* bytes) noexcept {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), reverse);
}

__attribute__((target("pclmul,ssse3"))) Block128 clmul_multiply(Block128 x, Block128 h) noexcept {
    return to_block(clmul_reduce(clmul_wide(to_vector(x), to_vector(h))));
}

// The data's last partial block (rest = 1..15 bytes), padded with zeros.
STRIDEKIT_CLMUL_TARGET inline __m128i partial_block(std::span<const std::uint8_t> data, std::size_t rest) noexcept {
    if (data.size() >= 16) {
        // The last 16 bytes of the data, moved down so that the partial
        // block comes first and zeros follow: no byte-wise copy (whose
        // narrow stores a 16-byte load could not take over).
        alignas(16) static constexpr std::uint8_t kMoveDown[32] = {
            0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
            0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
        const __m128i last16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data.data() + data.size() - 16));
        const __m128i move = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kMoveDown + 16 - rest));
        const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        return _mm_shuffle_epi8(_mm_shuffle_epi8(last16, move), reverse);
    }
    alignas(16) std::uint8_t last[16] = {};
    std::memcpy(last, data.data() + data.size() - rest, rest);
    return load_vector(last);
}

// powers[i] = H^(i+1). The hashed sequence is the data's whole blocks, its
// last partial block padded with zeros, then the length block. The blocks
// go four at a time, Y' = (Y + B1) H^4 + B2 H^3 + B3 H^2 + B4 H, with one
// reduction; the last one to five blocks are gathered first and folded the
// same way.
STRIDEKIT_CLMUL_TARGET inline __m128i clmul_digest_vector(std::span<const std::uint8_t> data,
                                                          const std::array<Block128, 4>& powers) noexcept {
    if (data.size() <= 48) {
        // Most payloads: up to three data blocks and the length block,
        // B1 H^4 + B2 H^3 + B3 H^2 + L H, without a loop. Only the last data
        // block can be partial.
        const std::size_t rest = data.size() % 16;
        const std::size_t blocks = (data.size() + 15) / 16;
        Wide acc = clmul_wide(_mm_set_epi64x(0, static_cast<long long>(data.size() * 8)), to_vector(powers[0]));
        if (blocks >= 1) {
            const std::uint8_t* last = data.data() + 16 * (blocks - 1);
            add_product(acc, rest != 0 ? partial_block(data, rest) : load_vector(last), to_vector(powers[1]));
            if (blocks >= 2) add_product(acc, load_vector(last - 16), to_vector(powers[2]));
            if (blocks >= 3) add_product(acc, load_vector(data.data()), to_vector(powers[3]));
        }
        return clmul_reduce(acc);
    }
    __m128i h[4];
    for (std::size_t i = 0; i < 4; ++i) h[i] = to_vector(powers[i]);
    const std::uint8_t* p = data.data();
    const std::size_t whole = data.size() / 16;
    __m128i y = _mm_setzero_si128();
    std::size_t i = 0;
    // Four whole blocks, with at least the length block still to come.
    for (; i + 4 <= whole; i += 4, p += 64) {
        Wide acc = clmul_wide(_mm_xor_si128(y, load_vector(p)), h[3]);
        add_product(acc, load_vector(p + 16), h[2]);
        add_product(acc, load_vector(p + 32), h[1]);
        add_product(acc, load_vector(p + 48), h[0]);
        y = clmul_reduce(acc);
    }
    __m128i tail[5];
    std::size_t count = 0;
    for (; i < whole; ++i, p += 16) tail[count++] = load_vector(p);
    if (const std::size_t rest = data.size() % 16; rest != 0) tail[count++] = partial_block(data, rest);
    // GCM bounds its inputs far below 2^61 bytes, so the bit count fits.
    tail[count++] = _mm_set_epi64x(0, static_cast<long long>(data.size() * 8));
    std::size_t j = 0;
    if (count == 5) {  // one block alone first, then four
        y = clmul_reduce(clmul_wide(_mm_xor_si128(y, tail[0]), h[0]));
        j = 1;
    }
    const std::size_t k = count - j;
    Wide acc = clmul_wide(_mm_xor_si128(y, tail[j]), h[k - 1]);
    for (std::size_t m = 1; m < k; ++m) add_product(acc, tail[j + m], h[k - 1 - m]);
    return clmul_reduce(acc);
}

__attribute__((target("pclmul,ssse3"))) Block128 clmul_digest(std::span<const std::uint8_t> data,
                                                             const std::array<Block128, 4>& powers) noexcept {
    return to_block(clmul_digest_vector(data, powers));
}

// The digest's bytes: reversing the register puts its top byte first.
__attribute__((target("pclmul,ssse3"))) void clmul_digest_bytes(std::span<const std::uint8_t> data,
                                                               const std::array<Block128, 4>& powers,
                                                               std::uint8_t* out) noexcept {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(clmul_digest_vector(data, powers), reverse));
}

#undef STRIDEKIT_CLMUL_TARGET

bool cpu_has_clmul() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSSE3) != 0;
}
#endif

}  // namespace

Ghash::Method Ghash::best_method() noexcept {
#if STRIDEKIT_HAVE_CLMUL
    static const bool clmul = cpu_has_clmul();
    if (clmul) return Method::CarrylessMultiply;
#endif
    return Method::Tables;
}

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

Ghash::Ghash(Block128 hash_key, Method method) : hash_key_(hash_key), method_(method) {
#if STRIDEKIT_HAVE_CLMUL
    if (method_ == Method::CarrylessMultiply) {
        powers_[0] = hash_key;
        for (std::size_t i = 1; i < powers_.size(); ++i) powers_[i] = clmul_multiply(powers_[i - 1], hash_key);
        return;
    }
#endif
    method_ = Method::Tables;
    table_.resize(16 * 256);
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
#if STRIDEKIT_HAVE_CLMUL
    if (method_ == Method::CarrylessMultiply) return clmul_multiply(x, hash_key_);
#endif
    const Block128* row = table_.data();
    Block128 z;
    for (int shift = 56; shift >= 0; shift -= 8, row += 256) z ^= row[(x.hi >> shift) & 0xFF];
    for (int shift = 56; shift >= 0; shift -= 8, row += 256) z ^= row[(x.lo >> shift) & 0xFF];
    return z;
}

std::array<std::uint8_t, 16> Ghash::digest_bytes(std::span<const std::uint8_t> data) const noexcept {
#if STRIDEKIT_HAVE_CLMUL
    if (method_ == Method::CarrylessMultiply) {
        std::array<std::uint8_t, 16> out;
        clmul_digest_bytes(data, powers_, out.data());
        return out;
    }
#endif
    return block_bytes(digest(data));
}

Block128 Ghash::digest(std::span<const std::uint8_t> data) const noexcept {
#if STRIDEKIT_HAVE_CLMUL
    if (method_ == Method::CarrylessMultiply) return clmul_digest(data, powers_);
#endif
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

}  // namespace stridekit::cipher
