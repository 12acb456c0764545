// Treadmill messages: the device-information request the host sends, and the
// envelope of every message received.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "dfu/model.hpp"
#include "proto/sensor_app.hpp"

namespace stridekit::proto::treadmill {

// ---- Host request -----------------------------------------------------------

// HostRequest { msg_id, command: 1 } encoded as proto3 (ota_request is
// never set). The encoding is allocated once, at its exact size.
std::vector<std::uint8_t> encode_device_info_request(std::uint32_t msg_id);

// Takes the next id from the process-wide request counter (starts at 1,
// wraps after 2^32 - 1).
std::uint32_t next_request_id() noexcept;

// The framed device-information request (module 1 to module 3).
std::vector<std::uint8_t> build_device_info_request();

// ---- Received-message envelope ----------------------------------------------

// What the receive path produces for one accepted frame: a gait result, a
// DFU frame or a whole message. A whole message is held on the heap, so that
// an envelope stays small whatever it carries (the channel keeps thousands).
// Copying an envelope copies its content.
class ReceivedMessage {
public:
    enum class Kind : std::uint8_t { AnalysisResult = 0, DfuFrame = 1, SensorApp = 2 };

    ReceivedMessage(GaitAnalysisResult result) noexcept : content_(std::move(result)) {}
    ReceivedMessage(dfu::DfuFrame frame) noexcept : content_(std::move(frame)) {}
    ReceivedMessage(SensorApp&& app) : content_(std::make_unique<const SensorApp>(std::move(app))) {}
    ReceivedMessage(const SensorApp& app) : content_(std::make_unique<const SensorApp>(app)) {}

    ReceivedMessage(const ReceivedMessage& other);
    ReceivedMessage& operator=(const ReceivedMessage& other);
    ReceivedMessage(ReceivedMessage&&) noexcept = default;
    ReceivedMessage& operator=(ReceivedMessage&&) noexcept = default;
    ~ReceivedMessage() = default;

    Kind kind() const noexcept { return static_cast<Kind>(content_.index()); }

    // The content if it is of that kind, nullptr otherwise.
    const GaitAnalysisResult* analysis_result() const noexcept { return std::get_if<GaitAnalysisResult>(&content_); }
    const dfu::DfuFrame* dfu_frame() const noexcept { return std::get_if<dfu::DfuFrame>(&content_); }
    const SensorApp* sensor_app() const noexcept {
        const auto* box = std::get_if<Box>(&content_);
        return box ? box->get() : nullptr;
    }

private:
    using Box = std::unique_ptr<const SensorApp>;
    using Content = std::variant<GaitAnalysisResult, dfu::DfuFrame, Box>;
    static Content copy_of(const Content& content);

    // The box is null only in a moved-from envelope, which may only be
    // assigned to or destroyed.
    Content content_;
};

// AnalysisResult(GaitAnalysisResult { ... }), DfuFrame(DfuFrame { ... }), SensorApp(SensorApp { ... })
void append_debug(std::string& out, const ReceivedMessage& msg);

}  // namespace stridekit::proto::treadmill
