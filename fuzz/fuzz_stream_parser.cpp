// Fuzzes the stream parser with a byte stream pushed in pieces whose sizes
// come from the input. Properties checked on every input:
//  - the messages delivered, and the counts of CRC failures and rejected
//    frames, equal those of a plain reference scan of the whole stream;
//  - they do not depend on how the stream is split into pushes (one push of
//    everything, pushes of the sizes given, including empty pushes);
//  - the receive buffer never holds more than BUFFER_MAX_SIZE bytes, and the
//    message channel hands every delivered message to a subscriber.
//
// Input: byte 0 selects the family (mostly the treadmill); byte 1 holds the
// number of piece sizes (low four bits) and how often the stream repeats
// (high four bits n: once for n < 12, else 2^(n - 10) times, so that a
// stream can outgrow the receive buffer);
// then the piece sizes, 16-bit little-endian each, used in turn (0 = an
// empty push; no sizes = one byte per push); the rest is the stream.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dfu/dfu_frame.hpp"
#include "fuzz_support.hpp"
#include "link/family.hpp"
#include "link/stream_parser.hpp"
#include "util/crc.hpp"

using namespace stridekit;
using namespace stridekit::proto;

namespace {

constexpr std::uint8_t kRejectMarker = 0xEE;

// Stands in for decryption and decoding: a payload starting with 0xEE is
// refused, any other becomes a message that carries the payload, so the
// delivered messages show exactly which bytes were taken as a payload.
DispatchResult fake_dispatch(std::span<const std::uint8_t> payload) {
    if (!payload.empty() && payload[0] == kRejectMarker)
        return Err{ProtoError{DecryptError{{"refused by the test dispatcher"}}}};
    SensorApp msg;
    msg.msg_id = static_cast<std::uint32_t>(payload.size());
    msg.ota_data = OtaData{0, Bytes(payload.begin(), payload.end()), false};
    return ReceivedMessage{std::move(msg)};
}

class FakeDispatcher final : public Dispatcher {
public:
    DispatchResult dispatch(std::span<const std::uint8_t> payload) override { return fake_dispatch(payload); }
};

std::string text_of(const ReceivedMessage& msg) {
    std::string out;
    append_debug(out, msg);
    return out;
}

class Recorder final : public MessageObserver {
public:
    void on_message(ReceivedMessage&& msg) override { texts.push_back(text_of(msg)); }
    std::vector<std::string> texts;
};

struct Outcome {
    std::vector<std::string> delivered;
    std::uint64_t crc_failures = 0;
    std::uint64_t rejected = 0;
};

// The framing rules applied to the whole stream at once: find the prefix,
// read the length, check the CRC, deliver and skip the frame, or skip only
// the prefix of a frame that is refused. A frame not complete by the end of
// the stream is still waiting.
Outcome reference_scan(std::span<const std::uint8_t> s, MsgType family) {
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
        if (!v2 || family != MsgType::Treadmill) {
            ++out.rejected;
            pos = i + pre.size();
            continue;
        }
        const auto payload = frame.subspan(11, expected - 13);
        std::optional<ReceivedMessage> msg;
        if (frame[9] == kDfuModule) {
            if (auto parsed = dfu::parse_dfu_frame(payload)) msg = ReceivedMessage{parsed->frame};
        } else if (auto res = fake_dispatch(payload)) {
            msg = std::move(res).value();
        }
        if (!msg) {
            ++out.rejected;
            pos = i + pre.size();
            continue;
        }
        out.delivered.push_back(text_of(*msg));
        pos = i + expected;
    }
    return out;
}

struct Run {
    Outcome outcome;
    std::uint64_t channel_values = 0;
};

// Feeds `stream` in pieces of `sizes` (cycling; empty = one byte a push).
Run feed(std::span<const std::uint8_t> stream, MsgType family, const std::vector<std::size_t>& sizes,
         bool whole) {
    MsgParser parser("fuzz-device", family, std::make_unique<FakeDispatcher>());
    Recorder recorder;
    parser.set_observer(&recorder);
    auto receiver = parser.subscribe();

    if (whole) {
        parser.push(stream);
        FUZZ_CHECK(parser.buffered() <= BUFFER_MAX_SIZE);
    } else {
        std::size_t at = 0;
        for (std::size_t k = 0; at < stream.size(); ++k) {
            std::size_t size = sizes.empty() ? 1 : sizes[k % sizes.size()];
            if (size == 0) {
                parser.push({});  // refused, changes nothing
                size = 1;
            }
            size = std::min(size, stream.size() - at);
            parser.push(stream.subspan(at, size));
            FUZZ_CHECK(parser.buffered() <= BUFFER_MAX_SIZE);
            at += size;
        }
    }

    Run run;
    run.outcome.delivered = std::move(recorder.texts);
    const auto& stats = parser.stats();
    run.outcome.crc_failures = stats.crc_failures;
    run.outcome.rejected = stats.frames_rejected + stats.decrypt_failures + stats.decode_failures;
    FUZZ_CHECK(stats.frames_delivered == run.outcome.delivered.size());

    // Every delivered message went to the channel; a subscriber that read
    // nothing is told how many the channel no longer holds.
    for (;;) {
        auto step = receiver.try_recv();
        using Kind = decltype(step)::Kind;
        if (step.kind == Kind::Empty) break;
        FUZZ_CHECK(step.kind != Kind::Closed);
        if (step.kind == Kind::Lagged) {
            run.channel_values += step.lagged;
        } else {
            FUZZ_CHECK(step.value->device_id && *step.value->device_id == "fuzz-device");
            ++run.channel_values;
            if (run.channel_values == run.outcome.delivered.size())
                FUZZ_CHECK(text_of(step.value->message) == run.outcome.delivered.back());
        }
    }
    FUZZ_CHECK(run.channel_values == run.outcome.delivered.size());
    return run;
}

bool same(const Outcome& a, const Outcome& b) {
    return a.delivered == b.delivered && a.crc_failures == b.crc_failures && a.rejected == b.rejected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& log_sink = fuzz::install_log_sink();
    if (size < 2) return 0;
    const MsgType family = data[0] < 0xC0 ? MsgType::Treadmill : kAllMsgTypes[data[0] % kAllMsgTypes.size()];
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
    const Outcome expected = reference_scan(stream, family);
    FUZZ_CHECK(same(feed(stream, family, sizes, true).outcome, expected));
    FUZZ_CHECK(same(feed(stream, family, sizes, false).outcome, expected));
    return 0;
}
