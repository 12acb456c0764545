/*
 * Gives the received-message envelope its copy operations and its debug text. Copies rebuild the
 * variant through copy_of, so a copied SensorApp gets a heap object of its own instead of sharing
 * the source's.
 */
#include "proto/treadmill/msg_builder.hpp"

namespace stridekit::proto::treadmill {

ReceivedMessage::Content ReceivedMessage::copy_of(const Content& content) {
    // A null box, left behind by a move, copies as null rather than being dereferenced.
    if (const auto* box = std::get_if<Box>(&content)) return *box ? std::make_unique<const SensorApp>(**box) : nullptr;
    if (const auto* result = std::get_if<GaitAnalysisResult>(&content)) return *result;
    return std::get<dfu::DfuFrame>(content);
}

ReceivedMessage::ReceivedMessage(const ReceivedMessage& other) : content_(copy_of(other.content_)) {}

ReceivedMessage& ReceivedMessage::operator=(const ReceivedMessage& other) {
    // Self-assignment is skipped; otherwise the old content is replaced by a fresh copy of the
    // other's.
    if (this != &other) content_ = copy_of(other.content_);
    return *this;
}

// The kind name around the content's own text form.
void append_debug(std::string& out, const ReceivedMessage& msg) {
    // Each kind's own text is wrapped in its kind name and parentheses, and the closing
    // parenthesis is added after the switch.
    switch (msg.kind()) {
        case ReceivedMessage::Kind::AnalysisResult:
            out += "AnalysisResult(";
            proto::append_debug(out, *msg.analysis_result());
            break;
        case ReceivedMessage::Kind::DfuFrame:
            out += "DfuFrame(";
            dfu::append_debug(out, *msg.dfu_frame());
            break;
        case ReceivedMessage::Kind::SensorApp:
            out += "SensorApp(";
            proto::append_debug(out, *msg.sensor_app());
            break;
    }
    out += ')';
}

}  // namespace stridekit::proto::treadmill
