// Shared pieces of the C++ benchmarks: payloads encoded as the device
// encodes them, and a timing loop that reports the best of several rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace stridekit::bench {

// A minimal protobuf writer for building test payloads.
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

// A step as the device reports it (about 30 bytes; 60 once framed and
// encrypted); with `debug`, the debug ranges too.
inline std::vector<std::uint8_t> gait_payload(bool debug = false, std::uint32_t abnormal = 0) {
    Wire gait;
    gait.u32(1, 4711).u32(2, 1734000).u32(3, 1).u32(4, 1).u32(5, 612).u32(6, 17);
    if (debug) gait.blob(7, Wire{}.f32(1, 1.5f).f32(2, 16.0f).f32(3, 2000.0f).out);
    gait.u32(8, 3600).f32(9, 67.3f);
    if (abnormal) gait.u32(10, abnormal);
    return Wire{}.u32(1, 4711).blob(4, gait.out).out;
}

inline std::vector<std::uint8_t> belt_payload() {
    const auto belt = Wire{}.u32(1, 812).u32(2, 2).u32(3, 500).u32(4, 497).u32(5, 2).out;
    return Wire{}.u32(1, 812).blob(24, belt).out;
}

// IMU samples with three lists of `per_list` floats.
inline std::vector<std::uint8_t> imu_payload(int per_list = 30) {
    std::vector<float> eular, acc, gyro;
    for (int i = 0; i < per_list; ++i) {
        eular.push_back(static_cast<float>(i) * 1.37f - 20.0f);
        acc.push_back(0.981f * static_cast<float>(i % 7) + 0.0123f);
        gyro.push_back(-0.5f + static_cast<float>(i) / 64.0f);
    }
    const std::vector<std::uint8_t> raw(static_cast<std::size_t>(2 * per_list), 0x5A);
    const auto imu = Wire{}.u32(1, 99).blob(4, raw).blob(6, raw).floats(7, eular).floats(9, acc).floats(10, gyro).out;
    return Wire{}.u32(1, 99).blob(10, imu).out;
}

// Nanoseconds per call of `work`: the best of several timed rounds, so that
// other load on the machine inflates the figure as little as possible.
template <class Work>
double ns_per_call(Work&& work) {
    using clock = std::chrono::steady_clock;
    std::size_t n = 16;
    for (;;) {  // find a round length of at least 30 ms
        const auto start = clock::now();
        for (std::size_t i = 0; i < n; ++i) work();
        if (clock::now() - start > std::chrono::milliseconds(30)) break;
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

}  // namespace stridekit::bench
