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

namespace stridekit::proto {
namespace json_render {
namespace {

// Deeper nesting is left to the decoder.
constexpr int kMaxEncodedDepth = 8;

template <class Msg>
bool members_from_encoding(Renderer& r, wire::In in, int depth);

// Field I of Msg, its key already read.
template <class Msg, std::size_t I>
bool member_from_encoding(Renderer& r, wire::In& in, int depth) {
    using namespace wire;
    using FieldT = std::remove_cvref_t<decltype(field_of<Msg, I>)>;
    using T = FieldType<Msg, I>;
    constexpr std::string_view name = field_of<Msg, I>.json_name;
    if constexpr (std::is_same_v<T, float>) {
        if (in.end - in.p < 4) return false;
        const float v = load_float(in.p);
        in.p += 4;
        return r.number(name, v);
    } else if constexpr (wire_type_of<T>() == kVarint) {
        std::uint64_t v = 0;
        if (!read_varint(in, v)) return false;
        const auto low = static_cast<std::uint32_t>(v);  // as the decoder keeps it
        if constexpr (schema::is_enumeration<FieldT>) {
            return r.enumeration<typename FieldT::EnumType>(name, static_cast<std::int32_t>(low));
        } else if constexpr (std::is_same_v<T, bool>) {
            return r.boolean(name, v != 0);
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            return r.uint(name, low);
        } else {
            return r.sint(name, static_cast<std::int32_t>(low));
        }
    } else {
        std::uint64_t len = 0;
        if (!read_varint(in, len) || len > static_cast<std::size_t>(in.end - in.p)) return false;
        const In body{in.p, in.p + len};
        in.p = body.end;
        if constexpr (std::is_same_v<T, std::string>) {
            if (!valid_utf8(body.p, body.end)) return false;
            return r.string(name, {reinterpret_cast<const char*>(body.p), len});
        } else if constexpr (std::is_same_v<T, Bytes>) {
            return r.bytes(name, {body.p, len});
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
            if (len % 4 != 0) return false;
            return r.numbers(name, len / 4, [&](std::size_t i) { return load_float(body.p + 4 * i); });
        } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
            return false;  // rare; its elements come one field each
        } else {
            static_assert(schema::is_optional<T>, "a field kind the JSON renderer does not know");
            if (depth + 1 > kMaxEncodedDepth) return false;
            r.member_key(name);
            return r.object([&] { return members_from_encoding<typename T::value_type>(r, body, depth + 1); });
        }
    }
}

template <class Msg>
bool members_from_encoding(Renderer& r, wire::In in, int depth) {
    using namespace wire;
    std::size_t next = 0;  // the lowest field index still to come
    while (in.p < in.end) {
        const std::uint32_t key = read_short_key(in);
        if (key >= kShortKeys) return false;
        const bool ok = read_by_key<Msg>(
            key,
            [&](auto i) {
                constexpr std::size_t I = decltype(i)::value;
                if (I < next) return false;  // out of order, or repeated
                next = I + 1;
                return member_from_encoding<Msg, I>(r, in, depth);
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
        [&] { return members_from_encoding<SensorApp>(r, {encoding.data(), encoding.data() + encoding.size()}, 0); });
}

}  // namespace json_render

bool render_sensor_app_encoding(std::span<const std::uint8_t> encoding, std::string& out) {
    return json_render::render(out, [&](json::TextWriter& w, json_render::Renderer&) {
               return json_render::sensor_app_object_from_encoding(w, encoding);
           }).ok();
}

}  // namespace stridekit::proto
