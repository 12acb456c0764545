/*
 * Checks the shared building blocks of framing: the CRC-16 in its table, bitwise and
 * carry-less-multiply forms, the word-wise CRC-32, the prefix table of each device family, the
 * frames and limits of MsgBuilder, the one-claim rule of FirstUse, and the encoding and framing of
 * device information requests. Most tests compare against fixed byte examples; the CRC tests also
 * compare implementations against each other on generated data.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string_view>
#include <thread>

#include "link/family.hpp"
#include "link/frame_builder.hpp"
#include "link/framer.hpp"
#include "log_capture.hpp"
#include "message/envelope.hpp"
#include "message/host_request.hpp"
#include "receive/host_request.hpp"
#include "util/crc.hpp"
#include "util/first_use.hpp"

using namespace stridekit;
using Bytes = std::vector<std::uint8_t>;

namespace {
std::span<const std::uint8_t> ascii(std::string_view s) {
    // Views the characters as bytes without copying; no terminating zero is included.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
}  // namespace

TEST(Crc16, CheckValuesAndEdges) {
    // With polynomial 0x1021, start value 0 and no final step, as the bitwise lambda below spells
    // out, the nine digits give 0x31C3 and empty input gives 0.
    EXPECT_EQ(crc::crc16(ascii("123456789")), 0x31C3);
    EXPECT_EQ(crc::crc16({}), 0x0000);
    const Bytes one = {0xFF};
    EXPECT_EQ(crc::crc16(one), 0x1EF0);  // the table entry of the byte
    const Bytes odd = {0x01, 0x02, 0x03};
    const Bytes even = {0x01, 0x02};
    EXPECT_NE(crc::crc16(odd), crc::crc16(even));
}

// The table-driven CRC takes 16, then 8, then 1 byte at a time: every
// length must agree with the bit-by-bit definition.
TEST(Crc16, EveryLengthAgreesWithTheBitwiseDefinition) {
    auto bitwise = [](std::span<const std::uint8_t> data) {
        // Most significant bit first: each byte enters the top of the register, and each shift
        // that pushes out a set bit applies 0x1021.
        std::uint16_t r = 0;
        for (const std::uint8_t byte : data) {
            r ^= static_cast<std::uint16_t>(byte << 8);
            for (int bit = 0; bit < 8; ++bit) r = static_cast<std::uint16_t>((r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1);
        }
        return r;
    };
    Bytes data;
    std::uint32_t x = 12345;
    // Lengths 0 to 100 cover every mix of 16-, 8- and 1-byte steps; the data grows one byte per
    // round from a fixed linear congruential sequence, taking its top byte.
    for (std::size_t n = 0; n <= 100; ++n) {
        ASSERT_EQ(crc::crc16(data), bitwise(data)) << n;
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<std::uint8_t>(x >> 24));
    }
}

// The carry-less multiply folding and the tables agree on random data of
// every length up to a few hundred bytes (every head length, every count of
// folds), at every alignment.
TEST(Crc16, FoldingAgreesWithTheTables) {
    if (!crc::crc16_folding_available()) GTEST_SKIP() << "no carry-less multiply on this processor";
    std::mt19937 rng(7);
    Bytes buffer(600);
    for (int round = 0; round < 20; ++round) {
        for (auto& b : buffer) b = static_cast<std::uint8_t>(rng());
        for (std::size_t n = 0; n <= 300; ++n) {
            // A start offset of 0 to 63 varies alignment; 600 bytes leave room for 63 + 300.
            const std::span<const std::uint8_t> data(buffer.data() + rng() % 64, n);
            ASSERT_EQ(crc::crc16_folding(data), crc::crc16_tables(data)) << n;
            // crc16 itself must agree too, whichever form it picks.
            ASSERT_EQ(crc::crc16(data), crc::crc16_tables(data)) << n;
        }
    }
    // 4096 bytes of 0xFF run many folds on data with every bit set.
    const Bytes ones(4096, 0xFF);
    EXPECT_EQ(crc::crc16_folding(ones), crc::crc16_tables(ones));
}

TEST(Crc32Words, CheckValuesAndTrailingBytesIgnored) {
    EXPECT_EQ(crc::crc32_words({}), 0xFFFFFFFFu);
    // Only whole four-byte words are used: "123" has none and gives the same 0xFFFFFFFF as empty
    // input, and one to three bytes after "12345678" change nothing.
    EXPECT_EQ(crc::crc32_words(ascii("123")), 0xFFFFFFFFu);
    EXPECT_EQ(crc::crc32_words(ascii("12345678")), 0xFEFC54F9u);
    EXPECT_EQ(crc::crc32_words(ascii("12345678x")), 0xFEFC54F9u);
    EXPECT_EQ(crc::crc32_words(ascii("12345678xyz")), 0xFEFC54F9u);
}

TEST(FamilyLayout, TableOfFamilies) {
    struct Case {
        link::MsgType type;
        Bytes prefix;
        int version, project, header;
    };
    // Treadmill and Slate share a six-byte prefix ending in version 2 and their project id; Flint
    // has a four-byte prefix; Solace and Quill share one with zeros there; all but the two
    // version-2 families report version, project and header length 0.
    const Case cases[] = {
        {link::MsgType::Treadmill, {0x4B, 0x4C, 0x4D, 0x50, 0x02, 0x13}, 2, 0x13, 11},
        {link::MsgType::Slate, {0x4B, 0x4C, 0x4D, 0x50, 0x02, 0x0C}, 2, 0x0C, 11},
        {link::MsgType::Flint, {0x51, 0x77, 0x5A, 0x44}, 0, 0, 0},
        {link::MsgType::Solace, {0x4B, 0x4C, 0x4D, 0x50, 0x00, 0x00}, 0, 0, 0},
        {link::MsgType::Quill, {0x4B, 0x4C, 0x4D, 0x50, 0x00, 0x00}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto layout = link::family_layout(c.type);
        EXPECT_EQ(Bytes(layout.prefix().begin(), layout.prefix().end()), c.prefix) << link::msg_type_name(c.type);
        EXPECT_EQ(layout.header_version, c.version);
        EXPECT_EQ(layout.project_id, c.project);
        EXPECT_EQ(layout.header_len, c.header);
    }
}

TEST(MsgBuilder, FramesMatchTheWireExamples) {
    const link::MsgBuilder builder;
    // Prefix, length 3 low byte first, the two arguments 2 and 1, a zero byte, the payload, then
    // CRC-16 0x1473 low byte first; an empty payload ends in 0x289D.
    EXPECT_EQ(*builder.build(ascii("abc"), 2, 1),
              (Bytes{0x4B, 0x4C, 0x4D, 0x50, 0x02, 0x13, 0x03, 0x00, 0x02, 0x01, 0x00, 0x61, 0x62, 0x63, 0x73, 0x14}));
    EXPECT_EQ(*builder.build({}, 2, 1),
              (Bytes{0x4B, 0x4C, 0x4D, 0x50, 0x02, 0x13, 0x00, 0x00, 0x02, 0x01, 0x00, 0x9D, 0x28}));
}

TEST(MsgBuilder, RefusesPayloadsTheLengthFieldCannotDescribe) {
    const link::MsgBuilder builder;
    // 65535 is the largest count the two-byte length field holds.
    EXPECT_TRUE(builder.build(Bytes(65535), 2, 1).ok());
    auto res = builder.build(Bytes(65536), 2, 1);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message(), "payload too long for one frame: 65536 bytes, at most 65535");
}

TEST(MsgBuilder, LogsItsConfiguration) {
    test_support::LogCapture capture;
    link::MsgBuilder().log_configuration();
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"BuilderType: Treadmill, Project ID: 0x13, Header version: 2, "
                                       "header_prefix: [4b, 4c, 4d, 50, 02, 13]"});
}

// First-use records: one of any number of racing callers writes it, and
// none waits for another.
TEST(FirstUse, ExactlyOneOfManyRacingCallersClaimsIt) {
    stridekit::FirstUse first;
    std::atomic<int> claims{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // Eight threads make 8000 claims in all, of which exactly one returns true.
            for (int j = 0; j < 1000; ++j) claims += first.claim() ? 1 : 0;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(claims.load(), 1);
}

TEST(DeviceInfoRequest, EncodingByMessageId) {
    struct Case {
        std::uint32_t id;
        Bytes payload;
    };
    // Field 1 carries the id as a varint and field 2 the value 1; id 0 leaves field 1 out, and
    // 0xFFFFFFFF needs five varint bytes.
    const Case cases[] = {
        {1, {0x08, 0x01, 0x10, 0x01}},
        {2, {0x08, 0x02, 0x10, 0x01}},
        {300, {0x08, 0xAC, 0x02, 0x10, 0x01}},
        {0, {0x10, 0x01}},
        {0xFFFFFFFFu, {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x10, 0x01}},
    };
    for (const auto& c : cases) {
        const auto payload = message::encode_device_info_request(c.id);
        EXPECT_EQ(payload, c.payload) << c.id;
        EXPECT_EQ(payload.capacity(), payload.size()) << "allocated at its exact size";
    }
}

TEST(DeviceInfoRequest, FramedFromTheHostToTheAlgorithmModuleWithTheNextId) {
    const auto layout = link::family_layout(link::MsgType::Treadmill);
    const std::uint32_t before = message::next_request_id();
    // Each build takes the next request id, so the two frames carry before + 1 and before + 2.
    for (std::uint32_t id = before + 1; id <= before + 2; ++id) {
        const auto frame = receive::build_device_info_request();
        const auto scan = link::scan_front(frame, layout);
        ASSERT_EQ(scan.kind, link::FrontScan::Kind::Frame);
        EXPECT_EQ(scan.length, frame.size());
        const auto fields = link::frame_fields(frame, layout);
        // Source 1 and destination 3 are the host and the algorithm module of the test's name.
        EXPECT_EQ(fields.source, 1);
        EXPECT_EQ(fields.destination, 3);
        EXPECT_EQ(Bytes(fields.payload.begin(), fields.payload.end()), message::encode_device_info_request(id));
    }
}
