// Placeholder until the DFU parser lands.
#include "dfu/model.hpp"

namespace stridekit::dfu {

// All four functions here ignore their arguments: every name is "?", no byte maps to a command,
// and every parse fails as Malformed with detail "not built".
std::string_view dfu_command_name(DfuCommandType) noexcept { return "?"; }
std::optional<DfuCommandType> dfu_command_from_value(std::uint8_t) noexcept { return std::nullopt; }
Result<ParsedDfuFrame, DfuParseError> parse_dfu_frame(std::span<const std::uint8_t>) {
    return Err{DfuParseError{DfuParseError::Kind::Malformed, 0, "not built"}};
}
void append_debug(std::string& out, const DfuFrame&) { out += "DfuFrame { .. }"; }

}  // namespace stridekit::dfu
