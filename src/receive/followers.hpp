// The log followers of a parser: each writes the Debug record "Received
// message, device_id: ..., message: ..." for every message the parser
// delivers while it follows, as the message is delivered.
#pragma once

#include <string>

#include "receive/outlet.hpp"

namespace stridekit::receive {

class LogFollowers final : public Outlet {
public:
    LogFollowers() noexcept { set_idle(true); }

    void add() noexcept {
        ++count_;
        set_idle(false);
    }
    void remove() noexcept {
        if (count_ > 0) --count_;
        set_idle(count_ == 0);
    }
    int count() const noexcept { return count_; }

    bool wants_message() const override;
    void deliver(Delivery& delivery) override;

private:
    int count_ = 0;
    std::string text_;  // the record, made once for every follower
};

}  // namespace stridekit::receive
