// Device families and the frame layout each one selects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace stridekit::link {

enum class MsgType : std::uint8_t {
    Quill = 0,
    Tarn = 1,
    Vesper = 3,
    VesperV1_5 = 4,
    Ember = 5,
    EmberV2 = 6,
    Solace = 2,
    Pike = 7,
    Orb = 8,
    Lark = 9,
    Flint = 10,
    Hood = 11,
    Slate = 12,
    Mist = 13,
    Chime = 15,
    Halo = 16,
    Treadmill = 19,
};

// Members in declaration order (the order Python sees the class attributes in).
inline constexpr std::array<MsgType, 17> kAllMsgTypes = {
    MsgType::Quill, MsgType::Tarn,  MsgType::Vesper, MsgType::VesperV1_5, MsgType::Ember, MsgType::EmberV2,
    MsgType::Solace, MsgType::Pike, MsgType::Orb,    MsgType::Lark,       MsgType::Flint, MsgType::Hood,
    MsgType::Slate, MsgType::Mist,  MsgType::Chime,  MsgType::Halo,       MsgType::Treadmill,
};

std::string_view msg_type_name(MsgType type) noexcept;
std::optional<MsgType> msg_type_from_value(std::uint8_t value) noexcept;

// Module id of the firmware-update module inside the treadmill.
inline constexpr std::uint8_t kDfuModule = 16;

// What a family selects in the frame parser.
struct FamilyLayout {
    std::array<std::uint8_t, 6> prefix_bytes;
    std::uint8_t prefix_len;
    std::uint8_t header_version;  // 2: little-endian length + CRC-16; 0: big-endian length + CRC-32
    std::uint8_t project_id;
    std::uint8_t header_len;  // bytes before the payload (11 for version 2, 0 for version 0)

    std::span<const std::uint8_t> prefix() const noexcept { return {prefix_bytes.data(), prefix_len}; }
};

FamilyLayout family_layout(MsgType type) noexcept;

// "Treadmill, Project ID: 0x13, Header version: 2, header_prefix: [4b, ...]":
// how the frame parser and the frame builder log their configuration.
void append_configuration(std::string& out, MsgType type);

}  // namespace stridekit::link
