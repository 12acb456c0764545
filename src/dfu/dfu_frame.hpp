// Firmware-update (DFU) frames carried in link frames to the DFU module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace stridekit::dfu {

inline constexpr std::uint16_t DFU_FRAME_HEADER = 0x4744;  // bytes 44 47 ("DG")

enum class DfuCommandType : std::uint8_t {
    StartTransfer = 0x23,
    TransferData = 0x24,
    FinishTransfer = 0x25,
    SetDfuMode = 0x41,
    GetFirmwareInfo = 0x42,
};

std::string_view dfu_command_name(DfuCommandType cmd) noexcept;
std::optional<DfuCommandType> dfu_command_from_value(std::uint8_t value) noexcept;

struct DfuFrame {
    std::uint16_t header = DFU_FRAME_HEADER;
    DfuCommandType cmd_type = DfuCommandType::StartTransfer;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> data;
    std::uint16_t checksum = 0;
    bool operator==(const DfuFrame&) const = default;
};

struct DfuParseError {
    enum class Kind { Malformed, Incomplete } kind;
    std::size_t missing = 0;  // bytes still needed, for Incomplete
    std::string detail;       // what was wrong, for diagnostics
};

struct ParsedDfuFrame {
    DfuFrame frame;
    std::span<const std::uint8_t> rest;  // bytes after the checksum
};

Result<ParsedDfuFrame, DfuParseError> parse_dfu_frame(std::span<const std::uint8_t> input);

// DfuFrame { header: 18244, cmd_type: TransferData, length: 2, data: [1, 2], checksum: 41 }
void append_debug(std::string& out, const DfuFrame& frame);

}  // namespace stridekit::dfu
