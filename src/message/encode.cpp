// The encoder: proto3 wire format, walking each message's field table (in
// number order), scalars at their default left out, nested messages written
// when present (even empty), floats by their bits (so -0.0 and NaN payloads
// survive).
#include <cstring>

#include "message/sensor_app.hpp"
#include "message/wire.hpp"

namespace stridekit::message {

namespace {

using namespace wire;

class Encoder {
public:
    std::vector<std::uint8_t> out;

    template <schema::Described Msg>
    void encode(const Msg& m) {
        schema::for_each_field<Msg>([&](const auto& f) { put(schema::kind_of(f), f.number, m.*f.member); });
    }

private:
    // ---- one field, by kind -----------------------------------------------------------

    // int32 and enumerations sign-extended to 64 bits, a bool as 1.
    template <schema::VarintKind K, class T>
    void put(K, std::uint32_t n, T v) {
        if (v == T{}) return;
        append_key(out, n, kVarint);
        append_varint(out, K::to_varint(v));
    }

    void put(schema::kind::Float, std::uint32_t n, float v) {
        if (bits(v) == 0) return;
        append_key(out, n, kFixed32);
        raw_float(v);
    }

    void put(schema::kind::String, std::uint32_t n, const std::string& v) {
        if (!v.empty()) blob(n, v.data(), v.size());
    }

    void put(schema::kind::ByteArray, std::uint32_t n, const Bytes& v) {
        if (!v.empty()) blob(n, v.data(), v.size());
    }

    void put(schema::kind::RepeatedBytes, std::uint32_t n, const std::vector<Bytes>& v) {
        for (const auto& b : v) blob(n, b.data(), b.size());
    }

    // Packed.
    void put(schema::kind::RepeatedFloat, std::uint32_t n, const std::vector<float>& v) {
        if (v.empty()) return;
        append_key(out, n, kLen);
        append_varint(out, v.size() * 4);
        for (float x : v) raw_float(x);
    }

    template <class Msg>
    void put(schema::kind::Message<Msg>, std::uint32_t n, const std::optional<Msg>& v) {
        if (!v) return;
        Encoder inner;
        inner.encode(*v);
        blob(n, inner.out.data(), inner.out.size());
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

}  // namespace stridekit::message
