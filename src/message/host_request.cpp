/*
 * Builds the proto3 bytes of the device-information request and hands out request ids from one
 * process-wide counter.
 */
#include "message/host_request.hpp"

#include <atomic>

#include "message/wire.hpp"

namespace stridekit::message {

namespace {

constexpr std::uint32_t kDeviceInfoCommand = 1;

}  // namespace

std::vector<std::uint8_t> encode_device_info_request(std::uint32_t msg_id) {
    // Fields in number order, each only when not at its default.
    using namespace wire;
    // A zero msg_id is the proto3 default and is left out; id 300 takes a one-byte key and a
    // two-byte varint, five bytes in all with the command.
    const std::size_t size = (msg_id != 0 ? 1 + varint_size(msg_id) : 0) + 1 + varint_size(kDeviceInfoCommand);
    std::vector<std::uint8_t> out;
    out.reserve(size);
    if (msg_id != 0) {
        append_key(out, 1, kVarint);
        append_varint(out, msg_id);
    }
    append_key(out, 2, kVarint);
    append_varint(out, kDeviceInfoCommand);
    return out;
}

std::uint32_t next_request_id() noexcept {
    static std::atomic<std::uint32_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace stridekit::message
