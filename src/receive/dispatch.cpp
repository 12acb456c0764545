// The receive dispatch of one treadmill payload, in this order: decrypt,
// decode, render, message-response delivery, then for a gait result the
// abnormal-event and gait-data deliveries (or a warning when the result
// carries neither), and the received message handed back for publishing.
#include "receive/dispatch.hpp"

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"
#include "util/text.hpp"

namespace stridekit::receive {
namespace {

constexpr std::string_view kDecodeTarget = log::target::kMessages;
constexpr std::string_view kTarget = log::target::kGaitResults;
constexpr std::size_t kJsonCapacity = 128;

std::atomic<DeliverySink*> g_sink{nullptr};

using proto::GaitAnalysisResult;
using proto::SensorApp;
using proto::ReceivedMessage;

void deliver_gait_result(DeliverySink* sink, const GaitAnalysisResult& ga) {
    const bool abnormal = ga.abnormal_gait > 0;
    const bool gait = ga.pattern > 0 || ga.gait_duration != 0;
    if (abnormal && sink && sink->has_abnormal_event()) {
        sink->abnormal_event(AbnormalEvent{
            .timestamp = ga.timestamp,
            .sport_runtime = ga.sport_runtime,
            .sport_id = ga.sport_id,
            .abnormal_gait = static_cast<std::uint8_t>(ga.abnormal_gait),
        });
    }
    if (gait && sink && sink->has_gait_data()) {
        sink->gait_data(GaitData{
            .timestamp = ga.timestamp,
            .sport_runtime = ga.sport_runtime,
            .sport_id = ga.sport_id,
            .foot = static_cast<std::uint8_t>(ga.foot),
            .pattern = static_cast<std::uint8_t>(ga.pattern),
            .gait_duration = ga.gait_duration,
            .step_load = step_load_to_u32(ga.step_load),
        });
    }
    if (!abnormal && !gait) {
        log::emit<log::Level::Warn>(kTarget, [&](std::string& out) {
            out.reserve(out.size() + kJsonCapacity);
            out += "invalid gait result: ";
            // On failure the renderer leaves `out` as it was: an empty JSON text.
            (void)proto::render_gait_result(ga, out);
        });
    }
}

class PayloadDispatcher final : public proto::Dispatcher {
public:
    PayloadDispatcher() { json_.reserve(kJsonCapacity); }

    proto::DispatchResult dispatch(std::span<const std::uint8_t> payload) override {
        if (auto res = deliver(payload); !res) return Err{std::move(res).error()};
        // A whole SensorApp is kept as the payload it was decoded from.
        SensorApp& msg = scratch_.message();
        if (!msg.ga_result) return ReceivedMessage::from_encoding(plaintext_);
        return ReceivedMessage{std::move(*msg.ga_result)};
    }

    Result<Unit, proto::ProtoError> dispatch_discarding(std::span<const std::uint8_t> payload) override {
        return deliver(payload);
    }

private:
    // Everything but building the envelope, which only dispatch() does:
    // decrypt, decode, deliver. The message stays in scratch_.
    Result<Unit, proto::ProtoError> deliver(std::span<const std::uint8_t> payload) {
        if (auto res = cipher::decrypt_payload_into(payload, plaintext_); !res)
            return Err{proto::ProtoError{proto::DecryptError{std::move(res).error()}}};

        DeliverySink* sink = g_sink.load(std::memory_order_acquire);
        // The JSON text is made only for a message-response callback; without
        // one, nothing but the gait result is needed of the message.
        const bool respond = sink && sink->has_message_response();
        auto decoded = respond ? scratch_.decode(plaintext_) : scratch_.decode_gait_result(plaintext_);
        if (!decoded) {
            log::emit<log::Level::Error>(kDecodeTarget, [&](std::string& out) {
                out += "Decoding error for type ";
                out += proto::kSensorAppTypeName;
                out += ": ";
                text::append_dec_list(out, plaintext_);
            });
            return Err{proto::ProtoError{proto::DecodingError{std::move(decoded).error()}}};
        }
        const SensorApp& msg = scratch_.message();
        if (respond) {
            json_.clear();
            if (!proto::render_sensor_app(msg, json_)) json_.clear();
            sink->message_response(json_);
        }
        if (msg.ga_result) deliver_gait_result(sink, *msg.ga_result);
        return Unit{};
    }

    std::vector<std::uint8_t> plaintext_;  // reused across payloads
    proto::SensorAppScratch scratch_;      // reused across payloads
    std::string json_;                     // reused across payloads
};

}  // namespace

void set_delivery_sink(DeliverySink* sink) noexcept { g_sink.store(sink, std::memory_order_release); }

std::uint32_t step_load_to_u32(float step_load) noexcept {
    // NaN fails the comparison; negatives and fractions below 1 truncate to 0.
    if (!(step_load > 0.0f)) return 0;
    // The largest float below 2^32 is 4294967040; anything above is >= 2^32.
    if (step_load >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(step_load);
}

std::unique_ptr<proto::Dispatcher> make_payload_dispatcher() { return std::make_unique<PayloadDispatcher>(); }

}  // namespace stridekit::receive
