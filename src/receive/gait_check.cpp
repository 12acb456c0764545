#include "receive/gait_check.hpp"

#include <string>

#include "log/log.hpp"
#include "log/targets.hpp"
#include "message/json.hpp"

namespace stridekit::receive {
namespace {
constexpr std::size_t kJsonCapacity = 128;
}  // namespace

void report_invalid_gait_result(const message::GaitAnalysisResult& ga) {
    log::emit<log::Level::Warn>(log::target::kGaitResults, [&](std::string& out) {
        out.reserve(out.size() + kJsonCapacity);
        out += "invalid gait result: ";
        // On failure the renderer leaves `out` as it was: an empty JSON text.
        (void)message::render_gait_result(ga, out);
    });
}

void GaitResultCheck::deliver(Delivery& delivery) { check_gait_result(delivery.gait_result()); }

GaitResultCheck& gait_result_check() noexcept {
    static GaitResultCheck check;
    return check;
}

}  // namespace stridekit::receive
