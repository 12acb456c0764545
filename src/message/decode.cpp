// The SensorApp decoder: proto3 wire format, following each message's field
// table (message/schema.hpp). A known field sent with the wrong wire type
// fails the decode (instead of being kept as an unknown field), so a garbled
// payload is not taken for a message that merely lacks the field.
#include <cstring>
#include <string_view>

#include "message/decode_fast.hpp"
#include "message/sensor_app.hpp"
#include "message/wire.hpp"
#include "util/text.hpp"

namespace stridekit::message {

namespace {

constexpr int kMaxDepth = 100;  // nested messages and groups below the top level

using namespace wire;

std::string_view wire_type_name(std::uint32_t wt) noexcept {
    switch (wt) {
        case kVarint: return "varint";
        case kFixed64: return "64-bit";
        case kLen: return "length-delimited";
        case kStartGroup: return "start-group";
        case kEndGroup: return "end-group";
        case kFixed32: return "32-bit";
        default: return "invalid";
    }
}

// One field key as read from the wire, and where it was.
struct Field {
    std::string_view message;  // the enclosing message type, for error texts
    std::uint32_t number = 0;
    std::uint32_t wire_type = 0;
    std::size_t offset = 0;  // of the key, from the start of the payload
};

class Decoder;
template <schema::Described Msg>
bool merge(Decoder& d, Cursor& c, int depth, Msg& m);

// A fixed error text, for Decoder::fail.
struct text_of {
    std::string_view what;
    void operator()(std::string& out) const { out += what; }
};

// Reads fields and remembers the first failure as text. Every reader returns
// false on failure; the caller stops at once.
class Decoder {
public:
    // `spare_imu`, when given, becomes the IMU data of the message (its
    // lists' storage reused) instead of a new one.
    explicit Decoder(std::span<const std::uint8_t> payload, ImuData* spare_imu = nullptr)
        : base_(payload.data()), payload_end_(payload.data() + payload.size()), spare_imu_(spare_imu) {}

    std::string take_error() { return std::move(error_); }

    // Calls `on_field(cursor, field)` for every field of the message in `c`.
    template <class OnField>
    bool fields(Cursor& c, std::string_view message, OnField&& on_field) {
        while (c.p < c.end) {
            Field f;
            if (!read_key(c, message, f)) return false;
            if (!on_field(c, f)) return false;
        }
        return true;
    }

    // ---- known fields, by kind ------------------------------------------------------------

    template <schema::VarintKind K, class T>
    bool read(K, Cursor& c, const Field& f, std::string_view name, int, T& dst) {
        if (f.wire_type != kVarint) return mismatch(f, name, K::kTypeName);
        std::uint64_t v = 0;
        if (!c.varint(v)) return fail(f, name, text_of("truncated or overlong varint"));
        dst = K::from_varint(v);
        return true;
    }

    bool read(schema::kind::Float kind, Cursor& c, const Field& f, std::string_view name, int, float& dst) {
        if (f.wire_type != kFixed32) return mismatch(f, name, kind.kTypeName);
        return fixed32(c, f, name, dst);
    }

    // Packed (length-delimited) and unpacked (one 32-bit value) occurrences
    // both append, in wire order.
    bool read(schema::kind::RepeatedFloat kind, Cursor& c, const Field& f, std::string_view name, int,
              std::vector<float>& dst) {
        if (f.wire_type == kFixed32) {
            float v = 0;
            if (!fixed32(c, f, name, v)) return false;
            dst.push_back(v);
            return true;
        }
        if (f.wire_type != kLen) return mismatch(f, name, kind.kTypeName);
        Cursor body{};
        if (!length_delimited(c, f, name, body)) return false;
        if (body.left() % 4 != 0) {
            return fail(f, name, [&](std::string& out) {
                out += "packed float length ";
                text::append_int(out, body.left());
                out += " is not a multiple of 4";
            });
        }
        dst.reserve(dst.size() + body.left() / 4);
        for (; body.p < body.end; body.p += 4) dst.push_back(load_float(body.p));
        return true;
    }

    bool read(schema::kind::String kind, Cursor& c, const Field& f, std::string_view name, int, std::string& dst) {
        if (f.wire_type != kLen) return mismatch(f, name, kind.kTypeName);
        Cursor body{};
        if (!length_delimited(c, f, name, body)) return false;
        if (!valid_utf8(body.p, body.end)) return fail(f, name, [](std::string& out) { out += "invalid UTF-8"; });
        dst.assign(reinterpret_cast<const char*>(body.p), body.left());
        return true;
    }

    bool read(schema::kind::ByteArray kind, Cursor& c, const Field& f, std::string_view name, int, Bytes& dst) {
        if (f.wire_type != kLen) return mismatch(f, name, kind.kTypeName);
        Cursor body{};
        if (!length_delimited(c, f, name, body)) return false;
        dst.assign(body.p, body.end);
        return true;
    }

    bool read(schema::kind::RepeatedBytes kind, Cursor& c, const Field& f, std::string_view name, int,
              std::vector<Bytes>& dst) {
        if (f.wire_type != kLen) return mismatch(f, name, kind.kTypeName);
        Cursor body{};
        if (!length_delimited(c, f, name, body)) return false;
        dst.emplace_back(body.p, body.end);
        return true;
    }

    // A nested message is present from its first occurrence (even an empty
    // one); later occurrences merge into it.
    template <class Msg>
    bool read(schema::kind::Message<Msg> kind, Cursor& c, const Field& f, std::string_view name, int depth,
              std::optional<Msg>& dst) {
        if (f.wire_type != kLen) return mismatch(f, name, kind.kTypeName);
        Cursor body{};
        if (!length_delimited(c, f, name, body)) return false;
        if (depth + 1 > kMaxDepth) return too_deep(f);
        return merge(*this, body, depth + 1, message_to_merge_into(dst, spare_imu_));
    }

    // ---- unknown fields -----------------------------------------------------

    bool skip(Cursor& c, const Field& f, int depth) {
        switch (f.wire_type) {
            case kVarint: {
                std::uint64_t v = 0;
                if (!c.varint(v)) return fail(f, {}, text_of("truncated or overlong varint"));
                return true;
            }
            case kFixed64: return skip_bytes(c, f, 8);
            case kFixed32: return skip_bytes(c, f, 4);
            case kLen: {
                Cursor body{};
                return length_delimited(c, f, {}, body);
            }
            case kStartGroup: return skip_group(c, f, depth + 1);
            case kEndGroup: return fail(f, {}, text_of("end-group without a matching start-group"));
            default: return fail(f, {}, text_of("invalid wire type"));
        }
    }

private:
    std::size_t offset(const std::uint8_t* p) const noexcept { return static_cast<std::size_t>(p - base_); }

    bool read_key(Cursor& c, std::string_view message, Field& f) {
        f.message = message;
        f.offset = offset(c.p);
        Key key;
        switch (c.key(key)) {
            case KeyFault::kNone: break;
            case KeyFault::kTruncated: return fail_key(f, "truncated or overlong key");
            case KeyFault::kOver32Bits: return fail_key(f, "key does not fit in 32 bits");
            case KeyFault::kNumberZero: return fail_key(f, "field number 0");
        }
        f.number = key.number;
        f.wire_type = key.wire_type;
        return true;
    }

    // Unknown group: skipped up to the end-group of the same number.
    bool skip_group(Cursor& c, const Field& group, int depth) {
        if (depth > kMaxDepth) return too_deep(group);
        for (;;) {
            if (c.p >= c.end) return fail(group, {}, text_of("group is not closed"));
            Field f;
            if (!read_key(c, group.message, f)) return false;
            if (f.wire_type == kEndGroup) {
                if (f.number != group.number) return fail(f, {}, text_of("end-group does not match the open group"));
                return true;
            }
            if (!skip(c, f, depth)) return false;
        }
    }

    bool fixed32(Cursor& c, const Field& f, std::string_view name, float& dst) {
        if (!c.float32(dst)) return truncated(c, f, name, 4);
        return true;
    }

    bool skip_bytes(Cursor& c, const Field& f, std::size_t n) {
        if (!c.skip(n)) return truncated(c, f, {}, n);
        return true;
    }

    // Reads a length prefix and hands back the body, which must fit in what
    // is left of the enclosing message.
    bool length_delimited(Cursor& c, const Field& f, std::string_view name, Cursor& body) {
        std::uint64_t len = 0;
        if (!c.varint(len)) return fail(f, name, text_of("truncated or overlong length"));
        if (!c.take(len, body)) {
            return fail(f, name, [&](std::string& out) {
                out += "length ";
                text::append_int(out, len);
                out += c.end == payload_end_ ? " runs past the end of the payload ("
                                             : " runs past the end of the enclosing message (";
                text::append_int(out, c.left());
                out += " bytes left)";
            });
        }
        return true;
    }

    [[gnu::noinline, gnu::cold]] bool mismatch(const Field& f, std::string_view name, std::string_view type) {
        return fail(f, name, [&](std::string& out) {
            out += "wire type ";
            out += wire_type_name(f.wire_type);
            out += " does not match ";
            out += type;
        });
    }

    [[gnu::noinline, gnu::cold]] bool truncated(const Cursor& c, const Field& f, std::string_view name,
                                                std::size_t need) {
        return fail(f, name, [&](std::string& out) {
            out += "truncated value: ";
            text::append_int(out, need);
            out += " bytes needed, ";
            text::append_int(out, c.left());
            out += " left";
        });
    }

    bool too_deep(const Field& f) { return fail(f, {}, text_of("nesting deeper than 100 levels")); }

    // "SensorApp.msg_id (field 1) at offset 0: ..." for a known field,
    // "SensorApp field 7 at offset 0: ..." for an unknown one.
    template <class What>
    [[gnu::noinline, gnu::cold]] bool fail(const Field& f, std::string_view name, What&& what) {
        error_.clear();
        error_ += f.message;
        if (!name.empty()) {
            error_ += '.';
            error_ += name;
            error_ += " (field ";
            text::append_int(error_, f.number);
            error_ += ')';
        } else {
            error_ += " field ";
            text::append_int(error_, f.number);
        }
        error_ += " at offset ";
        text::append_int(error_, f.offset);
        error_ += ": ";
        what(error_);
        return false;
    }

    // "SensorApp at offset 3: field number 0"
    [[gnu::noinline, gnu::cold]] bool fail_key(const Field& f, std::string_view what) {
        error_.clear();
        error_ += f.message;
        error_ += " at offset ";
        text::append_int(error_, f.offset);
        error_ += ": ";
        error_ += what;
        return false;
    }

    const std::uint8_t* base_;
    const std::uint8_t* payload_end_;
    ImuData* spare_imu_;
    std::string error_;
};

// ---- walking the field tables ---------------------------------------------------

// The field's value into its member, read as the member's kind.
template <class FieldT, class Msg>
bool read(Decoder& d, Cursor& c, const Field& f, const FieldT& desc, int depth, Msg& m) {
    return d.read(schema::kind_of(desc), c, f, desc.name, depth, m.*desc.member);
}

// The field goes to the table row of its number (rows from I on are tried,
// each a compare with a constant, which the compiler arranges as it would a
// switch); a number without a row is skipped.
template <std::size_t I = 0, schema::Described Msg>
bool dispatch(Decoder& d, Cursor& c, const Field& f, int depth, Msg& m) {
    constexpr auto& table = schema::table<Msg>;
    if constexpr (I == std::tuple_size_v<std::remove_cvref_t<decltype(table)>>) {
        return d.skip(c, f, depth);
    } else {
        if (f.number == std::get<I>(table).number) return read(d, c, f, std::get<I>(table), depth, m);
        return dispatch<I + 1>(d, c, f, depth, m);
    }
}

template <schema::Described Msg>
bool merge(Decoder& d, Cursor& c, int depth, Msg& m) {
    return d.fields(c, Msg::kName, [&](Cursor& c, const Field& f) { return dispatch(d, c, f, depth, m); });
}

// Back to the default message; IMU lists go back to the spare, emptied,
// their storage kept.
void reset_keeping_imu(SensorApp& msg, ImuData* spare_imu) noexcept {
    if (spare_imu && msg.imu_data) {
        schema::clear(*msg.imu_data);
        *spare_imu = std::move(*msg.imu_data);
    }
    reset(msg);
}

Result<Unit, DecodeError> decode_full(std::span<const std::uint8_t> payload, SensorApp& msg, ImuData* spare_imu) {
    Decoder decoder(payload, spare_imu);
    Cursor cursor = Cursor::of(payload);
    if (!merge(decoder, cursor, 0, msg)) return Err{DecodeError{decoder.take_error()}};
    return Unit{};
}

Result<Unit, DecodeError> decode_into(std::span<const std::uint8_t> payload, SensorApp& msg, ImuData* spare_imu) {
    if (decode_sensor_app_fast(payload, msg, spare_imu)) return Unit{};
    // What the fast path does not take: the full decoder, from the start.
    reset_keeping_imu(msg, spare_imu);
    return decode_full(payload, msg, spare_imu);
}

}  // namespace

Result<Unit, DecodeError> decode_sensor_app_into(std::span<const std::uint8_t> payload, SensorApp& msg) {
    return decode_into(payload, msg, nullptr);
}

Result<Unit, DecodeError> decode_sensor_app_full(std::span<const std::uint8_t> payload, SensorApp& msg) {
    return decode_full(payload, msg, nullptr);
}

Result<Unit, DecodeError> SensorAppScratch::decode(std::span<const std::uint8_t> payload) {
    reset_keeping_imu(msg_, &spare_imu_);
    return decode_into(payload, msg_, &spare_imu_);
}

Result<Unit, DecodeError> SensorAppScratch::decode_gait_result(std::span<const std::uint8_t> payload) {
    reset_keeping_imu(msg_, &spare_imu_);
    if (decode_gait_result_fast(payload, msg_)) return Unit{};
    reset_keeping_imu(msg_, &spare_imu_);
    return decode_full(payload, msg_, &spare_imu_);
}

Result<SensorApp, DecodeError> decode_sensor_app(std::span<const std::uint8_t> payload) {
    SensorApp msg;
    if (auto res = decode_sensor_app_into(payload, msg); !res) return Err{std::move(res).error()};
    return msg;
}

void reset(SensorApp& msg) noexcept { schema::clear(msg); }

}  // namespace stridekit::message
