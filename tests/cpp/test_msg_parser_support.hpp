// Frames as devices send them, and an outlet that records what a parser
// delivers, for the receiver tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "message/envelope.hpp"
#include "message/sensor_app.hpp"
#include "receive/callback_values.hpp"
#include "receive/channel.hpp"
#include "receive/msg_parser.hpp"
#include "receive/outlet.hpp"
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

// A payload as the device sends it: ciphertext and tag, without the nonce.
inline Bytes sealed(const Bytes& plaintext) {
    auto enc = cipher::encrypt_payload(plaintext);
    if (!enc) return {};
    return Bytes(enc->begin() + static_cast<std::ptrdiff_t>(cipher::PAYLOAD_NONCE.size()), enc->end());
}

// A SensorApp that carries `marker` as its device_info.serial_number, so
// that deliveries can be told apart.
inline Bytes app_plaintext(const std::string& marker) {
    message::SensorApp app;
    app.device_info.emplace();
    app.device_info->serial_number = marker;
    return message::encode_sensor_app(app);
}

inline Bytes app_frame(const std::string& marker, std::uint8_t src = 2, std::uint8_t dst = 1) {
    return v2_frame(sealed(app_plaintext(marker)), src, dst);
}

// A payload that does not authenticate (the tag of other bytes).
inline Bytes undecryptable_payload() {
    Bytes p = sealed(app_plaintext("x"));
    p.back() ^= 1;
    return p;
}

// Decrypts to a device_info whose length runs past the end: [18, 5, 1].
inline const Bytes kUndecodablePlaintext = {0x12, 0x05, 0x01};
inline Bytes undecodable_payload() { return sealed(kUndecodablePlaintext); }

// "app <serial>", "gait result" or "dfu <command> [<data>]".
inline std::string describe(const message::ReceivedMessage& msg) {
    if (const auto* dfu = msg.dfu_frame()) {
        std::string out = "dfu ";
        out += dfu::dfu_command_name(dfu->cmd_type);
        out += ' ';
        text::append_dec_list(out, dfu->data);
        return out;
    }
    if (const auto app = msg.sensor_app()) return "app " + (app->device_info ? app->device_info->serial_number : "");
    return "gait result";
}

// What the application's callbacks would be given, in their order (message
// response, abnormal event, gait data), and a description of each message
// delivered. Each callback can be left out; without the message-response
// one, the outlet does not ask for the whole message.
class RecordingOutlet final : public receive::Outlet {
public:
    bool resp = true, abnormal = true, gait = true;
    std::vector<std::string> calls;      // "resp <json>", "abnormal t,r,s,a", "gait t,r,s,f,p,d,l"
    std::vector<std::string> delivered;  // describe() of each envelope
    std::vector<receive::Kind> kinds;
    std::optional<message::ReceivedMessage> last;  // the envelope of the last message

    bool wants_message() const override { return resp; }

    void deliver(receive::Delivery& d) override {
        kinds.push_back(d.kind());
        last = d.envelope();
        delivered.push_back(describe(*last));
        if (d.kind() == receive::Kind::DfuFrame) return;  // not a message of the application
        if (resp) calls.push_back("resp " + std::string(d.message_json()));
        const message::GaitAnalysisResult* ga = d.gait_result();
        if (!ga) return;
        if (abnormal && receive::is_abnormal_event(*ga)) {
            const auto e = receive::abnormal_event_of(*ga);
            calls.push_back("abnormal " + join({e.timestamp, e.sport_runtime, e.sport_id, e.abnormal_gait}));
        }
        if (gait && receive::is_step(*ga)) {
            const auto g = receive::gait_data_of(*ga);
            calls.push_back("gait " + join({g.timestamp, g.sport_runtime, g.sport_id, g.foot, g.pattern,
                                            g.gait_duration, g.step_load}));
        }
    }

private:
    static std::string join(std::initializer_list<std::uint64_t> values) {
        std::string out;
        for (auto v : values) out += (out.empty() ? "" : ",") + std::to_string(v);
        return out;
    }
};

// A treadmill parser with a recording outlet, the usual receiver of a test.
struct RecordingParser {
    explicit RecordingParser(link::MsgType family = link::MsgType::Treadmill) : parser("dev-1", family) {
        parser.add_outlet(outlet);
    }
    RecordingOutlet outlet;
    receive::MsgParser parser;
};

// Everything the reader has been sent so far, described.
inline std::vector<std::string> drain(receive::MessageReceiver& rx) {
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
