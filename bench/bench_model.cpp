// Nanoseconds per message for decoding a SensorApp payload, for rendering
// the decoded message as JSON and as text, and for rendering the JSON
// straight from the payload (as message streams and the decoder do), for a
// typical gait result and for an IMU message with float lists. Build with -DSTRIDEKIT_BENCH=ON and a
// Release build type; run build/<dir>/bench_model.
//
// `bench_model --profile OP CASE N` runs one operation (decode, json,
// encoded, text)
// on one payload (0 to 4, in the order printed) N times, untimed, for
// instruction counts under a profiler: the difference between two N gives
// the instructions per call, free of the set-up
// (valgrind --tool=callgrind bench_model --profile decode 0 1000).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"

using namespace stridekit;
using namespace stridekit::message;
using stridekit::bench::ns_per_call;

namespace {

std::size_t g_sink = 0;  // keeps the work observable

struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
};

std::vector<Case> cases() {
    return {
        {"gait result", bench::gait_payload()},
        {"gait + debug", bench::gait_payload(true)},
        {"belt", bench::belt_payload()},
        {"IMU (3x3)", bench::imu_payload(3)},
        {"IMU (3x30)", bench::imu_payload()},
    };
}

int profile(std::string_view op, std::size_t which, long n) {
    const auto all = cases();
    if (which >= all.size()) return 2;
    const auto& payload = all[which].payload;
    const SensorApp msg = *decode_sensor_app(payload);
    std::string out;
    out.reserve(4096);
    for (long i = 0; i < n; ++i) {
        if (op == "decode") {
            g_sink += decode_sensor_app(payload).ok();
        } else if (op == "json") {
            out.clear();
            g_sink += render_sensor_app(msg, out).ok();
        } else if (op == "encoded") {
            out.clear();
            g_sink += render_sensor_app_encoding(payload, out);
        } else if (op == "text") {
            out.clear();
            append_debug(out, msg);
            g_sink += out.size();
        } else {
            return 2;
        }
    }
    return g_sink == 0;
}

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
    const double encoded = ns_per_call([&] {
        json.clear();
        g_sink += render_sensor_app_encoding(payload, json);
    });
    const double text = ns_per_call([&] {
        json.clear();
        append_debug(json, msg);
        g_sink += json.size();
    });
    std::printf("%-12s %4zu bytes  decode %7.1f ns  render JSON %7.1f ns  JSON from the payload %7.1f ns"
                "  text form %7.1f ns\n",
                name, payload.size(), decode, render, encoded, text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string_view(argv[1]) == "--profile")
        return profile(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtol(argv[4], nullptr, 10));
    for (const auto& c : cases()) run(c.name, c.payload);
    return g_sink == 0;
}
