// Builds version-2 link frames around a payload.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/family.hpp"
#include "util/result.hpp"

namespace stridekit::link {

// The 16-bit length field cannot describe a longer payload.
inline constexpr std::size_t kMaxFramePayload = 0xFFFF;

struct PayloadTooLong {
    std::size_t length;
    std::string message() const;  // "payload too long for one frame: N bytes, at most 65535"
};

class MsgBuilder {
public:
    // The treadmill configuration: prefix 4B 4C 4D 50 02 13, header version 2,
    // payload version 0.
    MsgBuilder() noexcept;

    Result<std::vector<std::uint8_t>, PayloadTooLong> build(std::span<const std::uint8_t> payload,
                                                            std::uint8_t source_module,
                                                            std::uint8_t destination_module) const;

    // The Debug record "BuilderType: ..., header_prefix: [...]".
    void log_configuration() const;

private:
    FamilyLayout layout_;
    MsgType family_;
    std::uint8_t payload_version_;
};

// The process-wide builder. It exists before any caller (created with the
// library, silently); the first caller logs its configuration at Debug. A
// caller never waits for another: nested or concurrent first calls each get
// the builder at once, and only one of them writes the record.
const MsgBuilder& shared_builder();

}  // namespace stridekit::link
