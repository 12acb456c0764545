#include <utility>

#include "message/json.hpp"
#include "receive/outlet.hpp"

namespace stridekit::receive {

Delivery::Delivery(const std::shared_ptr<const std::string>& device_id, std::span<const std::uint8_t> encoding,
                   message::SensorApp& decoded, bool whole, RenderBuffers& buffers) noexcept
    : device_id_(device_id),
      kind_(decoded.ga_result ? Kind::AnalysisResult : Kind::SensorApp),
      encoding_(encoding),
      decoded_(&decoded),
      whole_(whole),
      buffers_(buffers) {}

Delivery::Delivery(const std::shared_ptr<const std::string>& device_id, dfu::DfuFrame& frame,
                   RenderBuffers& buffers) noexcept
    : device_id_(device_id), kind_(Kind::DfuFrame), dfu_(&frame), buffers_(buffers) {}

std::string_view Delivery::message_json() {
    if (message_json_state_ == State::NotYet) {
        std::string& out = buffers_.message_json;
        out.clear();
        message_json_state_ = State::Failed;
        if (whole_) {
            auto rendered = message::render_sensor_app(*decoded_, out);
            if (rendered)
                message_json_state_ = State::Made;
            else
                json_error_ = std::move(rendered).error().message;
        }
    }
    return buffers_.message_json;
}

const std::string* Delivery::stream_json() {
    if (stream_json_state_ == State::NotYet) {
        std::string& out = buffers_.stream_json;
        out.clear();
        if (kind_ == Kind::SensorApp && whole_) {
            // The message's own rendering, made once for whoever wants it.
            (void)message_json();
            if (message_json_state_ == State::Made) message::wrap_stream_envelope(buffers_.message_json, out);
            stream_json_state_ = message_json_state_;
        } else {
            auto rendered = message::render_stream_envelope(envelope(), out);
            stream_json_state_ = rendered ? State::Made : State::Failed;
            if (!rendered) json_error_ = std::move(rendered).error().message;
        }
    }
    return stream_json_state_ == State::Made ? &buffers_.stream_json : nullptr;
}

std::shared_ptr<const std::string> Delivery::shared_stream_json() {
    if (!shared_stream_json_) {
        if (const std::string* json = stream_json()) shared_stream_json_ = std::make_shared<const std::string>(*json);
    }
    return shared_stream_json_;
}

std::string_view Delivery::debug_text() {
    if (!debug_text_made_) {
        std::string& out = buffers_.debug_text;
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
    return buffers_.debug_text;
}

const message::ReceivedMessage& Delivery::envelope() {
    if (!envelope_) {
        switch (kind_) {
            case Kind::AnalysisResult:
                envelope_.emplace(*decoded_->ga_result);
                break;
            case Kind::DfuFrame:
                envelope_.emplace(*dfu_);
                break;
            case Kind::SensorApp:
                // A whole message is kept as the encoding it was decoded from.
                envelope_.emplace(message::ReceivedMessage::from_encoding(encoding_));
                break;
        }
    }
    return *envelope_;
}

}  // namespace stridekit::receive
