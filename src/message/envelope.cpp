/*
 * Builds and reads ReceivedMessage envelopes. A whole message is kept as its encoding, inline when
 * short and in a shared buffer otherwise, and is decoded again on each request. The debug text
 * names an envelope's kind and appends its content's own form.
 */
#include "message/envelope.hpp"

#include <cstring>

namespace stridekit::message {

// The message is encoded and stored as any received payload would be, so `sensor_app()` decodes it
// again on request.
ReceivedMessage::ReceivedMessage(const SensorApp& app) : ReceivedMessage(from_encoding(encode_sensor_app(app))) {}

// The channel's slots hold one envelope per cache line.
static_assert(sizeof(ReceivedMessage) <= 64);

ReceivedMessage ReceivedMessage::from_encoding(std::span<const std::uint8_t> encoding) {
    // The inline array holds 55 bytes: a 40-byte encoding stays in the envelope, while a 56-byte
    // one goes to a shared buffer.
    if (encoding.size() <= std::tuple_size_v<decltype(ShortEncoding::bytes)>) {
        ShortEncoding held;
        // An empty span may carry a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!encoding.empty()) std::memcpy(held.bytes.data(), encoding.data(), encoding.size());
        held.size = static_cast<std::uint8_t>(encoding.size());
        return ReceivedMessage(held);
    }
    // The buffer is left uninitialised; the copy below fills all of it.
    auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(encoding.size());
    if (!encoding.empty()) std::memcpy(bytes.get(), encoding.data(), encoding.size());
    return ReceivedMessage(Encoding{std::move(bytes), encoding.size()});
}

std::span<const std::uint8_t> ReceivedMessage::sensor_app_encoding() const noexcept {
    // A short encoding is tried first, then the shared one.
    if (const auto* held = std::get_if<ShortEncoding>(&content_)) return {held->bytes.data(), held->size};
    const auto* encoding = std::get_if<Encoding>(&content_);
    if (!encoding || !encoding->bytes) return {};  // another kind, or moved from
    return {encoding->bytes.get(), encoding->size};
}

std::optional<SensorApp> ReceivedMessage::sensor_app() const {
    if (kind() != Kind::SensorApp) return std::nullopt;
    // The encoding was decoded once already, so this cannot fail.
    auto decoded = decode_sensor_app(sensor_app_encoding());
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// The kind name around the content's own text form.
void append_debug(std::string& out, const ReceivedMessage& msg) {
    switch (msg.kind()) {
        case ReceivedMessage::Kind::AnalysisResult:
            out += "AnalysisResult(";
            message::append_debug(out, *msg.analysis_result());
            break;
        case ReceivedMessage::Kind::DfuFrame:
            out += "DfuFrame(";
            dfu::append_debug(out, *msg.dfu_frame());
            break;
        case ReceivedMessage::Kind::SensorApp:
            out += "SensorApp(";
            // When decoding gives nothing, the text is just "SensorApp()".
            if (const auto app = msg.sensor_app()) message::append_debug(out, *app);
            break;
    }
    out += ')';
}

}  // namespace stridekit::message
