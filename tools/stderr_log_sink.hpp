// The decoder's log sink: one line per record on stderr, named and levelled
// the way Python's logging shows the module's records
// ("WARNING stridekit.proto.msg_parser: Found header at index: 3, ...").
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "log/log.hpp"

namespace stridekit::tools {

class StderrLogSink final : public log::Sink {
public:
    // `max_chars` > 0 shortens longer texts (byte dumps of dropped data can
    // run to hundreds of kilobytes) and says how much was left out.
    // `before_write` runs before each line (to flush interleaved output).
    StderrLogSink(log::Level max_level, std::size_t max_chars, std::function<void()> before_write)
        : max_level_(max_level), max_chars_(max_chars), before_write_(std::move(before_write)) {}

    bool enabled(log::Level level, std::string_view) override { return level <= max_level_; }

    void write(log::Level level, std::string_view target, std::string_view text,
               const std::source_location&) override {
        line_.clear();
        line_ += level_name(level);
        line_ += ' ';
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target.compare(i, 2, "::") == 0) {
                line_ += '.';
                ++i;
            } else {
                line_ += target[i];
            }
        }
        line_ += ": ";
        if (max_chars_ > 0 && text.size() > max_chars_) {
            line_ += text.substr(0, max_chars_);
            line_ += " ... (";
            line_ += std::to_string(text.size() - max_chars_);
            line_ += " more characters)";
        } else {
            line_ += text;
        }
        line_ += '\n';
        if (before_write_) before_write_();
        std::fwrite(line_.data(), 1, line_.size(), stderr);
    }

    static std::string_view level_name(log::Level level) noexcept {
        switch (level) {
            case log::Level::Error: return "ERROR";
            case log::Level::Warn: return "WARNING";
            case log::Level::Info: return "INFO";
            case log::Level::Debug: return "DEBUG";
            case log::Level::Trace: return "TRACE";
        }
        return "?";
    }

private:
    log::Level max_level_;
    std::size_t max_chars_;
    std::function<void()> before_write_;
    std::string line_;
};

}  // namespace stridekit::tools
