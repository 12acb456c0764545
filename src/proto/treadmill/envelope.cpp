#include "proto/treadmill/msg_builder.hpp"

namespace stridekit::proto::treadmill {

// The kind name around the content's own text form.
void append_debug(std::string& out, const ReceivedMessage& msg) {
    std::visit(
        [&out](const auto& content) {
            using T = std::decay_t<decltype(content)>;
            if constexpr (std::is_same_v<T, GaitAnalysisResult>) {
                out += "AnalysisResult(";
                proto::append_debug(out, content);
            } else if constexpr (std::is_same_v<T, dfu::DfuFrame>) {
                out += "DfuFrame(";
                dfu::append_debug(out, content);
            } else {
                out += "SensorApp(";
                proto::append_debug(out, content);
            }
            out += ')';
        },
        msg.content);
}

}  // namespace stridekit::proto::treadmill
