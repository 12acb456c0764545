// Reading an encoding field by field, for the two one-pass readers of what
// devices send: the decoder's fast path (decode_fast.cpp) and the JSON
// rendering straight from an encoding (json_encoded.cpp). A field's key
// selects its reader through one comparison per field of the message, which
// the compiler turns into a jump table with each reader inlined; the reader
// takes the field's value off the cursor as its kind says (read_value) and
// hands it on, the one what a field holds, the other what it looks like.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "message/schema.hpp"
#include "message/wire.hpp"

namespace stridekit::message::wire {

// Field I of Msg's table.
template <class Msg, std::size_t I>
inline constexpr auto& field_of = std::get<I>(schema::table<Msg>);

template <class Msg, std::size_t I>
using FieldType = typename std::remove_cvref_t<decltype(field_of<Msg, I>)>::Type;

template <class Msg>
inline constexpr auto kFieldIndices =
    std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(schema::table<Msg>)>>>{};

// The key field I of Msg arrives with, as a one-pass reader takes it (a
// list of floats only packed).
template <class Msg, std::size_t I>
constexpr std::uint32_t key_of() {
    return field_of<Msg, I>.number << 3 | schema::KindOf<decltype(field_of<Msg, I>)>::kWireType;
}

// read(std::integral_constant<std::size_t, I>{}) for the field I whose key
// this is; false for a key of no field.
template <class Msg, class Read, std::size_t... I>
[[gnu::always_inline]] inline bool read_by_key(std::uint32_t key, Read&& read, std::index_sequence<I...>) {
    bool ok = false;
    (void)((key == key_of<Msg, I>() ? (ok = read(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return ok;
}

// A packed list of floats, read in place.
struct PackedFloats {
    const std::uint8_t* p;
    std::size_t count;
    std::size_t size() const noexcept { return count; }
    float operator[](std::size_t i) const noexcept { return load_float(p + 4 * i); }
    const std::uint8_t* end() const noexcept { return p + 4 * count; }
};

// ---- one field's value, its key read: then(value), or false ---------------------
//
// Varint kinds give the value the field keeps, a float its value, a string
// its text (valid UTF-8), bytes and each element of repeated bytes a span of
// the encoding, a packed float list its floats in place, a message its body.
// Anything malformed, and a float list sent unpacked, is false.

template <schema::VarintKind K, class Then>
[[gnu::always_inline]] inline bool read_value(K, Cursor& in, Then&& then) {
    std::uint64_t v = 0;
    if (!in.varint(v)) return false;
    return then(K::from_varint(v));
}

template <class Then>
[[gnu::always_inline]] inline bool read_value(schema::kind::Float, Cursor& in, Then&& then) {
    float v = 0;
    if (!in.float32(v)) return false;
    return then(v);
}

template <class Then>
[[gnu::always_inline]] inline bool read_value(schema::kind::String, Cursor& in, Then&& then) {
    Cursor body{};
    if (!in.length_delimited(body) || !valid_utf8(body.p, body.end)) return false;
    return then(std::string_view(reinterpret_cast<const char*>(body.p), body.left()));
}

template <class Then>
[[gnu::always_inline]] inline bool read_value(schema::kind::ByteArray, Cursor& in, Then&& then) {
    Cursor body{};
    if (!in.length_delimited(body)) return false;
    return then(std::span<const std::uint8_t>(body.p, body.left()));
}

template <class Then>
[[gnu::always_inline]] inline bool read_value(schema::kind::RepeatedBytes, Cursor& in, Then&& then) {
    return read_value(schema::kind::ByteArray{}, in, then);
}

template <class Then>
[[gnu::always_inline]] inline bool read_value(schema::kind::RepeatedFloat, Cursor& in, Then&& then) {
    Cursor body{};
    if (!in.length_delimited(body) || body.left() % 4 != 0) return false;
    return then(PackedFloats{body.p, body.left() / 4});
}

template <class Msg, class Then>
[[gnu::always_inline]] inline bool read_value(schema::kind::Message<Msg>, Cursor& in, Then&& then) {
    Cursor body{};
    if (!in.length_delimited(body)) return false;
    return then(body);
}

}  // namespace stridekit::message::wire
