// The stream parser: what it logs and delivers for the situations a device
// link produces (junk, damage, other families, DFU frames).
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "log_capture.hpp"
#include "test_msg_parser_support.hpp"

using namespace stridekit;
using namespace stridekit::test_support;
using log::Level;
using proto::MsgType;

namespace {

using Records = std::vector<std::pair<Level, std::string>>;

Records records_of(const LogCapture& capture) {
    Records out;
    for (const auto& r : capture.records) {
        EXPECT_EQ(r.target, "stridekit::proto::msg_parser");
        out.emplace_back(r.level, r.text);
    }
    return out;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to = SIZE_MAX) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

Bytes with_last_byte_flipped(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// Frame A carries 01 02 03; its CRC-16 is E894 (stored 94 E8).
const Bytes kA = v2_frame({1, 2, 3});
const Bytes kB = v2_frame({4, 5});
const Bytes kFlint = v0_frame({1}, kFlintMagic);  // CRC-32 A1E2F421

struct Scenario {
    const char* name;
    MsgType family;
    std::vector<Bytes> pushes;
    std::vector<std::string> delivered;
    Records records;
};

const Scenario kScenarios[] = {
    {"empty push", MsgType::Treadmill, {{}}, {}, {{Level::Error, "Data should not be empty"}}},
    {"two frames in one push", MsgType::Treadmill, {concat({kA, kB})}, {"app [01, 02, 03]", "app [04, 05]"}, {}},
    {"junk before a frame",
     MsgType::Treadmill,
     {concat({{1, 2, 3}, kA})},
     {"app [01, 02, 03]"},
     {{Level::Warn, "Found header at index: 3, unexpected_data: [1, 2, 3]"}}},
    {"no prefix in more than a header's length",
     MsgType::Treadmill,
     {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
     {},
     {{Level::Warn, "Proto header is mismatch, drop the message, buffer: [00, 01, 02, 03, 04, 05, 06, 07, 08, "
                    "09, 0a, 0b]"},
      {Level::Warn, "header_prefix: [4b, 4c, 4d, 50, 02, 13]"}}},
    {"a prefix split across pushes survives the drop",
     MsgType::Treadmill,
     {concat({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, slice(kA, 0, 3)}), slice(kA, 3)},
     {"app [01, 02, 03]"},
     {{Level::Warn, "Proto header is mismatch, drop the message, buffer: [00, 01, 02, 03, 04, 05, 06, 07, 08, 09]"},
      {Level::Warn, "header_prefix: [4b, 4c, 4d, 50, 02, 13]"}}},
    {"junk then a frame whose header is still incomplete",
     MsgType::Treadmill,
     {concat({{9, 9, 9, 9, 9, 9, 9, 9}, slice(kA, 0, 6)}), slice(kA, 6)},
     {"app [01, 02, 03]"},
     {{Level::Warn, "Found header at index: 8, unexpected_data: [9, 9, 9, 9, 9, 9, 9, 9]"}}},
    {"bad CRC then a good frame in the same push",
     MsgType::Treadmill,
     {concat({with_last_byte_flipped(kA), kB})},
     {"app [04, 05]"},
     {{Level::Error, "CRC16 verification failed, expected: 1794, calculated: E894, expected_length: 16, buffer: "
                     "[4b, 4c, 4d, 50, 02, 13, 03, 00, 02, 01, 00, 01, 02, 03, 94, 17]"},
      {Level::Error, "CRC verification failed"}}},
    {"a frame of the slate family",
     MsgType::Slate,
     {v2_frame({1, 2, 3}, 2, 1, 0x0C)},
     {},
     {{Level::Error, "Failed to parse message, error: UnknownProtoType(Slate)"}}},
    {"a version-0 frame of the flint family",
     MsgType::Flint,
     {kFlint},
     {},
     {{Level::Error, "Failed to parse message, error: UnsupportedHeaderVersion(Flint, 0)"}}},
    {"a version-0 frame of another family",
     MsgType::Solace,
     {v0_frame({1, 2, 3, 4})},
     {},
     {{Level::Error, "Failed to parse message, error: UnsupportedHeaderVersion(Solace, 0)"}}},
    {"a version-0 frame with a bad CRC",
     MsgType::Flint,
     {with_last_byte_flipped(kFlint)},
     {},
     {{Level::Error, "CRC32 verification failed, expected: A1E2F4DE, calculated: A1E2F421"},
      {Level::Error, "CRC verification failed"}}},
    {"a DFU frame", MsgType::Treadmill, {v2_frame(dfu_payload(0x24, {1, 2}), 2, 16)}, {"dfu TransferData [1, 2]"}, {}},
    {"a bad DFU frame then a good frame",
     MsgType::Treadmill,
     {concat({v2_frame({0x44, 0x47, 0x23, 0x00, 0x00, 0x00, 0x24, 0x00}, 2, 16), kB})},
     {"app [04, 05]"},
     {{Level::Error, "Failed to parse message, error: ContentError(parse_dfu_frame error)"}}},
    {"a payload that fails dispatch then a good frame",
     MsgType::Treadmill,
     {concat({v2_frame({0xEE, 1}), kB})},
     {"app [04, 05]"},
     {{Level::Error, "Failed to parse message, error: DecryptError(AES-GCM decryption or verification failed)"}}},
    {"a frame of another project id is not a frame start",
     MsgType::Treadmill,
     {concat({v2_frame({}, 2, 1, 0x0C), kB})},
     {"app [04, 05]"},
     {{Level::Warn, "Found header at index: 13, unexpected_data: [75, 76, 77, 80, 2, 12, 0, 0, 2, 1, 0, 26, 247]"}}},
};

TEST(MsgParser, LogsAndDeliveriesBySituation) {
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        auto parser = make_parser(s.family);
        auto rx = parser.subscribe();
        LogCapture capture;
        for (const auto& p : s.pushes) parser.push(p);
        EXPECT_EQ(drain(rx), s.delivered);
        EXPECT_EQ(records_of(capture), s.records);
    }
}

TEST(MsgParser, LogsItsConfigurationWhenCreated) {
    const std::pair<MsgType, const char*> cases[] = {
        {MsgType::Treadmill, "ParserType: Treadmill, Project ID: 0x13, Header version: 2, header_prefix: [4b, 4c, 4d, 50, 02, 13]"},
        {MsgType::Slate, "ParserType: Slate, Project ID: 0xc, Header version: 2, header_prefix: [4b, 4c, 4d, 50, 02, 0c]"},
        {MsgType::Flint, "ParserType: Flint, Project ID: 0x0, Header version: 0, header_prefix: [51, 77, 5a, 44]"},
        {MsgType::Quill, "ParserType: Quill, Project ID: 0x0, Header version: 0, header_prefix: [4b, 4c, 4d, 50, 00, 00]"},
    };
    for (const auto& [family, line] : cases) {
        LogCapture capture;
        auto parser = make_parser(family);
        EXPECT_EQ(records_of(capture), (Records{{Level::Debug, line}}));
    }
}

TEST(MsgParser, FormatsNothingWhenItsLevelIsOff) {
    auto parser = make_parser();
    LogCapture capture(Level::Error);
    parser.push(concat({{1, 2, 3}, kA, Bytes(20, 0)}));
    EXPECT_TRUE(capture.records.empty());
}

TEST(MsgParser, FrameFedOneByteAtATimeIsDeliveredByTheLastByte) {
    auto parser = make_parser();
    auto rx = parser.subscribe();
    LogCapture capture;
    for (std::size_t i = 0; i < kA.size(); ++i) {
        EXPECT_TRUE(drain(rx).empty()) << "before byte " << i;
        parser.push(slice(kA, i, i + 1));
    }
    EXPECT_EQ(drain(rx), std::vector<std::string>{"app [01, 02, 03]"});
    EXPECT_TRUE(capture.records.empty());
    EXPECT_EQ(parser.buffered(), 0u);
}

TEST(MsgParser, CorruptedLengthHoldsUpTheFramesBehindItUntilItsCrcFails) {
    Bytes damaged = kA;
    damaged[6] = 40;  // claims 40 payload bytes: 53 in all
    const Bytes first = concat({damaged, kB});  // 31 bytes
    const Bytes second = concat({kB, kB});      // 62 bytes: now more than 53
    auto parser = make_parser();
    auto rx = parser.subscribe();
    LogCapture capture;
    parser.push(first);
    EXPECT_TRUE(drain(rx).empty());
    parser.push(second);
    EXPECT_EQ(drain(rx), (std::vector<std::string>{"app [04, 05]", "app [04, 05]", "app [04, 05]"}));
    ASSERT_EQ(capture.texts(Level::Error).size(), 2u);
    EXPECT_EQ(capture.texts(Level::Error)[1], "CRC verification failed");
}

TEST(MsgParser, AfterABadCrcResynchronisesOnAPrefixInsideThePayload) {
    const Bytes outer = with_last_byte_flipped(v2_frame(concat({{7}, kA})));
    auto parser = make_parser();
    auto rx = parser.subscribe();
    LogCapture capture;
    parser.push(outer);
    // The inner frame is whole; the outer frame's damaged CRC bytes follow it.
    EXPECT_EQ(drain(rx), std::vector<std::string>{"app [01, 02, 03]"});
    EXPECT_EQ(capture.texts(Level::Error).size(), 2u);
}

TEST(MsgParser, CountsWhatBecameOfTheBytes) {
    auto parser = make_parser();
    parser.push(concat({{1, 2, 3},
                        kA,
                        with_last_byte_flipped(kB),
                        v2_frame({0xEE}),
                        v2_frame({0xDD}),
                        v2_frame({0x44}, 2, 16),
                        v2_frame(dfu_payload(0x23, {}), 2, 16)}));
    const auto& stats = parser.stats();
    EXPECT_EQ(stats.frames_delivered, 2u);
    EXPECT_EQ(stats.crc_failures, 1u);
    EXPECT_EQ(stats.decrypt_failures, 1u);
    EXPECT_EQ(stats.decode_failures, 1u);
    EXPECT_EQ(stats.frames_rejected, 1u);
    // junk, then the whole bad-CRC frame and the three refused frames: each
    // loses its prefix, then the rest up to the next prefix.
    EXPECT_EQ(stats.bytes_dropped, 3u + 15 + 14 + 14 + 14);
}

}  // namespace
