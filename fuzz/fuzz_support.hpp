// Shared by the fuzz targets: a check that aborts (so libFuzzer keeps the
// input) and a log sink that lets every record be formatted, so the code
// that builds log lines from wire bytes runs under the sanitizers too.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>

#include "log/log.hpp"

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace stridekit::fuzz {

// Formats every record up to Debug (while `on`) and keeps only a running
// total. A target may switch it off for inputs so large that formatting
// their log lines would take most of the time.
class CountingLogSink final : public log::Sink {
public:
    bool on = true;
    bool enabled(log::Level, std::string_view) override { return on; }
    void write(log::Level, std::string_view, std::string_view text, const std::source_location&) override {
        ++records;
        bytes += text.size();
    }
    unsigned long records = 0;
    unsigned long bytes = 0;
};

// Installs the sink once per process.
inline CountingLogSink& install_log_sink() {
    static CountingLogSink sink;
    static const bool installed = [] {
        log::set_max_level(log::Level::Debug);
        log::set_sink(&sink);
        return true;
    }();
    (void)installed;
    return sink;
}

}  // namespace stridekit::fuzz
