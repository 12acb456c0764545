// The messages a device sent that never arrived, counted by their msg_id.
//
// The device numbers its messages (a whole message's msg_id, a gait
// result's own msg_id) one after the other. Between two consecutive
// received messages numbered a and b, with b > a, the b - a - 1 numbers in
// between were lost. A number smaller than the last (the device restarted)
// or equal to it (sent again) adds nothing and counting goes on from it; a
// message without a number (msg_id 0, the field's default) is passed over.
#pragma once

#include <cstdint>

namespace stridekit::receive {

class MsgIdGaps {
public:
    void note(std::uint32_t msg_id) noexcept {
        if (msg_id == 0) return;
        if (msg_id > last_ && last_ != 0) missing_ += msg_id - last_ - 1;
        last_ = msg_id;
    }
    // The numbers missing so far.
    std::uint64_t missing() const noexcept { return missing_; }

private:
    std::uint64_t missing_ = 0;
    std::uint32_t last_ = 0;  // 0: no numbered message yet
};

}  // namespace stridekit::receive
