/*
 * Builds the Debug record text once per message and writes it once for each follower, so three
 * followers write three identical records; nothing is built while there are no followers or Debug
 * is off for the target.
 */
#include "receive/followers.hpp"

#include <source_location>
#include <string_view>

#include "log/log.hpp"
#include "log/targets.hpp"

namespace stridekit::receive {
namespace {
constexpr std::string_view kTarget = log::target::kMessages;
}  // namespace

bool LogFollowers::wants_message() const { return count_ > 0 && log::enabled(log::Level::Debug, kTarget); }

void LogFollowers::deliver(Delivery& delivery) {
    if (count_ == 0 || !log::enabled(log::Level::Debug, kTarget)) return;
    text_.clear();
    text_ += "Received message, device_id: ";
    text_ += delivery.device_id();
    text_ += ", message: ";
    text_ += delivery.debug_text();
    for (int i = 0; i < count_; ++i) log::write(log::Level::Debug, kTarget, text_, std::source_location::current());
}

}  // namespace stridekit::receive
