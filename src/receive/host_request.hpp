// The requests the host sends, framed for the device.
#pragma once

#include <cstdint>
#include <vector>

namespace stridekit::receive {

// The device-information request with the next request id, framed from the
// host module (1) to the algorithm module (3).
std::vector<std::uint8_t> build_device_info_request();

}  // namespace stridekit::receive
