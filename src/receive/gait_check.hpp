// The check every treadmill parser makes of a gait result: one that reports
// neither a step nor an abnormal-gait event is logged as invalid (after the
// callbacks, which are not called for it).
#pragma once

#include "receive/outlet.hpp"

namespace stridekit::receive {

class GaitResultCheck final : public Outlet {
public:
    bool wants_message() const override { return false; }
    void deliver(Delivery& delivery) override;
};

// Holds no state: one serves every parser.
GaitResultCheck& gait_result_check() noexcept;

}  // namespace stridekit::receive
