/*
 * Delivery renders the views outlets ask of one received message (message JSON, stream envelope
 * JSON, a shared copy, debug text, envelope) lazily, each attempted at most once per delivery and
 * kept in scratch_ buffers. A state or flag member records whether each was made. The stream
 * envelope reuses the message rendering when the message was decoded whole, and otherwise renders
 * from envelope(). A failed render leaves its error text in scratch_.json_error.
 */
#include <utility>

#include "message/json.hpp"
#include "receive/outlet.hpp"

namespace stridekit::receive {

std::string_view Delivery::message_json() {
    if (message_json_state_ == State::NotYet) {
        std::string& out = scratch_.message_json;
        out.clear();
        // Set to Failed before trying, so a message not decoded whole, or one whose render failed,
        // is not tried again on a later call.
        message_json_state_ = State::Failed;
        if (whole_) {
            // The render also records in gait_result_json where the gait result's object lies in
            // out, for stream_json to slice.
            auto rendered = message::render_sensor_app(*decoded_, out, scratch_.gait_result_json);
            if (rendered)
                message_json_state_ = State::Made;
            else
                scratch_.json_error = std::move(rendered).error().message;
        }
    }
    return scratch_.message_json;
}

const std::string* Delivery::stream_json() {
    if (stream_json_state_ == State::NotYet) {
        std::string& out = scratch_.stream_json;
        out.clear();
        if (kind_ == Kind::SensorApp && whole_) {
            // The message's own rendering, made once for whoever wants it.
            (void)message_json();
            if (message_json_state_ == State::Made) message::wrap_stream_envelope(scratch_.message_json, out);
            // Copies Made or Failed from the message rendering, so a failed render is not repeated
            // here either.
            stream_json_state_ = message_json_state_;
        } else if (kind_ == Kind::AnalysisResult && message_json_state_ == State::Made) {
            // The gait result's object as the message's rendering wrote it.
            const message::TextSpan gait = scratch_.gait_result_json;
            message::wrap_gait_envelope(
                std::string_view(scratch_.message_json).substr(gait.begin, gait.end - gait.begin), out);
            stream_json_state_ = State::Made;
        } else {
            // For example a DfuFrame, or a SensorApp decoded only for its gait result.
            auto rendered = message::render_stream_envelope(envelope(), out);
            stream_json_state_ = rendered ? State::Made : State::Failed;
            if (!rendered) scratch_.json_error = std::move(rendered).error().message;
        }
    }
    return stream_json_state_ == State::Made ? &scratch_.stream_json : nullptr;
}

std::shared_ptr<const std::string> Delivery::shared_stream_json() {
    if (!shared_stream_json_made_) {
        const std::string* json = stream_json();
        // One shared copy per delivery, handed to every outlet that asks; a failed stream render
        // shares nullptr.
        scratch_.shared_stream_json = json ? scratch_.shared_texts.share(*json) : nullptr;
        shared_stream_json_made_ = true;
    }
    return scratch_.shared_stream_json;
}

std::string_view Delivery::debug_text() {
    if (!debug_text_made_) {
        std::string& out = scratch_.debug_text;
        out.clear();
        out += "Treadmill(";
        switch (kind_) {
            case Kind::AnalysisResult:
                out += "AnalysisResult(";
                message::append_debug(out, *gait_result());
                break;
            case Kind::DfuFrame:
                out += "DfuFrame(";
                dfu::append_debug(out, *dfu_);
                break;
            case Kind::SensorApp:
                out += "SensorApp(";
                if (whole_) {
                    message::append_debug(out, *decoded_);
                } else if (const auto app = envelope().sensor_app()) {
                    message::append_debug(out, *app);
                }
                break;
        }
        out += "))";
        debug_text_made_ = true;
    }
    return scratch_.debug_text;
}

const message::ReceivedMessage& Delivery::envelope() {
    // Built on the first call and cached in scratch_.envelope for later callers.
    if (!envelope_made_) {
        std::optional<message::ReceivedMessage>& made = scratch_.envelope;
        switch (kind_) {
            case Kind::AnalysisResult:
                made.emplace(*decoded_->ga_result);
                break;
            case Kind::DfuFrame:
                made.emplace(*dfu_);
                break;
            case Kind::SensorApp:
                // A whole message is kept as the encoding it was decoded from.
                made.emplace(message::ReceivedMessage::from_encoding(encoding_));
                break;
        }
        envelope_made_ = true;
    }
    return *scratch_.envelope;
}

}  // namespace stridekit::receive
