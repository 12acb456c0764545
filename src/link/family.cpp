/*
 * Gives each MsgType its display name and the frame layout it selects, maps raw byte values back
 * to a MsgType, and writes the one-line configuration text that the frame parser and builder log.
 * Treadmill and Slate get a six-byte prefix ending in version 2 and their own id. Flint gets a
 * four-byte prefix with version 0. Every other family gets a six-byte prefix ending in two zeros,
 * with version 0.
 */
#include "link/family.hpp"

#include "util/text.hpp"

namespace stridekit::link {

std::string_view msg_type_name(MsgType type) noexcept {
    switch (type) {
        case MsgType::Quill: return "Quill";
        case MsgType::Tarn: return "Tarn";
        case MsgType::Vesper: return "Vesper";
        case MsgType::VesperV1_5: return "VesperV1_5";
        case MsgType::Ember: return "Ember";
        case MsgType::EmberV2: return "EmberV2";
        case MsgType::Solace: return "Solace";
        case MsgType::Pike: return "Pike";
        case MsgType::Orb: return "Orb";
        case MsgType::Lark: return "Lark";
        case MsgType::Flint: return "Flint";
        case MsgType::Hood: return "Hood";
        case MsgType::Slate: return "Slate";
        case MsgType::Mist: return "Mist";
        case MsgType::Chime: return "Chime";
        case MsgType::Halo: return "Halo";
        case MsgType::Treadmill: return "Treadmill";
    }
    return "?";
}

std::optional<MsgType> msg_type_from_value(std::uint8_t value) noexcept {
    // A linear scan of the 17 members; values that no member has, such as 14, 17 or 18, give
    // nullopt.
    for (MsgType t : kAllMsgTypes)
        if (static_cast<std::uint8_t>(t) == value) return t;
    return std::nullopt;
}

FamilyLayout family_layout(MsgType type) noexcept {
    switch (type) {
        case MsgType::Treadmill:
        case MsgType::Slate: {
            const auto id = static_cast<std::uint8_t>(type);
            // The project id is the enum value, so Treadmill yields project id 19, logged as 0x13,
            // along with an 11-byte header.
            return {{0x4B, 0x4C, 0x4D, 0x50, 0x02, id}, 6, 2, id, 11};
        }
        case MsgType::Flint: return {{0x51, 0x77, 0x5A, 0x44, 0, 0}, 4, 0, 0, 0};
        default: return {{0x4B, 0x4C, 0x4D, 0x50, 0x00, 0x00}, 6, 0, 0, 0};
    }
}

void append_configuration(std::string& out, MsgType type) {
    const FamilyLayout layout = family_layout(type);
    out += msg_type_name(type);
    out += ", Project ID: 0x";
    text::append_hex_lower(out, layout.project_id);
    out += ", Header version: ";
    text::append_int(out, layout.header_version);
    out += ", header_prefix: ";
    text::append_hex_list(out, layout.prefix());
}

}  // namespace stridekit::link
