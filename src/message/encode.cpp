// The encoder: proto3 wire format, walking each message's field table (in
// number order), scalars at their default left out, nested messages written
// when present (even empty), floats by their bits (so -0.0 and NaN payloads
// survive).
#include <cstring>

#include "message/sensor_app.hpp"
#include "message/wire.hpp"

namespace stridekit::proto {

namespace {

using namespace wire;

class Encoder {
public:
    std::vector<std::uint8_t> out;

    template <schema::Described Msg>
    void encode(const Msg& m) {
        schema::for_each_field<Msg>([&](const auto& f) { put(f, m.*f.member); });
    }

private:
    template <class FieldT, class T>
    void put(const FieldT& f, const T& v) {
        const std::uint32_t n = f.number;
        if constexpr (std::is_same_v<T, std::int32_t>) {  // int32 and enumerations: sign-extended
            if (v == 0) return;
            append_key(out, n, kVarint);
            append_varint(out, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
        } else if constexpr (std::is_same_v<T, std::uint32_t>) {
            if (v == 0) return;
            append_key(out, n, kVarint);
            append_varint(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
            if (!v) return;
            append_key(out, n, kVarint);
            append_varint(out, 1);
        } else if constexpr (std::is_same_v<T, float>) {
            if (bits(v) == 0) return;
            append_key(out, n, kFixed32);
            raw_float(v);
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
            if (!v.empty()) blob(n, v.data(), v.size());
        } else if constexpr (std::is_same_v<T, std::vector<Bytes>>) {
            for (const auto& b : v) blob(n, b.data(), b.size());
        } else if constexpr (std::is_same_v<T, std::vector<float>>) {
            if (v.empty()) return;
            append_key(out, n, kLen);
            append_varint(out, v.size() * 4);
            for (float x : v) raw_float(x);
        } else {
            static_assert(schema::is_optional<T>, "a field kind the encoder does not know");
            if (!v) return;
            Encoder inner;
            inner.encode(*v);
            blob(n, inner.out.data(), inner.out.size());
        }
    }

    static std::uint32_t bits(float v) noexcept {
        std::uint32_t b;
        std::memcpy(&b, &v, 4);
        return b;
    }
    void raw_float(float v) {
        const std::uint32_t b = bits(v);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(b >> (8 * i)));
    }
    void blob(std::uint32_t number, const void* data, std::size_t size) {
        append_key(out, number, kLen);
        append_varint(out, size);
        const auto* p = static_cast<const std::uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    }
};

}  // namespace

Bytes encode_sensor_app(const SensorApp& msg) {
    Encoder e;
    e.encode(msg);
    return std::move(e.out);
}

}  // namespace stridekit::proto
