// Rendering straight from an encoding, in one pass, without decoding it
// into a message first: for messages as devices send them, every field
// once, in number order, with its own wire type. Anything else (a field out
// of order or repeated, an unknown one, a list of byte strings, a value the
// renderer refuses) makes it give up, and the caller decodes the encoding
// and renders the message, which says what is wrong if anything is. Where
// it succeeds the text is the message's rendering: a test and a fuzz target
// hold the two equal.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "message/field_keys.hpp"
#include "message/json.hpp"
#include "message/json_members.hpp"

namespace stridekit::message {
namespace json_render {
namespace {

// Deeper nesting is left to the decoder.
constexpr int kMaxEncodedDepth = 8;

template <class Msg>
bool members_from_encoding(Renderer& r, wire::Cursor in, int depth);

// ---- one member from its encoding, by kind (its key read) ------------------------------

// The value as its kind reads it, written as the decoded field's member.
template <class Kind>
[[gnu::always_inline]] inline bool from_encoding(Renderer& r, Kind kind, std::string_view name, wire::Cursor& in,
                                                 int) {
    return wire::read_value(kind, in, [&](auto v) { return member(r, kind, name, v); });
}

inline bool from_encoding(Renderer&, schema::kind::RepeatedBytes, std::string_view, wire::Cursor&, int) {
    return false;  // rare; its elements come one field each
}

template <class Msg>
[[gnu::always_inline]] inline bool from_encoding(Renderer& r, schema::kind::Message<Msg> kind, std::string_view name,
                                                 wire::Cursor& in, int depth) {
    return wire::read_value(kind, in, [&](wire::Cursor body) {
        if (depth + 1 > kMaxEncodedDepth) return false;
        r.member_key(name);
        return r.object([&] { return members_from_encoding<Msg>(r, body, depth + 1); });
    });
}

template <class Msg>
bool members_from_encoding(Renderer& r, wire::Cursor in, int depth) {
    using namespace wire;
    std::size_t next = 0;  // the lowest field index still to come
    while (!in.at_end()) {
        std::uint32_t key = 0;
        if (!in.short_key(key)) return false;
        const bool ok = read_by_key<Msg>(
            key,
            [&](auto i) {
                constexpr std::size_t I = decltype(i)::value;
                if (I < next) return false;  // out of order, or repeated
                next = I + 1;
                constexpr auto& field = field_of<Msg, I>;
                return from_encoding(r, schema::kind_of(field), field.json_name, in, depth);
            },
            kFieldIndices<Msg>);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool sensor_app_object_from_encoding(json::TextWriter& out, std::span<const std::uint8_t> encoding) {
    Renderer r(out);
    return r.object(
        [&] { return members_from_encoding<SensorApp>(r, wire::Cursor::of(encoding), 0); });
}

}  // namespace json_render

bool render_sensor_app_encoding(std::span<const std::uint8_t> encoding, std::string& out) {
    return json_render::render(out, [&](json::TextWriter& w, json_render::Renderer&) {
               return json_render::sensor_app_object_from_encoding(w, encoding);
           }).ok();
}

}  // namespace stridekit::message
