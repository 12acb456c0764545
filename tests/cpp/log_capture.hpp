// Captures the core's log records for assertions.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace stridekit::test_support {

// One captured record; target and text are copied into owned strings because write receives only
// views.
struct Record {
    log::Level level;
    std::string target;
    std::string text;
};

class LogCapture final : public log::Sink {
public:
    // The global level is opened to Trace so every record reaches this sink, and `max` alone
    // filters in enabled. The destructor sets no sink at all rather than restoring an earlier one.
    explicit LogCapture(log::Level max = log::Level::Trace) : max_(max) {
        log::set_max_level(log::Level::Trace);
        log::set_sink(this);
    }
    ~LogCapture() override { log::set_sink(nullptr); }

    // Records at levels above max_ in this comparison are refused before write.
    bool enabled(log::Level level, std::string_view) override { return level <= max_; }
    void write(log::Level level, std::string_view target, std::string_view text,
               const std::source_location&) override {
        records.push_back({level, std::string(target), std::string(text)});
    }

    // Texts of the records at `level` (all levels when omitted).
    std::vector<std::string> texts(std::optional<log::Level> level = std::nullopt) const {
        std::vector<std::string> out;
        for (const auto& r : records)
            if (!level || r.level == *level) out.push_back(r.text);
        return out;
    }

    std::vector<Record> records;

private:
    log::Level max_;
};

}  // namespace stridekit::test_support
