#include "message/json.hpp"

#include <cstring>

#include "dfu/dfu_frame.hpp"
#include "message/json_writer.hpp"
#include "message/enums.hpp"
#include "util/text.hpp"

namespace stridekit::proto {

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

    bool uint(std::string_view key, std::uint32_t v) {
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

    bool string(std::string_view key, const std::string& v) {
        if (!v.empty()) {
            this->key(key, 0);
            json::append_string(out_, v);
        }
        return true;
    }

    bool bytes(std::string_view key, const Bytes& v) {
        if (!v.empty()) {
            this->key(key, 0);
            json::append_base64_string(out_, v);
        }
        return true;
    }

    bool numbers(std::string_view key, const std::vector<float>& v) {
        if (v.empty()) return true;
        // Each number with its separator, and the brackets.
        char* w = this->key(key, v.size() * (json::kNumberRoom + 1) + 2);
        *w++ = '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) *w++ = ',';
            w = json::write_float(w, v[i]);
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
        out_.advance_to(this->key(key, 0));
        return nested(*v);
    }

    // The value of one member, or a whole top-level object.
    template <class Msg>
    bool nested(const Msg& msg) {
        const std::size_t start = out_.size();
        const bool ok = members(*this, msg);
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
};

// One member per field that is not at its default, in number order, under
// the field's JSON name.
template <class FieldT, class T>
bool member(Renderer& r, const FieldT& f, const T& v) {
    if constexpr (schema::is_enumeration<FieldT>) {
        return r.enumeration<typename FieldT::EnumType>(f.json_name, v);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return r.uint(f.json_name, v);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return r.sint(f.json_name, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return r.boolean(f.json_name, v);
    } else if constexpr (std::is_same_v<T, float>) {
        return r.number(f.json_name, v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return r.string(f.json_name, v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        return r.bytes(f.json_name, v);
    } else if constexpr (std::is_same_v<T, std::vector<float>>) {
        return r.numbers(f.json_name, v);
    } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
        return r.bytes_list(f.json_name, v);
    } else {
        static_assert(schema::is_optional<T>, "a field kind the JSON renderer does not know");
        return !v || r.message(f.json_name, v);  // most are absent: no call for those
    }
}

template <schema::Described Msg>
bool members(Renderer& r, const Msg& m) {
    return std::apply([&](const auto&... f) { return (member(r, f, m.*f.member) && ...); }, schema::table<Msg>);
}

// Not a schema message: every key is always written, the command by its
// name and the data as an array of byte values.
void append_dfu_frame(json::TextWriter& out, const dfu::DfuFrame& frame) {
    out.put("{\"header\":");
    out.advance_to(json::write_uint(out.room(json::kNumberRoom), frame.header));
    out.put(",\"cmd_type\":\"");
    out.put(dfu::dfu_command_name(frame.cmd_type));
    out.put("\",\"length\":");
    out.advance_to(json::write_uint(out.room(json::kNumberRoom), frame.length));
    out.put(",\"data\":[");
    char* w = out.room(frame.data.size() * 4 + json::kNumberRoom);
    for (std::size_t i = 0; i < frame.data.size(); ++i) {
        if (i) *w++ = ',';
        w = json::write_uint(w, frame.data[i]);
    }
    out.advance_to(w);
    out.put("],\"checksum\":");
    out.advance_to(json::write_uint(out.room(json::kNumberRoom), frame.checksum));
    out.put('}');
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

Result<Unit, JsonError> render_sensor_app(const SensorApp& msg, std::string& out) {
    return render(out, [&](json::TextWriter&, Renderer& r) { return r.nested(msg); });
}

Result<Unit, JsonError> render_gait_result(const GaitAnalysisResult& msg, std::string& out) {
    return render(out, [&](json::TextWriter&, Renderer& r) { return r.nested(msg); });
}

Result<Unit, JsonError> render_stream_envelope(const ReceivedMessage& msg, std::string& out) {
    return render(out, [&](json::TextWriter& w, Renderer& r) {
        using Kind = ReceivedMessage::Kind;
        bool ok = true;
        switch (msg.kind()) {
            case Kind::AnalysisResult:
                w.put("{\"Treadmill\":{\"AnalysisResult\":");
                ok = r.nested(*msg.analysis_result());
                break;
            case Kind::DfuFrame:
                w.put("{\"Treadmill\":{\"DfuFrame\":");
                append_dfu_frame(w, *msg.dfu_frame());
                break;
            case Kind::SensorApp: {
                // Decoded into one message per thread, whose lists keep
                // their storage from one rendering to the next. The
                // encoding was decoded once already: this cannot fail.
                thread_local SensorAppScratch scratch;
                (void)scratch.decode(msg.sensor_app_encoding());
                w.put("{\"Treadmill\":{\"SensorApp\":");
                ok = r.nested(scratch.message());
                break;
            }
        }
        w.put("}}");
        return ok;
    });
}

}  // namespace stridekit::proto
