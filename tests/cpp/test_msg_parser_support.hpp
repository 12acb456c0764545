// Frames as devices send them, and a stand-in for the payload dispatch, for
// the stream parser tests.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "link/dispatcher.hpp"
#include "link/stream_parser.hpp"
#include "util/crc.hpp"
#include "util/text.hpp"

namespace stridekit::test_support {

using Bytes = std::vector<std::uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Version-2 frame: KLMP, 2, project id, LE length, source, destination, 0, payload, LE CRC-16.
inline Bytes v2_frame(const Bytes& payload, std::uint8_t src = 2, std::uint8_t dst = 1,
                      std::uint8_t project = 0x13) {
    Bytes f = {0x4B, 0x4C, 0x4D, 0x50, 0x02, project, static_cast<std::uint8_t>(payload.size()),
               static_cast<std::uint8_t>(payload.size() >> 8), src, dst, 0x00};
    f.insert(f.end(), payload.begin(), payload.end());
    const std::uint16_t crc = crc::crc16(f);
    f.push_back(static_cast<std::uint8_t>(crc));
    f.push_back(static_cast<std::uint8_t>(crc >> 8));
    return f;
}

// Version-0 frame: magic + two bytes, BE length N (up to the end of the
// content), padding to a multiple of four, BE word-wise CRC-32.
inline Bytes v0_frame(const Bytes& content, Bytes head = {0x4B, 0x4C, 0x4D, 0x50, 0x00, 0x00}) {
    const std::size_t n = 8 + content.size();
    Bytes f = std::move(head);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
    f.insert(f.end(), content.begin(), content.end());
    while (f.size() % 4) f.push_back(0xA5);
    const std::uint32_t crc = crc::crc32_words(f);
    for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<std::uint8_t>(crc >> shift));
    return f;
}

inline const Bytes kFlintMagic = {0x51, 0x77, 0x5A, 0x44, 0x00, 0x00};

// DFU frame: 44 47, command, free byte, LE length, data, LE checksum.
inline Bytes dfu_payload(std::uint8_t cmd, const Bytes& data, std::uint8_t spare = 0) {
    Bytes p = {0x44, 0x47, cmd, spare, static_cast<std::uint8_t>(data.size()),
               static_cast<std::uint8_t>(data.size() >> 8)};
    p.insert(p.end(), data.begin(), data.end());
    std::uint16_t sum = static_cast<std::uint16_t>(cmd + data.size());
    for (auto b : data) sum = static_cast<std::uint16_t>(sum + b);
    p.push_back(static_cast<std::uint8_t>(sum));
    p.push_back(static_cast<std::uint8_t>(sum >> 8));
    return p;
}

// Payload dispatch stand-in. A payload starting with 0xEE fails to decrypt,
// one starting with 0xDD fails to decode; any other becomes a SensorApp that
// carries the payload's bytes as hex in device_info.serial_number, so
// deliveries can be told apart.
class FakeDispatcher final : public proto::Dispatcher {
public:
    explicit FakeDispatcher(std::shared_ptr<std::vector<Bytes>> seen = nullptr) : seen_(std::move(seen)) {}

    proto::DispatchResult dispatch(std::span<const std::uint8_t> payload) override {
        if (seen_) seen_->emplace_back(payload.begin(), payload.end());
        if (!payload.empty() && payload[0] == 0xEE)
            return Err{proto::ProtoError{proto::DecryptError{{"AES-GCM decryption or verification failed"}}}};
        if (!payload.empty() && payload[0] == 0xDD)
            return Err{proto::ProtoError{proto::DecodingError{{"invalid wire type"}}}};
        proto::SensorApp app;
        app.device_info.emplace();
        text::append_hex_list(app.device_info->serial_number, payload);
        return proto::ReceivedMessage{std::move(app)};
    }

private:
    std::shared_ptr<std::vector<Bytes>> seen_;
};

inline proto::MsgParser make_parser(proto::MsgType family = proto::MsgType::Treadmill,
                                    std::shared_ptr<std::vector<Bytes>> seen = nullptr) {
    return proto::MsgParser("dev-1", family, std::make_unique<FakeDispatcher>(std::move(seen)));
}

// A short text per delivered message: "app [..]" or "dfu <cmd> [..]".
inline std::string describe(const proto::ReceivedMessage& msg) {
    if (const auto app = msg.sensor_app()) return "app " + app->device_info->serial_number;
    if (const auto* dfu = msg.dfu_frame()) {
        std::string out = "dfu ";
        out += dfu::dfu_command_name(dfu->cmd_type);
        out += ' ';
        text::append_dec_list(out, dfu->data);
        return out;
    }
    return "gait result";
}

// Everything the receiver has been sent so far, described.
inline std::vector<std::string> drain(proto::MessageReceiver& rx) {
    std::vector<std::string> out;
    for (;;) {
        auto step = rx.try_recv();
        using K = decltype(step)::Kind;
        if (step.kind == K::Value) {
            out.push_back(describe(step.value->message));
        } else if (step.kind == K::Lagged) {
            out.push_back("lagged " + std::to_string(step.lagged));
        } else {
            return out;
        }
    }
}

}  // namespace stridekit::test_support
