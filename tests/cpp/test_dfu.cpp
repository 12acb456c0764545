// DFU frames inside link payloads: layout, checksum rule, rejections.
#include <gtest/gtest.h>

#include <optional>

#include "dfu/dfu_frame.hpp"

using namespace stridekit;
using Bytes = std::vector<std::uint8_t>;
using Kind = dfu::DfuParseError::Kind;
using dfu::DfuCommandType;

namespace {

// Lays out a DFU frame: bytes 0x44, 0x47, the command, a free byte, the data length low byte
// first, `length` zero bytes, then the caller's checksum low byte first, so a test can supply a
// right or a wrong checksum.
Bytes zeros_frame(std::uint8_t cmd, std::size_t length, std::uint16_t checksum) {
    Bytes p = {0x44, 0x47, cmd, 0x00, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    p.resize(p.size() + length, 0);
    p.push_back(static_cast<std::uint8_t>(checksum));
    p.push_back(static_cast<std::uint8_t>(checksum >> 8));
    return p;
}

Bytes full_frame(std::size_t length) {  // FinishTransfer with `length` bytes of FF
    Bytes p = {0x44, 0x47, 0x25, 0x00, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
    p.resize(p.size() + length, 0xFF);
    // The checksum is command + length + sum of the data bytes, kept to 16 bits by the two byte
    // casts below; for 300 bytes, 0x25 + 300 + 76500 = 76837, which is stored as 0x2C25.
    const std::uint32_t sum = 0x25 + length + 0xFF * length;
    p.push_back(static_cast<std::uint8_t>(sum));
    p.push_back(static_cast<std::uint8_t>(sum >> 8));
    return p;
}

struct Accepted {
    const char* name;
    Bytes input;
    DfuCommandType cmd;
    std::size_t length;
    std::uint16_t checksum;
    // Bytes left after the frame's checksum, handed back unparsed.
    std::size_t rest;
};

TEST(DfuFrame, ParsesValidFrames) {
    const Accepted cases[] = {
        {"start transfer without data", {0x44, 0x47, 0x23, 0x00, 0x00, 0x00, 0x23, 0x00},
         DfuCommandType::StartTransfer, 0, 35, 0},
        {"any value in the free byte", {0x44, 0x47, 0x24, 0xFF, 0x01, 0x00, 0x05, 0x2A, 0x00},
         DfuCommandType::TransferData, 1, 42, 0},
        {"length counts as one number", zeros_frame(0x41, 0x0102, 0x41 + 258), DfuCommandType::SetDfuMode, 258,
         0x41 + 258, 0},
        {"data sum wraps at 16 bits", full_frame(300), DfuCommandType::FinishTransfer, 300,
         static_cast<std::uint16_t>(0x25 + 300 + 0xFF * 300), 0},
        {"bytes after the checksum are left over", {0x44, 0x47, 0x42, 0x00, 0x00, 0x00, 0x42, 0x00, 0xAB, 0xCD},
         DfuCommandType::GetFirmwareInfo, 0, 0x42, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = dfu::parse_dfu_frame(c.input);
        ASSERT_TRUE(parsed.ok()) << parsed.error().detail;
        EXPECT_EQ(parsed->frame.header, dfu::DFU_FRAME_HEADER);
        EXPECT_EQ(parsed->frame.cmd_type, c.cmd);
        EXPECT_EQ(parsed->frame.length, c.length);
        // Data starts after the six header bytes and holds exactly `length` of them.
        EXPECT_EQ(parsed->frame.data, Bytes(c.input.begin() + 6, c.input.begin() + 6 + c.length));
        EXPECT_EQ(parsed->frame.checksum, c.checksum);
        EXPECT_EQ(parsed->rest.size(), c.rest);
    }
}

struct Rejected {
    const char* name;
    Bytes input;
    Kind kind;
    // How many more bytes an Incomplete frame needs, e.g. 6 + 5 + 2 = 13 bytes declared against 7
    // present gives 6; Malformed cases expect 0.
    std::size_t missing;
    std::optional<std::string> detail;
};

TEST(DfuFrame, RejectsMalformedAndShortFrames) {
    // Inputs cut before the length field is whole are Malformed; only once the length is read does
    // a short input become Incomplete, with a count of missing bytes.
    const Rejected cases[] = {
        {"empty", {}, Kind::Malformed, 0, {}},
        {"one byte", {0x44}, Kind::Malformed, 0, {}},
        {"header bytes swapped", {0x47, 0x44, 0x23, 0x00, 0x00, 0x00, 0x23, 0x00}, Kind::Malformed, 0, {}},
        {"no room for the command field", {0x44, 0x47, 0x23}, Kind::Malformed, 0, {}},
        {"unknown command", {0x44, 0x47, 0x26, 0x00, 0x00, 0x00, 0x26, 0x00}, Kind::Malformed, 0,
         "Invalid value for enum DfuCommandType"},
        {"no room for the length field", {0x44, 0x47, 0x23, 0x00, 0x00}, Kind::Malformed, 0, {}},
        {"checksum off by one", {0x44, 0x47, 0x23, 0x00, 0x00, 0x00, 0x24, 0x00}, Kind::Malformed, 0, {}},
        {"length bytes summed instead of the length", zeros_frame(0x41, 0x0102, 0x41 + 3), Kind::Malformed, 0, {}},
        {"one byte short of the checksum", {0x44, 0x47, 0x24, 0x00, 0x01, 0x00, 0x05, 0x2A}, Kind::Incomplete, 1,
         {}},
        {"data missing", {0x44, 0x47, 0x24, 0x00, 0x05, 0x00, 0x01}, Kind::Incomplete, 6, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = dfu::parse_dfu_frame(c.input);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().kind, c.kind);
        EXPECT_EQ(parsed.error().missing, c.missing);
        // Only the unknown-command case pins its detail text; the others check kind and count
        // alone.
        if (c.detail) {
            EXPECT_EQ(parsed.error().detail, *c.detail);
        }
    }
}

TEST(DfuFrame, CommandValuesAndNames) {
    const std::pair<std::uint8_t, const char*> known[] = {
        {0x23, "StartTransfer"}, {0x24, "TransferData"}, {0x25, "FinishTransfer"},
        {0x41, "SetDfuMode"},    {0x42, "GetFirmwareInfo"},
    };
    int valid = 0;
    // Every byte value is tried, so exactly the five listed values may decode as commands.
    for (int v = 0; v < 256; ++v) valid += dfu::dfu_command_from_value(static_cast<std::uint8_t>(v)).has_value();
    EXPECT_EQ(valid, 5);
    for (const auto& [value, name] : known) {
        const auto cmd = dfu::dfu_command_from_value(value);
        ASSERT_TRUE(cmd.has_value());
        EXPECT_EQ(static_cast<std::uint8_t>(*cmd), value);
        EXPECT_EQ(dfu::dfu_command_name(*cmd), name);
    }
}

TEST(DfuFrame, DebugText) {
    // Checksum 41 follows the rule, 0x24 + 2 + 1 + 2, though only the printed text is checked
    // here.
    const dfu::DfuFrame frame{dfu::DFU_FRAME_HEADER, DfuCommandType::TransferData, 2, {1, 2}, 41};
    std::string out;
    dfu::append_debug(out, frame);
    // The header prints as 18244, which is 0x4744: the bytes 0x44, 0x47 read low byte first.
    EXPECT_EQ(out, "DfuFrame { header: 18244, cmd_type: TransferData, length: 2, data: [1, 2], checksum: 41 }");
}

}  // namespace
