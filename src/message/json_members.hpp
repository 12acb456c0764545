// The JSON renderer's member writers, shared by the rendering of decoded
// messages (json.cpp) and the rendering straight from an encoding
// (json_encoded.cpp). Internal to those two files.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "message/enums.hpp"
#include "message/json.hpp"
#include "message/json_writer.hpp"
#include "message/schema.hpp"
#include "message/sensor_app.hpp"
#include "util/text.hpp"

namespace stridekit::message::json_render {

// Each of the two files gets its own copy, as if written in it: the
// compiler then inlines the member writers into each file's renderers as it
// would if they were its own (with shared copies it inlines fewer of them,
// which cost the receive path about 90 instructions a frame).
namespace {

// Copies a short piece of text (a member name, an enumeration's name) with
// two overlapping moves instead of a call to memcpy, which costs more than
// the copy at these lengths; a name over sixteen bytes goes to memcpy.
inline void copy_short(char* dst, const char* src, std::size_t n) noexcept {
    if (n >= 8) {
        if (n > 16) {
            std::memcpy(dst, src, n);
            return;
        }
        std::uint64_t head, tail;
        std::memcpy(&head, src, 8);
        std::memcpy(&tail, src + n - 8, 8);
        std::memcpy(dst, &head, 8);
        std::memcpy(dst + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, src, 4);
        std::memcpy(&tail, src + n - 4, 4);
        std::memcpy(dst, &head, 4);
        std::memcpy(dst + n - 4, &tail, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// Writes one object's members, each only when its field is not at its
// default. An enumeration value without a name stops the rendering: every
// member writer returns false and the first bad value is kept.
//
// Every member is written as `,"name":value`; the object's opening brace
// then takes the place of its first member's comma, so no member needs to
// know whether it is the first.
class Renderer {
public:
    explicit Renderer(json::TextWriter& out) : out_(out) {}

    std::int32_t bad_variant() const noexcept { return bad_variant_; }

    [[gnu::always_inline]] bool uint(std::string_view key, std::uint32_t v) {
        if (v == 0) return true;
        out_.advance_to(json::write_uint(this->key(key, json::kNumberRoom), v));
        return true;
    }

    bool sint(std::string_view key, std::int32_t v) {
        if (v == 0) return true;
        out_.advance_to(json::write_int(this->key(key, json::kNumberRoom), v));
        return true;
    }

    template <class E>
    bool enumeration(std::string_view key, std::int32_t v) {
        if (v == 0) return true;
        const auto name = enum_info<E>().schema_name(v);
        if (!name) {
            bad_variant_ = v;
            return false;
        }
        char* w = this->key(key, name->size() + 2);
        *w++ = '"';
        copy_short(w, name->data(), name->size());
        w += name->size();
        *w++ = '"';
        out_.advance_to(w);
        return true;
    }

    bool number(std::string_view key, float v) {
        if (v == 0.0f) return true;  // 0.0 and -0.0; NaN is written
        out_.advance_to(json::write_float(this->key(key, json::kNumberRoom), v));
        return true;
    }

    bool boolean(std::string_view key, bool v) {
        if (v) {
            char* w = this->key(key, 4);
            std::memcpy(w, "true", 4);
            out_.advance_to(w + 4);
        }
        return true;
    }

    bool string(std::string_view key, std::string_view v) {
        if (!v.empty()) {
            this->key(key, 0);
            json::append_string(out_, v);
        }
        return true;
    }

    bool bytes(std::string_view key, std::span<const std::uint8_t> v) {
        if (!v.empty()) {
            this->key(key, 0);
            json::append_base64_string(out_, v);
        }
        return true;
    }

    // `count` numbers, the i-th from at(i).
    template <class At>
    bool numbers(std::string_view key, std::size_t count, At&& at) {
        if (count == 0) return true;
        // Each number with its separator, and the brackets.
        char* w = this->key(key, count * (json::kNumberRoom + 1) + 2);
        *w++ = '[';
        for (std::size_t i = 0; i < count; ++i) {
            if (i) *w++ = ',';
            w = json::write_float(w, at(i));
        }
        *w++ = ']';
        out_.advance_to(w);
        return true;
    }

    bool bytes_list(std::string_view key, const std::vector<Bytes>& v) {
        if (v.empty()) return true;
        this->key(key, 0);
        out_.put('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out_.put(',');
            json::append_base64_string(out_, v[i]);
        }
        out_.put(']');
        return true;
    }

    template <class Msg>
    bool message(std::string_view key, const std::optional<Msg>& v) {
        if (!v) return true;
        member_key(key);
        if constexpr (std::is_same_v<Msg, GaitAnalysisResult>) {
            gait_result_.begin = out_.size();
            const bool ok = nested(*v);
            gait_result_.end = out_.size();
            return ok;
        } else {
            return nested(*v);
        }
    }

    // Where the last gait result's object was written, in the output's offsets.
    TextSpan gait_result() const noexcept { return gait_result_; }

    // `,"name":`, for a value that follows.
    [[gnu::always_inline]] void member_key(std::string_view key) { out_.advance_to(this->key(key, 0)); }

    // The value of one member, or a whole top-level object.
    template <class Msg>
    bool nested(const Msg& msg) {
        return object([&] { return members(*this, msg); });
    }

    // An object of the members that write_members() writes.
    template <class WriteMembers>
    [[gnu::always_inline]] bool object(WriteMembers&& write_members) {
        const std::size_t start = out_.size();
        const bool ok = write_members();
        if (out_.size() == start) {
            out_.put("{}");
        } else {
            *out_.at(start) = '{';  // in place of the first member's comma
            out_.put('}');
        }
        return ok;
    }

private:
    // Writes `,"name":` and returns the cursor after it, with room for
    // `value_room` more bytes. Inlined into each member's writer, where the
    // name's length is a constant.
    [[gnu::always_inline]] char* key(std::string_view name, std::size_t value_room) {
        char* w = out_.room(name.size() + 4 + value_room);
        w[0] = ',';
        w[1] = '"';
        copy_short(w + 2, name.data(), name.size());
        w += name.size() + 2;
        w[0] = '"';
        w[1] = ':';
        w += 2;
        out_.advance_to(w);
        return w;
    }

    json::TextWriter& out_;
    std::int32_t bad_variant_ = 0;
    TextSpan gait_result_;
};

// ---- one member, by kind: written when its value is not the default ------------------

[[gnu::always_inline]] inline bool member(Renderer& r, schema::kind::Uint32, std::string_view name, std::uint32_t v) {
    return r.uint(name, v);
}
[[gnu::always_inline]] inline bool member(Renderer& r, schema::kind::Int32, std::string_view name, std::int32_t v) {
    return r.sint(name, v);
}
template <class E>
[[gnu::always_inline]] inline bool member(Renderer& r, schema::kind::Enumeration<E>, std::string_view name,
                                          std::int32_t v) {
    return r.enumeration<E>(name, v);
}
inline bool member(Renderer& r, schema::kind::Bool, std::string_view name, bool v) { return r.boolean(name, v); }
[[gnu::always_inline]] inline bool member(Renderer& r, schema::kind::Float, std::string_view name, float v) {
    return r.number(name, v);
}
inline bool member(Renderer& r, schema::kind::String, std::string_view name, std::string_view v) {
    return r.string(name, v);
}
inline bool member(Renderer& r, schema::kind::ByteArray, std::string_view name, std::span<const std::uint8_t> v) {
    return r.bytes(name, v);
}
// Any list of floats with size() and [i]: a member's, or one packed in an encoding.
template <class Floats>
bool member(Renderer& r, schema::kind::RepeatedFloat, std::string_view name, const Floats& v) {
    return r.numbers(name, v.size(), [&](std::size_t i) { return v[i]; });
}
inline bool member(Renderer& r, schema::kind::RepeatedBytes, std::string_view name, const std::vector<Bytes>& v) {
    return r.bytes_list(name, v);
}
template <class Msg>
bool member(Renderer& r, schema::kind::Message<Msg>, std::string_view name, const std::optional<Msg>& v) {
    return !v || r.message(name, v);  // most are absent: no call for those
}

// One member per field that is not at its default, in number order, under
// the field's JSON name.
template <schema::Described Msg>
bool members(Renderer& r, const Msg& m) {
    return std::apply([&](const auto&... f) { return (member(r, schema::kind_of(f), f.json_name, m.*f.member) && ...); },
                      schema::table<Msg>);
}

// Runs `write`, and on failure takes back everything it appended.
template <class Write>
Result<Unit, JsonError> render(std::string& out, Write&& write) {
    json::TextWriter w(out);
    const std::size_t entry = w.size();
    Renderer r(w);
    if (write(w, r)) return Unit{};
    w.truncate(entry);
    w.finish();
    std::string message = "Invalid variant ";
    text::append_int(message, r.bad_variant());
    return Err{JsonError{std::move(message)}};
}

}  // namespace

// The object of the SensorApp whose encoding this is, straight from the
// encoding, when it is as devices send it (json_encoded.cpp); false when it
// is not, or when the renderer refuses a value, with a part of it written.
bool sensor_app_object_from_encoding(json::TextWriter& out, std::span<const std::uint8_t> encoding);

}  // namespace stridekit::message::json_render
