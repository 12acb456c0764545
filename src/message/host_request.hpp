// The device-information request the host sends.
#pragma once

#include <cstdint>
#include <vector>

namespace stridekit::message {

// HostRequest { msg_id, command: 1 } encoded as proto3 (ota_request is
// never set). The encoding is allocated once, at its exact size.
std::vector<std::uint8_t> encode_device_info_request(std::uint32_t msg_id);

// Takes the next id from the process-wide request counter (starts at 1,
// wraps after 2^32 - 1).
std::uint32_t next_request_id() noexcept;

}  // namespace stridekit::message
