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
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace stridekit::proto {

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

}  // namespace stridekit::proto
