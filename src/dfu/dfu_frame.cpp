/*
 * Reads one DFU frame from the front of a byte span and returns it with the bytes that follow it.
 * On failure it returns either a Malformed error or an Incomplete error that counts how many more
 * bytes the declared length needs. parse_dfu_frame uses dfu_command_from_value to reject unknown
 * command bytes, and append_debug prints a frame using dfu_command_name.
 */
#include "dfu/dfu_frame.hpp"

#include "util/text.hpp"

namespace stridekit::dfu {
namespace {

constexpr std::uint8_t kHeaderLow = DFU_FRAME_HEADER & 0xFF;  // 0x44, first on the wire
constexpr std::uint8_t kHeaderHigh = DFU_FRAME_HEADER >> 8;   // 0x47

Err<DfuParseError> malformed(std::string detail) {
    return Err{DfuParseError{DfuParseError::Kind::Malformed, 0, std::move(detail)}};
}

std::uint16_t read_le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    // Low byte first; callers check that at + 1 lies inside the span beforehand, since span
    // indexing does not check.
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

}  // namespace

std::string_view dfu_command_name(DfuCommandType cmd) noexcept {
    switch (cmd) {
        case DfuCommandType::StartTransfer: return "StartTransfer";
        case DfuCommandType::TransferData: return "TransferData";
        case DfuCommandType::FinishTransfer: return "FinishTransfer";
        case DfuCommandType::SetDfuMode: return "SetDfuMode";
        case DfuCommandType::GetFirmwareInfo: return "GetFirmwareInfo";
    }
    return "?";
}

std::optional<DfuCommandType> dfu_command_from_value(std::uint8_t value) noexcept {
    switch (value) {
        case 0x23:
        case 0x24:
        case 0x25:
        case 0x41:
        // Only these five values are cast, so every DfuCommandType produced here is a named
        // member.
        case 0x42: return static_cast<DfuCommandType>(value);
        default: return std::nullopt;
    }
}

// Layout: header 44 47 | command | (free byte) | length N (LE) | N data bytes | checksum (LE).
Result<ParsedDfuFrame, DfuParseError> parse_dfu_frame(std::span<const std::uint8_t> input) {
    if (input.size() < 2) return malformed("too short for the header");
    if (input[0] != kHeaderLow || input[1] != kHeaderHigh) return malformed("bad header");
    // Byte 3 is never read, but these checks still require it; any input shorter than six bytes is
    // Malformed with missing 0, never Incomplete.
    if (input.size() < 4) return malformed("too short for the command field");
    const std::uint8_t cmd_value = input[2];
    const auto cmd = dfu_command_from_value(cmd_value);
    if (!cmd) return malformed("Invalid value for enum DfuCommandType");
    if (input.size() < 6) return malformed("too short for the length field");
    const std::uint16_t length = read_le16(input, 4);

    const std::size_t remaining = input.size() - 6;
    const std::size_t needed = std::size_t{length} + 2;
    // The data and two checksum bytes must follow the six-byte head: with length 2 and an 8-byte
    // input, remaining is 2 and needed is 4, so missing is 2.
    if (remaining < needed)
        return Err{DfuParseError{DfuParseError::Kind::Incomplete, needed - remaining, "data or checksum missing"}};

    const auto data = input.subspan(6, length);
    const std::uint16_t checksum = read_le16(input, 6 + length);
    // The checksum is the command value plus the length plus every data byte, wrapping at 16 bits:
    // command 0x24, length 2 and data 1, 2 give 36 + 2 + 1 + 2 = 41.
    std::uint16_t computed = static_cast<std::uint16_t>(cmd_value + length);
    for (std::uint8_t b : data) computed = static_cast<std::uint16_t>(computed + b);
    if (computed != checksum) return malformed("checksum mismatch");

    ParsedDfuFrame parsed{
        DfuFrame{DFU_FRAME_HEADER, *cmd, length, std::vector<std::uint8_t>(data.begin(), data.end()), checksum},
        input.subspan(6 + needed)};
    return parsed;
}

void append_debug(std::string& out, const DfuFrame& frame) {
    out += "DfuFrame { header: ";
    text::append_int(out, frame.header);
    out += ", cmd_type: ";
    out += dfu_command_name(frame.cmd_type);
    out += ", length: ";
    text::append_int(out, frame.length);
    out += ", data: ";
    text::append_dec_list(out, frame.data);
    out += ", checksum: ";
    text::append_int(out, frame.checksum);
    out += " }";
}

}  // namespace stridekit::dfu
