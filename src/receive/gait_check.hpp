// The check every treadmill parser makes of a gait result: one that reports
// neither a step nor an abnormal-gait event is logged as invalid. The
// callbacks' outlet makes it where it tells the two apart (no gait callback
// is called for such a result); a parser without callbacks (the decoder)
// adds this outlet instead.
#pragma once

#include "message/sensor_app.hpp"
#include "receive/callback_values.hpp"
#include "receive/outlet.hpp"

namespace stridekit::receive {

// The Warn record "invalid gait result: <its JSON>". Apart from the check,
// which stays a few instructions in the receive loop.
[[gnu::noinline, gnu::cold]] void report_invalid_gait_result(const message::GaitAnalysisResult& ga);

// Writes the Warn record for a result (if any) that reports neither a step
// nor an abnormal-gait event.
inline void check_gait_result(const message::GaitAnalysisResult* ga) {
    if (ga && !is_abnormal_event(*ga) && !is_step(*ga)) [[unlikely]]
        report_invalid_gait_result(*ga);
}

class GaitResultCheck final : public Outlet {
public:
    bool wants_message() const override { return false; }
    void deliver(Delivery& delivery) override;
};

// Holds no state: one serves every parser.
GaitResultCheck& gait_result_check() noexcept;

}  // namespace stridekit::receive
