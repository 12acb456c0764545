/*
 * Wraps a payload in a frame of the builder's layout. The frame is the prefix, the 16-bit payload
 * length low byte first, the source module, the destination module, the builder's payload version
 * byte, the payload, and a CRC-16 of all preceding bytes, low byte first. shared_builder hands out
 * one process-wide builder with the Treadmill layout and logs its configuration when the first-use
 * claim succeeds.
 */
#include "link/frame_builder.hpp"


#include "log/log.hpp"
#include "log/targets.hpp"
#include "util/crc.hpp"
#include "util/first_use.hpp"
#include "util/text.hpp"

namespace stridekit::link {

namespace {
constexpr std::string_view kTarget = log::target::kFrameBuilder;
}

std::string PayloadTooLong::message() const {
    std::string out = "payload too long for one frame: ";
    text::append_int(out, length);
    out += " bytes, at most ";
    text::append_int(out, kMaxFramePayload);
    return out;
}

MsgBuilder::MsgBuilder() noexcept
    : layout_(family_layout(MsgType::Treadmill)), family_(MsgType::Treadmill), payload_version_(0) {}

Result<std::vector<std::uint8_t>, PayloadTooLong> MsgBuilder::build(std::span<const std::uint8_t> payload,
                                                                    std::uint8_t source_module,
                                                                    std::uint8_t destination_module) const {
    if (payload.size() > kMaxFramePayload) return Err{PayloadTooLong{payload.size()}};
    std::vector<std::uint8_t> frame;
    // The 6-byte Treadmill prefix, the 5 header bytes after it and the 2 CRC bytes make 13; a
    // 3-byte payload gives a 16-byte frame.
    frame.reserve(13 + payload.size());
    const auto prefix = layout_.prefix();
    frame.insert(frame.end(), prefix.begin(), prefix.end());
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(source_module);
    frame.push_back(destination_module);
    frame.push_back(payload_version_);
    frame.insert(frame.end(), payload.begin(), payload.end());
    // Computed before the CRC bytes are appended, so it covers the prefix through the last payload
    // byte.
    const std::uint16_t crc = crc::crc16(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

void MsgBuilder::log_configuration() const {
    log::emit<log::Level::Debug>(kTarget, [&](std::string& out) {
        out += "BuilderType: ";
        append_configuration(out, family_);
    });
}

namespace {
const MsgBuilder g_shared_builder;
FirstUse g_shared_builder_use;
}  // namespace

const MsgBuilder& shared_builder() {
    // log_configuration runs only when claim() returns true; the same builder is returned either
    // way.
    if (g_shared_builder_use.claim()) g_shared_builder.log_configuration();
    return g_shared_builder;
}

}  // namespace stridekit::link
