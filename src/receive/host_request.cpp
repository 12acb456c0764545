#include "receive/host_request.hpp"

#include <utility>

#include "link/frame_builder.hpp"
#include "message/host_request.hpp"

namespace stridekit::receive {
namespace {
constexpr std::uint8_t kHostModule = 1;
constexpr std::uint8_t kAlgoModule = 3;
}  // namespace

std::vector<std::uint8_t> build_device_info_request() {
    const auto payload = message::encode_device_info_request(message::next_request_id());
    // An 8-byte payload always fits in one frame.
    return std::move(link::shared_builder().build(payload, kHostModule, kAlgoModule)).value();
}

}  // namespace stridekit::receive
