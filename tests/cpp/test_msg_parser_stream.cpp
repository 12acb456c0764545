// The stream parser as a stream: deliveries do not depend on how the bytes
// are split into pushes, large pushes lose nothing, and messages reach every
// subscriber of the parser's channel.
#include <gtest/gtest.h>

#include <type_traits>

#include <random>

#include "log_capture.hpp"
#include "test_msg_parser_support.hpp"

using namespace stridekit;
using namespace stridekit::test_support;
using proto::MsgType;

namespace {

struct Outcome {
    std::vector<std::string> delivered;
    std::vector<std::string> errors;  // Error-level records, in order
    bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in pieces ending at the given cut positions.
Outcome feed(MsgType family, const Bytes& stream, const std::vector<std::size_t>& cuts) {
    auto parser = make_parser(family);
    auto rx = parser.subscribe();
    LogCapture capture;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        if (cut <= from || cut >= stream.size()) continue;
        parser.push(std::span(stream).subspan(from, cut - from));
        from = cut;
    }
    parser.push(std::span(stream).subspan(from));
    return {drain(rx), capture.texts(log::Level::Error)};
}

std::vector<std::size_t> every(std::size_t step, std::size_t size) {
    std::vector<std::size_t> cuts;
    for (std::size_t c = step; c < size; c += step) cuts.push_back(c);
    return cuts;
}

Bytes with_byte(Bytes frame, std::size_t at, std::uint8_t value) {
    frame[at] = value;
    return frame;
}

// Valid frames, junk, partial prefixes, damaged and refused frames.
Bytes treadmill_stream() {
    const Bytes a = v2_frame({1, 2, 3});
    const Bytes inner = v2_frame({9});
    return concat({
        {0x4B, 0x4C, 0x4D, 0x00},  // a false start
        a,
        {0x11, 0x22, 0x4B},  // junk ending in the first prefix byte
        v2_frame({}),
        with_byte(v2_frame({5, 6}), 12, 0x00),  // damaged payload
        v2_frame(dfu_payload(0x25, {1, 2, 3}), 2, 16),
        v2_frame({0x44, 0x47}, 2, 16),  // not a DFU frame
        Bytes(30, 0x4B),
        v2_frame({0xEE, 1}),  // refused by dispatch
        with_byte(v2_frame(concat({{0}, inner})), 6, 0x30),  // length damaged, a frame inside
        v2_frame(Bytes(300, 0x4B)),
        v2_frame({0x4B, 0x4C, 0x4D, 0x50, 0x02, 0x13}),  // the prefix inside a payload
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
        SCOPED_TRACE(proto::msg_type_name(family));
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
    std::vector<Bytes> payloads;
    for (std::uint32_t i = 0; stream.size() < (1u << 20); ++i) {
        Bytes payload = {1, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                         static_cast<std::uint8_t>(i >> 16)};
        if (i % 1000 == 7) payload.resize(2000 + i % 5000, 0x4B);  // some long frames
        const Bytes frame = v2_frame(payload);
        stream.insert(stream.end(), frame.begin(), frame.end());
        payloads.push_back(payload);
        if (i == 100) stream.insert(stream.end(), 90000, 0x00);  // more junk than the buffer holds
    }
    auto seen = std::make_shared<std::vector<Bytes>>();
    auto parser = make_parser(MsgType::Treadmill, seen);
    parser.push(stream);
    EXPECT_EQ(*seen, payloads);
    EXPECT_EQ(parser.stats().frames_delivered, payloads.size());
    EXPECT_EQ(parser.stats().bytes_dropped, 90000u);
    EXPECT_EQ(parser.buffered(), 0u);
}

TEST(MsgParserChannel, EverySubscriberGetsEachMessageWithTheDeviceId) {
    auto parser = make_parser();
    auto rx1 = parser.subscribe();
    auto rx2 = parser.subscribe();
    parser.push(v2_frame(dfu_payload(0x24, {1, 2}), 2, 16));
    for (auto* rx : {&rx1, &rx2}) {
        auto step = rx->try_recv();
        ASSERT_EQ(step.kind, decltype(step)::Kind::Value);
        EXPECT_EQ(*step.value->device_id, "dev-1");
        EXPECT_EQ(describe(step.value->message), "dfu TransferData [1, 2]");
    }
}

TEST(MsgParserChannel, DiagnosticTextWrapsTheEnvelope) {
    const proto::ChannelItem item{std::make_shared<const std::string>("dev-1"), {dfu::DfuFrame{}}};
    std::string envelope;
    proto::append_debug(envelope, item.message);
    std::string text;
    proto::append_debug(text, item);
    EXPECT_EQ(text, "Treadmill(" + envelope + ")");
}

TEST(MsgParserChannel, ASlowSubscriberLosesTheOldestAndPublishingGoesOn) {
    auto parser = make_parser();
    auto rx = parser.subscribe();
    const Bytes frame = v2_frame(dfu_payload(0x23, {}), 2, 16);
    Bytes stream;
    for (int i = 0; i < 16384 + 10; ++i) stream.insert(stream.end(), frame.begin(), frame.end());
    parser.push(stream);
    const auto got = drain(rx);
    ASSERT_EQ(got.size(), 16384u + 1);
    EXPECT_EQ(got.front(), "lagged 10");
}

TEST(MsgParserChannel, ACopyCarriesOnWithTheBufferedBytesAndTheSameChannel) {
    const Bytes frame = v2_frame(dfu_payload(0x25, {4}), 2, 16);
    std::optional<proto::MessageReceiver> rx;
    {
        auto parser = make_parser();
        rx.emplace(parser.subscribe());
        parser.push(std::span(frame).first(9));
        auto copy = parser.copy(std::make_unique<FakeDispatcher>());
        EXPECT_EQ(copy.device_id(), "dev-1");
        copy.push(std::span(frame).subspan(9));
        EXPECT_EQ(drain(*rx), std::vector<std::string>{"dfu FinishTransfer [4]"});
        EXPECT_EQ(parser.buffered(), 9u) << "the original keeps its own buffer";
    }
    auto step = rx->try_recv();
    EXPECT_EQ(step.kind, decltype(step)::Kind::Closed) << "the channel ends with its last sender";
}

}  // namespace

// Every envelope holds a message: there is no empty one that would render
// as ")" or "}}" (channel slots are built from their first message).
static_assert(!std::is_default_constructible_v<stridekit::proto::ReceivedMessage>);
