// Fuzzes the receive loop with a byte stream pushed in pieces whose sizes
// come from the input, twice: the framer alone over a receive buffer (every
// CRC-valid frame taken unless its payload starts with 0xEE, so that most
// frames are taken and skipped whole), and the parser itself (payloads
// decrypted and decoded for real, so most application frames are refused
// and only their prefix is skipped). Properties checked on every input:
//  - the messages taken, and the counts of CRC failures and refused frames,
//    equal those of a plain reference scan of the whole stream under the
//    same rules;
//  - they do not depend on how the stream is split into pushes (one push of
//    everything, pushes of the sizes given, including empty pushes);
//  - the receive buffer never holds more than BUFFER_MAX_SIZE bytes, a push
//    always makes progress, and the message channel hands every delivered
//    message to a reader.
//
// Input: byte 0 selects the family (mostly the treadmill) and, by its low
// bit, whether the parser's outlet asks for whole messages; byte 1 holds the
// number of piece sizes (low four bits) and how often the stream repeats
// (high four bits n: once for n < 12, else 2^(n - 10) times, so that a
// stream can outgrow the receive buffer); then the piece sizes, 16-bit
// little-endian each, used in turn (0 = an empty push; no sizes = one byte
// per push); the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cipher/aes_gcm.hpp"
#include "dfu/dfu_frame.hpp"
#include "fuzz_support.hpp"
#include "link/family.hpp"
#include "link/framer.hpp"
#include "link/receive_buffer.hpp"
#include "message/envelope.hpp"
#include "receive/channel.hpp"
#include "receive/msg_parser.hpp"
#include "util/crc.hpp"
#include "util/text.hpp"

using namespace stridekit;
using namespace stridekit::link;
using namespace stridekit::message;

namespace {

constexpr std::uint8_t kRefuseMarker = 0xEE;

std::string text_of(const ReceivedMessage& msg) {
    std::string out;
    append_debug(out, msg);
    return out;
}

// What becomes of an application payload: the text of its message, or
// nothing when it is refused.
using AppRule = std::function<std::optional<std::string>(std::span<const std::uint8_t>)>;

// The framing loop's own rule: refuse a payload that starts with 0xEE; any
// other is taken and shown as its bytes.
std::optional<std::string> framing_rule(std::span<const std::uint8_t> payload) {
    if (!payload.empty() && payload[0] == kRefuseMarker) return std::nullopt;
    std::string out = "payload ";
    text::append_hex_list(out, payload);
    return out;
}

// The receiver's rule, done directly: decrypt, decode, the envelope.
std::optional<std::string> receiver_rule(std::span<const std::uint8_t> payload) {
    auto plaintext = cipher::decrypt_payload(payload);
    if (!plaintext) return std::nullopt;
    auto decoded = decode_sensor_app(*plaintext);
    if (!decoded) return std::nullopt;
    if (decoded->ga_result) return text_of(ReceivedMessage{*decoded->ga_result});
    return text_of(ReceivedMessage::from_encoding(*plaintext));
}

// Routing, the same for both: only version-2 frames of the treadmill are
// read; those to the DFU module must be DFU frames.
std::optional<std::string> route(std::span<const std::uint8_t> frame, MsgType family, const FamilyLayout& layout,
                                 const AppRule& app) {
    if (layout.header_version != 2 || family != MsgType::Treadmill) return std::nullopt;
    const auto fields = frame_fields(frame, layout);
    if (fields.destination != kDfuModule) return app(fields.payload);
    auto parsed = dfu::parse_dfu_frame(fields.payload);
    if (!parsed) return std::nullopt;
    return text_of(ReceivedMessage{parsed->frame});
}

struct Outcome {
    std::vector<std::string> delivered;
    std::uint64_t crc_failures = 0;
    std::uint64_t rejected = 0;
    bool operator==(const Outcome&) const = default;
};

// The framing rules applied to the whole stream at once: find the prefix,
// read the length, check the CRC, take and skip the frame, or skip only the
// prefix of a frame that is refused. A frame not complete by the end of the
// stream is still waiting.
Outcome reference_scan(std::span<const std::uint8_t> s, MsgType family, const AppRule& app) {
    const FamilyLayout layout = family_layout(family);
    const auto pre = layout.prefix();
    const bool v2 = layout.header_version == 2;
    Outcome out;
    std::size_t pos = 0;
    for (;;) {
        const auto it = std::search(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end(), pre.begin(), pre.end());
        if (it == s.end()) break;
        const std::size_t i = static_cast<std::size_t>(it - s.begin());
        const std::size_t avail = s.size() - i;
        if (avail < 8) break;
        std::size_t expected;
        if (v2) {
            expected = 11 + (s[i + 6] | (s[i + 7] << 8)) + 2;
        } else {
            const std::size_t n = (s[i + 6] << 8) | s[i + 7];
            expected = n + (4 - n % 4) % 4 + 4;
        }
        if (avail < expected) break;
        const auto frame = s.subspan(i, expected);

        bool crc_ok;
        if (v2) {
            const std::uint16_t got = static_cast<std::uint16_t>(frame[expected - 2] | (frame[expected - 1] << 8));
            crc_ok = got == crc::crc16(frame.first(expected - 2));
        } else {
            const std::uint32_t got = (std::uint32_t{frame[expected - 4]} << 24) |
                                      (std::uint32_t{frame[expected - 3]} << 16) |
                                      (std::uint32_t{frame[expected - 2]} << 8) | frame[expected - 1];
            crc_ok = got == crc::crc32_words(frame.first(expected - 4));
        }
        if (!crc_ok) {
            ++out.crc_failures;
            pos = i + pre.size();
            continue;
        }
        auto text = route(frame, family, layout, app);
        if (!text) {
            ++out.rejected;
            pos = i + pre.size();
            continue;
        }
        out.delivered.push_back(std::move(*text));
        pos = i + expected;
    }
    return out;
}

// Calls push(piece) for the pieces of `stream` (sizes cycling; none = one
// byte a push; a size of 0 = an empty push first).
template <class Push>
void feed(std::span<const std::uint8_t> stream, const std::vector<std::size_t>& sizes, bool whole, Push&& push) {
    if (whole) {
        push(stream);
        return;
    }
    std::size_t at = 0;
    for (std::size_t k = 0; at < stream.size(); ++k) {
        std::size_t size = sizes.empty() ? 1 : sizes[k % sizes.size()];
        if (size == 0) {
            push({});
            size = 1;
        }
        size = std::min(size, stream.size() - at);
        push(stream.subspan(at, size));
        at += size;
    }
}

// The framer in a receive loop of its own, as a receiver without decryption
// would run it.
class FramingLoop {
public:
    FramingLoop(MsgType family) : family_(family), layout_(family_layout(family)) {}

    void push(std::span<const std::uint8_t> data) {
        while (!data.empty()) {
            const std::size_t before = buffer_.size();
            const std::size_t take = buffer_.append(data);
            data = data.subspan(take);
            run();
            FUZZ_CHECK(buffer_.size() <= BUFFER_MAX_SIZE);
            FUZZ_CHECK(take > 0 || buffer_.size() < before);  // progress
        }
    }

    Outcome outcome;

private:
    void run() {
        for (;;) {
            const auto bytes = buffer_.live();
            const FrontScan scan = scan_front(bytes, layout_);
            switch (scan.kind) {
                case FrontScan::Kind::NeedMore:
                    return;
                case FrontScan::Kind::NoPrefix:
                    FUZZ_CHECK(scan.length > 0 && scan.length <= bytes.size());
                    buffer_.consume(scan.length);
                    return;
                case FrontScan::Kind::Garbage:
                    FUZZ_CHECK(scan.length > 0 && scan.length < bytes.size());
                    buffer_.consume(scan.length);
                    continue;
                case FrontScan::Kind::BadCrc:
                    FUZZ_CHECK(scan.received_crc != scan.computed_crc && scan.length <= bytes.size());
                    ++outcome.crc_failures;
                    buffer_.consume(resync_length(bytes, layout_));
                    break;
                case FrontScan::Kind::Frame:
                    FUZZ_CHECK(scan.received_crc == scan.computed_crc && scan.length <= bytes.size());
                    if (auto text = route(bytes.first(scan.length), family_, layout_, framing_rule)) {
                        outcome.delivered.push_back(std::move(*text));
                        buffer_.consume(scan.length);
                    } else {
                        ++outcome.rejected;
                        buffer_.consume(resync_length(bytes, layout_));
                    }
                    break;
            }
            if (!find_prefix(buffer_.live(), layout_)) return;
        }
    }

    MsgType family_;
    FamilyLayout layout_;
    ReceiveBuffer buffer_;
};

// Records the envelope of every message delivered.
class Recorder final : public receive::Outlet {
public:
    explicit Recorder(bool whole) : whole_(whole) {}
    bool wants_message() const override { return whole_; }
    void deliver(receive::Delivery& delivery) override { texts.push_back(text_of(delivery.envelope())); }
    std::vector<std::string> texts;

private:
    bool whole_;
};

Outcome run_parser(std::span<const std::uint8_t> stream, MsgType family, const std::vector<std::size_t>& sizes,
                   bool whole, bool wants_message) {
    receive::MsgParser parser("fuzz-device", family);
    Recorder recorder(wants_message);
    receive::ChannelOutlet channel;
    parser.add_outlet(recorder);
    parser.add_outlet(channel);
    auto reader = channel.subscribe();
    feed(stream, sizes, whole, [&](std::span<const std::uint8_t> piece) {
        parser.push(piece);
        FUZZ_CHECK(parser.buffered() <= BUFFER_MAX_SIZE);
    });

    Outcome outcome;
    outcome.delivered = std::move(recorder.texts);
    const auto& stats = parser.stats();
    outcome.crc_failures = stats.crc_failures;
    outcome.rejected = stats.frames_rejected + stats.decrypt_failures + stats.decode_failures;
    FUZZ_CHECK(stats.frames_delivered == outcome.delivered.size());

    // Every delivered message went to the channel; a reader that read
    // nothing is told how many the channel no longer holds.
    std::uint64_t channel_values = 0;
    for (;;) {
        auto step = reader.try_recv();
        using Kind = decltype(step)::Kind;
        if (step.kind == Kind::Empty) break;
        FUZZ_CHECK(step.kind == Kind::Value || step.kind == Kind::Lagged);
        if (step.kind == Kind::Lagged) {
            channel_values += step.lagged;
        } else {
            ++channel_values;
            if (channel_values == outcome.delivered.size())
                FUZZ_CHECK(text_of(step.value->message) == outcome.delivered.back());
        }
    }
    FUZZ_CHECK(channel_values == outcome.delivered.size());
    return outcome;
}

Outcome run_framing(std::span<const std::uint8_t> stream, MsgType family, const std::vector<std::size_t>& sizes,
                    bool whole) {
    FramingLoop loop(family);
    feed(stream, sizes, whole, [&](std::span<const std::uint8_t> piece) { loop.push(piece); });
    return std::move(loop.outcome);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& log_sink = fuzz::install_log_sink();
    if (size < 2) return 0;
    const MsgType family = data[0] < 0xC0 ? MsgType::Treadmill : kAllMsgTypes[data[0] % kAllMsgTypes.size()];
    const bool wants_message = (data[0] & 1) != 0;
    const std::size_t count = data[1] & 0x0F;
    const std::size_t n = data[1] >> 4;
    const std::size_t repeats = n < 12 ? 1 : std::size_t{1} << (n - 10);
    std::span<const std::uint8_t> rest(data + 2, size - 2);

    std::vector<std::size_t> sizes;
    for (std::size_t k = 0; k < count && rest.size() >= 2; ++k) {
        sizes.push_back(rest[0] | (rest[1] << 8));
        rest = rest.subspan(2);
    }
    std::vector<std::uint8_t> stream;
    stream.reserve(rest.size() * repeats);
    for (std::size_t k = 0; k < repeats; ++k) stream.insert(stream.end(), rest.begin(), rest.end());

    // The log lines of small streams are enough to exercise their formatting.
    log_sink.on = stream.size() <= 8192;
    const Outcome framed = reference_scan(stream, family, framing_rule);
    FUZZ_CHECK(run_framing(stream, family, sizes, true) == framed);
    FUZZ_CHECK(run_framing(stream, family, sizes, false) == framed);
    const Outcome received = reference_scan(stream, family, receiver_rule);
    FUZZ_CHECK(run_parser(stream, family, sizes, true, wants_message) == received);
    FUZZ_CHECK(run_parser(stream, family, sizes, false, wants_message) == received);
    return 0;
}
