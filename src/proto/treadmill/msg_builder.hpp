// Treadmill messages: the device-information request the host sends, and the
// envelope of every message received.
#pragma once

#include <cstdint>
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

// What the receive path produces for one accepted frame.
struct ReceivedMessage {
    enum class Kind : std::uint8_t { AnalysisResult = 0, DfuFrame = 1, SensorApp = 2 };
    std::variant<GaitAnalysisResult, dfu::DfuFrame, SensorApp> content;

    Kind kind() const noexcept { return static_cast<Kind>(content.index()); }
};

// AnalysisResult(GaitAnalysisResult { ... }), DfuFrame(DfuFrame { ... }), SensorApp(SensorApp { ... })
void append_debug(std::string& out, const ReceivedMessage& msg);

}  // namespace stridekit::proto::treadmill
