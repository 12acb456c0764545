// Where received messages go: the outlets of a parser, all of one kind.
//
// The parser walks each accepted frame to a message once (route, decrypt,
// decode) and hands the same Delivery to every outlet of its list, in
// order, on the pushing thread. An outlet takes what it needs of it; each
// rendering (the message's JSON, the stream envelope, the diagnostic text)
// is made by the first outlet that asks and shared with the others.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dfu/dfu_frame.hpp"
#include "message/envelope.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"
#include "util/text_pool.hpp"

namespace stridekit::receive {

using Kind = message::ReceivedMessage::Kind;

// How many stream envelopes shared with a queue's readers keep their
// storage for reuse: as many as a single reader may have waiting
// (ChannelOutlet::kRenderedWithin).
inline constexpr std::size_t kSharedTextsKept = 256;

// What a parser's deliveries make, kept from one message to the next so
// that the text buffers keep their storage and a delivery itself holds
// nothing to release.
struct DeliveryScratch {
    std::string message_json;
    message::TextSpan gait_result_json;  // where message_json holds the gait result's object
    std::string stream_json;
    std::string debug_text;
    std::string json_error;  // why the message has no JSON form
    std::optional<message::ReceivedMessage> envelope;
    std::shared_ptr<const std::string> shared_stream_json;
    util::TextPool<kSharedTextsKept> shared_texts;
};

// One message on its way to the outlets. Lives for one delivery; what it
// refers to belongs to the parser.
class Delivery {
public:
    // A message of the application (its decrypted encoding and what was
    // decoded of it: the whole message, or only its gait result).
    Delivery(const std::shared_ptr<const std::string>& device_id, std::span<const std::uint8_t> encoding,
             message::SensorApp& decoded, bool whole, DeliveryScratch& scratch) noexcept
        : device_id_(device_id),
          kind_(decoded.ga_result ? Kind::AnalysisResult : Kind::SensorApp),
          encoding_(encoding),
          decoded_(&decoded),
          whole_(whole),
          scratch_(scratch) {}
    // A firmware-update frame.
    Delivery(const std::shared_ptr<const std::string>& device_id, dfu::DfuFrame& frame,
             DeliveryScratch& scratch) noexcept
        : device_id_(device_id), kind_(Kind::DfuFrame), dfu_(&frame), scratch_(scratch) {}
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // What the message becomes in its envelope: its gait result alone when
    // it carries one, the whole message otherwise; or a DFU frame.
    Kind kind() const noexcept { return kind_; }
    const std::string& device_id() const noexcept { return *device_id_; }

    // The decoded message when it was decoded whole (some outlet asked for
    // it); nullptr otherwise and for DFU frames.
    const message::SensorApp* message() const noexcept { return whole_ ? decoded_ : nullptr; }
    // The message's gait result, if it carries one.
    const message::GaitAnalysisResult* gait_result() const noexcept {
        return decoded_ && decoded_->ga_result ? &*decoded_->ga_result : nullptr;
    }
    const dfu::DfuFrame* dfu_frame() const noexcept { return dfu_; }

    // The JSON text of the whole message; empty when it has none (an
    // enumeration value without a name, the reason in json_error()). Needs
    // message(): empty without it, for an outlet that did not ask for the
    // whole message.
    std::string_view message_json();
    // The stream envelope, {"Treadmill":{...}}; nullptr when it has no JSON
    // form, with the reason in json_error().
    const std::string* stream_json();
    // Whether stream_json() needs no rendering of its own: it was made, or
    // is a part of the message's JSON, which an outlet before asked for.
    bool stream_json_at_hand() const noexcept {
        return stream_json_state_ == State::Made ||
               (message_json_state_ == State::Made && kind_ != Kind::DfuFrame);
    }
    std::string_view json_error() const noexcept { return scratch_.json_error; }
    // The stream envelope as shared text, for a queue that keeps it.
    std::shared_ptr<const std::string> shared_stream_json();
    // Treadmill(SensorApp(...)), Treadmill(AnalysisResult(...)) or
    // Treadmill(DfuFrame(...)). Needs message() for a whole message.
    std::string_view debug_text();
    // The envelope, built on first use.
    const message::ReceivedMessage& envelope();
    // The envelope, for an outlet that keeps it (an outlet after it that
    // asks gets a new one).
    message::ReceivedMessage take_envelope() {
        (void)envelope();
        envelope_made_ = false;
        return std::move(*scratch_.envelope);
    }

private:
    enum class State : std::uint8_t { NotYet, Made, Failed };

    const std::shared_ptr<const std::string>& device_id_;
    Kind kind_;
    std::span<const std::uint8_t> encoding_;
    message::SensorApp* decoded_ = nullptr;
    bool whole_ = false;
    dfu::DfuFrame* dfu_ = nullptr;
    DeliveryScratch& scratch_;
    State message_json_state_ = State::NotYet;
    State stream_json_state_ = State::NotYet;
    bool debug_text_made_ = false;
    bool envelope_made_ = false;
    bool shared_stream_json_made_ = false;
};

class Outlet {
public:
    virtual ~Outlet() = default;
    // An idle outlet is passed over without a call (a parser's log
    // followers while there are none, parse()'s list between calls).
    bool idle() const noexcept { return idle_; }
    // Asked before each message is decoded: whether this outlet reads more
    // of it than its gait result (the whole decoded message, its JSON or
    // its diagnostic text).
    virtual bool wants_message() const = 0;
    // Runs on the pushing thread, inside the push. Must not feed the same
    // parser; may add or remove outlets (an outlet added now is served from
    // the next message on, or from this one when it comes after this outlet).
    virtual void deliver(Delivery& delivery) = 0;

protected:
    void set_idle(bool idle) noexcept { idle_ = idle; }

private:
    bool idle_ = false;
};

}  // namespace stridekit::receive
