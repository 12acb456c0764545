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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "message/field_keys.hpp"

namespace stridekit::message {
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
// read by a pass that keeps all). The gait pass also keeps the message's
// msg_id, which the receiver counts lost messages by.
template <Keep K, class Msg, std::size_t I>
constexpr bool kept() {
    if constexpr (K == Keep::GaitResult)
        return std::is_same_v<FieldType<Msg, I>, std::optional<GaitAnalysisResult>> ||
               (std::is_same_v<Msg, SensorApp> && I == 0);
    else return K == Keep::All;
}

// `m` is null in a pass that keeps nothing.
template <class Msg, Keep K>
inline bool merge(Cursor& in, Msg* m, ImuData* spare, int depth);

// ---- a value into its member, by kind ----------------------------------------------

// Each inlined into its field's reader, as if written there.
template <schema::VarintKind Kind, class T>
[[gnu::always_inline]] inline void store(Kind, T& dst, T v) {
    dst = v;
}
[[gnu::always_inline]] inline void store(schema::kind::Float, float& dst, float v) { dst = v; }
[[gnu::always_inline]] inline void store(schema::kind::String, std::string& dst, std::string_view v) {
    dst.assign(v.data(), v.size());
}
[[gnu::always_inline]] inline void store(schema::kind::ByteArray, Bytes& dst, std::span<const std::uint8_t> v) {
    dst.assign(v.data(), v.data() + v.size());
}
[[gnu::always_inline]] inline void store(schema::kind::RepeatedBytes, std::vector<Bytes>& dst,
                                         std::span<const std::uint8_t> v) {
    dst.emplace_back(v.data(), v.data() + v.size());
}
[[gnu::always_inline]] inline void store(schema::kind::RepeatedFloat, std::vector<float>& dst, PackedFloats v) {
    dst.reserve(dst.size() + v.size());
    for (const std::uint8_t* p = v.p; p < v.end(); p += 4) dst.push_back(load_float(p));
}

// Field I of Msg, its key already read.
template <std::size_t I, Keep K, class Msg>
[[gnu::always_inline]] inline bool read_field(Cursor& in, Msg* m, ImuData* spare, int depth) {
    constexpr bool keep = kept<K, Msg, I>();
    constexpr auto& field = field_of<Msg, I>;
    using Kind = schema::KindOf<decltype(field)>;
    if constexpr (schema::is_message_kind<Kind>) {
        using Nested = typename Kind::Type;
        return read_value(Kind{}, in, [&](Cursor body) {
            if (depth + 1 > kMaxDepth) return false;
            if constexpr (keep)
                return merge<Nested, Keep::All>(body, &message_to_merge_into(m->*field.member, spare), spare,
                                                depth + 1);
            else
                return merge<Nested, Keep::Nothing>(body, nullptr, spare, depth + 1);
        });
    } else {
        return read_value(Kind{}, in, [&](auto v) {
            if constexpr (keep) store(Kind{}, m->*field.member, v);
            return true;
        });
    }
}

// Whether Msg holds numbers only (a small message: its reader is short).
template <class Msg>
constexpr bool numbers_only() {
    return std::apply([](const auto&... f) { return (schema::VarintKind<schema::KindOf<decltype(f)>> && ...); },
                      schema::table<Msg>);
}

// A message field of the top-level message that the pass keeps is read by a
// function of its own, unless it holds numbers only: inlined, the larger
// ones (a gait result, IMU data) crowd the top-level loop, which then costs
// a gait result about 25 instructions more; a call for a belt report costs
// it about 15.
template <std::size_t I, Keep K, class Msg>
[[gnu::noinline]] bool read_outlined(Cursor& in, Msg* m, ImuData* spare, int depth) {
    return read_field<I, K, Msg>(in, m, spare, depth);
}

template <std::size_t I, Keep K, class Msg>
[[gnu::always_inline]] inline bool read_field_of(Cursor& in, Msg* m, ImuData* spare, int depth) {
    using Kind = schema::KindOf<decltype(field_of<Msg, I>)>;
    if constexpr (std::is_same_v<Msg, SensorApp> && kept<K, Msg, I>() && schema::is_message_kind<Kind>) {
        if constexpr (!numbers_only<typename Kind::Type>()) return read_outlined<I, K, Msg>(in, m, spare, depth);
    }
    return read_field<I, K, Msg>(in, m, spare, depth);
}

// The field whose key this is, read; false for a key of no field. This fold
// is written out here rather than taken from field_keys.hpp: through that
// helper the compiler makes this loop slower.
template <Keep K, class Msg, std::size_t... I>
[[gnu::always_inline]] inline bool read_by_key(std::uint32_t key, Cursor& in, Msg* m, ImuData* spare, int depth,
                                               std::index_sequence<I...>) {
    bool ok = false;
    (void)((key == key_of<Msg, I>() ? (ok = read_field_of<I, K, Msg>(in, m, spare, depth), true) : false) || ...);
    return ok;
}

// Inlined into the field that holds it: each pass then has its own copy of
// the nested message's loop, as fast as when it was the only pass.
template <class Msg, Keep K>
[[gnu::always_inline]] inline bool merge(Cursor& in, Msg* m, ImuData* spare, int depth) {
    while (!in.at_end()) {
        std::uint32_t key = 0;
        if (!in.short_key(key)) return false;
        if (!read_by_key<K>(key, in, m, spare, depth, kFieldIndices<Msg>)) return false;
    }
    return true;
}

}  // namespace

bool decode_sensor_app_fast(std::span<const std::uint8_t> payload, SensorApp& msg, ImuData* spare_imu) {
    Cursor in = Cursor::of(payload);
    return merge<SensorApp, Keep::All>(in, &msg, spare_imu, 0);
}

bool decode_gait_result_fast(std::span<const std::uint8_t> payload, SensorApp& msg) {
    Cursor in = Cursor::of(payload);
    return merge<SensorApp, Keep::GaitResult>(in, &msg, nullptr, 0);
}

}  // namespace stridekit::message
