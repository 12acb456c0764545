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

inline void write_stderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

class StderrLogSink final : public log::Sink {
public:
    // Takes each finished line, newline included (write_stderr, or a
    // function that orders it with other output).
    using Deliver = std::function<void(std::string_view line)>;

    // `max_chars` > 0 shortens longer texts (byte dumps of dropped data can
    // run to hundreds of kilobytes) and says how much was left out. Records
    // may come from several threads.
    StderrLogSink(log::Level max_level, std::size_t max_chars, Deliver deliver)
        : max_level_(max_level), max_chars_(max_chars), deliver_(std::move(deliver)) {}

    bool enabled(log::Level level, std::string_view) override { return level <= max_level_; }

    void write(log::Level level, std::string_view target, std::string_view text,
               const std::source_location&) override {
        thread_local std::string line;
        line.clear();
        line += level_name(level);
        line += ' ';
        for (std::size_t i = 0; i < target.size(); ++i) {
            if (target.compare(i, 2, "::") == 0) {
                line += '.';
                ++i;
            } else {
                line += target[i];
            }
        }
        line += ": ";
        if (max_chars_ > 0 && text.size() > max_chars_) {
            line += text.substr(0, max_chars_);
            line += " ... (";
            line += std::to_string(text.size() - max_chars_);
            line += " more characters)";
        } else {
            line += text;
        }
        line += '\n';
        deliver_(line);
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
    Deliver deliver_;
};

}  // namespace stridekit::tools
