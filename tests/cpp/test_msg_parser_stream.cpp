// The receiver as a stream: deliveries do not depend on how the bytes are
// split into pushes, large pushes lose nothing, and messages reach every
// reader of the parser's message channel.
#include <gtest/gtest.h>

#include <type_traits>

#include <random>

#include "log_capture.hpp"
#include "test_msg_parser_support.hpp"

using namespace stridekit;
using namespace stridekit::test_support;
using link::MsgType;

namespace {

struct Outcome {
    std::vector<std::string> delivered;
    std::vector<std::string> errors;  // Error-level records, in order
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "delivered:";
    for (const auto& d : o.delivered) *os << " [" << d << "]";
    *os << "; errors:";
    for (const auto& e : o.errors) *os << " [" << e << "]";
}

// Feeds `stream` in pieces ending at the given cut positions.
Outcome feed(MsgType family, const Bytes& stream, const std::vector<std::size_t>& cuts) {
    RecordingParser rx(family);
    LogCapture capture;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut <= from || cut >= stream.size()) continue;
        rx.parser.push(std::span(stream).subspan(from, cut - from));
        from = cut;
    }
    rx.parser.push(std::span(stream).subspan(from));
    return {rx.outlet.delivered, capture.texts(log::Level::Error)};
}

std::vector<std::size_t> every(std::size_t step, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < size; c += step) cuts.push_back(c);
    return cuts;
}

const Bytes kFrameA = app_frame("A");

Bytes with_byte(Bytes frame, std::size_t at, std::uint8_t value) {
    frame[at] = value;
    return frame;
}

// Valid frames, junk, partial prefixes, damaged and refused frames.
Bytes treadmill_stream() {
    const Bytes a = app_frame("a");
    const Bytes inner = app_frame("inner");
    const Bytes outer = v2_frame(concat({{0}, inner}));
    return concat({
        {0x4B, 0x4C, 0x4D, 0x00},  // a false start
        a,
        {0x11, 0x22, 0x4B},  // junk ending in the first prefix byte
        app_frame(""),
        with_byte(v2_frame({5, 6}), 12, 0x00),  // damaged payload
        v2_frame(dfu_payload(0x25, {1, 2, 3}), 2, 16),
        v2_frame({0x44, 0x47}, 2, 16),  // not a DFU frame
        Bytes(30, 0x4B),
        v2_frame(undecryptable_payload()),
        v2_frame(undecodable_payload()),
        with_byte(outer, 6, static_cast<std::uint8_t>(outer[6] + 13)),  // length damaged, a frame inside
        v2_frame(dfu_payload(0x24, Bytes(300, 0x4B)), 2, 16),  // prefix starts all through a payload
        v2_frame(dfu_payload(0x24, {0x4B, 0x4C, 0x4D, 0x50, 0x02, 0x13}), 2, 16),  // the prefix inside a payload
        {0x4B, 0x4C, 0x4D, 0x50, 0x02},  // a prefix cut off at the end
        a,
    });
}

Bytes flint_stream() {
    const Bytes f = v0_frame({1, 2, 3}, kFlintMagic);
    Bytes bad = f;
    bad.back() ^= 1;
    return concat({{0x51, 0x77}, f, {1, 2, 3, 0x51}, bad, Bytes(9, 0), v0_frame({}, kFlintMagic), f});
}

TEST(MsgParserSplits, DeliveriesDoNotDependOnHowTheStreamIsSplit) {
    const std::pair<MsgType, Bytes> streams[] = {
        {MsgType::Treadmill, treadmill_stream()},
        {MsgType::Flint, flint_stream()},
    };
    for (const auto& [family, stream] : streams) {
        SCOPED_TRACE(link::msg_type_name(family));
        const Outcome whole = feed(family, stream, {});
        if (family == MsgType::Treadmill) {
            ASSERT_EQ(whole.delivered.size(), 7u) << "the stream exercises delivery";
        }
        ASSERT_FALSE(whole.errors.empty());

        std::vector<std::vector<std::size_t>> splits;
        for (std::size_t step : {1, 2, 3, 5, 6, 7, 11, 12, 13, 14, 64}) splits.push_back(every(step, stream.size()));
        for (std::size_t cut = 1; cut < stream.size(); ++cut) splits.push_back({cut});
        std::mt19937 rng(7);
        for (int round = 0; round < 50; ++round) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = 0; at < stream.size();) cuts.push_back(at += 1 + rng() % 20);
            splits.push_back(cuts);
        }
        for (const auto& cuts : splits) {
            ASSERT_EQ(feed(family, stream, cuts), whole) << "first cut at " << cuts.front();
        }
    }
}

TEST(MsgParserSplits, AOneMebibytePushDeliversEveryFrame) {
    Bytes stream;
    std::vector<std::string> expected;
    for (std::uint32_t i = 0; stream.size() < (1u << 20); ++i) {
        std::string marker = std::to_string(i);
        if (i % 1000 == 7) marker.resize(2000 + i % 5000, 'K');  // some long frames
        const Bytes frame = app_frame(marker);
        stream.insert(stream.end(), frame.begin(), frame.end());
        expected.push_back("app " + marker);
        if (i == 100) stream.insert(stream.end(), 90000, 0x00);  // more junk than the buffer holds
    }
    RecordingParser rx;
    rx.parser.push(stream);
    EXPECT_EQ(rx.outlet.delivered, expected);
    EXPECT_EQ(rx.parser.stats().frames_delivered, expected.size());
    EXPECT_EQ(rx.parser.stats().bytes_dropped, 90000u);
    EXPECT_EQ(rx.parser.buffered(), 0u);
}

TEST(MsgParserChannel, EveryReaderGetsEachMessage) {
    receive::MsgParser parser("dev-1", MsgType::Treadmill);
    receive::ChannelOutlet channel;
    parser.add_outlet(channel);
    auto rx1 = channel.subscribe();
    auto rx2 = channel.subscribe();
    parser.push(concat({v2_frame(dfu_payload(0x24, {1, 2}), 2, 16), app_frame("A")}));
    for (auto* rx : {&rx1, &rx2}) {
        EXPECT_EQ(drain(*rx), (std::vector<std::string>{"dfu TransferData [1, 2]", "app A"}));
    }
}

// The stream envelope is rendered once: with several readers as the message
// arrives, shared by them all; with one reader as it reads, unless an outlet
// before (a message-response callback) rendered the message, whose text is
// then taken as it is: the whole message's, or its gait result's part.
TEST(MsgParserChannel, TheStreamEnvelopeIsRenderedOnceAndShared) {
    message::SensorApp gait_app;
    gait_app.msg_id = 9;
    gait_app.ga_result.emplace();
    gait_app.ga_result->msg_id = 9;
    gait_app.ga_result->foot = 1;
    gait_app.ga_result->step_load = 61.5f;
    gait_app.ga_result->dbg_data.emplace();
    gait_app.ga_result->dbg_data->acc_range = 2.5f;  // an object inside the gait result's
    gait_app.device_info.emplace();
    gait_app.device_info->serial_number = "gaResult\":{";
    struct Case {
        const char* name;
        Bytes frame;
        std::string expected;
    };
    std::string gait_expected;
    ASSERT_TRUE(message::render_stream_envelope({*gait_app.ga_result}, gait_expected).ok());
    const Case cases[] = {
        {"whole message", kFrameA, R"({"Treadmill":{"SensorApp":{"deviceInfo":{"serialNumber":"A"}}}})"},
        {"gait result", v2_frame(sealed(message::encode_sensor_app(gait_app))), gait_expected},
    };
    enum class Before { Nothing, StreamJson, MessageJson };
    struct Rendering final : receive::Outlet {
        Before what = Before::Nothing;
        bool wants_message() const override { return true; }
        void deliver(receive::Delivery& d) override {
            if (what == Before::StreamJson) (void)d.stream_json();
            if (what == Before::MessageJson) (void)d.message_json();
        }
    };
    for (const Case& c : cases) {
        for (const int readers : {1, 2}) {
            for (const Before before : {Before::Nothing, Before::StreamJson, Before::MessageJson}) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(readers) +
                             " readers, rendered before: " + std::to_string(static_cast<int>(before)));
                receive::MsgParser parser("dev-1", MsgType::Treadmill);
                Rendering rendering;
                rendering.what = before;
                parser.add_outlet(rendering);
                receive::ChannelOutlet channel;
                parser.add_outlet(channel);
                std::vector<receive::MessageReceiver> rxs;
                for (int i = 0; i < readers; ++i) rxs.push_back(channel.subscribe());
                parser.push(c.frame);
                std::vector<std::shared_ptr<const std::string>> jsons;
                for (auto& rx : rxs) {
                    auto step = rx.try_recv();
                    ASSERT_EQ(step.kind, decltype(step)::Kind::Value);
                    std::string rendered;
                    ASSERT_TRUE(message::render_stream_envelope(step.value->message, rendered).ok());
                    EXPECT_EQ(rendered, c.expected);
                    jsons.push_back(step.value->json);
                }
                if (readers == 1 && before == Before::Nothing) {
                    EXPECT_EQ(jsons[0], nullptr) << "left to the reader";
                } else {
                    ASSERT_NE(jsons[0], nullptr);
                    EXPECT_EQ(*jsons[0], c.expected);
                    for (const auto& json : jsons) EXPECT_EQ(json, jsons[0]) << "one text shared";
                }
            }
        }
    }
}

// A single reader that falls behind gets its messages without their
// renderings: however long its queue, at most kRenderedWithin of them wait
// with one. Catching up, it gets them again.
TEST(MsgParserChannel, AReaderBehindHasAtMostABoundedNumberOfRenderingsWaiting) {
    struct MessageJson final : receive::Outlet {
        bool wants_message() const override { return true; }
        void deliver(receive::Delivery& d) override { (void)d.message_json(); }
    };
    receive::MsgParser parser("dev-1", MsgType::Treadmill);
    MessageJson callbacks;
    parser.add_outlet(callbacks);
    receive::ChannelOutlet channel;
    parser.add_outlet(channel);
    auto rx = channel.subscribe();
    const std::uint64_t within = receive::ChannelOutlet::kRenderedWithin;
    auto count_rendered = [&rx](std::size_t n) {
        std::size_t rendered = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto step = rx.try_recv();
            EXPECT_EQ(step.kind, decltype(step)::Kind::Value);
            if (step.kind == decltype(step)::Kind::Value && step.value->json) ++rendered;
        }
        EXPECT_EQ(rx.try_recv().kind, decltype(rx.try_recv())::Kind::Empty);
        return rendered;
    };
    for (std::uint64_t i = 0; i < 3 * within; ++i) parser.push(kFrameA);
    EXPECT_EQ(count_rendered(3 * within), within);
    for (int i = 0; i < 3; ++i) {  // keeping up
        parser.push(kFrameA);
        EXPECT_EQ(count_rendered(1), 1u);
    }
}

TEST(MsgParserChannel, NothingIsQueuedWithoutAReader) {
    receive::MsgParser parser("dev-1", MsgType::Treadmill);
    receive::ChannelOutlet channel;
    parser.add_outlet(channel);
    parser.push(kFrameA);
    auto rx = channel.subscribe();
    EXPECT_EQ(rx.try_recv().kind, decltype(rx.try_recv())::Kind::Empty) << "sent before it subscribed";
    parser.push(kFrameA);
    EXPECT_EQ(drain(rx), std::vector<std::string>{"app A"});
}

TEST(MsgParserChannel, ASlowReaderLosesTheOldestAndPublishingGoesOn) {
    receive::MsgParser parser("dev-1", MsgType::Treadmill);
    receive::ChannelOutlet channel;
    parser.add_outlet(channel);
    auto rx = channel.subscribe();
    const Bytes frame = v2_frame(dfu_payload(0x23, {}), 2, 16);
    Bytes stream;
    for (std::size_t i = 0; i < receive::kMessageChannelCapacity + 10; ++i)
        stream.insert(stream.end(), frame.begin(), frame.end());
    parser.push(stream);
    const auto got = drain(rx);
    ASSERT_EQ(got.size(), receive::kMessageChannelCapacity + 1);
    EXPECT_EQ(got.front(), "lagged 10");
    EXPECT_EQ(receive::kMessageChannelCapacity, 16384u);
}

// Closing ends the channel normally: readers drain, then see its end, and
// nothing more is queued; a channel dropped without closing ends as closed.
TEST(MsgParserChannel, ReadersDrainThenSeeTheEnd) {
    using K = util::RecvStep<receive::ChannelItem>::Kind;
    receive::MsgParser parser("dev-1", MsgType::Treadmill);
    {
        receive::ChannelOutlet channel;
        parser.add_outlet(channel);
        auto rx = channel.subscribe();
        parser.push(kFrameA);
        channel.close();
        parser.push(kFrameA);  // after the end: not queued
        auto late = channel.subscribe();
        EXPECT_EQ(drain(rx), std::vector<std::string>{"app A"});
        EXPECT_EQ(rx.try_recv().kind, K::Finished);
        EXPECT_EQ(rx.try_recv().kind, K::Finished);
        EXPECT_EQ(late.try_recv().kind, K::Finished) << "a reader that comes after the end";
        parser.remove_outlet(channel);
    }
    std::optional<receive::MessageReceiver> rx;
    {
        receive::ChannelOutlet channel;
        parser.add_outlet(channel);
        rx.emplace(channel.subscribe());
        parser.push(kFrameA);
        parser.remove_outlet(channel);
    }
    EXPECT_EQ(drain(*rx), std::vector<std::string>{"app A"});
    EXPECT_EQ(rx->try_recv().kind, K::Closed) << "the outlet went without closing";
}

}  // namespace

// Every envelope holds a message: there is no empty one that would render
// as ")" or "}}" (channel slots are built from their first message).
static_assert(!std::is_default_constructible_v<stridekit::message::ReceivedMessage>);
