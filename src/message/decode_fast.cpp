// The decoder's fast path. A device sends well-formed messages of known
// fields, and the full decoder (decode.cpp) spends most of its time on what
// it needs for everything else: where each field was, its name, the wire
// type it should have had, the error text to build. This path reads a field
// by a jump on its key straight into that field's reader (field_keys.hpp);
// anything it does not take as it is (an unknown field, a field number
// above 31, a wrong wire type, a truncated value, invalid UTF-8, an
// unpacked float list, deep nesting) makes it give up, and the full
// decoder decodes the payload from the start (and says what is wrong, if
// anything is). Where it succeeds it gives exactly the message the full
// decoder gives: a test and the fuzz target hold the two equal.
#include "message/decode_fast.hpp"

#include <cstddef>
#include <optional>
#include <type_traits>

#include "message/field_keys.hpp"

namespace stridekit::proto {
namespace {

using namespace wire;

// Deeper nesting is left to the full decoder, which counts to its limit.
constexpr int kMaxDepth = 8;

// What a pass keeps of the fields it reads: all of them, or of a whole
// message only its gait result, or nothing. A field that is not kept is
// checked exactly as a kept one and skipped, so every pass takes the same
// payloads.
enum class Keep { All, GaitResult, Nothing };

// Whether a pass that keeps `K` keeps field I of Msg (a kept gait result is
// read by a pass that keeps all).
template <Keep K, class Msg, std::size_t I>
constexpr bool kept() {
    if constexpr (K == Keep::GaitResult) return std::is_same_v<FieldType<Msg, I>, std::optional<GaitAnalysisResult>>;
    else return K == Keep::All;
}

// `m` is null in a pass that keeps nothing.
template <class Msg, Keep K>
inline bool merge(In& in, Msg* m, ImuData* spare, int depth);

// Field I of Msg, its key already read.
template <std::size_t I, Keep K, class Msg>
bool read_field(In& in, Msg* m, ImuData* spare, int depth) {
    constexpr bool keep = kept<K, Msg, I>();
    using T = FieldType<Msg, I>;
    if constexpr (std::is_same_v<T, float>) {
        if (in.end - in.p < 4) return false;
        if constexpr (keep) m->*field_of<Msg, I>.member = load_float(in.p);
        in.p += 4;
        return true;
    } else if constexpr (wire_type_of<T>() == kVarint) {
        std::uint64_t v = 0;
        if (!read_varint(in, v)) return false;
        if constexpr (!keep)
            return true;
        else if constexpr (std::is_same_v<T, bool>)
            m->*field_of<Msg, I>.member = v != 0;
        else
            m->*field_of<Msg, I>.member = static_cast<T>(static_cast<std::uint32_t>(v));
        return true;
    } else {
        std::uint64_t len = 0;
        if (!read_varint(in, len) || len > static_cast<std::size_t>(in.end - in.p)) return false;
        In body{in.p, in.p + len};
        in.p = body.end;
        if constexpr (std::is_same_v<T, std::string>) {
            if (!valid_utf8(body.p, body.end)) return false;
            if constexpr (keep) (m->*field_of<Msg, I>.member).assign(reinterpret_cast<const char*>(body.p), len);
        } else if constexpr (std::is_same_v<T, Bytes>) {
            if constexpr (keep) (m->*field_of<Msg, I>.member).assign(body.p, body.end);
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
            if (len % 4 != 0) return false;
            if constexpr (keep) {
                T& dst = m->*field_of<Msg, I>.member;
                dst.reserve(dst.size() + len / 4);
                for (; body.p < body.end; body.p += 4) dst.push_back(load_float(body.p));
            }
        } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
            if constexpr (keep) (m->*field_of<Msg, I>.member).emplace_back(body.p, body.end);
        } else {
            static_assert(schema::is_optional<T>, "a field kind the fast decoder does not know");
            using Nested = typename T::value_type;
            if (depth + 1 > kMaxDepth) return false;
            if constexpr (keep)
                return merge<Nested, Keep::All>(body, &message_to_merge_into(m->*field_of<Msg, I>.member, spare), spare,
                                                depth + 1);
            else
                return merge<Nested, Keep::Nothing>(body, nullptr, spare, depth + 1);
        }
        return true;
    }
}

// The field whose key this is, read; false for a key of no field. The key
// reading and this fold are written out here rather than taken from
// field_keys.hpp: through those helpers the compiler makes this loop about
// six instructions a message slower.
template <Keep K, class Msg, std::size_t... I>
[[gnu::always_inline]] inline bool read_by_key(std::uint32_t key, In& in, Msg* m, ImuData* spare, int depth,
                                               std::index_sequence<I...>) {
    bool ok = false;
    (void)((key == key_of<Msg, I>() ? (ok = read_field<I, K, Msg>(in, m, spare, depth), true) : false) || ...);
    return ok;
}

// Inlined into the field that holds it: each pass then has its own copy of
// the nested message's loop, as fast as when it was the only pass.
template <class Msg, Keep K>
[[gnu::always_inline]] inline bool merge(In& in, Msg* m, ImuData* spare, int depth) {
    while (in.p < in.end) {
        std::uint32_t key = in.p[0];
        if (key < 0x80) {
            ++in.p;
        } else {
            if (in.end - in.p < 2 || in.p[1] >= 0x80) return false;
            key = (key & 0x7Fu) | std::uint32_t{in.p[1]} << 7;
            in.p += 2;
            if (key >= kShortKeys) return false;
        }
        if (!read_by_key<K>(key, in, m, spare, depth, kFieldIndices<Msg>)) return false;
    }
    return true;
}

}  // namespace

bool decode_sensor_app_fast(std::span<const std::uint8_t> payload, SensorApp& msg, ImuData* spare_imu) {
    In in{payload.data(), payload.data() + payload.size()};
    return merge<SensorApp, Keep::All>(in, &msg, spare_imu, 0);
}

bool decode_gait_result_fast(std::span<const std::uint8_t> payload, SensorApp& msg) {
    In in{payload.data(), payload.data() + payload.size()};
    return merge<SensorApp, Keep::GaitResult>(in, &msg, nullptr, 0);
}

}  // namespace stridekit::proto
