// The receive dispatch: decrypt, decode, render, deliver to the application's
// callbacks, and return the received message for publishing.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "link/dispatcher.hpp"
#include "receive/delivery.hpp"

namespace stridekit::receive {

std::uint32_t step_load_to_u32(float step_load) noexcept;

// A dispatcher for one frame parser; it owns its scratch buffers.
std::unique_ptr<proto::Dispatcher> make_payload_dispatcher();

}  // namespace stridekit::receive
