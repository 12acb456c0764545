// How a message describes its fields, once: each message struct has a
// static `fields()` returning a table (a tuple) of field descriptors, in field-number
// order, and the decoder, encoder, text form, JSON renderer and reset() walk
// that table. A field's kind follows from its member's type:
//
//   std::uint32_t       uint32              std::string          string
//   std::int32_t        int32 (or an        Bytes                bytes
//                       enumeration, below) std::vector<float>   repeated float
//   bool                bool                std::vector<Bytes>   repeated bytes
//   float               float               std::optional<Msg>   message Msg
//
// Enumeration fields keep the raw 32-bit wire value in an std::int32_t
// member and name their enumeration type with schema::enumeration<E>(...).
//
// kind_of(field) gives the field's kind as a tag type (schema::kind), and
// every reader and writer of fields is a visitor over the kinds: one
// overload per kind, picked while compiling, so that a kind that one of
// them does not know fails the build rather than a message.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "util/wire_cursor.hpp"

namespace stridekit::message {

using Bytes = std::vector<std::uint8_t>;

namespace schema {

// One field of message `Msg`: its number, its name in the schema (also the
// name in the text form and in decoding errors), its JSON name and the member
// that holds it. `Enum` is the enumeration of an enumeration field, void for
// every other field.
template <class Msg, class T, class Enum = void>
struct Field {
    using Type = T;
    using EnumType = Enum;
    std::uint32_t number;
    std::string_view name;
    std::string_view json_name;
    T Msg::*member;
};

template <class Msg, class T>
constexpr Field<Msg, T> field(std::uint32_t number, std::string_view name, std::string_view json_name,
                              T Msg::*member) {
    return {number, name, json_name, member};
}

template <class E, class Msg>
constexpr Field<Msg, std::int32_t, E> enumeration(std::uint32_t number, std::string_view name,
                                                  std::string_view json_name, std::int32_t Msg::*member) {
    return {number, name, json_name, member};
}

// A message described by a table: `kName` and `fields()`.
template <class Msg>
concept Described = requires {
    { Msg::kName } -> std::convertible_to<std::string_view>;
    Msg::fields();
};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class FieldT>
inline constexpr bool is_enumeration = !std::is_void_v<typename FieldT::EnumType>;

// The member kinds. Each names its type as the schema writes it (also the
// name in decoding errors) and the wire type it arrives with; a varint
// kind also says how its value follows from the varint and back.
namespace kind {

using util::wire::WireType;

struct Uint32 {
    static constexpr std::string_view kTypeName = "uint32";
    static constexpr WireType kWireType = util::wire::kVarint;
    static constexpr std::uint32_t from_varint(std::uint64_t v) noexcept { return util::wire::low_32_bits(v); }
    static constexpr std::uint64_t to_varint(std::uint32_t v) noexcept { return v; }
};

// The plain two's-complement varint (ten bytes when negative), not zig-zag.
struct Int32 {
    static constexpr std::string_view kTypeName = "int32";
    static constexpr WireType kWireType = util::wire::kVarint;
    static constexpr std::int32_t from_varint(std::uint64_t v) noexcept {
        return static_cast<std::int32_t>(util::wire::low_32_bits(v));
    }
    static constexpr std::uint64_t to_varint(std::int32_t v) noexcept {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    }
};

// Held as an int32, as it arrived: whether the value is one of E's is not a
// decoding matter.
template <class E>
struct Enumeration {
    using Enum = E;
    static constexpr std::string_view kTypeName = "enumeration";
    static constexpr WireType kWireType = util::wire::kVarint;
    static constexpr std::int32_t from_varint(std::uint64_t v) noexcept { return Int32::from_varint(v); }
    static constexpr std::uint64_t to_varint(std::int32_t v) noexcept { return Int32::to_varint(v); }
};

// True for any non-zero varint.
struct Bool {
    static constexpr std::string_view kTypeName = "bool";
    static constexpr WireType kWireType = util::wire::kVarint;
    static constexpr bool from_varint(std::uint64_t v) noexcept { return v != 0; }
    static constexpr std::uint64_t to_varint(bool v) noexcept { return v ? 1 : 0; }
};

struct Float {
    static constexpr std::string_view kTypeName = "float";
    static constexpr WireType kWireType = util::wire::kFixed32;
};

// Valid UTF-8.
struct String {
    static constexpr std::string_view kTypeName = "string";
    static constexpr WireType kWireType = util::wire::kLen;
};

struct ByteArray {
    static constexpr std::string_view kTypeName = "bytes";
    static constexpr WireType kWireType = util::wire::kLen;
};

// Packed (length-delimited) or one value a field (32-bit), both appending.
struct RepeatedFloat {
    static constexpr std::string_view kTypeName = "repeated float";
    static constexpr WireType kWireType = util::wire::kLen;
};

// One byte array a field.
struct RepeatedBytes {
    static constexpr std::string_view kTypeName = "repeated bytes";
    static constexpr WireType kWireType = util::wire::kLen;
};

// A nested message, present from its first occurrence; later ones merge.
template <class Msg>
struct Message {
    using Type = Msg;
    static constexpr std::string_view kTypeName = "message";
    static constexpr WireType kWireType = util::wire::kLen;
};

}  // namespace kind

template <class K>
concept VarintKind = K::kWireType == util::wire::kVarint;

template <class K>
inline constexpr bool is_message_kind = false;
template <class Msg>
inline constexpr bool is_message_kind<kind::Message<Msg>> = true;

// The kind of a field, from its member's type (and enumeration): the one
// place that tells the kinds apart.
template <class FieldT>
constexpr auto kind_of_field() {
    using T = typename FieldT::Type;
    if constexpr (is_enumeration<FieldT>) {
        static_assert(std::is_same_v<T, std::int32_t>, "an enumeration field is held in an std::int32_t");
        return kind::Enumeration<typename FieldT::EnumType>{};
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return kind::Uint32{};
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return kind::Int32{};
    } else if constexpr (std::is_same_v<T, bool>) {
        return kind::Bool{};
    } else if constexpr (std::is_same_v<T, float>) {
        return kind::Float{};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return kind::String{};
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return kind::ByteArray{};
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
        return kind::RepeatedFloat{};
    } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
        return kind::RepeatedBytes{};
    } else {
        static_assert(is_optional<T>, "a member type that is no field kind");
        return kind::Message<typename T::value_type>{};
    }
}

template <class FieldT>
using KindOf = decltype(kind_of_field<std::remove_cvref_t<FieldT>>());

// The tag of the field's kind, to pick a visitor's overload.
template <class FieldT>
constexpr KindOf<FieldT> kind_of(const FieldT&) noexcept {
    return {};
}

// The table, checked while compiling: numbers from 1 to 2^29 - 1, ascending
// (so that the encoder writes fields in number order), and every name set.
template <class Table>
consteval Table checked(Table table) {
    std::uint32_t last = 0;
    std::apply(
        [&](const auto&... f) {
            ((f.number > last && f.number < (1u << 29) && !f.name.empty() && !f.json_name.empty()
                  ? void(last = f.number)
                  : throw "field numbers must ascend and every field needs its names"),
             ...);
        },
        table);
    return table;
}

template <Described Msg>
inline constexpr auto table = checked(Msg::fields());

// Calls `visit(field)` for every field of `Msg`, in number order.
template <Described Msg, class Visit>
constexpr void for_each_field(Visit&& visit) {
    std::apply([&](const auto&... f) { (visit(f), ...); }, table<Msg>);
}

// Every field back to its default; strings and lists keep their storage.
template <class T>
void clear_value(T& v) noexcept {
    if constexpr (is_optional<T>) {
        v.reset();
    } else if constexpr (std::is_arithmetic_v<T>) {
        v = T{};
    } else {
        v.clear();
    }
}

template <Described Msg>
void clear(Msg& m) noexcept {
    for_each_field<Msg>([&](const auto& f) { clear_value(m.*f.member); });
}

}  // namespace schema

}  // namespace stridekit::message
