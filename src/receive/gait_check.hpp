// The check every treadmill parser makes of a gait result: one that reports
// neither a step nor an abnormal-gait event is logged as invalid. The
// callbacks' outlet makes it where it tells the two apart (no gait callback
// is called for such a result); a parser without callbacks (the decoder)
// adds this outlet instead.
#pragma once

#include "message/sensor_app.hpp"
#include "receive/outlet.hpp"

namespace stridekit::receive {

// Writes the Warn record "invalid gait result: <its JSON>" for a result (if
// any) that reports neither a step nor an abnormal-gait event.
void check_gait_result(const message::GaitAnalysisResult* ga);

class GaitResultCheck final : public Outlet {
public:
    bool wants_message() const override { return false; }
    void deliver(Delivery& delivery) override;
};

// Holds no state: one serves every parser.
GaitResultCheck& gait_result_check() noexcept;

}  // namespace stridekit::receive
