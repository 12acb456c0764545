// The receiver: what it logs and delivers for the situations a device link
// produces (junk, damage, other families, DFU frames, payloads that do not
// decrypt or decode).
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "log_capture.hpp"
#include "test_msg_parser_support.hpp"

using namespace stridekit;
using namespace stridekit::test_support;
using log::Level;
using link::MsgType;

namespace {

// The parser's records carry this target, so Rec uses it as the default and expected records leave
// it out. The decode-error scenario names a different one.
constexpr std::string_view kParserTarget = "stridekit::proto::msg_parser";

// A defaulted equality over level, text and target lets whole Records vectors be compared with
// EXPECT_EQ.
struct Rec {
    Level level;
    std::string text;
    std::string target{kParserTarget};
    bool operator==(const Rec&) const = default;
};
using Records = std::vector<Rec>;

// The level is printed as its integer, which is enough to tell records apart in a failure report.
void PrintTo(const Rec& r, std::ostream* os) { *os << r.target << " " << static_cast<int>(r.level) << " " << r.text; }

Records records_of(const LogCapture& capture) {
    Records out;
    for (const auto& r : capture.records) out.push_back({r.level, r.text, r.target});
    return out;
}

// `to` is clamped to the size, so the SIZE_MAX default means "to the end". `from` must not be past
// the end.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to = SIZE_MAX) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(std::min(to, b.size())));
}

// The frame is taken by value, so the constant frames stay intact. For kPlain, the last byte E8
// becomes 17, so the stored CRC reads 1794 against the calculated E894, as the bad-CRC scenario
// logs.
Bytes with_last_byte_flipped(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// The recording outlet reports these frames as "app A" and "app B".
const Bytes kA = app_frame("A");
const Bytes kB = app_frame("B");
// Damaged frames are refused before their payload is decrypted: a plain
// payload shows the figures. This one carries 01 02 03; its CRC-16 is E894
// (stored 94 E8).
const Bytes kPlain = v2_frame({1, 2, 3});
// Flipping the last byte turns 21 into DE, giving the A1E2F4DE that the version-0 bad-CRC scenario
// expects.
const Bytes kFlint = v0_frame({1}, kFlintMagic);  // CRC-32 A1E2F421

// The family selects the parser's configuration, and pushes are fed in order. Deliveries and log
// records must match exactly, with nothing extra.
struct Scenario {
    const char* name;
    MsgType family;
    std::vector<Bytes> pushes;
    std::vector<std::string> delivered;
    Records records;
};

// This record is logged under its own target, before the parser's summary of the same failure.
const std::string kDecodeError =
    "Decoding error for type stridekit::generated::treadmill_proto::SensorApp: [18, 5, 1]";

// In "Found header at index: N", N counts the junk bytes in front of the prefix, and the junk is
// printed in decimal, whereas the mismatch message prints hex. Twelve bytes with no prefix start
// are dropped whole, while a prefix cut off at the end of a push is kept until the next push
// completes it. A CRC failure logs its details, then a summary. A frame with project id 0x0C is
// not a frame start for Treadmill: the last scenario reports all 13 of its bytes as junk, with the
// prefix bytes shown in decimal.
const Scenario kScenarios[] = {
    {"empty push", MsgType::Treadmill, {{}}, {}, {{Level::Error, "Data should not be empty"}}},
    {"two frames in one push", MsgType::Treadmill, {concat({kA, kB})}, {"app A", "app B"}, {}},
    {"junk before a frame",
     MsgType::Treadmill,
     {concat({{1, 2, 3}, kA})},
     {"app A"},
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
     {"app A"},
     {{Level::Warn, "Proto header is mismatch, drop the message, buffer: [00, 01, 02, 03, 04, 05, 06, 07, 08, 09]"},
      {Level::Warn, "header_prefix: [4b, 4c, 4d, 50, 02, 13]"}}},
    {"junk then a frame whose header is still incomplete",
     MsgType::Treadmill,
     {concat({{9, 9, 9, 9, 9, 9, 9, 9}, slice(kA, 0, 6)}), slice(kA, 6)},
     {"app A"},
     {{Level::Warn, "Found header at index: 8, unexpected_data: [9, 9, 9, 9, 9, 9, 9, 9]"}}},
    {"bad CRC then a good frame in the same push",
     MsgType::Treadmill,
     {concat({with_last_byte_flipped(kPlain), kB})},
     {"app B"},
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
    {"a DFU frame is not decrypted",
     MsgType::Treadmill,
     {v2_frame(dfu_payload(0x23, {}), 2, 16), app_frame("after", 2, 1)},
     {"dfu StartTransfer []", "app after"},
     {}},
    {"a bad DFU frame then a good frame",
     MsgType::Treadmill,
     {concat({v2_frame({0x44, 0x47, 0x23, 0x00, 0x00, 0x00, 0x24, 0x00}, 2, 16), kB})},
     {"app B"},
     {{Level::Error, "Failed to parse message, error: ContentError(parse_dfu_frame error)"}}},
    {"a payload that does not decrypt then a good frame",
     MsgType::Treadmill,
     {concat({v2_frame(undecryptable_payload()), kB})},
     {"app B"},
     {{Level::Error, "Failed to parse message, error: DecryptError(AES-GCM decryption or verification failed)"}}},
    {"a payload too short to decrypt",
     MsgType::Treadmill,
     {concat({v2_frame(Bytes(16, 0xA0)), kB})},
     {"app B"},
     {{Level::Error, "Failed to parse message, error: DecryptError(cipher_bytes too short)"}}},
    {"a payload that decrypts but does not decode then a good frame",
     MsgType::Treadmill,
     {concat({v2_frame(undecodable_payload()), kB})},
     {"app B"},
     {{Level::Error, kDecodeError, "stridekit::proto::enums"},
      {Level::Error, "Failed to parse message, error: DecodingError(SensorApp.device_info (field 2) at offset 0: "
                     "length 5 runs past the end of the payload (1 bytes left))"}}},
    {"a frame of another project id is not a frame start",
     MsgType::Treadmill,
     {concat({v2_frame({}, 2, 1, 0x0C), kB})},
     {"app B"},
     {{Level::Warn, "Found header at index: 13, unexpected_data: [75, 76, 77, 80, 2, 12, 0, 0, 2, 1, 0, 26, 247]"}}},
};

// Each scenario gets a fresh parser. The capture starts after the parser is built, so its creation
// record (see the next test) is not among the expected records.
TEST(MsgParser, LogsAndDeliveriesBySituation) {
    for (const auto& s : kScenarios) {
        SCOPED_TRACE(s.name);
        RecordingParser rx(s.family);
        LogCapture capture;
        for (const auto& p : s.pushes) rx.parser.push(p);
        EXPECT_EQ(rx.outlet.delivered, s.delivered);
        EXPECT_EQ(records_of(capture), s.records);
    }
}

// The project id is printed in hex without padding (0x13, 0xc, 0x0). The prefix has six bytes for
// version 2 and for Quill, and four for Flint.
TEST(MsgParser, LogsItsConfigurationWhenCreated) {
    const std::pair<MsgType, const char*> cases[] = {
        {MsgType::Treadmill, "ParserType: Treadmill, Project ID: 0x13, Header version: 2, header_prefix: [4b, 4c, 4d, 50, 02, 13]"},
        {MsgType::Slate, "ParserType: Slate, Project ID: 0xc, Header version: 2, header_prefix: [4b, 4c, 4d, 50, 02, 0c]"},
        {MsgType::Flint, "ParserType: Flint, Project ID: 0x0, Header version: 0, header_prefix: [51, 77, 5a, 44]"},
        {MsgType::Quill, "ParserType: Quill, Project ID: 0x0, Header version: 0, header_prefix: [4b, 4c, 4d, 50, 00, 00]"},
    };
    for (const auto& [family, line] : cases) {
        LogCapture capture;
        receive::MsgParser parser("dev-1", family);
        EXPECT_EQ(records_of(capture), (Records{{Level::Debug, line}}));
    }
    LogCapture capture;
    // The Silent tag suppresses the creation record, and log_configuration later emits the same
    // line on demand.
    receive::MsgParser silent(receive::MsgParser::Silent{}, "dev-1", MsgType::Treadmill);
    EXPECT_TRUE(capture.records.empty());
    silent.log_configuration();
    EXPECT_EQ(capture.texts(), std::vector<std::string>{cases[0].second});
}

TEST(MsgParser, FormatsNothingWhenItsLevelIsOff) {
    RecordingParser rx;
    // The capture records only Error and above, so the Warn about the three junk bytes must not be
    // produced. The twenty trailing zero bytes must produce no Error either.
    LogCapture capture(Level::Error);
    rx.parser.push(concat({{1, 2, 3}, kA, Bytes(20, 0)}));
    EXPECT_TRUE(capture.records.empty());
}

// No frame may be delivered before its last byte arrives. Afterwards, nothing is logged and
// nothing is left buffered.
TEST(MsgParser, FrameFedOneByteAtATimeIsDeliveredByTheLastByte) {
    RecordingParser rx;
    LogCapture capture;
    for (std::size_t i = 0; i < kA.size(); ++i) {
        EXPECT_TRUE(rx.outlet.delivered.empty()) << "before byte " << i;
        rx.parser.push(slice(kA, i, i + 1));
    }
    EXPECT_EQ(rx.outlet.delivered, std::vector<std::string>{"app A"});
    EXPECT_TRUE(capture.records.empty());
    EXPECT_EQ(rx.parser.buffered(), 0u);
}

TEST(MsgParser, CorruptedLengthHoldsUpTheFramesBehindItUntilItsCrcFails) {
    Bytes damaged = kA;
    // This raises the length field by 60, so the parser waits for bytes that belong to the frames
    // behind it.
    damaged[6] = static_cast<std::uint8_t>(damaged[6] + 60);  // claims 60 more payload bytes
    const std::size_t claimed = kA.size() + 60;
    const Bytes first = concat({damaged, kB});
    ASSERT_LT(first.size(), claimed);
    Bytes second;
    std::size_t frames_behind = 1;
    // kB copies are added until the claimed length is reachable. frames_behind starts at 1 for the
    // kB already in the first push, and every kB, including the ones swallowed by the claim, must
    // be delivered after the CRC fails.
    while (first.size() + second.size() < claimed) {
        second.insert(second.end(), kB.begin(), kB.end());
        ++frames_behind;
    }
    RecordingParser rx;
    LogCapture capture;
    rx.parser.push(first);
    EXPECT_TRUE(rx.outlet.delivered.empty());
    rx.parser.push(second);
    EXPECT_EQ(rx.outlet.delivered, std::vector<std::string>(frames_behind, "app B"));
    // The CRC failure of the damaged frame gives exactly two Error records: details, then the
    // summary.
    ASSERT_EQ(capture.texts(Level::Error).size(), 2u);
    EXPECT_EQ(capture.texts(Level::Error)[1], "CRC verification failed");
}

TEST(MsgParser, AfterABadCrcResynchronisesOnAPrefixInsideThePayload) {
    // The outer payload is 7 followed by the whole of kA. After the outer CRC fails, the search
    // for a prefix restarts inside that payload and finds kA.
    const Bytes outer = with_last_byte_flipped(v2_frame(concat({{7}, kA})));
    RecordingParser rx;
    LogCapture capture;
    rx.parser.push(outer);
    // The inner frame is whole; the outer frame's damaged CRC bytes follow it.
    EXPECT_EQ(rx.outlet.delivered, std::vector<std::string>{"app A"});
    EXPECT_EQ(capture.texts(Level::Error).size(), 2u);
}

TEST(MsgParser, CountsWhatBecameOfTheBytes) {
    const Bytes bad_crc = with_last_byte_flipped(kB);
    const Bytes undecryptable = v2_frame(undecryptable_payload());
    const Bytes undecodable = v2_frame(undecodable_payload());
    // A DFU-typed payload of one byte is not a DFU frame; it is counted under frames_rejected.
    const Bytes not_dfu = v2_frame({0x44}, 2, 16);
    RecordingParser rx;
    rx.parser.push(concat({{1, 2, 3}, kA, bad_crc, undecryptable, undecodable, not_dfu,
                           v2_frame(dfu_payload(0x23, {}), 2, 16)}));
    const auto& stats = rx.parser.stats();
    // Both kA and the closing StartTransfer DFU frame count as delivered.
    EXPECT_EQ(stats.frames_delivered, 2u);
    EXPECT_EQ(stats.crc_failures, 1u);
    EXPECT_EQ(stats.decrypt_failures, 1u);
    EXPECT_EQ(stats.decode_failures, 1u);
    EXPECT_EQ(stats.frames_rejected, 1u);
    // junk, then the whole bad-CRC frame and the three refused frames: each
    // loses its prefix, then the rest up to the next prefix.
    EXPECT_EQ(stats.bytes_dropped, 3u + bad_crc.size() + undecryptable.size() + undecodable.size() + not_dfu.size());
}

TEST(MsgParser, OutletsGetEveryMessageInTheOrderTheyWereAdded) {
    receive::MsgParser parser("dev-1", MsgType::Treadmill);
    std::vector<std::string> order;
    struct Tagging final : receive::Outlet {
        Tagging(std::string tag, std::vector<std::string>& order) : tag(std::move(tag)), order(order) {}
        // Delivery happens even when an outlet does not want the message. device_id() returns the
        // id the parser was built with.
        bool wants_message() const override { return false; }
        void deliver(receive::Delivery& d) override { order.push_back(tag + " " + d.device_id()); }
        std::string tag;
        std::vector<std::string>& order;
    };
    Tagging first("first", order), second("second", order), third("third", order);
    parser.add_outlet(first);
    parser.add_outlet(second);
    parser.add_outlet(third);
    parser.push(kA);
    parser.remove_outlet(second);
    parser.push(kB);
    EXPECT_EQ(order, (std::vector<std::string>{"first dev-1", "second dev-1", "third dev-1", "first dev-1",
                                               "third dev-1"}));
    parser.remove_outlet(first);
    parser.remove_outlet(third);
    // Counting goes on with no outlets: the third frame is still counted as delivered, and nothing
    // is added to the order.
    parser.push(kA);  // no outlet: still taken
    EXPECT_EQ(parser.stats().frames_delivered, 3u);
    EXPECT_EQ(order.size(), 5u);
}

TEST(MsgParser, DiscardingBufferedBytesLosesOnlyTheHalfReceivedFrame) {
    RecordingParser rx;
    // Twenty bytes of kA are held while the parser waits for the rest of the frame.
    rx.parser.push(slice(kA, 0, 20));
    EXPECT_EQ(rx.parser.buffered(), 20u);
    rx.parser.discard_buffered();
    EXPECT_EQ(rx.parser.buffered(), 0u);
    LogCapture capture;
    // Without its prefix, the rest of kA is dropped as junk, and only kB arrives.
    rx.parser.push(concat({slice(kA, 20), kB}));
    EXPECT_EQ(rx.outlet.delivered, std::vector<std::string>{"app B"});
}

}  // namespace
