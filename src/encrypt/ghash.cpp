#include "encrypt/ghash.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define STRIDEKIT_HAVE_CLMUL 1
#endif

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

#if STRIDEKIT_HAVE_CLMUL
// X * H with PCLMULQDQ. The two words of a block, taken as one 128-bit
// integer, are GCM's polynomial with its bits reflected; the product of two
// reflected values is the reflected product shifted right by one bit, so it
// is shifted back and then reduced modulo x^128 + x^7 + x^2 + x + 1 in the
// reflected domain.
__attribute__((target("pclmul,sse2"))) Block128 clmul_multiply(Block128 x, Block128 h) noexcept {
    const __m128i a = _mm_set_epi64x(static_cast<long long>(x.hi), static_cast<long long>(x.lo));
    const __m128i b = _mm_set_epi64x(static_cast<long long>(h.hi), static_cast<long long>(h.lo));
    __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
    __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
    __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));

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
    hi = _mm_xor_si128(hi, _mm_xor_si128(lo, back));

    alignas(16) std::uint64_t words[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(words), hi);
    return {words[1], words[0]};
}

bool cpu_has_clmul() noexcept {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    return (ecx & bit_PCLMUL) != 0;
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
    if (method_ == Method::CarrylessMultiply) return;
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
