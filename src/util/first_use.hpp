// "Is this the first use?" for records written once per process on first
// use: one caller is told yes, and no caller ever waits (a once-guard would
// make a nested or concurrent first use wait for a record being written,
// which may run a log handler that calls back in).
#pragma once

#include <atomic>

namespace stridekit {

class FirstUse {
public:
    // True for exactly one caller.
    bool claim() noexcept { return !used_.load(std::memory_order_relaxed) && !used_.exchange(true); }

private:
    std::atomic<bool> used_{false};
};

}  // namespace stridekit
