// Fuzzes the whole receive road: the input becomes the plaintext of a device
// message, encrypted with the real key and framed as the device frames it,
// so every input reaches decryption, decoding, rendering and the deliveries.
// Properties checked on every input:
//  - a payload that decrypts and decodes is delivered exactly as the decoder
//    and the renderer see it directly: the message-response JSON, the
//    abnormal-event and gait-data values, and the published message;
//  - one that does not decode is refused and nothing is delivered;
//  - a payload with one bit flipped never gets past the authentication;
//  - the same frame received twice gives the same deliveries twice (the
//    parser's reused buffers keep nothing from one payload to the next);
//  - the renderings every outlet shares agree with the message: the
//    diagnostic text wraps the envelope's text form, and the stream
//    envelope is the one rendered from the envelope itself.
//
// Input: byte 0 holds option bits (see Options), byte 1 a position used by
// the options; the rest is the plaintext.
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "fuzz_support.hpp"
#include "link/frame_builder.hpp"
#include "message/envelope.hpp"
#include "message/json.hpp"
#include "message/sensor_app.hpp"
#include "receive/callback_values.hpp"
#include "receive/gait_check.hpp"
#include "receive/msg_parser.hpp"
#include "util/text.hpp"

using namespace stridekit;
using namespace stridekit::link;
using namespace stridekit::message;

namespace {

using Kind = ReceivedMessage::Kind;

enum Options : std::uint8_t {
    kFlipBit = 1 << 0,          // flip the bit at the position in the encrypted payload
    kNoResponseSlot = 1 << 1,   // no message-response callback registered (the message is not decoded whole)
    kNoGaitSlots = 1 << 2,      // no abnormal-event and gait-data callbacks registered
    kSplitPush = 1 << 3,        // push each frame in two pieces, cut at the position
    kLeadingJunk = 1 << 4,      // a few bytes of line noise before the first frame
};

std::string abnormal_text(std::uint32_t timestamp, std::uint32_t runtime, std::uint32_t sport, std::uint8_t kind) {
    std::string out = "abnormal ";
    for (std::uint32_t v : {timestamp, runtime, sport, std::uint32_t{kind}}) {
        text::append_int(out, v);
        out += ' ';
    }
    return out;
}

std::string gait_text(const receive::GaitData& g) {
    std::string out = "gait ";
    for (std::uint32_t v : {g.timestamp, g.sport_runtime, g.sport_id, std::uint32_t{g.foot}, std::uint32_t{g.pattern},
                            g.gait_duration, g.step_load}) {
        text::append_int(out, v);
        out += ' ';
    }
    return out;
}

// Records what the application's callbacks would be given, as one line of
// text each, in their order.
class RecordingOutlet final : public receive::Outlet {
public:
    bool response_slot = true;
    bool gait_slots = true;
    std::vector<std::string> events;

    bool wants_message() const override { return response_slot; }
    void deliver(receive::Delivery& d) override {
        FUZZ_CHECK(d.kind() != Kind::DfuFrame);
        FUZZ_CHECK((d.message() != nullptr) == response_slot);
        if (response_slot) events.push_back("response " + std::string(d.message_json()));
        const GaitAnalysisResult* ga = d.gait_result();
        if (!ga || !gait_slots) return;
        if (receive::is_abnormal_event(*ga)) {
            const auto e = receive::abnormal_event_of(*ga);
            events.push_back(abnormal_text(e.timestamp, e.sport_runtime, e.sport_id, e.abnormal_gait));
        }
        if (receive::is_step(*ga)) events.push_back(gait_text(receive::gait_data_of(*ga)));
    }
};

// Records the envelope of every message and checks the shared renderings
// against it.
class Recorder final : public receive::Outlet {
public:
    bool wants_message() const override { return false; }
    void deliver(receive::Delivery& d) override {
        std::string text;
        append_debug(text, d.envelope());
        FUZZ_CHECK(d.debug_text() == "Treadmill(" + text + ")");
        std::string json;
        const bool rendered = render_stream_envelope(d.envelope(), json).ok();
        const std::string* shared = d.stream_json();
        FUZZ_CHECK(rendered == (shared != nullptr));
        if (shared) FUZZ_CHECK(*shared == json);
        texts.push_back(std::move(text));
    }
    std::vector<std::string> texts;
};

// What the deliveries of one message must be, from the decoded message.
std::vector<std::string> expected_events(const SensorApp& msg, const RecordingOutlet& sink) {
    std::vector<std::string> out;
    if (sink.response_slot) {
        std::string json;
        if (!render_sensor_app(msg, json)) json.clear();
        out.push_back("response " + json);
    }
    if (msg.ga_result && sink.gait_slots) {
        const GaitAnalysisResult& ga = *msg.ga_result;
        if (ga.abnormal_gait > 0)
            out.push_back(abnormal_text(ga.timestamp, ga.sport_runtime, ga.sport_id,
                                        static_cast<std::uint8_t>(ga.abnormal_gait)));
        if (ga.pattern > 0 || ga.gait_duration != 0)
            out.push_back(gait_text({ga.timestamp, ga.sport_runtime, ga.sport_id, static_cast<std::uint8_t>(ga.foot),
                                     static_cast<std::uint8_t>(ga.pattern), ga.gait_duration,
                                     receive::step_load_to_u32(ga.step_load)}));
    }
    return out;
}

std::string expected_message_text(const SensorApp& msg) {
    std::string text;
    if (msg.ga_result)
        append_debug(text, ReceivedMessage{*msg.ga_result});
    else
        append_debug(text, ReceivedMessage{msg});
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::install_log_sink();
    if (size < 2 || size > 60000) return 0;
    const std::uint8_t options = data[0];
    const std::size_t position = data[1];
    const std::span<const std::uint8_t> plaintext(data + 2, size - 2);

    // The device's payload: ciphertext and tag, without the nonce.
    auto sealed = cipher::encrypt_payload(plaintext);
    FUZZ_CHECK(sealed.ok());
    std::vector<std::uint8_t> payload(sealed->begin() + cipher::PAYLOAD_NONCE.size(), sealed->end());
    FUZZ_CHECK(payload.size() == plaintext.size() + cipher::kTagLen);
    const bool flipped = (options & kFlipBit) != 0;
    if (flipped) payload[position % payload.size()] ^= static_cast<std::uint8_t>(1u << (position % 8));

    auto frame = shared_builder().build(payload, 2, 1);
    FUZZ_CHECK(frame.ok());

    RecordingOutlet sink;
    sink.response_slot = (options & kNoResponseSlot) == 0;
    sink.gait_slots = (options & kNoGaitSlots) == 0;
    Recorder recorder;
    // In the order the module adds them: the callbacks, the gait check, the
    // readers.
    receive::MsgParser parser("fuzz-device", MsgType::Treadmill);
    parser.add_outlet(sink);
    parser.add_outlet(receive::gait_result_check());
    parser.add_outlet(recorder);
    if (options & kLeadingJunk) {
        static constexpr std::uint8_t kJunk[] = {0x4B, 0x4C, 0x00, 0xFF, 0x4B};
        parser.push(kJunk);
    }
    const std::span<const std::uint8_t> bytes(*frame);
    for (int round = 0; round < 2; ++round) {
        if (options & kSplitPush) {
            const std::size_t cut = 1 + position % (bytes.size() - 1);
            parser.push(bytes.first(cut));
            parser.push(bytes.subspan(cut));
        } else {
            parser.push(bytes);
        }
    }
    // A refused frame leaves at most a possible beginning of the next prefix.
    FUZZ_CHECK(parser.buffered() < 6);

    const auto& stats = parser.stats();
    FUZZ_CHECK(stats.crc_failures == 0 && stats.frames_rejected == 0);

    // Decryption itself, directly: the plaintext back, or a refusal.
    auto opened = cipher::decrypt_payload(payload);
    if (flipped || plaintext.empty()) {
        FUZZ_CHECK(!opened.ok());
        FUZZ_CHECK(stats.decrypt_failures == 2 && stats.frames_delivered == 0);
        FUZZ_CHECK(sink.events.empty() && recorder.texts.empty());
        return 0;
    }
    FUZZ_CHECK(opened.ok() && opened->size() == plaintext.size() &&
               std::memcmp(opened->data(), plaintext.data(), plaintext.size()) == 0);

    auto decoded = decode_sensor_app(plaintext);
    if (!decoded.ok()) {
        FUZZ_CHECK(stats.decode_failures == 2 && stats.frames_delivered == 0);
        FUZZ_CHECK(sink.events.empty() && recorder.texts.empty());
        return 0;
    }

    FUZZ_CHECK(stats.frames_delivered == 2 && parser.buffered() == 0);
    std::vector<std::string> once = expected_events(*decoded, sink);
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    FUZZ_CHECK(sink.events == twice);

    const std::string text = expected_message_text(*decoded);
    FUZZ_CHECK(recorder.texts.size() == 2 && recorder.texts[0] == text && recorder.texts[1] == text);
    return 0;
}
