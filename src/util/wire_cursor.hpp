// Reading the protobuf wire format: the one cursor that every reader of an
// encoding walks (the decoder, its fast path, the JSON rendering straight
// from an encoding). It knows the format (varints, keys, 32-bit values,
// length-delimited spans), not the messages: what a field means and what to
// say when it is wrong stay with its reader. Each read is false when the
// bytes are not what it reads; the cursor's place after that is unspecified,
// as every reader gives up at its first failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace stridekit::util::wire {

enum WireType : std::uint32_t {
    kVarint = 0,
    kFixed64 = 1,
    kLen = 2,
    kStartGroup = 3,
    kEndGroup = 4,
    kFixed32 = 5,
};

// What a 32-bit field keeps of its varint: the low 32 bits (a negative int32
// arrives as the ten-byte varint of its 64-bit sign extension).
constexpr std::uint32_t low_32_bits(std::uint64_t v) noexcept { return static_cast<std::uint32_t>(v); }

// A 32-bit value as the wire holds it: four bytes, least significant first.
inline std::uint32_t load_fixed32(const std::uint8_t* p) noexcept {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline float load_float(const std::uint8_t* p) noexcept {
    const std::uint32_t bits = load_fixed32(p);
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Keys (field number << 3 | wire type) of up to two bytes are below this:
// the field numbers 1 to 31. The one-pass readers take only those.
constexpr std::uint32_t kShortKeys = 256;

// A key split into its parts.
struct Key {
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
};

// Why a key could not be read.
enum class KeyFault {
    kNone,
    kTruncated,     // the varint runs past the end, or over ten bytes
    kOver32Bits,    // the key does not fit in 32 bits
    kNumberZero,    // field number 0
};

// The bytes not read yet, of a whole encoding or of one length-delimited
// body inside it.
struct Cursor {
    const std::uint8_t* p;
    const std::uint8_t* end;

    static Cursor of(std::span<const std::uint8_t> bytes) noexcept {
        return {bytes.data(), bytes.data() + bytes.size()};
    }

    bool at_end() const noexcept { return p >= end; }
    std::size_t left() const noexcept { return static_cast<std::size_t>(end - p); }

    // At most ten bytes, seven bits a byte, least significant first; bits
    // above 64 are dropped. False when the varint is cut off by the end or
    // runs over ten bytes.
    bool varint(std::uint64_t& out) noexcept {
        const std::uint8_t* q = p;
        if (q < end && *q < 0x80) {  // one byte, the usual case
            out = *q;
            p = q + 1;
            return true;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < 10 && q < end; ++i) {
            const std::uint8_t b = *q++;
            v |= std::uint64_t{b & 0x7Fu} << (7 * i);
            if (b < 0x80) {
                out = v;
                p = q;
                return true;
            }
        }
        return false;
    }

    // Four bytes.
    bool fixed32(std::uint32_t& out) noexcept {
        if (left() < 4) return false;
        out = load_fixed32(p);
        p += 4;
        return true;
    }

    bool float32(float& out) noexcept {
        if (left() < 4) return false;
        out = load_float(p);
        p += 4;
        return true;
    }

    bool skip(std::size_t n) noexcept {
        if (left() < n) return false;
        p += n;
        return true;
    }

    // The next `len` bytes as a body of their own, which must fit in what is
    // left; the cursor moves past them.
    bool take(std::uint64_t len, Cursor& body) noexcept {
        if (len > left()) return false;
        body = Cursor{p, p + len};
        p = body.end;
        return true;
    }

    // A length prefix and the body it announces.
    bool length_delimited(Cursor& body) noexcept {
        std::uint64_t len = 0;
        return varint(len) && take(len, body);
    }

    // The next key, any size (the cursor is not at its end).
    KeyFault key(Key& k) noexcept {
        const std::uint32_t first = *p;
        if (first < 0x80 && first >= 8) {  // one byte: fields 1 to 15
            k = {first >> 3, first & 7};
            ++p;
            return KeyFault::kNone;
        }
        return long_key(k);
    }

    // The next key (the cursor is not at its end) when it is below
    // kShortKeys; false when it is not. Field number 0
    // is left to the key's reader.
    [[gnu::always_inline]] bool short_key(std::uint32_t& key) noexcept {
        const std::uint32_t first = p[0];
        if (first < 0x80) [[likely]] {
            key = first;
            ++p;
            return true;
        }
        if (end - p < 2 || p[1] >= 0x80) return false;
        key = (first & 0x7Fu) | std::uint32_t{p[1]} << 7;
        p += 2;
        return key < kShortKeys;
    }

private:
    [[gnu::noinline]] KeyFault long_key(Key& k) noexcept {
        std::uint64_t raw = 0;
        if (!varint(raw)) return KeyFault::kTruncated;
        if (raw > 0xFFFFFFFFu) return KeyFault::kOver32Bits;
        if (raw >> 3 == 0) return KeyFault::kNumberZero;
        k = {static_cast<std::uint32_t>(raw >> 3), static_cast<std::uint32_t>(raw & 7)};
        return KeyFault::kNone;
    }
};

}  // namespace stridekit::util::wire
