// Placeholder until the renderer lands.
#include "proto/json.hpp"

namespace stridekit::proto {

Result<Unit, JsonError> render_sensor_app(const SensorApp&, std::string&) { return Err{JsonError{"not built"}}; }
Result<Unit, JsonError> render_gait_result(const GaitAnalysisResult&, std::string&) {
    return Err{JsonError{"not built"}};
}
Result<Unit, JsonError> render_stream_envelope(const treadmill::ReceivedMessage&, std::string&) {
    return Err{JsonError{"not built"}};
}

}  // namespace stridekit::proto
