// The framer: what it reports at the front of received bytes, and where it
// resynchronises after a refused frame.
#include <gtest/gtest.h>

#include <string>

#include "link/framer.hpp"
#include "test_msg_parser_support.hpp"

using namespace stridekit;
using namespace stridekit::test_support;
using link::FrontScan;
using link::MsgType;
using ScanKind = FrontScan::Kind;

namespace {

// Copies the first n bytes, used to cut frames short.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// Inverting the last byte, part of the CRC, gives a mismatch: 0xE894 is received as 0x1794 and
// 0xA1E2F421 as 0xA1E2F4DE.
Bytes flipped_last(Bytes b) {
    b.back() ^= 0xFF;
    return b;
}

const Bytes kFrame = v2_frame({1, 2, 3});          // 16 bytes, CRC-16 E894
const Bytes kFlint = v0_frame({1}, kFlintMagic);   // 16 bytes, CRC-32 A1E2F421
// Twelve bytes holding neither a prefix nor its first byte 0x4B.
const Bytes kJunk12 = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

struct Row {
    const char* name;
    MsgType family;
    Bytes bytes;
    // Kind, length, received and computed CRC; {} leaves every field at its default, the answer
    // for bytes that may still become a frame.
    FrontScan expected;
};

// Garbage counts only the bytes before a prefix, even when the header after it is incomplete;
// NoPrefix holds back a partial prefix at the end, so 12 junk bytes plus 0x4B 0x4C 0x4D report 12.
// A Slate frame has project byte 0x0C where Treadmill has 0x13, so all its 11 + 0 + 2 = 13 bytes
// are no prefix. The bad CRCs show the 16-bit CRC stored low byte first and the 32-bit one high
// byte first.
const Row kRows[] = {
    {"a whole frame", MsgType::Treadmill, kFrame, {ScanKind::Frame, 16, 0xE894, 0xE894}},
    {"a whole frame, more behind it", MsgType::Treadmill, concat({kFrame, first(kFrame, 5)}),
     {ScanKind::Frame, 16, 0xE894, 0xE894}},
    {"only a header", MsgType::Treadmill, first(kFrame, 11), {}},
    {"a header split after its length field", MsgType::Treadmill, first(kFrame, 12), {}},
    {"garbage before a prefix", MsgType::Treadmill, concat({{1, 2, 3}, first(kFrame, 6), Bytes(4, 0)}),
     {ScanKind::Garbage, 3}},
    {"garbage before a prefix whose header is incomplete", MsgType::Treadmill, concat({Bytes(9, 9), first(kFrame, 6)}),
     {ScanKind::Garbage, 9}},
    {"no prefix, a partial prefix at the end", MsgType::Treadmill, concat({kJunk12, {0x4B, 0x4C, 0x4D}}),
     {ScanKind::NoPrefix, 12}},
    {"no prefix at all", MsgType::Treadmill, kJunk12, {ScanKind::NoPrefix, 12}},
    {"another project's prefix is no prefix", MsgType::Treadmill, v2_frame({}, 2, 1, 0x0C), {ScanKind::NoPrefix, 13}},
    {"bad CRC-16", MsgType::Treadmill, flipped_last(kFrame), {ScanKind::BadCrc, 16, 0x1794, 0xE894}},
    {"a version-0 frame", MsgType::Flint, kFlint, {ScanKind::Frame, 16, 0xA1E2F421, 0xA1E2F421}},
    {"bad CRC-32", MsgType::Flint, flipped_last(kFlint), {ScanKind::BadCrc, 16, 0xA1E2F4DE, 0xA1E2F421}},
    {"a version-0 header without its length field", MsgType::Flint, first(kFlint, 7), {}},
};

void expect_scan(const FrontScan& got, const FrontScan& want) {
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.length, want.length);
    EXPECT_EQ(got.received_crc, want.received_crc);
    EXPECT_EQ(got.computed_crc, want.computed_crc);
}

TEST(Framer, WhatLiesAtTheFront) {
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.name);
        expect_scan(link::scan_front(row.bytes, link::family_layout(row.family)), row.expected);
    }
}

// Nothing is reported of a frame before its last byte: not garbage, not a
// frame, whatever the cut.
TEST(Framer, EveryTruncatedFrameWaitsForMore) {
    const std::pair<MsgType, Bytes> frames[] = {{MsgType::Treadmill, app_frame("A")}, {MsgType::Flint, kFlint}};
    for (const auto& [family, frame] : frames) {
        const auto layout = link::family_layout(family);
        // Every cut from empty up to one byte short, including cuts inside the prefix, must report
        // the default scan.
        for (std::size_t n = 0; n < frame.size(); ++n) {
            SCOPED_TRACE(n);
            expect_scan(link::scan_front(first(frame, n), layout), {});
        }
        // Only the complete frame turns into a Frame.
        EXPECT_EQ(link::scan_front(frame, layout).kind, ScanKind::Frame);
    }
}

// A refused frame loses its prefix only, never its declared length; without
// a further prefix everything goes but a partial prefix at the end.
TEST(Framer, ResynchronisesOnTheNextPrefix) {
    const auto layout = link::family_layout(MsgType::Treadmill);
    struct Case {
        const char* name;
        Bytes bytes;
        // How many leading bytes resync_length says to drop.
        std::size_t skip;
    };
    // A refused frame of 11 + 1 + 16 + 2 = 30 bytes holds kFrame's prefix at offset 12, so only 12
    // bytes go; with no later prefix the whole 16 go, but a trailing 0x4B 0x4C stays; a prefix
    // alone drops all 6.
    const Case cases[] = {
        {"a prefix inside the refused frame", flipped_last(v2_frame(concat({{7}, kFrame}))), 12},
        {"the next frame", concat({kFrame, kFrame}), 16},
        {"nothing behind", kFrame, 16},
        {"a partial prefix at the end", concat({kFrame, {0x4B, 0x4C}}), 16},
        {"only the prefix", first(kFrame, 6), 6},
    };
    for (const auto& c : cases) EXPECT_EQ(link::resync_length(c.bytes, layout), c.skip) << c.name;
    // find_prefix finds the prefix after a stray 0x4B but not a prefix cut short at five bytes.
    EXPECT_EQ(link::find_prefix(concat({{0x4B, 0x4B}, kFrame}), layout), 2u);
    EXPECT_EQ(link::find_prefix(first(kFrame, 5), layout), std::nullopt);
}

TEST(Framer, FieldsOfAFrame) {
    // The two numbers after the payload are the source and destination the fields read back.
    const Bytes frame = v2_frame({9, 8, 7, 6}, 3, 16);
    const auto fields = link::frame_fields(frame, link::family_layout(MsgType::Treadmill));
    EXPECT_EQ(fields.source, 3);
    EXPECT_EQ(fields.destination, 16);
    EXPECT_EQ(Bytes(fields.payload.begin(), fields.payload.end()), (Bytes{9, 8, 7, 6}));
}

// The largest frame the length field describes is whole at its last byte
// and fits the receive buffer.
TEST(Framer, TheLargestFrame) {
    // A 65535-byte payload, the most the 16-bit length field holds, gives 11 + 65535 + 2 = 65548
    // bytes.
    const Bytes frame = v2_frame(Bytes(0xFFFF, 0xA5));
    ASSERT_EQ(frame.size(), link::kMaxFrameLength);
    const auto layout = link::family_layout(MsgType::Treadmill);
    // One byte short, even the largest frame waits for more rather than being refused.
    EXPECT_EQ(link::scan_front(first(frame, frame.size() - 1), layout).kind, ScanKind::NeedMore);
    EXPECT_EQ(link::scan_front(frame, layout).kind, ScanKind::Frame);
    link::ReceiveBuffer buffer;
    EXPECT_EQ(buffer.append(frame), frame.size());
}

TEST(ReceiveBuffer, TakesWhatFitsAndMovesTheRestDown) {
    link::ReceiveBuffer buffer;
    const Bytes big(link::BUFFER_MAX_SIZE - 10, 1);
    EXPECT_EQ(buffer.append(big), big.size());
    // Only the 10 free bytes are taken; the other 15 are not.
    EXPECT_EQ(buffer.append(Bytes(25, 2)), 10u) << "as far as it fits";
    EXPECT_EQ(buffer.size(), link::BUFFER_MAX_SIZE);
    const std::uint8_t* data = buffer.live().data();
    // consume moves the read position; the four remaining bytes, 2, 2, 2, 2, stay where they were.
    buffer.consume(link::BUFFER_MAX_SIZE - 4);
    EXPECT_EQ(buffer.live().data(), data + link::BUFFER_MAX_SIZE - 4) << "passed over, not moved";
    EXPECT_EQ(buffer.append(Bytes(3, 3)), 3u);
    EXPECT_EQ(Bytes(buffer.live().begin(), buffer.live().end()), (Bytes{2, 2, 2, 2, 3, 3, 3}));
    EXPECT_EQ(buffer.live().data(), data) << "moved down before the append, in the same storage";
    buffer.consume(7);
    EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
