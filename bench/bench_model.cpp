// Nanoseconds per message for decoding a SensorApp payload and for rendering
// the decoded message as JSON and as text, for a typical gait result and for
// an IMU message with float lists. Build with -DSTRIDEKIT_BENCH=ON and a
// Release build type; run build/<dir>/bench_model.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"

using namespace stridekit;
using namespace stridekit::proto;
using stridekit::bench::ns_per_call;

namespace {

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
    run("gait result", bench::gait_payload());
    run("gait + debug", bench::gait_payload(true));
    run("belt", bench::belt_payload());
    run("IMU (3x3)", bench::imu_payload(3));
    run("IMU (3x30)", bench::imu_payload());
    return g_sink == 0;
}
