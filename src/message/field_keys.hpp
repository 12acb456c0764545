// Reading an encoding field by field, for the two one-pass readers of what
// devices send: the decoder's fast path (decode_fast.cpp, which writes its
// own loop over the keys) and the JSON rendering straight from an encoding
// (json_encoded.cpp). A field's key selects its reader through one
// comparison per field of the message, which the compiler turns into a jump
// table with each reader inlined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "message/schema.hpp"
#include "message/wire.hpp"

namespace stridekit::proto::wire {

// The bytes not read yet.
struct In {
    const std::uint8_t* p;
    const std::uint8_t* end;
};

// At most ten bytes; bits above 64 are dropped (as the full decoder does).
inline bool read_varint(In& in, std::uint64_t& out) noexcept {
    const std::uint8_t* p = in.p;
    if (p < in.end && *p < 0x80) {
        out = *p;
        in.p = p + 1;
        return true;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < 10 && p < in.end; ++i) {
        const std::uint8_t b = *p++;
        v |= std::uint64_t{b & 0x7Fu} << (7 * i);
        if (b < 0x80) {
            out = v;
            in.p = p;
            return true;
        }
    }
    return false;
}

// Keys (field number << 3 | wire type) of up to two bytes, below this; the
// one-pass readers leave the rest to the full decoder.
constexpr std::uint32_t kShortKeys = 256;

// The next key (`in` is not at its end): below kShortKeys if it is a short
// one, kShortKeys or more if not.
inline std::uint32_t read_short_key(In& in) noexcept {
    const std::uint32_t first = in.p[0];
    if (first < 0x80) {
        ++in.p;
        return first;
    }
    if (in.end - in.p < 2 || in.p[1] >= 0x80) return kShortKeys;
    const std::uint32_t key = (first & 0x7Fu) | std::uint32_t{in.p[1]} << 7;
    in.p += 2;
    return key;
}

// The wire type a field of member type T arrives with.
template <class T>
constexpr WireType wire_type_of() {
    if constexpr (std::is_same_v<T, float>) return kFixed32;
    else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::int32_t> || std::is_same_v<T, bool>)
        return kVarint;
    else
        return kLen;  // strings, bytes, packed floats, byte lists, messages
}

// Field I of Msg's table.
template <class Msg, std::size_t I>
inline constexpr auto& field_of = std::get<I>(schema::table<Msg>);

template <class Msg, std::size_t I>
using FieldType = typename std::remove_cvref_t<decltype(field_of<Msg, I>)>::Type;

template <class Msg>
inline constexpr auto kFieldIndices =
    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(schema::table<Msg>)>>>{};

template <class Msg, std::size_t I>
constexpr std::uint32_t key_of() {
    return field_of<Msg, I>.number << 3 | wire_type_of<FieldType<Msg, I>>();
}

// read(std::integral_constant<std::size_t, I>{}) for the field I whose key
// this is; false for a key of no field.
template <class Msg, class Read, std::size_t... I>
[[gnu::always_inline]] inline bool read_by_key(std::uint32_t key, Read&& read, std::index_sequence<I...>) {
    bool ok = false;
    (void)((key == key_of<Msg, I>() ? (ok = read(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ok;
}

}  // namespace stridekit::proto::wire
