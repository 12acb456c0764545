// The envelope of every message received: a gait result, a DFU frame or a
// whole message.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dfu/dfu_frame.hpp"
#include "message/sensor_app.hpp"

namespace stridekit::message {

// What the receive path produces for one accepted frame: a gait result, a
// DFU frame or a whole message. A whole message is kept as its encoding (the
// decrypted payload) and decoded when asked for: a queue of thousands of
// envelopes costs little more than their payloads. A short encoding sits in
// the envelope itself, which spares the receive path an allocation and a
// free per message; a longer one is shared by the copies of the envelope.
class ReceivedMessage {
public:
    enum class Kind : std::uint8_t { AnalysisResult = 0, DfuFrame = 1, SensorApp = 2 };

    ReceivedMessage(GaitAnalysisResult result) noexcept : content_(std::move(result)) {}
    ReceivedMessage(dfu::DfuFrame frame) noexcept : content_(std::move(frame)) {}
    // Encodes the message.
    ReceivedMessage(const SensorApp& app);
    // A whole message from its encoding, which must be one that
    // decode_sensor_app accepts (the dispatcher's decrypted payload).
    static ReceivedMessage from_encoding(std::span<const std::uint8_t> encoding);

    Kind kind() const noexcept {
        const std::size_t index = content_.index();
        return index >= kSensorAppIndex ? Kind::SensorApp : static_cast<Kind>(index);
    }

    // The content if it is of that kind, nullptr or nothing otherwise.
    const GaitAnalysisResult* analysis_result() const noexcept { return std::get_if<GaitAnalysisResult>(&content_); }
    const dfu::DfuFrame* dfu_frame() const noexcept { return std::get_if<dfu::DfuFrame>(&content_); }
    std::optional<SensorApp> sensor_app() const;
    // The encoding of the whole message; empty for the other kinds.
    std::span<const std::uint8_t> sensor_app_encoding() const noexcept;

private:
    struct Encoding {
        std::shared_ptr<const std::uint8_t[]> bytes;
        std::size_t size = 0;
    };
    // With its length, no larger than the largest other content (a gait result).
    struct ShortEncoding {
        std::array<std::uint8_t, 55> bytes;
        std::uint8_t size = 0;
    };
    static constexpr std::size_t kSensorAppIndex = 2;  // Encoding, then ShortEncoding
    explicit ReceivedMessage(Encoding encoding) noexcept : content_(std::move(encoding)) {}
    explicit ReceivedMessage(const ShortEncoding& encoding) noexcept : content_(encoding) {}
    std::variant<GaitAnalysisResult, dfu::DfuFrame, Encoding, ShortEncoding> content_;
};

// AnalysisResult(GaitAnalysisResult { ... }), DfuFrame(DfuFrame { ... }), SensorApp(SensorApp { ... })
void append_debug(std::string& out, const ReceivedMessage& msg);

}  // namespace stridekit::message
