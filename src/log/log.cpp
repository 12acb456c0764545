/*
 * Keeps the process-wide sink and run-time level limit in atomics, so any thread may log; enabled
 * checks the limit, then the sink, and write drops records while no sink is installed.
 */
#include "log/log.hpp"

#include <atomic>

namespace stridekit::log {
namespace {
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Level> g_max_level{Level::Debug};
}  // namespace

void set_sink(Sink* sink) noexcept { g_sink.store(sink, std::memory_order_release); }

void set_max_level(Level level) noexcept { g_max_level.store(level, std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) {
    // Higher levels are more detailed: with the default limit Debug (4), Trace (5) is refused here
    // without touching the sink.
    if (level > g_max_level.load(std::memory_order_relaxed)) return false;
    // The acquire load pairs with the release store in set_sink.
    Sink* sink = g_sink.load(std::memory_order_acquire);
    return sink != nullptr && sink->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view text,
           const std::source_location& where) {
    if (Sink* sink = g_sink.load(std::memory_order_acquire)) sink->write(level, target, text, where);
}

}  // namespace stridekit::log
