// Nanoseconds per message for decoding a SensorApp payload and for rendering
// the decoded message as JSON and as text, for a typical gait result and for
// an IMU message with float lists. Build with -DSTRIDEKIT_BENCH=ON and a
// Release build type; run build/<dir>/bench_model.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "proto/json.hpp"
#include "proto/sensor_app.hpp"

using namespace stridekit;
using namespace stridekit::proto;

namespace {

struct Wire {
    std::vector<std::uint8_t> out;
    void varint(std::uint64_t v) {
        for (; v >= 0x80; v >>= 7) out.push_back(static_cast<std::uint8_t>(v | 0x80));
        out.push_back(static_cast<std::uint8_t>(v));
    }
    Wire& u32(std::uint32_t number, std::uint32_t v) {
        varint(number << 3);
        varint(v);
        return *this;
    }
    Wire& f32(std::uint32_t number, float v) {
        varint(number << 3 | 5);
        raw(&v, 4);
        return *this;
    }
    Wire& floats(std::uint32_t number, const std::vector<float>& v) {
        varint(number << 3 | 2);
        varint(v.size() * 4);
        raw(v.data(), v.size() * 4);
        return *this;
    }
    Wire& blob(std::uint32_t number, const std::vector<std::uint8_t>& body) {
        varint(number << 3 | 2);
        varint(body.size());
        raw(body.data(), body.size());
        return *this;
    }
    void raw(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    }
};

std::vector<std::uint8_t> gait_payload() {
    const auto dbg = Wire{}.f32(1, 1.5f).f32(2, 16.0f).f32(3, 2000.0f).out;
    const auto gait = Wire{}
                          .u32(1, 4711)
                          .u32(2, 1734000123)
                          .u32(3, 1)
                          .u32(4, 2)
                          .u32(5, 650)
                          .u32(6, 12)
                          .blob(7, dbg)
                          .u32(8, 3600)
                          .f32(9, 71.25f)
                          .u32(10, 1)
                          .out;
    return Wire{}.u32(1, 4711).blob(4, gait).out;
}

std::vector<std::uint8_t> imu_payload() {
    std::vector<float> eular, acc, gyro;
    for (int i = 0; i < 30; ++i) {
        eular.push_back(static_cast<float>(i) * 1.37f - 20.0f);
        acc.push_back(0.981f * static_cast<float>(i % 7) + 0.0123f);
        gyro.push_back(-0.5f + static_cast<float>(i) / 64.0f);
    }
    const std::vector<std::uint8_t> raw(60, 0x5A);
    const auto imu = Wire{}.u32(1, 99).blob(4, raw).blob(6, raw).floats(7, eular).floats(9, acc).floats(10, gyro).out;
    return Wire{}.u32(1, 99).blob(10, imu).out;
}

// The best of several timed rounds, so that other load on the machine
// inflates the figure as little as possible.
template <class Work>
double ns_per_call(Work&& work) {
    using clock = std::chrono::steady_clock;
    std::size_t n = 1000;
    for (;;) {  // find a round length of at least 50 ms
        const auto start = clock::now();
        for (std::size_t i = 0; i < n; ++i) work();
        if (clock::now() - start > std::chrono::milliseconds(50)) break;
        n *= 2;
    }
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        const auto start = clock::now();
        for (std::size_t i = 0; i < n; ++i) work();
        const std::chrono::duration<double, std::nano> took = clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(n));
    }
    return best;
}

std::size_t g_sink = 0;  // keeps the work observable

void run(const char* name, const std::vector<std::uint8_t>& payload) {
    const SensorApp msg = *decode_sensor_app(payload);
    std::string json;
    json.reserve(128);

    const double decode = ns_per_call([&] {
        auto res = decode_sensor_app(payload);
        g_sink += res.ok();
    });
    const double render = ns_per_call([&] {
        json.clear();  // one reusable buffer, as the receive path keeps it
        g_sink += render_sensor_app(msg, json).ok();
    });
    const double text = ns_per_call([&] {
        json.clear();
        append_debug(json, msg);
        g_sink += json.size();
    });
    std::printf("%-12s %4zu bytes  decode %7.1f ns  render JSON %7.1f ns  text form %7.1f ns\n", name, payload.size(),
                decode, render, text);
}

}  // namespace

int main() {
    run("gait result", gait_payload());
    run("IMU (3x30)", imu_payload());
    return g_sink == 0;
}
