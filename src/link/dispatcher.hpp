// The stage that turns the payload of an accepted treadmill frame into a
// received message. The frame parser owns one and calls it for every
// CRC-valid treadmill frame that is not addressed to the DFU module.
#pragma once

#include <cstdint>
#include <span>

#include "link/proto_error.hpp"
#include "message/envelope.hpp"
#include "util/result.hpp"

namespace stridekit::proto {

using DispatchResult = Result<ReceivedMessage, ProtoError>;

class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    // Runs synchronously inside the parser's push, on the pushing thread.
    virtual DispatchResult dispatch(std::span<const std::uint8_t> payload) = 0;

    // The same work (deliveries, log records, the same outcome) for a caller
    // that will not use the message, so a dispatcher can skip building it.
    virtual Result<Unit, ProtoError> dispatch_discarding(std::span<const std::uint8_t> payload) {
        auto res = dispatch(payload);
        if (!res) return Err{std::move(res).error()};
        return Unit{};
    }
};

}  // namespace stridekit::proto
