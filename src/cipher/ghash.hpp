// GHASH, the authentication hash of AES-GCM, for a hash key H that is fixed
// for the life of the object: with the processor's carry-less multiply where
// there is one, otherwise in portable C++ with precomputed tables.
//
// Blocks are elements of GF(2^128) in GCM's bit order: bit 0 is the most
// significant bit of byte 0. A block is held as two 64-bit words read
// big-endian, so bit 0 is the top bit of `hi` and bit 127 the low bit of `lo`.
//
// Table lookups are indexed by the bytes being hashed, so the memory access
// pattern depends on the data. Do not use this where the hash key or the
// hashed bytes must stay secret from someone who can watch the cache.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace stridekit::cipher {

struct Block128 {
    std::uint64_t hi = 0;  // bytes 0..7
    std::uint64_t lo = 0;  // bytes 8..15

    friend bool operator==(const Block128&, const Block128&) = default;
    Block128& operator^=(const Block128& other) noexcept {
        hi ^= other.hi;
        lo ^= other.lo;
        return *this;
    }
};

// Big-endian 64-bit words (compilers turn these into a load or store and a
// byte swap).
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::little) {
        v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
        v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
        v = (v << 32) | (v >> 32);
    }
    return v;
}
inline void store_be64(std::uint64_t v, std::uint8_t* p) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        v = ((v & 0x00FF00FF00FF00FFull) << 8) | ((v >> 8) & 0x00FF00FF00FF00FFull);
        v = ((v & 0x0000FFFF0000FFFFull) << 16) | ((v >> 16) & 0x0000FFFF0000FFFFull);
        v = (v << 32) | (v >> 32);
    }
    std::memcpy(p, &v, 8);
}

// 16 bytes to a block and back.
inline Block128 load_block(const std::uint8_t* bytes) noexcept { return {load_be64(bytes), load_be64(bytes + 8)}; }
inline void store_block(const Block128& block, std::uint8_t* bytes) noexcept {
    store_be64(block.hi, bytes);
    store_be64(block.lo, bytes + 8);
}
inline Block128 load_block(const std::array<std::uint8_t, 16>& bytes) noexcept { return load_block(bytes.data()); }
inline std::array<std::uint8_t, 16> block_bytes(const Block128& block) noexcept {
    std::array<std::uint8_t, 16> out;
    store_block(block, out.data());
    return out;
}

// X * Y in GF(2^128), one bit at a time (NIST SP 800-38D, Algorithm 1).
// Slow; the reference that the tables are checked against.
Block128 gf128_multiply(Block128 x, Block128 y) noexcept;

class Ghash {
public:
    enum class Method { Tables, CarrylessMultiply };

    // The carry-less multiply when this processor has it, else the tables.
    static Method best_method() noexcept;

    explicit Ghash(Block128 hash_key, Method method = best_method());

    Method method() const noexcept { return method_; }

    // X * H.
    Block128 multiply(Block128 x) const noexcept;

    // GHASH over the data padded with zeros to whole blocks, followed by the
    // length block (64 bits of associated-data length, here always zero, and
    // 64 bits of data length in bits): the hash of a GCM ciphertext that has
    // no associated data.
    Block128 digest(std::span<const std::uint8_t> data) const noexcept;

    // The same digest as its 16 bytes (block_bytes(digest(data))), which the
    // carry-less multiply stores straight from its register.
    std::array<std::uint8_t, 16> digest_bytes(std::span<const std::uint8_t> data) const noexcept;

private:
    // table_[256 * p + b], for byte position p (0..15) and byte value b: the
    // block with b at position p and zeros elsewhere, times H (64 KiB). Since
    // X -> X * H is linear over GF(2), X * H is the XOR of the 16 entries
    // picked by the bytes of X. Empty with the carry-less multiply.
    std::vector<Block128> table_;
    // H, H^2, H^3, H^4 for the carry-less multiply, which folds four blocks
    // per reduction.
    std::array<Block128, 4> powers_{};
    Block128 hash_key_;
    Method method_;
};

}  // namespace stridekit::cipher
